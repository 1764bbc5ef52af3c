#include <node/context.h>

#include <common/args.h>
#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <kernel/context.h>
#include <key.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <test/util/check_failure.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** Each test starts without the process's shutdown signal and leaves none behind. */
class NodeContextTest : public testing::Test
{
protected:
    void SetUp() override { g_shutdown.reset(); }
    void TearDown() override { g_shutdown.reset(); }
};

TEST_F(NodeContextTest, ConstructionLeavesEverythingEmpty)
{
    node::NodeContext node;
    EXPECT_EQ(node.kernel, nullptr);
    EXPECT_EQ(node.ecc_context, nullptr);
    EXPECT_EQ(node.init, nullptr);
    EXPECT_FALSE(node.shutdown_request);
    EXPECT_EQ(node.shutdown_signal, nullptr);
    EXPECT_EQ(node.addrman, nullptr);
    EXPECT_EQ(node.connman, nullptr);
    EXPECT_EQ(node.mempool, nullptr);
    EXPECT_EQ(node.netgroupman, nullptr);
    EXPECT_EQ(node.fee_estimator_man, nullptr);
    EXPECT_EQ(node.peerman, nullptr);
    EXPECT_EQ(node.tor_controller, nullptr);
    EXPECT_EQ(node.chainman, nullptr);
    EXPECT_EQ(node.banman, nullptr);
    EXPECT_EQ(node.args, nullptr);
    EXPECT_TRUE(node.indexes.empty());
    EXPECT_EQ(node.chain, nullptr);
    EXPECT_TRUE(node.chain_clients.empty());
    EXPECT_EQ(node.mining, nullptr);
    EXPECT_EQ(node.wallet_loader, nullptr);
    EXPECT_EQ(node.scheduler, nullptr);
    EXPECT_EQ(node.notifications, nullptr);
    EXPECT_EQ(node.validation_signals, nullptr);
    EXPECT_EQ(node.exit_status.load(), 0);
    EXPECT_EQ(node.warnings, nullptr);
    EXPECT_FALSE(node.background_init_thread.joinable());
    ASSERT_TRUE(node.rpc_interruption_point);
    node.rpc_interruption_point();

    // The block-creation options start at their defaults, the optional ones unset.
    const node::MiningOptions& mining{node.mining_args};
    EXPECT_TRUE(mining.include_mempool);
    EXPECT_FALSE(mining.block_min_fee_rate);
    EXPECT_FALSE(mining.log_selected_fees);
    EXPECT_FALSE(mining.block_reserved_weight);
    EXPECT_FALSE(mining.block_max_weight);
    EXPECT_EQ(mining.coinbase_output_max_additional_sigops, 400u);
    EXPECT_EQ(mining.coinbase_payout_script, (CScript{} << OP_TRUE));
    EXPECT_TRUE(mining.check_template_validity);
}

/** Records its own destruction, to show which components a context frees. */
template <typename Base>
class Tracked : public Base
{
public:
    Tracked(std::vector<std::string>& log, std::string name) : m_log{log}, m_name{std::move(name)} {}
    ~Tracked() override { m_log.push_back(m_name); }

private:
    std::vector<std::string>& m_log;
    const std::string m_name;
};

/** A tracked chain client that follows no clock. */
class TrackedClient : public Tracked<interfaces::ChainClient>
{
public:
    using Tracked::Tracked;
    void setMockTime(int64_t) override {}
    void schedulerMockForward(std::chrono::seconds) override {}
};

TEST_F(NodeContextTest, DestroyingAHalfFilledContextFreesWhatExists)
{
    std::vector<std::string> destroyed;
    {
        node::NodeContext node;
        InitContext(node);
        // What base initialisation and the early start-up steps create before a failure.
        node.warnings = std::make_unique<node::Warnings>();
        node.kernel = std::make_unique<kernel::Context>();
        node.ecc_context = std::make_unique<EccContextHolder>();
        node.scheduler = std::make_unique<CScheduler>();
        node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);
        node.chain = interfaces::MakeChain(node);
        node.mining = interfaces::MakeMining(node, /*wait_loaded=*/false);
        node.chain_clients.push_back(std::make_unique<TrackedClient>(destroyed, "client"));
        EXPECT_NE(ECC_GetContext(), nullptr);
    }
    EXPECT_EQ(destroyed, (std::vector<std::string>{"client"}));
    EXPECT_EQ(ECC_GetContext(), nullptr) << "the signing context outlived its holder";
}

TEST_F(NodeContextTest, InitContextPreparesTheShutdownPlumbing)
{
    node::NodeContext node;
    InitContext(node);
    ASSERT_TRUE(g_shutdown);
    EXPECT_EQ(node.args, &g_option_registry);
    EXPECT_EQ(node.shutdown_signal, &*g_shutdown);
    ASSERT_TRUE(node.shutdown_request);
    EXPECT_FALSE(ShutdownRequested(node));

    EXPECT_TRUE(node.shutdown_request());
    EXPECT_TRUE(ShutdownRequested(node));
    EXPECT_TRUE(bool{*g_shutdown});
    // Asking again keeps the request raised.
    EXPECT_TRUE(node.shutdown_request());
    EXPECT_TRUE(ShutdownRequested(node));

    node::NodeContext second;
    EXPECT_TRUE(test::FailsAssertion("!g_shutdown", [&] { InitContext(second); }));
}

TEST_F(NodeContextTest, ShutdownRequestedNeedsThePlumbing)
{
    node::NodeContext node;
    EXPECT_TRUE(test::FailsAssertion("node.shutdown_signal", [&] { (void)ShutdownRequested(node); }));
}

/**
 * An init object shaped as the programs' are: it owns its context, prepares it
 * when it is made and points the context back at itself.
 */
class OwningInit : public interfaces::Init
{
public:
    OwningInit()
    {
        InitContext(m_node);
        m_node.init = this;
    }
    const char* exeName() override { return "owning"; }
    node::NodeContext m_node;
};

TEST_F(NodeContextTest, OneInitObjectPerProcess)
{
    const auto init{std::make_unique<OwningInit>()};
    EXPECT_EQ(init->m_node.init, init.get());
    EXPECT_EQ(init->m_node.args, &g_option_registry);
    EXPECT_TRUE(test::FailsAssertion("!g_shutdown", [] { OwningInit second; }));
}

TEST_F(NodeContextTest, DaemonInitObjectPreparesTheContext)
{
    node::NodeContext node;
    int exit_status{0};
    const auto init{interfaces::MakeNodeInit(node, 0, nullptr, exit_status)};
    ASSERT_TRUE(init);
    EXPECT_EQ(node.init, init.get());
    EXPECT_EQ(node.args, &g_option_registry);
    ASSERT_EQ(node.shutdown_signal, &*g_shutdown);
    EXPECT_EQ(std::string{init->exeName()}, "quentad");
    EXPECT_FALSE(init->canListenIpc());
    EXPECT_FALSE(init->ipc());
    EXPECT_TRUE(init->makeEcho());
    const auto chain{init->makeChain()};
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->context(), &node);
    EXPECT_THROW(
        {
            try {
                init->makeMiningOld2();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Old mining interface (@2) not supported. Please update your client!");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(node.shutdown_request());
    EXPECT_TRUE(ShutdownRequested(node));
    node::NodeContext second;
    EXPECT_TRUE(test::FailsAssertion("!g_shutdown", [&] { interfaces::MakeNodeInit(second, 0, nullptr, exit_status); }));
}

} // namespace
