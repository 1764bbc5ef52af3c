#include <init/connman_options.h>

#include <chainparams.h>
#include <common/args.h>
#include <init/node_options.h>
#include <node/ui_signals.h>
#include <test/util/command_line.h>
#include <test/util/log_capture.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Texts(const std::vector<CService>& endpoints)
{
    std::vector<std::string> texts;
    for (const CService& endpoint : endpoints) texts.push_back(endpoint.ToAddrPortString());
    return texts;
}

class ConnmanOptionsTest : public testing::Test
{
protected:
    ConnmanOptionsTest() { SelectChainParams(ChainType::CHAIN_REGTEST); }
    ~ConnmanOptionsTest() override { m_box.disconnect(); }

    /** Fills options from the words; the result, with the messages shown (errors and warnings) kept in m_errors. */
    bool Fill(const std::vector<std::string>& words, CConnman::Options& options)
    {
        ArgsManager args;
        RegisterNodeOptions(args, /*can_listen_ipc=*/false);
        EXPECT_EQ(test::ParseWords(args, words), "");
        m_errors.clear();
        return ConnmanOptionsFromArgs(args, CurrentChainParams(), options);
    }

    std::vector<std::string> m_errors;
    qtasignals::connection m_box{g_ui_signals.ThreadSafeMessageBox.connect(
        [this](const bilingual_str& message, uint32_t) { m_errors.push_back(message.original); })};
};

