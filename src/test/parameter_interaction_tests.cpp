#include <init/parameter_interaction.h>

#include <common/args.h>
#include <init/node_options.h>
#include <node/ui_signals.h>
#include <test/util/command_line.h>
#include <test/util/log_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;

/** Registers the node's options and parses the words as if they followed the program name. */
void ParseNodeOptions(ArgsManager& args, const std::vector<std::string>& words)
{
    RegisterNodeOptions(args, /*can_listen_ipc=*/false);
    ASSERT_EQ(test::ParseWords(args, words), "");
}

std::string Label(const std::vector<std::string>& words) { return words.empty() ? "no options" : words.front(); }

class ParameterInteractionTest : public testing::Test
{
protected:
    ~ParameterInteractionTest() override { m_box.disconnect(); }

    std::vector<std::pair<std::string, uint32_t>> m_shown;
    qtasignals::connection m_box{g_ui_signals.ThreadSafeMessageBox.connect(
        [this](const bilingual_str& message, uint32_t style) { m_shown.emplace_back(message.original, style); })};
};

TEST_F(ParameterInteractionTest, SoftSetTable)
{
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> lines;
        /** Effective values afterwards; none for an option still unset. */
        std::vector<std::pair<std::string, std::optional<std::string>>> values{};
    };
    const std::string connect{"parameter interaction: -connect or -maxconnections=0 set -> "};
    const std::vector<std::string> listen_off{
        "parameter interaction: -listen=0 -> setting -natpmp=0\n",
        "parameter interaction: -listen=0 -> setting -discover=0\n",
        "parameter interaction: -listen=0 -> setting -listenonion=0\n",
        "parameter interaction: -listen=0 -> setting -i2pacceptincoming=0\n",
    };
    const auto with_listen_off{[&](std::vector<std::string> lines) {
        lines.insert(lines.end(), listen_off.begin(), listen_off.end());
        return lines;
    }};
    const std::vector<Case> cases{
        {{}, {}, {{"-listen", std::nullopt}, {"-dnsseed", std::nullopt}}},
        {{"-connect=1.2.3.4"},
         with_listen_off({connect + "setting -dnsseed=0\n", connect + "setting -listen=0\n"}),
         {{"-listen", "0"}, {"-dnsseed", "0"}, {"-i2pacceptincoming", "0"}}},
        // -bind wins over -connect for -listen, so nothing follows from listening being off.
        {{"-connect=1.2.3.4", "-bind=0.0.0.0"},
         {"parameter interaction: -bind set -> setting -listen=1\n", connect + "setting -dnsseed=0\n"},
         {{"-listen", "1"}, {"-natpmp", std::nullopt}}},
        {{"-whitebind=noban@127.0.0.1:8333"}, {"parameter interaction: -whitebind set -> setting -listen=1\n"}},
        {{"-noconnect"}, with_listen_off({connect + "setting -dnsseed=0\n", connect + "setting -listen=0\n"})},
        {{"-maxconnections=0"}, with_listen_off({connect + "setting -dnsseed=0\n", connect + "setting -listen=0\n"})},
        {{"-maxconnections=-3"}, with_listen_off({connect + "setting -dnsseed=0\n", connect + "setting -listen=0\n"})},
        {{"-maxconnections=1"}, {}},
        // The user's values are never replaced.
        {{"-connect=1.2.3.4", "-dnsseed=1", "-listen=1"}, {}, {{"-dnsseed", "1"}, {"-listen", "1"}}},
        {{"-proxy=0"}, {}},
        {{"-proxy=127.0.0.1:9050"},
         {"parameter interaction: -proxy set -> setting -listen=0\n", "parameter interaction: -proxy set -> setting -natpmp=0\n",
          "parameter interaction: -proxy set -> setting -discover=0\n", listen_off[2], listen_off[3]},
         {{"-natpmp", "0"}, {"-listenonion", "0"}}},
        {{"-proxy=127.0.0.1:9050", "-listen=1"},
         {"parameter interaction: -proxy set -> setting -natpmp=0\n", "parameter interaction: -proxy set -> setting -discover=0\n"},
         {{"-listen", "1"}, {"-listenonion", std::nullopt}}},
        {{"-listen=0"}, listen_off},
        {{"-nolisten", "-natpmp=1", "-discover"}, {listen_off[2], listen_off[3]}, {{"-natpmp", "1"}, {"-discover", ""}}},
        {{"-externalip=1.2.3.4"}, {"parameter interaction: -externalip set -> setting -discover=0\n"}},
        {{"-blocksonly"},
         {"parameter interaction: -blocksonly=1 -> setting -whitelistrelay=0\n",
          "parameter interaction: -blocksonly=1 -> setting -maxmempool=5\n"},
         {{"-maxmempool", "5"}, {"-whitelistrelay", "0"}}},
        {{"-blocksonly", "-maxmempool=100"},
         {"parameter interaction: -blocksonly=1 -> setting -whitelistrelay=0\n"},
         {{"-maxmempool", "100"}}},
        {{"-blocksonly=0"}, {}},
        {{"-whitelistforcerelay"},
         {"parameter interaction: -whitelistforcerelay=1 -> setting -whitelistrelay=1\n"},
         {{"-whitelistrelay", "1"}}},
        // The earlier rule wins.
        {{"-blocksonly", "-whitelistforcerelay"},
         {"parameter interaction: -blocksonly=1 -> setting -whitelistrelay=0\n",
          "parameter interaction: -blocksonly=1 -> setting -maxmempool=5\n"},
         {{"-whitelistrelay", "0"}}},
        {{"-onlynet=onion"}, {"parameter interaction: -onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0\n"}, {{"-dnsseed", "0"}}},
        {{"-onlynet=onion", "-onlynet=IPv6"}, {}, {{"-dnsseed", std::nullopt}}},
        {{"-onlynet=onion", "-dnsseed=1"}, {}, {{"-dnsseed", "1"}}},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        ParseNodeOptions(args, c.words);

        test::LogCapture log;
        InitParameterInteraction(args);
        EXPECT_THAT(log.Lines(), ElementsAreArray(c.lines)) << Label(c.words);
        for (const auto& [name, value] : c.values) EXPECT_EQ(args.GetOptionalString(name), value) << Label(c.words) << ": " << name;
    }
}

