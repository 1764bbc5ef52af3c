#include <init/parameter_validation.h>

#include <chainparams.h>
#include <common/args.h>
#include <init/node_options.h>
#include <init/parameter_interaction.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <test/util/child_process.h>
#include <test/util/command_line.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <tinyformat.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

/** The descriptor limit every row runs under, so that the budget's numbers do not depend on the machine. */
constexpr rlim_t FD_LIMIT{4096};

struct Shown {
    uint32_t style;
    std::string text;
    bool operator==(const Shown&) const = default;
};

Shown Error(std::string text) { return {NodeUiSignals::MSG_ERROR, std::move(text)}; }
Shown Warning(std::string text) { return {NodeUiSignals::MSG_WARNING, std::move(text)}; }

std::string Describe(const std::vector<Shown>& shown)
{
    std::string out;
    for (const Shown& s : shown) out += strprintf("[%s] %s | ", s.style == NodeUiSignals::MSG_ERROR ? "error" : "warning", s.text);
    return out.empty() ? "nothing" : out;
}

/** What a row expects of the node-wide values after a successful run; an empty function checks nothing. */
using GlobalsCheck = std::function<std::string()>;

struct Row {
    std::string name;
    std::vector<std::string> words;
    bool ok;
    std::vector<Shown> shown{};
    GlobalsCheck globals{};
    /** Text of quenta.conf in the data directory; "@CONF@" in a message stands for its path. */
    std::string config{};
    /** A line the run must log. */
    std::string logged{};
};

GlobalsCheck MaxConnections(int32_t expected)
{
    return [expected]() -> std::string {
        if (g_available_fds != 1024) return strprintf("available descriptors %d, not 1024", g_available_fds);
        if (g_max_automatic_connections == expected) return "";
        return strprintf("automatic connections %d, expected %d", g_max_automatic_connections, expected);
    };
}

GlobalsCheck Services(uint64_t expected)
{
    return [expected]() -> std::string {
        if (g_offered_services == expected) return "";
        return strprintf("offered services 0x%x, expected 0x%x", uint64_t{g_offered_services}, expected);
    };
}

GlobalsCheck FilterTypes(std::set<BlockFilterType> expected)
{
    return [expected]() -> std::string {
        return g_active_filter_types == expected ? "" : strprintf("%u filter types active", g_active_filter_types.size());
    };
}

/**
 * Runs start-up's option steps as the node does (register, parse, read the configuration, select
 * the chain, soft-set, validate) in a child process with a fixed descriptor limit, and compares
 * the result, the messages shown and the values derived.
 */
std::string RunRow(const Row& row, const fs::path& datadir)
{
    const rlimit limit{FD_LIMIT, FD_LIMIT};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot fix the descriptor limit";

    ArgsManager& args{g_option_registry};
    args.ResetRegistry();
    RegisterNodeOptions(args, /*can_listen_ipc=*/false);
    std::vector<std::string> words{"-datadir=" + PathToString(datadir)};
    words.insert(words.end(), row.words.begin(), row.words.end());
    if (std::string error{test::ParseWords(args, words)}; !error.empty()) return "parse: " + error;
    std::string error;
    if (!args.ReadConfigFiles(error, /*tolerate_unknown=*/false)) return "config: " + error;
    SelectChainParams(args.GetSelectedChainType());

    std::vector<Shown> shown;
    const qtasignals::connection box{g_ui_signals.ThreadSafeMessageBox.connect(
        [&](const bilingual_str& message, uint32_t style) { shown.push_back({style, message.original}); })};
    test::LogCapture log;
    InitParameterInteraction(args);
    const bool ok{AppInitParameterInteraction(args)};

    std::vector<Shown> expected{row.shown};
    for (Shown& s : expected) {
        if (const size_t at{s.text.find("@CONF@")}; at != std::string::npos) {
            s.text.replace(at, 6, PathToString(datadir / "quenta.conf"));
        }
    }
    if (ok != row.ok) return strprintf("returned %s; shown: %s", ok ? "true" : "false", Describe(shown));
    if (shown != expected) return strprintf("shown: %s\nexpected: %s", Describe(shown), Describe(expected));
    if (!row.logged.empty() && log.LinesWith(row.logged).empty()) return "not logged: " + row.logged;
    if (row.globals) return row.globals();
    return "";
}

