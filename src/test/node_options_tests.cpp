#include <init/node_options.h>

#include <common/args.h>
#include <node/caches.h>
#include <test/util/command_line.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>
#include <util/string.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;

struct NodeRegistry {
    NodeRegistry() { RegisterNodeOptions(args, /*can_listen_ipc=*/false); }
    ArgsManager args;
};

/** The help text the node prints for `flag` ("-help" or "-help-debug"). */
std::string HelpText(const std::string& flag)
{
    NodeRegistry node;
    EXPECT_EQ(test::ParseWords(node.args, {flag}), "");
    return node.args.BuildHelpText();
}

/**
 * The checked-in help text for this machine. The files were written where the
 * -dbcache default is 1024 MiB (at least 4 GiB of memory); elsewhere their
 * -dbcache entry is formatted again with this machine's default, which may
 * wrap differently. QUENTA_UPDATE_GOLDEN=1 rewrites the files.
 */
std::string GoldenHelp(const std::string& file, const std::string& actual)
{
    const fs::path path{fs::path{QUENTA_TEST_DATA_DIR} / file};
    const uint64_t machine_default{node::DefaultDbCacheBytes() >> 20};
    if (const char* update{std::getenv("QUENTA_UPDATE_GOLDEN")}; update && std::string_view{update} == "1") {
        if (machine_default == 1024) {
            test::WriteFile(path, actual);
        } else {
            ADD_FAILURE() << "the help files are written on a machine with at least 4 GiB of memory";
        }
    }
    std::string golden{test::ReadFile(path)};
    if (machine_default == 1024) return golden;

    const size_t begin{golden.find("  -dbcache=<n>\n")};
    const size_t end{golden.find("\n\n", begin)};
    if (begin == std::string::npos || end == std::string::npos) {
        ADD_FAILURE() << "no -dbcache entry in " << file;
        return golden;
    }
    // The help text without its wrapping, then with this machine's default.
    std::string text;
    for (const std::string& line : SplitString(golden.substr(begin, end - begin), '\n')) {
        if (!line.starts_with("       ")) continue;
        text += (text.empty() ? "" : " ") + line.substr(7);
    }
    const std::string from{"default: 1024)"};
    text.replace(text.find(from), from.size(), strprintf("default: %d)", machine_default));
    return golden.replace(begin, end + 2 - begin, FormatHelpOption("-dbcache", "=<n>", text, /*nested=*/false));
}

TEST(NodeOptionsTest, HelpMatchesGoldenFiles)
{
    for (const char* flag : {"-help", "-help-debug"}) {
        const std::string file{std::string{flag}.substr(1) + ".txt"};
        const std::string actual{HelpText(flag)};
        EXPECT_EQ(actual, GoldenHelp(file, actual)) << "help for " << flag << " differs from " << file;
    }
}

TEST(NodeOptionsTest, DebugEntriesOnlyInDebugHelp)
{
    const std::string help{HelpText("-help")};
    const std::string debug_help{HelpText("-help-debug")};
    for (const char* entry : {"  -dbbatchsize\n", "  -minimumchainwork=<hex>\n", "  -txreconciliation\n", "  -peertimeout=<n>\n",
                              "  -checkblocks=<n>\n", "  -acceptstalefeeestimates\n", "  -rpcworkqueue=<n>\n", "  -fastprune\n"}) {
        EXPECT_THAT(help, Not(HasSubstr(entry)));
        EXPECT_THAT(debug_help, HasSubstr(entry));
    }
    // Entries of the debug section without the debug flag are in both.
    for (const char* entry : {"  -help-debug\n", "  -uacomment=<cmt>\n", "  -debug=<category>\n"}) {
        EXPECT_THAT(help, HasSubstr(entry));
        EXPECT_THAT(debug_help, HasSubstr(entry));
    }
    EXPECT_THAT(help, Not(HasSubstr("IPC interprocess connection options:")));
}

TEST(NodeOptionsTest, HelpShowsEveryChainsPorts)
{
    // Whatever chain is selected, the help lists the ports of all five.
    NodeRegistry node;
    ASSERT_EQ(test::ParseWords(node.args, {"-help", "-regtest"}), "");
    // One paragraph per entry, without the wrapping.
    std::string help{node.args.BuildHelpText()};
    for (size_t at{help.find("\n       ")}; at != std::string::npos; at = help.find("\n       ", at)) help.replace(at, 8, " ");
    EXPECT_THAT(help, HasSubstr("(default: 19333, testnet3: 29333, testnet4: 49333, signet: 38333, regtest: 39333)"));
    EXPECT_THAT(help, HasSubstr("(default: 19332, testnet3: 29332, testnet4: 49332, signet: 38332, regtest: 39332)"));
    EXPECT_THAT(help, HasSubstr("127.0.0.1:19334=onion"));
    EXPECT_THAT(help, HasSubstr("regtest: 127.0.0.1:39334=onion"));
}

