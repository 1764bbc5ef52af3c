// The mining interface over a node context: templates, the round trip of a
// solved template, the tip waits and their interruption.
#include <interfaces/mining.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <subsidy.h>
#include <test/util/chain_harness.h>
#include <test/util/node_interfaces.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** Options for a template that pays the harness's spendable script and needs no mempool. */
node::BlockAssembler::Options TemplateOptions()
{
    node::BlockAssembler::Options options;
    options.coinbase_payout_script = test::OpTrueOutputScript();
    return options;
}

class MiningInterfaceTest : public testing::Test
{
protected:
    explicit MiningInterfaceTest(test::ChainHarnessOptions options = {.fund_chain = true}, bool tip_known = true)
        : m_harness{std::move(options), /*with_mempool=*/false, tip_known}
    {
    }

    /** Solves `block` (a template's block with the miner's coinbase) by the harness's grinding. */
    CBlock Solve(CBlock block) const
    {
        m_harness.chain.Finish(block);
        return block;
    }

    uint256 TipHash() const { return m_harness.chain.Tip().GetBlockHash(); }

    test::NodeInterfaceHarness m_harness;
    std::unique_ptr<interfaces::Mining> m_mining{interfaces::MakeMining(m_harness.node, /*wait_loaded=*/false)};
};

TEST_F(MiningInterfaceTest, RoundTripAdvancesTheTip)
{
    m_harness.chain.MineCoinbases(2);
    const auto block_template{m_mining->createNewBlock(TemplateOptions(), /*cooldown=*/false)};
    ASSERT_TRUE(block_template);
    const CBlock block{block_template->getBlock()};
    EXPECT_EQ(block.hashPrevBlock, TipHash());
    EXPECT_EQ(block_template->getBlockHeader().GetHash(), block.GetBlockHeader().GetHash());
    ASSERT_EQ(block.vtx.size(), 1u);
    EXPECT_TRUE(block_template->getTxFees().empty());
    EXPECT_TRUE(block_template->getTxSigops().empty());
    EXPECT_TRUE(block_template->getCoinbaseMerklePath().empty());

    const CBlock solved{Solve(block)};
    std::string reason{"untouched"}, debug;
    EXPECT_TRUE(m_mining->checkBlock(solved, {}, reason, debug)) << reason << " " << debug;
    EXPECT_TRUE(reason.empty());
    ASSERT_TRUE(block_template->submitSolution(solved.nVersion, solved.nTime, solved.nNonce, solved.vtx[0], reason, debug))
        << reason << " " << debug;
    EXPECT_TRUE(reason.empty());
    EXPECT_EQ(TipHash(), solved.GetHash());
    EXPECT_EQ(m_mining->getTip(), (interfaces::BlockRef{solved.GetHash(), 3}));
    // The template keeps the submitted block.
    EXPECT_EQ(block_template->getBlock().GetHash(), solved.GetHash());

    // Submitted again: a duplicate.
    EXPECT_FALSE(m_mining->submitBlock(solved, reason, debug));
    EXPECT_EQ(reason, "duplicate");
}

TEST_F(MiningInterfaceTest, NullCoinbaseAndTheRetiredEntry)
{
    const auto block_template{m_mining->createNewBlock(TemplateOptions(), /*cooldown=*/false)};
    ASSERT_TRUE(block_template);
    const CBlock before{block_template->getBlock()};
    std::string reason{"r"}, debug{"d"};
    EXPECT_FALSE(block_template->submitSolution(1, 2, 3, nullptr, reason, debug));
    EXPECT_EQ(reason, "r");
    EXPECT_EQ(debug, "d");
    EXPECT_EQ(block_template->getBlock().GetHash(), before.GetHash());
    EXPECT_EQ(block_template->getBlock().hashMerkleRoot, before.hashMerkleRoot);
    try {
        block_template->submitSolutionOld7(1, 2, 3, before.vtx[0]);
        ADD_FAILURE() << "the retired entry returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Old submitSolution (@7) not supported. Please update your client!");
    }
}