TEST(ParameterValidationDeathTest, Table)
{
    const uint64_t base_services{0x408 | 0x800};
    const std::vector<Row> rows{
        {"defaults", {}, true, {}, [] {
             if (const std::string e{MaxConnections(200)()}; !e.empty()) return e;
             if (g_peer_connect_timeout != 60 || g_connect_timeout != 5000) return std::string{"time-outs are not the defaults"};
             return Services(0x408 | 0x800)();
         }},
        {"bare -blockfilterindex enables every type", {"-blockfilterindex"}, true, {}, FilterTypes({BlockFilterType::Basic})},
        {"-blockfilterindex=1", {"-blockfilterindex=1"}, true, {}, FilterTypes({BlockFilterType::Basic})},
        {"-blockfilterindex=0", {"-blockfilterindex=0"}, true, {}, FilterTypes({})},
        {"-blockfilterindex=basic", {"-blockfilterindex=basic"}, true, {}, FilterTypes({BlockFilterType::Basic})},
        {"unknown filter type", {"-blockfilterindex=basic", "-blockfilterindex=Basic"}, false,
         {Error("Unknown -blockfilterindex value Basic.")}},
        {"-peerblockfilters without an index", {"-peerblockfilters"}, false,
         {Error("Cannot set -peerblockfilters without -blockfilterindex.")}},
        {"-peerblockfilters with the index", {"-peerblockfilters", "-blockfilterindex"}, true, {}, Services(base_services | 0x40)},
        {"-peerbloomfilters", {"-peerbloomfilters"}, true, {}, Services(base_services | 0x4)},
        {"-nov2transport", {"-v2transport=0"}, true, {}, Services(0x408)},
        {"-prune with -txindex", {"-prune=550", "-txindex"}, false, {Error("Prune mode is incompatible with -txindex.")}},
        {"no pruning with -txindex", {"-prune=0", "-txindex"}, true},
        {"-prune with -txospenderindex", {"-prune=1", "-txospenderindex"}, false,
         {Error("Prune mode is incompatible with -txospenderindex.")}},
        {"-prune with -reindex-chainstate", {"-prune=550", "-reindex-chainstate"}, false,
         {Error("Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead.")}},
        {"-forcednsseed without -dnsseed", {"-forcednsseed", "-dnsseed=0"}, false,
         {Error("Cannot set -forcednsseed to true when setting -dnsseed to false.")}},
        {"-bind with -listen=0", {"-bind=127.0.0.1", "-listen=0"}, false,
         {Error("Cannot set -bind or -whitebind together with -listen=0")}},
        {"-listen=0 soft-sets -listenonion=0", {"-listen=0"}, true},
        {"-listen=0 with -listenonion=1", {"-listen=0", "-listenonion=1"}, false,
         {Error("Cannot set -listen=0 together with -listenonion=1")}},
        {"negative -maxconnections", {"-maxconnections=-1"}, false, {Error("-maxconnections must be greater or equal than zero")}},
        {"-maxconnections 5000 without -server", {"-maxconnections=5000"}, true,
         {Warning("Reducing -maxconnections from 5000 to 2000."),
          Warning("Reducing -maxconnections from 2000 to 1014, because of system limitations.")},
         MaxConnections(1014)},
        {"-server defaults", {"-server"}, true, {}, MaxConnections(200)},
        {"-server with -maxconnections 2000", {"-server", "-maxconnections=2000"}, true,
         {Warning("Reducing -maxconnections from 2000 to 996, because of system limitations.")}, MaxConnections(996)},
        {"listening sockets count", {"-bind=127.0.0.1:1", "-whitebind=127.0.0.1:2", "-maxconnections=2000"}, true,
         {Warning("Reducing -maxconnections from 2000 to 1013, because of system limitations.")}, MaxConnections(1013)},
        {"-server with -rpcmaxconnections 100", {"-server", "-maxconnections=2000", "-rpcmaxconnections=100"}, false,
         {Error("Not enough file descriptors available. Try reducing -rpcmaxconnections or using the default value of 16")}},
        {"-server with -rpcmaxconnections 2000", {"-server", "-rpcmaxconnections=2000"}, false,
         {Error("Not enough file descriptors available. 1024 available, 2012 required.")}},
        {"descriptor count overflows", {"-server", "-rpcmaxconnections=2147483647"}, false,
         {Error("Too many file descriptors requested. Try lower values for -rpcmaxconnections or -maxconnections, or fewer "
                "settings of -rpcbind, -bind and -whitebind")}},
        {"-rpcmaxconnections=0 without -server", {"-rpcmaxconnections=0"}, false,
         {Error("-rpcmaxconnections must be greater than zero. Use -server=0 to disable HTTP.")}},
        {"addnode in the default section on testnet4", {"-testnet4"}, false,
         {Error("Config setting for -addnode only applied on testnet4 network when in [testnet4] section.\n")}, {},
         "addnode=127.0.0.1\n[testnet4]\nport=1234\n"},
        {"addnode in the default section on main", {}, true, {}, {}, "addnode=127.0.0.1\n"},
        {"unknown configuration section", {"-regtest"}, true,
         {Warning("@CONF@:2 Section [bogus] is not recognized.\n")}, {}, "server=0\n[bogus]\nrpcport=1\n[regtest]\nport=1\n"},
        {"-test off regtest", {"-test=addrman"}, false, {Error("-test=<option> can only be used with regtest")}},
        {"-test on regtest", {"-regtest", "-test=addrman", "-test=bip94"}, true},
        {"unknown -test value", {"-regtest", "-test=addr", "-test=addrman", "-test=bogus"}, true,
         {Warning("Unrecognised option \"addr\" provided in -test=<option>."),
          Warning("Unrecognised option \"bogus\" provided in -test=<option>.")}},
        {"-vbparams on main", {"-vbparams=testdummy:0:1"}, false, {Error("The -vbparams option may not be used on mainnet.")}},
        {"-vbparams on regtest", {"-regtest", "-vbparams=testdummy:0:1"}, true},
        {"-testactivationheight on main", {"-testactivationheight=csv@1"}, false,
         {Error("The -testactivationheight option may not be used on mainnet.")}},
        {"negative -mocktime", {"-mocktime=-1"}, false, {Error("-mocktime cannot be negative: -1")}},
        {"-mocktime", {"-mocktime=1700000000"}, true, {}, [] {
             return CurrentMockTime() == 1700000000 ? "" : strprintf("mock time %d", CurrentMockTime());
         }},
        {"removed options warn", {"-checkpoints", "-limitancestorsize=10", "-limitdescendantsize=10"}, true,
         {Warning("Option '-checkpoints' is set but checkpoints were removed. This option has no effect."),
          Warning("Option '-limitancestorsize' is given but ancestor size limits have been replaced with cluster size limits "
                  "(see -limitclustersize). This option has no effect."),
          Warning("Option '-limitdescendantsize' is given but descendant size limits have been replaced with cluster size "
                  "limits (see -limitclustersize). This option has no effect.")}},
        {"missing blocks directory", {"-blocksdir=/nonexistent/quenta-blocks"}, false,
         {Error("Specified blocks directory \"/nonexistent/quenta-blocks\" does not exist.")}},
        {"unknown logging category", {"-debug=bogus"}, false, {Error("Unsupported logging category -debug=bogus.")}},
        {"-timeout below 1 means the default", {"-timeout=0", "-peertimeout=5"}, true, {}, [] {
             return g_connect_timeout == 5000 && g_peer_connect_timeout == 5 ? "" : std::string{"time-outs not as set"};
         }},
        {"-peertimeout=0", {"-peertimeout=0"}, false, {Error("peertimeout must be a positive integer.")}},
        {"bad block creation option", {"-blockmintxfee=abc"}, false, {Error("Invalid amount for -blockmintxfee=<amount>: 'abc'")}},
        {"bad chainstate option", {"-maxtipage=-1"}, false, {Error("-maxtipage must be non-negative (got -1).")}},
        {"bad block storage option", {"-prune=-1"}, false, {Error("Prune cannot be configured with a negative value.")}},
        {"bad mempool option", {"-acceptnonstdtxn"}, false, {Error("acceptnonstdtxn is not currently supported for main chain")}},
        {"signet logs its magic", {"-signet"}, true, {}, {}, "", "Signet derived magic (message start): "},
        {"testnet3 is deprecated", {"-testnet"}, true, {}, {},
         "", "Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. Consider switching to testnet4."},
    };
    for (const Row& row : rows) {
        const test::TempDir temp;
        if (!row.config.empty()) test::WriteFile(temp.path() / "quenta.conf", row.config);
        EXPECT_EXIT(test::RunChild([&] { return RunRow(row, temp.path()); }), ::testing::ExitedWithCode(0), "") << row.name;
    }
}

} // namespace