TEST(NodeOptionsTest, HiddenNamesAreAcceptedButNeverListed)
{
    const std::string debug_help{HelpText("-help-debug")};
    for (const char* name : {"-daemon", "-daemonwait", "-lang", "-min", "-splash", "-zmqpubrawtx", "-zmqpubsequencehwm",
                             "-checkpoints", "-limitancestorsize", "-limitdescendantsize", "-dbcrashratio", "-forcecompactdb",
                             "-choosedatadir", "-resetguisettings", "-uiplatform", "-wallet", "-disablewallet", "-walletdir",
                             "-fallbackfee", "-unsafesqlitesync", "-maxtxfee", "-h", "-?"}) {
        NodeRegistry node;
        EXPECT_EQ(test::ParseWords(node.args, {std::string{name} + "=1"}), "") << name;
        EXPECT_THAT(debug_help, Not(HasSubstr(std::string{"  "} + name + "\n"))) << name;
        EXPECT_THAT(debug_help, Not(HasSubstr(std::string{"  "} + name + "="))) << name;
    }
    // Without wallet support there is no wallet section.
    EXPECT_THAT(debug_help, Not(HasSubstr("Wallet options:")));
}

TEST(NodeOptionsTest, RegistryRefusals)
{
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"-nodatadir"}, "Negating of -datadir is meaningless and therefore forbidden"},
        {{"-proxy"}, "Can not set -proxy with no value. Please specify value with -proxy=value."},
        {{"-loglevel"}, "Can not set -loglevel with no value. Please specify value with -loglevel=value."},
        {{"-ipcbind=unix"}, "Invalid parameter -ipcbind=unix"},
        {{"-ipcbind"}, "Invalid parameter -ipcbind"},
        {{"-nosuchoption"}, "Invalid parameter -nosuchoption"},
        {{"-proxy=127.0.0.1:9050", "-noproxy", "-datadir=/tmp"}, ""},
    };
    for (const Case& c : cases) {
        NodeRegistry node;
        EXPECT_EQ(test::ParseWords(node.args, c.words), c.error) << c.words.front();
    }
}

TEST(NodeOptionsTest, IpcBindOnlyWithIpc)
{
    ArgsManager args;
    RegisterNodeOptions(args, /*can_listen_ipc=*/true);
    EXPECT_EQ(test::ParseWords(args, {"-ipcbind=unix", "-help"}), "");
    EXPECT_THAT(args.BuildHelpText(), HasSubstr("IPC interprocess connection options:\n\n  -ipcbind=<address>\n"));
}

TEST(NodeOptionsTest, FlagsOfRegisteredOptions)
{
    NodeRegistry node;
    struct Case {
        const char* name;
        uint32_t flags;
    };
    const std::vector<Case> cases{
        {"-datadir", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION},
        {"-proxy", ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED},
        {"-dbbatchsize", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP},
        {"-addnode", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK},
        {"-bind", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK},
        {"-connect", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK},
        {"-port", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK},
        {"-rpcbind", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK},
        {"-rpcport", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK},
        {"-rpcpassword", ArgsManager::ANY_VALUE | ArgsManager::MASKED_IN_LOG},
        {"-rpcuser", ArgsManager::ANY_VALUE | ArgsManager::MASKED_IN_LOG},
        {"-rpcauth", ArgsManager::ANY_VALUE | ArgsManager::MASKED_IN_LOG},
        {"-torpassword", ArgsManager::ANY_VALUE | ArgsManager::MASKED_IN_LOG},
        {"-uacomment", ArgsManager::ANY_VALUE},
        {"-daemon", ArgsManager::ANY_VALUE},
    };
    for (const Case& c : cases) EXPECT_EQ(node.args.FindOptionFlags(c.name), c.flags) << c.name;
}

TEST(NodeOptionsTest, SecretsAreMaskedInTheOptionLog)
{
    NodeRegistry node;
    ASSERT_EQ(test::ParseWords(node.args, {"-rpcpassword=hunter2", "-rpcuser=alice", "-rpcauth=alice:salt$hash", "-torpassword=onionpw",
                                "-rpcport=18443"}),
              "");
    ASSERT_TRUE(node.args.ReadConfigText("rpcpassword=fromconfig\n[regtest]\ntorpassword=sectionpw\nrpcthreads=4\n"));
    test::LogCapture log;
    node.args.LogArgs();
    const std::vector<std::string> lines{log.Lines()};
    for (const char* secret : {"hunter2", "alice", "salt", "onionpw", "fromconfig", "sectionpw"}) {
        for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
    for (const char* shown : {"Command-line arg: rpcpassword=****", "Command-line arg: rpcuser=****", "Command-line arg: rpcauth=****",
                              "Command-line arg: torpassword=****", "Command-line arg: rpcport=\"18443\"",
                              "Config file arg: rpcpassword=****", "Config file arg: [regtest] torpassword=****",
                              "Config file arg: [regtest] rpcthreads=\"4\""}) {
        EXPECT_EQ(log.LinesWith(shown).size(), 1u) << shown;
    }
}

} // namespace