TEST_F(ConnmanOptionsTest, Table)
{
    const uint16_t port{CurrentChainParams().GetDefaultPort()};
    const std::string p{std::to_string(port)};
    const std::string onion_p{std::to_string(port + 1)};
    struct Case {
        std::vector<std::string> words;
        std::function<void(const CConnman::Options&)> check;
    };
    const std::vector<Case> cases{
        {{}, [&](const CConnman::Options& o) {
             EXPECT_TRUE(o.bind_on_any);
             EXPECT_TRUE(o.use_addrman_outgoing);
             EXPECT_EQ(o.inbound_relay_percent, 50);
             EXPECT_EQ(o.send_buffer_max, 1'000'000u);
             EXPECT_EQ(o.recv_flood_size, 5'000'000u);
             EXPECT_FALSE(o.whitelist_forcerelay);
             EXPECT_TRUE(o.whitelist_relay);
         }},
        {{"-bind=127.0.0.1", "-bind=127.0.0.2:9000=onion"}, [&](const CConnman::Options& o) {
             EXPECT_FALSE(o.bind_on_any);
             EXPECT_EQ(Texts(o.binds), std::vector<std::string>{"127.0.0.1:" + p});
             EXPECT_EQ(Texts(o.onion_binds), std::vector<std::string>{"127.0.0.2:9000"});
         }},
        {{"-bind=127.0.0.2=onion"}, [&](const CConnman::Options& o) {
             EXPECT_EQ(Texts(o.onion_binds), std::vector<std::string>{"127.0.0.2:" + onion_p});
         }},
        {{"-port=20000", "-bind=127.0.0.1", "-bind=127.0.0.2=onion"}, [&](const CConnman::Options& o) {
             EXPECT_EQ(Texts(o.binds), std::vector<std::string>{"127.0.0.1:20000"});
             EXPECT_EQ(Texts(o.onion_binds), std::vector<std::string>{"127.0.0.2:20001"});
         }},
        // The onion service's own loopback target is listened on only when there is no other bind to use.
        {{"-listenonion=1"}, [&](const CConnman::Options& o) {
             EXPECT_EQ(Texts(o.onion_binds), std::vector<std::string>{"127.0.0.1:" + onion_p});
         }},
        {{"-listenonion=0"}, [](const CConnman::Options& o) { EXPECT_TRUE(o.onion_binds.empty()); }},
        {{"-listenonion=1", "-bind=127.0.0.1"}, [](const CConnman::Options& o) { EXPECT_TRUE(o.onion_binds.empty()); }},
        {{"-whitebind=noban@127.0.0.1:9001"}, [&](const CConnman::Options& o) {
             EXPECT_FALSE(o.bind_on_any);
             ASSERT_EQ(o.white_binds.size(), 1u);
             EXPECT_EQ(o.white_binds[0].m_bind_addr.ToAddrPortString(), "127.0.0.1:9001");
         }},
        {{"-whitelist=in,noban@10.0.0.0/8", "-whitelist=out,relay@11.0.0.0/8", "-whitelist=in,out,mempool@12.0.0.1"},
         [&](const CConnman::Options& o) {
             EXPECT_EQ(o.inbound_whitelist.size(), 2u);
             EXPECT_EQ(o.outbound_whitelist.size(), 2u);
         }},
        {{"-inboundrelaypercent=150"}, [](const CConnman::Options& o) { EXPECT_EQ(o.inbound_relay_percent, 100); }},
        {{"-inboundrelaypercent=-5"}, [](const CConnman::Options& o) { EXPECT_EQ(o.inbound_relay_percent, 0); }},
        {{"-maxsendbuffer=3", "-maxreceivebuffer=4"}, [](const CConnman::Options& o) {
             EXPECT_EQ(o.send_buffer_max, 3000u);
             EXPECT_EQ(o.recv_flood_size, 4000u);
         }},
        {{"-addnode= \t", "-addnode= 127.0.0.1 "}, [](const CConnman::Options& o) {
             EXPECT_EQ(o.added_nodes, std::vector<std::string>{" 127.0.0.1 "});
         }},
        {{"-connect=127.0.0.1:1", "-connect=127.0.0.1:2"}, [](const CConnman::Options& o) {
             EXPECT_FALSE(o.use_addrman_outgoing);
             EXPECT_EQ(o.specified_outgoing, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
         }},
        {{"-connect=0"}, [](const CConnman::Options& o) {
             EXPECT_FALSE(o.use_addrman_outgoing);
             EXPECT_TRUE(o.specified_outgoing.empty());
         }},
        {{"-noconnect"}, [](const CConnman::Options& o) {
             EXPECT_FALSE(o.use_addrman_outgoing);
             EXPECT_TRUE(o.specified_outgoing.empty());
         }},
        {{"-seednode=127.0.0.1:5"}, [](const CConnman::Options& o) {
             EXPECT_EQ(o.seed_nodes, std::vector<std::string>{"127.0.0.1:5"});
         }},
    };
    for (const Case& c : cases) {
        CConnman::Options options;
        ASSERT_TRUE(Fill(c.words, options)) << (c.words.empty() ? "" : c.words.front());
        c.check(options);
    }
}

TEST_F(ConnmanOptionsTest, Refusals)
{
    const std::string p{std::to_string(CurrentChainParams().GetDefaultPort())};
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        // Only "onion" may follow the equals sign.
        {{"-bind=127.0.0.1:9000=ipv4"}, "Cannot resolve -bind address: '127.0.0.1:9000=ipv4'"},
        // Binding never looks a name up.
        {{"-bind=localhost"}, "Cannot resolve -bind address: 'localhost'"},
        {{"-whitebind=noban@127.0.0.1"}, "Need to specify a port with -whitebind: '127.0.0.1'"},
        {{"-whitelist=noban@300.0.0.1"}, "Invalid netmask specified in -whitelist: '300.0.0.1'"},
        {{"-bind=127.0.0.1", "-bind=127.0.0.1:" + p},
         "Duplicate binding configuration for address 127.0.0.1:" + p +
             ". Please check your -bind, -bind=...=onion and -whitebind settings."},
        {{"-bind=127.0.0.1:9001", "-whitebind=noban@127.0.0.1:9001"},
         "Duplicate binding configuration for address 127.0.0.1:9001. Please check your -bind, -bind=...=onion and -whitebind settings."},
    };
    for (const auto& [words, message] : cases) {
        CConnman::Options options;
        EXPECT_FALSE(Fill(words, options)) << words.front();
        ASSERT_EQ(m_errors.size(), 1u) << words.front();
        EXPECT_EQ(m_errors[0], message);
    }
}

TEST_F(ConnmanOptionsTest, WarningsGoOn)
{
    test::LogCapture log;
    CConnman::Options options;
    ASSERT_TRUE(Fill({"-addnode=   ", "-bind=127.0.0.1:22"}, options));
    EXPECT_EQ(log.LinesWith("Ignoring empty -addnode value").size(), 1u);
    EXPECT_TRUE(options.added_nodes.empty());
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_EQ(m_errors[0].rfind("-bind request to listen on port 22.", 0), 0u) << m_errors[0];
    EXPECT_EQ(Texts(options.binds), std::vector<std::string>{"127.0.0.1:22"});
}

} // namespace