TEST_F(ParameterInteractionTest, LinesNameTheirFunction)
{
    ArgsManager args;
    ParseNodeOptions(args, {"-externalip=1.2.3.4"});
    test::LogCapture log;
    log.logger().m_show_source = true;
    InitParameterInteraction(args);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0], HasSubstr("InitParameterInteraction"));
}

TEST_F(ParameterInteractionTest, HostPortTable)
{
    struct Case {
        std::vector<std::string> words;
        /** The one error reported; empty when every value passes. */
        std::string error;
    };
    const std::vector<Case> cases{
        {{}, ""},
        {{"-port=8333", "-rpcport=65535"}, ""},
        {{"-port=0"}, "Invalid port specified in -port: '0'"},
        {{"-port=70000"}, "Invalid port specified in -port: '70000'"},
        {{"-port=abc"}, "Invalid port specified in -port: 'abc'"},
        {{"-port=+1"}, "Invalid port specified in -port: '+1'"},
        {{"-port= 5"}, "Invalid port specified in -port: ' 5'"},
        {{"-port=5x"}, "Invalid port specified in -port: '5x'"},
        {{"-port="}, "Invalid port specified in -port: ''"},
        {{"-rpcport=0"}, "Invalid port specified in -rpcport: '0'"},
        {{"-rpcport=70000"}, "Invalid port specified in -rpcport: '70000'"},
        {{"-rpcport=abc"}, "Invalid port specified in -rpcport: 'abc'"},
        {{"-rpcport=+1"}, "Invalid port specified in -rpcport: '+1'"},
        // The first bad value stops the check.
        {{"-rpcport=abc", "-port=0"}, "Invalid port specified in -port: '0'"},
        {{"-bind=1.2.3.4:99999"}, "Invalid port specified in -bind: '1.2.3.4:99999'"},
        {{"-bind=1.2.3.4:8333=onion", "-bind=[::1]:8334", "-bind=0.0.0.0"}, ""},
        {{"-bind=1.2.3.4:0=onion"}, "Invalid port specified in -bind: '1.2.3.4:0=onion'"},
        {{"-proxy=127.0.0.1:9050=onion"}, ""},
        {{"-onion=127.0.0.1:9050=onion"}, "Invalid port specified in -onion: '127.0.0.1:9050=onion'"},
        {{"-proxy=127.0.0.1:x=ipv4"}, "Invalid port specified in -proxy: '127.0.0.1:x=ipv4'"},
        {{"-i2psam=127.0.0.1:7656", "-onion=127.0.0.1:9050", "-torcontrol=127.0.0.1:9051"}, ""},
        {{"-i2psam=127.0.0.1:65536"}, "Invalid port specified in -i2psam: '127.0.0.1:65536'"},
        {{"-rpcbind=127.0.0.1", "-rpcbind=[::1]:0"}, "Invalid port specified in -rpcbind: '[::1]:0'"},
        {{"-torcontrol=127.0.0.1:"}, "Invalid port specified in -torcontrol: '127.0.0.1:'"},
        {{"-whitebind=noban@127.0.0.1:8333"}, ""},
        {{"-whitebind=127.0.0.1:8333=x"}, "Invalid port specified in -whitebind: '127.0.0.1:8333=x'"},
        // The node has no notification publisher, yet the addresses are still checked.
        {{"-zmqpubrawtx=127.0.0.1:abc"}, "Invalid port specified in -zmqpubrawtx: '127.0.0.1:abc'"},
        {{"-zmqpubsequence=127.0.0.1:0"}, "Invalid port specified in -zmqpubsequence: '127.0.0.1:0'"},
        {{"-zmqpubhashblock=127.0.0.1:28332"}, ""},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        ParseNodeOptions(args, c.words);

        m_shown.clear();
        const bool ok{ValidateHostPortOptions(args)};
        const std::string label{Label(c.words)};
        EXPECT_EQ(ok, c.error.empty()) << label;
        if (c.error.empty()) {
            EXPECT_TRUE(m_shown.empty()) << label;
        } else {
            ASSERT_EQ(m_shown.size(), 1u) << label;
            EXPECT_EQ(m_shown[0].first, c.error) << label;
            EXPECT_EQ(m_shown[0].second, NodeUiSignals::MSG_ERROR) << label;
        }
    }
}

} // namespace
