#include <walletinitinterface.h>

#include <node/context.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

namespace {

TEST(NoWalletTest, ReportsNoSupportAndAddsNothing)
{
    EXPECT_FALSE(g_wallet_init_interface.WalletSupported());
    EXPECT_TRUE(g_wallet_init_interface.ParameterInteraction());
    node::NodeContext node;
    test::LogCapture log;
    g_wallet_init_interface.Construct(node);
    EXPECT_EQ(log.LinesWith("Wallet disabled!").size(), 1u);
    EXPECT_EQ(node.wallet_loader, nullptr);
    EXPECT_TRUE(node.chain_clients.empty());
}

} // namespace
