// The I2P step of the connection options: -i2psam installs the bridge as the
// I2P proxy (default port 7656) and warns when it is not on this machine,
// since the private key travels to it; a bad value stops start-up; without
// it I2P becomes unreachable, and -onlynet=i2p cannot be served.
#include <init/connman_options.h>

#include <chainparams.h>
#include <common/args.h>
#include <init/node_options.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <test/util/command_line.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
    bool ok;
    std::vector<std::string> errors;
    size_t key_warnings;
};

Outcome RunOptions(const std::vector<std::string>& words)
{
    ArgsManager& args{g_option_registry};
    args.ResetRegistry();
    RegisterNodeOptions(args, /*can_listen_ipc=*/false);
    std::vector<std::string> all{"-regtest", "-dns=0"};
    all.insert(all.end(), words.begin(), words.end());
    EXPECT_EQ(test::ParseWords(args, all), "");
    SelectChainParams(args.GetSelectedChainType());
    g_dns_allowed = false;

    Outcome outcome{false, {}, 0};
    qtasignals::connection box{g_ui_signals.ThreadSafeMessageBox.connect(
        [&](const bilingual_str& message, uint32_t style) {
            if (style == NodeUiSignals::MSG_ERROR) outcome.errors.push_back(message.original);
        })};
    test::LogCapture log;
    CConnman::Options options;
    outcome.ok = ConnmanOptionsFromArgs(args, CurrentChainParams(), options);
    outcome.key_warnings = log.LinesWith("the I2P private key is sent to it unencrypted").size();
    box.disconnect();
    return outcome;
}

class I2POptionsTest : public testing::Test
{
protected:
    ~I2POptionsTest() override
    {
        g_reachable_networks.Add(NET_I2P);
        g_dns_allowed = DEFAULT_NAME_LOOKUP;
        g_option_registry.ResetRegistry();
    }
};

} // namespace

TEST_F(I2POptionsTest, BridgeOnThisMachine)
{
    const Outcome outcome{RunOptions({"-i2psam=127.0.0.1"})};
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.key_warnings, 0u);
    const auto proxy{GetNetworkProxy(NET_I2P)};
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->ToString(), "127.0.0.1:7656");
    EXPECT_FALSE(proxy->m_randomize_credentials);
    EXPECT_TRUE(g_reachable_networks.Contains(NET_I2P));
}

TEST_F(I2POptionsTest, BridgeElsewhereIsWarnedAbout)
{
    const Outcome outcome{RunOptions({"-i2psam=192.0.2.1:7000"})};
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.key_warnings, 1u);
    EXPECT_EQ(GetNetworkProxy(NET_I2P)->ToString(), "192.0.2.1:7000");
}

TEST_F(I2POptionsTest, Refusals)
{
    const struct {
        std::vector<std::string> words;
        std::string error;
    } cases[]{
        // A host name cannot be resolved with -dns=0.
        {{"-i2psam=bridge.example"}, "Invalid -i2psam address or hostname: 'bridge.example'"},
        {{"-onlynet=i2p"}, "Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"},
    };
    for (const auto& c : cases) {
        const Outcome outcome{RunOptions(c.words)};
        EXPECT_FALSE(outcome.ok) << c.error;
        EXPECT_EQ(outcome.errors, std::vector<std::string>{c.error});
    }
}

TEST_F(I2POptionsTest, WithoutBridgeI2PIsUnreachable)
{
    EXPECT_TRUE(RunOptions({"-onlynet=ipv4"}).ok);
    EXPECT_FALSE(g_reachable_networks.Contains(NET_I2P));
}