TEST_F(MiningInterfaceTest, CoinbaseTemplateOnTheFundChain)
{
    m_harness.chain.MineCoinbases(1);
    const auto block_template{m_mining->createNewBlock(TemplateOptions(), /*cooldown=*/false)};
    ASSERT_TRUE(block_template);
    const node::CoinbaseTemplate coinbase{block_template->getCoinbaseTx()};
    const CBlock block{block_template->getBlock()};
    const CTransaction& tx{*block.vtx[0]};
    // Miner's output, fund output, commitment: the fund's share is taken from the miner's value.
    ASSERT_EQ(tx.vout.size(), 3u);
    EXPECT_EQ(tx.vout[1].scriptPubKey, test::P2wpkhOutputScript(test::FundKey()));
    EXPECT_GT(tx.vout[1].nValue, 0);
    EXPECT_EQ(coinbase.spendable_value, tx.vout[0].nValue);
    EXPECT_EQ(coinbase.spendable_value + tx.vout[1].nValue,
              GetBlockSubsidy(2, m_harness.chain.params->GetConsensus()));
    ASSERT_LE(coinbase.required_outputs.size(), 1u);
    for (const CTxOut& out : coinbase.required_outputs) EXPECT_EQ(out, tx.vout.back());
    EXPECT_EQ(coinbase.lock_time, 1u);
}

TEST_F(MiningInterfaceTest, ChainAndMempoolQueries)
{
    EXPECT_TRUE(m_mining->isTestChain());
    EXPECT_EQ(m_mining->isInitialBlockDownload(), m_harness.chain.chainman->IsInitialBlockDownload());
    EXPECT_EQ(m_mining->getTip(), (interfaces::BlockRef{TipHash(), 0}));
    EXPECT_EQ(m_mining->context(), &m_harness.node);
    // Without a mempool: empty lists, whatever was asked.
    EXPECT_TRUE(m_mining->getTransactionsByTxID({Txid{}, Txid{}}).empty());
    EXPECT_TRUE(m_mining->getTransactionsByWitnessID({Wtxid{}}).empty());
}

// Waits. Each wait runs on its own thread; the test thread connects blocks, interrupts or shuts down.

/** Whether `future` is still pending after some real time in which it could have finished. */
template <typename T>
bool StillWaiting(std::future<T>& future)
{
    return future.wait_for(100ms) == std::future_status::timeout;
}

TEST_F(MiningInterfaceTest, WaitTipChangedTimeouts)
{
    const interfaces::BlockRef tip{TipHash(), 0};
    // The current tip and no time to wait, or a negative time: the tip at once.
    for (const double timeout : {0.0, -1.0, -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(m_mining->waitTipChanged(tip.hash, timeout), tip) << timeout;
    }
    // Another hash: the tip at once, however long the wait could be.
    EXPECT_EQ(m_mining->waitTipChanged(uint256{}, std::numeric_limits<double>::max()), tip);
    // A short wait on the current tip ends with the same tip.
    EXPECT_EQ(m_mining->waitTipChanged(tip.hash, 20), tip);
}

TEST_F(MiningInterfaceTest, WaitTipChangedWakesOnANewBlock)
{
    // Waits far longer than 100 years (capped, not overflowed into the past) end on the new tip.
    for (const double timeout : {1e300, std::numeric_limits<double>::max()}) {
        const uint256 old_tip{TipHash()};
        auto wait{std::async(std::launch::async, [&] { return m_mining->waitTipChanged(old_tip, timeout); })};
        EXPECT_TRUE(StillWaiting(wait));
        const CBlock block{m_harness.chain.Mine()};
        ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
        const auto result{wait.get()};
        ASSERT_TRUE(result);
        EXPECT_EQ(result->hash, block.GetHash());
    }
}

TEST_F(MiningInterfaceTest, InterruptEndsTheWaitOnceEvenBeforeItStarts)
{
    const uint256 tip{TipHash()};
    auto wait{std::async(std::launch::async, [&] { return m_mining->waitTipChanged(tip); })};
    EXPECT_TRUE(StillWaiting(wait));
    m_mining->interrupt();
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(wait.get(), std::nullopt);
    // The flag was cleared by that wait: the next one runs its course.
    EXPECT_EQ(m_mining->waitTipChanged(tip, 0), (interfaces::BlockRef{tip, 0}));

    // An interrupt while nothing waits ends the next wait at once, and only that one.
    m_mining->interrupt();
    EXPECT_EQ(m_mining->waitTipChanged(tip), std::nullopt);
    EXPECT_EQ(m_mining->waitTipChanged(tip, 0), (interfaces::BlockRef{tip, 0}));
    // Another object's flag is its own.
    const auto other{interfaces::MakeMining(m_harness.node, /*wait_loaded=*/false)};
    other->interrupt();
    EXPECT_EQ(m_mining->waitTipChanged(tip, 0), (interfaces::BlockRef{tip, 0}));
}

TEST_F(MiningInterfaceTest, ShutdownEndsTheWait)
{
    const uint256 tip{TipHash()};
    auto wait{std::async(std::launch::async, [&] { return m_mining->waitTipChanged(tip); })};
    EXPECT_TRUE(StillWaiting(wait));
    m_harness.Shutdown();
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(wait.get(), std::nullopt);
}

TEST_F(MiningInterfaceTest, CooldownInInitialDownloadEndsOnInterrupt)
{
    m_harness.chain.chainman->m_in_initial_download = true;
    auto create{std::async(std::launch::async, [&] { return m_mining->createNewBlock(TemplateOptions(), /*cooldown=*/true); })};
    EXPECT_TRUE(StillWaiting(create));
    m_mining->interrupt();
    ASSERT_EQ(create.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(create.get(), nullptr);
}

TEST_F(MiningInterfaceTest, WaitNextWithTheFeeWatchOff)
{
    const auto first{m_mining->createNewBlock(TemplateOptions(), /*cooldown=*/false)};
    ASSERT_TRUE(first);
    const node::TemplateWaitOptions fees_never_count{.timeout = 50, .min_fee_increase = MAX_MONEY};
    // Nothing changes: the timeout, on the node's clock, gives null.
    auto timed_out{std::async(std::launch::async, [&] { return first->waitNext(fees_never_count); })};
    EXPECT_TRUE(StillWaiting(timed_out));
    SetMockTime(CurrentMockTime() + 1);
    ASSERT_EQ(timed_out.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(timed_out.get(), nullptr);

    // A new tip gives a template on it.
    // Mining moves the mock clock a block spacing on: the wait must outlast that.
    const node::TemplateWaitOptions long_wait{.min_fee_increase = MAX_MONEY};
    auto next{std::async(std::launch::async, [&] { return first->waitNext(long_wait); })};
    EXPECT_TRUE(StillWaiting(next));
    const CBlock block{m_harness.chain.Mine()};
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    const auto on_new_tip{next.get()};
    ASSERT_TRUE(on_new_tip);
    EXPECT_EQ(on_new_tip->getBlock().hashPrevBlock, block.GetHash());
    // The old template stays valid and unchanged.
    EXPECT_EQ(first->getBlock().hashPrevBlock, block.hashPrevBlock);

    // interruptWait ends a running wait with null.
    auto interrupted{std::async(std::launch::async, [&] { return on_new_tip->waitNext(long_wait); })};
    EXPECT_TRUE(StillWaiting(interrupted));
    on_new_tip->interruptWait();
    ASSERT_EQ(interrupted.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(interrupted.get(), nullptr);
}

/** A node whose notifications have seen no tip yet, as before the chainstate has loaded. */
class MiningBeforeTheFirstTipTest : public MiningInterfaceTest
{
protected:
    MiningBeforeTheFirstTipTest() : MiningInterfaceTest{{}, /*tip_known=*/false} {}
};

TEST_F(MiningBeforeTheFirstTipTest, CreateNewBlockWaitsForTheFirstTip)
{
    auto create{std::async(std::launch::async, [&] { return m_mining->createNewBlock(TemplateOptions(), /*cooldown=*/false); })};
    EXPECT_TRUE(StillWaiting(create));
    const CBlock block{m_harness.chain.Mine()};
    ASSERT_EQ(create.wait_for(10s), std::future_status::ready);
    const auto block_template{create.get()};
    ASSERT_TRUE(block_template);
    EXPECT_EQ(block_template->getBlock().hashPrevBlock, block.GetHash());
}

TEST_F(MiningBeforeTheFirstTipTest, ShutdownBeforeTheFirstTipGivesNull)
{
    auto create{std::async(std::launch::async, [&] { return m_mining->createNewBlock(TemplateOptions(), /*cooldown=*/false); })};
    EXPECT_TRUE(StillWaiting(create));
    m_harness.Shutdown();
    ASSERT_EQ(create.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(create.get(), nullptr);
}

TEST_F(MiningBeforeTheFirstTipTest, MakeMiningWaitsUntilTheChainstateHasLoaded)
{
    auto make{std::async(std::launch::async, [&] { return interfaces::MakeMining(m_harness.node); })};
    EXPECT_TRUE(StillWaiting(make));
    {
        LOCK(m_harness.node.notifications->m_tip_block_mutex);
        m_harness.node.notifications->m_chainstate_loaded = true;
        m_harness.node.notifications->m_tip_block_cv.notify_all();
    }
    ASSERT_EQ(make.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(make.get());

    LOCK(m_harness.node.notifications->m_tip_block_mutex);
    m_harness.node.notifications->m_chainstate_loaded = false;
}

TEST_F(MiningBeforeTheFirstTipTest, MakeMiningGivesNullWhenShutdownComesFirst)
{
    auto make{std::async(std::launch::async, [&] { return interfaces::MakeMining(m_harness.node); })};
    EXPECT_TRUE(StillWaiting(make));
    m_harness.Shutdown();
    ASSERT_EQ(make.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(make.get(), nullptr);
}

} // namespace
