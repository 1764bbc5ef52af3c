#include <node/miner.h>

#include <block_checks.h>
#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <pow.h>
#include <test/util/chain_harness.h>
#include <test/util/mempool.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using node::BlockAssembler;
using node::CBlockTemplate;

/** A block hash the chain does not have. */
uint256 OtherHash()
{
    uint256 hash;
    hash.data()[0] = 1;
    return hash;
}

/** A regtest chain, and a node's kernel notifications driven by hand. */
class BlockSubmissionTest : public testing::Test
{
protected:
    ~BlockSubmissionTest() override { ClearMockSteadyTime(); }

    ChainstateManager& chainman() { return *m_chain.chainman; }

    /** What the node records on every new tip: the hash, then every waiter woken. */
    void NotifyTip(const uint256& hash)
    {
        LOCK(m_notifications.m_tip_block_mutex);
        m_notifications.m_tip_block = hash;
        m_notifications.m_tip_block_cv.notify_all();
    }
    void WakeWaiters()
    {
        LOCK(m_notifications.m_tip_block_mutex);
        m_notifications.m_tip_block_cv.notify_all();
    }
    /** Shutdown as the node raises it: the interrupt, then a wake-up of the tip waiters. */
    void Shutdown()
    {
        m_chain.interrupt();
        WakeWaiters();
    }

    std::unique_ptr<CBlockTemplate> Template(const BlockAssembler::Options& options = {})
    {
        return BlockAssembler{m_chain.chainstate(), nullptr, options}.CreateNewBlock();
    }

    /** A solved block on the tip: the harness's block with the given transactions. */
    std::shared_ptr<const CBlock> Solved(const std::vector<CTransactionRef>& txs = {}, const CBlockIndex* parent = nullptr)
    {
        return std::make_shared<const CBlock>(m_chain.MakeBlock(txs, {}, parent));
    }

    /** Accepts `count` headers on the best header, so that it leads the tip by `count` more. */
    void AddHeadersAhead(int count)
    {
        const CBlockIndex* parent{WITH_LOCK(::cs_main, return chainman().m_best_header)};
        for (int i{0}; i < count; ++i) {
            const CBlock block{m_chain.MakeBlock({}, {}, parent)};
            BlockValidationState state;
            ASSERT_TRUE(chainman().ProcessNewBlockHeaders(std::vector<CBlockHeader>{block.GetBlockHeader()},
                                                          /*min_pow_checked=*/true, state, &parent));
        }
    }

    test::ChainHarness m_chain;

    const std::function<bool()> m_shutdown_request{[] { return true; }};
    std::atomic<int> m_exit_status{0};
    node::Warnings m_warnings;
    node::KernelNotifications m_notifications{m_shutdown_request, m_exit_status, m_warnings};
    bool m_interrupt{false};
};

/** Runs `wait` on a thread; `Started` returns once the thread is about to call it. */
template <typename T>
class Waiter
{
public:
    explicit Waiter(std::function<T()> wait)
        : m_future{std::async(std::launch::async, [this, wait = std::move(wait)] {
              m_started = true;
              return wait();
          })}
    {
        while (!m_started) std::this_thread::yield();
        // Lets the wait read its clock before the test moves it.
        std::this_thread::sleep_for(20ms);
    }

    bool Done() { return m_future.wait_for(0s) == std::future_status::ready; }
    /** Whether it is still waiting after some real time in which it could have returned. */
    bool StillWaiting() { return m_future.wait_for(50ms) == std::future_status::timeout; }
    T Get() { return m_future.get(); }

private:
    std::atomic<bool> m_started{false};
    std::future<T> m_future;
};

/**
 * Moves a mock clock forward by `step` at a time, waking the waiters after each step, until
 * the waiter returns; gives the total advance. The lower bound it shows is exact; the upper
 * bound is loose by the few steps a busy machine may take to notice.
 */
template <typename T, typename Advance>
std::chrono::milliseconds PumpUntilDone(Waiter<T>& waiter, std::chrono::milliseconds step, Advance advance,
                                        const std::function<void()>& wake)
{
    std::chrono::milliseconds total{0};
    while (!waiter.Done()) {
        total += step;
        advance(total);
        wake();
        std::this_thread::sleep_for(2ms);
    }
    return total;
}

// Submission.

TEST_F(BlockSubmissionTest, SubmitBlockExplainsEveryRefusal)
{
    m_chain.MineCoinbases(2);
    std::string reason;
    std::string debug;

    // Already stored and connected: accepted, not new.
    const auto tip_block{std::make_shared<const CBlock>(m_chain.Mine())};
    EXPECT_FALSE(node::SubmitBlock(chainman(), tip_block, reason, debug));
    EXPECT_EQ(reason, "duplicate");
    EXPECT_EQ(debug, "");

    // A header that misses its target: the check result caught on the way says why.
    auto bad_pow{std::make_shared<CBlock>(m_chain.MakeBlock())};
    while (CheckProofOfWork(*bad_pow, m_chain.params->GetConsensus())) ++bad_pow->nNonce;
    BlockValidationState expected;
    EXPECT_FALSE(CheckBlockHeader(*bad_pow, expected, m_chain.params->GetConsensus()));
    EXPECT_FALSE(node::SubmitBlock(chainman(), bad_pow, reason, debug));
    EXPECT_EQ(reason, "high-hash");
    EXPECT_EQ(reason, expected.RejectReason());
    EXPECT_EQ(debug, expected.DebugMessage());

    // A valid block that does not become the tip: stored, and nothing says more.
    const auto side{Solved({}, m_chain.Tip().pprev)};
    EXPECT_FALSE(node::SubmitBlock(chainman(), side, reason, debug));
    EXPECT_EQ(reason, "inconclusive");
    EXPECT_EQ(debug, "");
}

TEST_F(BlockSubmissionTest, SolvedTemplatesAreAcceptedAsNewTips)
{
    for (int height{1}; height <= 3; ++height) {
        SCOPED_TRACE(height);
        const auto block_template{Template()};
        CBlock block{block_template->block};
        block.hashMerkleRoot = BlockMerkleRoot(block);
        while (!CheckProofOfWork(block, m_chain.params->GetConsensus())) ++block.nNonce;
        std::string reason{"stale"};
        std::string debug{"stale"};
        EXPECT_TRUE(node::SubmitBlock(chainman(), std::make_shared<const CBlock>(block), reason, debug));
        EXPECT_EQ(reason, "");
        EXPECT_EQ(debug, "");
        EXPECT_EQ(m_chain.Tip().GetBlockHash(), block.GetHash());
        EXPECT_EQ(m_chain.Tip().nHeight, height);
    }
}

TEST(BlockSubmissionEndToEnd, PoolSpendsAreMinedAndLeaveThePool)
{
    // The pool outlives the chain that keeps it in step.
    test::MempoolHarness pool;
    test::ChainHarness chain{{.mempool = pool.pool.get()}};
    const std::vector<CBlock> blocks{chain.MineCoinbases(COINBASE_MATURITY + 2)};

    // Two independent spends and a child of the first, each leaving a fee.
    const auto spend{[](const test::SpendableOutput& coin, CAmount fee) {
        return MakeTransactionRef(test::SpendOpTrue({coin}, {CTxOut{coin.out.nValue - fee, test::OpTrueOutputScript()}}));
    }};
    const CTransactionRef first{spend(test::ChainHarness::MinerOutput(blocks[0]), 1000)};
    const CTransactionRef second{spend(test::ChainHarness::MinerOutput(blocks[1]), 5000)};
    const CTransactionRef child{spend({COutPoint{first->GetHash(), 0}, first->vout[0]}, 20'000)};
    {
        LOCK2(::cs_main, pool.pool->cs_mempool);
        const auto changeset{pool.pool->OpenChangeSet()};
        for (const auto& [tx, fee] : {std::pair{first, 1000}, std::pair{second, 5000}, std::pair{child, 20'000}}) {
            const bool spends_coinbase{tx != child};
            changeset->StageAddition(tx, fee, 0, chain.Tip().nHeight, pool.pool->CurrentSequence(), spends_coinbase, 0, LockPoints{});
        }
        ASSERT_TRUE(changeset->CheckClusterLimits());
        changeset->Apply();
    }

    const auto block_template{BlockAssembler{chain.chainstate(), pool.pool.get(), {}}.CreateNewBlock()};
    ASSERT_EQ(block_template->block.vtx.size(), 4u);
    EXPECT_EQ(block_template->tx_fees, (std::vector<CAmount>{1000, 20'000, 5000}));
    CBlock block{block_template->block};
    block.hashMerkleRoot = BlockMerkleRoot(block);
    while (!CheckProofOfWork(block, chain.params->GetConsensus())) ++block.nNonce;
    std::string reason;
    std::string debug;
    EXPECT_TRUE(node::SubmitBlock(*chain.chainman, std::make_shared<const CBlock>(block), reason, debug)) << reason << debug;
    EXPECT_EQ(chain.Tip().GetBlockHash(), block.GetHash());
    EXPECT_EQ(pool.pool->size(), 0u);
}

TEST_F(BlockSubmissionTest, SubmitBlockNeedsValidationSignals)
{
    test::ChainHarness silent{{.configure = [](ChainstateManager::Options& options) { options.signals = nullptr; }}};
    std::string reason;
    std::string debug;
    const auto block{std::make_shared<const CBlock>(silent.MakeBlock())};
    EXPECT_THROW(node::SubmitBlock(*silent.chainman, block, reason, debug), NonFatalCheckError);
}

TEST_F(BlockSubmissionTest, ApplySolutionPutsCoinbaseAndHeaderFieldsIn)
{
    const auto block_template{Template()};
    CMutableTransaction coinbase{*block_template->block.vtx[0]};
    coinbase.vin[0].scriptSig << 42;
    const CTransactionRef miner_coinbase{MakeTransactionRef(std::move(coinbase))};

    CBlock block{block_template->block};
    block.m_checked = block.m_witness_commitment_checked = block.m_merkle_root_checked = true;
    node::ApplySolutionToBlock(block, miner_coinbase, 0x20000004, 1'800'000'000, 77);
    ASSERT_EQ(block.vtx.size(), 1u);
    EXPECT_EQ(block.vtx[0], miner_coinbase);
    EXPECT_EQ(block.nVersion, 0x20000004);
    EXPECT_EQ(block.nTime, 1'800'000'000u);
    EXPECT_EQ(block.nNonce, 77u);
    EXPECT_EQ(block.hashMerkleRoot, BlockMerkleRoot(block));
    EXPECT_FALSE(block.m_checked || block.m_witness_commitment_checked || block.m_merkle_root_checked);

    CBlock empty;
    node::ApplySolutionToBlock(empty, miner_coinbase, 1, 2, 3);
    ASSERT_EQ(empty.vtx.size(), 1u);
    EXPECT_EQ(empty.hashMerkleRoot, miner_coinbase->GetHash().ToUint256());
}

TEST_F(BlockSubmissionTest, RebuiltCommitmentCoversAnAddedTransaction)
{
    const std::vector<CBlock> blocks{m_chain.MineCoinbases(COINBASE_MATURITY + 1)};
    const test::SpendableOutput coin{test::ChainHarness::MinerOutput(blocks[0])};
    const CTransactionRef spend{MakeTransactionRef(test::SpendOpTrue({coin}, {CTxOut{coin.out.nValue, test::OpTrueOutputScript()}}))};

    auto block_template{Template()};
    CBlock& block{block_template->block};
    // The template passed its validity test, whose cached results describe the block as it was.
    EXPECT_TRUE(block.m_witness_commitment_checked);
    block.vtx.push_back(spend);
    block.hashMerkleRoot = BlockMerkleRoot(block);
    const auto validity{[&] {
        LOCK(::cs_main);
        return TestBlockValidity(m_chain.chainstate(), block, /*check_pow=*/false, /*check_merkle_root=*/true);
    }};
    block.m_witness_commitment_checked = false;
    EXPECT_EQ(validity().RejectReason(), "bad-witness-merkle-match");

    block.m_checked = block.m_witness_commitment_checked = block.m_merkle_root_checked = true;
    node::RebuildWitnessCommitment(block, chainman());
    EXPECT_FALSE(block.m_checked || block.m_witness_commitment_checked || block.m_merkle_root_checked);
    EXPECT_TRUE(validity().IsValid()) << validity().ToString();
    ASSERT_EQ(block.vtx[0]->vout.size(), block_template->block.vtx[0]->vout.size());
    EXPECT_EQ(block.hashMerkleRoot, BlockMerkleRoot(block));

    CBlock empty;
    EXPECT_THROW(node::RebuildWitnessCommitment(empty, chainman()), std::out_of_range);
}

TEST_F(BlockSubmissionTest, TipRefNamesTheActiveTip)
{
    m_chain.MineCoinbases(3);
    EXPECT_EQ(node::GetTipRef(chainman()), (interfaces::BlockRef{m_chain.Tip().GetBlockHash(), 3}));
}

// Waiting for a new tip.

TEST_F(BlockSubmissionTest, TipChangeTimeoutIsClampedInPlace)
{
    NotifyTip(m_chain.Tip().GetBlockHash());
    const interfaces::BlockRef tip{m_chain.Tip().GetBlockHash(), 0};
    struct Row {
        double timeout;
        double clamped;
    };
    for (const Row row : {Row{-5, 0}, Row{std::numeric_limits<double>::quiet_NaN(), 0}, Row{0, 0}, Row{1.5, 1.5}}) {
        SCOPED_TRACE(row.timeout);
        double timeout{row.timeout};
        EXPECT_EQ(node::WaitForTipChange(chainman(), m_notifications, tip.hash, timeout, m_interrupt), tip);
        EXPECT_EQ(timeout, row.clamped);
    }

    // A timeout beyond 100 years becomes 100 years; the new tip ends the wait.
    double timeout{1e300};
    NotifyTip(OtherHash());
    EXPECT_EQ(node::WaitForTipChange(chainman(), m_notifications, tip.hash, timeout, m_interrupt), tip);
    EXPECT_EQ(timeout, 3'155'695'200'000.0);
}

TEST_F(BlockSubmissionTest, TipChangeWaitsForAFirstTipThenForADifferentOne)
{
    const uint256 genesis{m_chain.Tip().GetBlockHash()};
    // Even a zero timeout waits for a tip to exist.
    Waiter<std::optional<interfaces::BlockRef>> first{[&] {
        double timeout{0};
        return node::WaitForTipChange(chainman(), m_notifications, uint256{}, timeout, m_interrupt);
    }};
    EXPECT_TRUE(first.StillWaiting());
    NotifyTip(genesis);
    EXPECT_EQ(first.Get(), (interfaces::BlockRef{genesis, 0}));

    Waiter<std::optional<interfaces::BlockRef>> change{[&] {
        double timeout{600'000};
        return node::WaitForTipChange(chainman(), m_notifications, genesis, timeout, m_interrupt);
    }};
    EXPECT_TRUE(change.StillWaiting());
    m_chain.Mine();
    NotifyTip(m_chain.Tip().GetBlockHash());
    EXPECT_EQ(change.Get(), (interfaces::BlockRef{m_chain.Tip().GetBlockHash(), 1}));
}

TEST_F(BlockSubmissionTest, TipChangeInterruptedBeforeAndAfterTheFirstTip)
{
    for (const bool with_tip : {false, true}) {
        SCOPED_TRACE(with_tip);
        if (with_tip) NotifyTip(m_chain.Tip().GetBlockHash());
        Waiter<std::optional<interfaces::BlockRef>> waiter{[&] {
            double timeout{600'000};
            return node::WaitForTipChange(chainman(), m_notifications, m_chain.Tip().GetBlockHash(), timeout, m_interrupt);
        }};
        EXPECT_TRUE(waiter.StillWaiting());
        node::InterruptTemplateWait(m_notifications, m_interrupt);
        EXPECT_EQ(waiter.Get(), std::nullopt);
        EXPECT_FALSE(m_interrupt);
    }
}

// Waiting for headers to be caught up with.

TEST_F(BlockSubmissionTest, HeaderCatchUpReturnsAtOnceWithoutALead)
{
    EXPECT_TRUE(node::WaitForHeaderCatchUp(chainman(), m_notifications, *node::GetTipRef(chainman()), m_interrupt));
}

TEST_F(BlockSubmissionTest, HeaderCatchUpCooldownGrowsWithTheLead)
{
    struct Row {
        int lead;
        std::chrono::milliseconds cooldown;
    };
    int lead_so_far{0};
    for (const Row row : {Row{1, 3s}, Row{5, 5s}, Row{50, 20s}}) {
        SCOPED_TRACE(row.lead);
        AddHeadersAhead(row.lead - lead_so_far);
        lead_so_far = row.lead;
        ASSERT_EQ(chainman().HeaderLeadOverTip(), row.lead);
        const interfaces::BlockRef tip{*node::GetTipRef(chainman())};
        NotifyTip(tip.hash);
        SetMockSteadyTime(1000s);
        Waiter<bool> waiter{[&] { return node::WaitForHeaderCatchUp(chainman(), m_notifications, tip, m_interrupt); }};
        const auto waited{PumpUntilDone(waiter, 100ms, [](auto total) { SetMockSteadyTime(1000s + total); }, [this] { WakeWaiters(); })};
        EXPECT_TRUE(waiter.Get());
        EXPECT_GE(waited, row.cooldown);
        EXPECT_LT(waited, row.cooldown + 1500ms);
    }
}

TEST_F(BlockSubmissionTest, HeaderCatchUpCooldownRestartsWhenTheTipMoves)
{
    AddHeadersAhead(50);
    const interfaces::BlockRef tip{*node::GetTipRef(chainman())};
    NotifyTip(tip.hash);
    SetMockSteadyTime(1000s);
    Waiter<bool> waiter{[&] { return node::WaitForHeaderCatchUp(chainman(), m_notifications, tip, m_interrupt); }};
    SetMockSteadyTime(1010s);
    WakeWaiters();
    EXPECT_TRUE(waiter.StillWaiting());
    // The recorded tip moves at 10 s: a fresh 20 s from there.
    NotifyTip(OtherHash());
    EXPECT_TRUE(waiter.StillWaiting());
    SetMockSteadyTime(1025s);
    WakeWaiters();
    EXPECT_TRUE(waiter.StillWaiting());
    const auto waited{PumpUntilDone(waiter, 100ms, [](auto total) { SetMockSteadyTime(1025s + total); }, [this] { WakeWaiters(); })};
    EXPECT_TRUE(waiter.Get());
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, 6500ms);
}

TEST_F(BlockSubmissionTest, HeaderCatchUpInterrupted)
{
    AddHeadersAhead(2);
    const interfaces::BlockRef tip{*node::GetTipRef(chainman())};
    NotifyTip(tip.hash);
    SetMockSteadyTime(1000s);
    Waiter<bool> waiter{[&] { return node::WaitForHeaderCatchUp(chainman(), m_notifications, tip, m_interrupt); }};
    node::InterruptTemplateWait(m_notifications, m_interrupt);
    EXPECT_FALSE(waiter.Get());
    EXPECT_FALSE(m_interrupt);
}

// Waiting for a better template.

class BetterTemplateTest : public BlockSubmissionTest
{
protected:
    BetterTemplateTest()
    {
        m_chain.MineCoinbases(2);
        NotifyTip(m_chain.Tip().GetBlockHash());
        m_current = Template();
    }

    std::unique_ptr<CBlockTemplate> WaitBetter(double timeout, CAmount min_fee_increase, const BlockAssembler::Options& options = {})
    {
        return node::WaitForBetterTemplate(chainman(), m_notifications, nullptr, *m_current,
                                           node::TemplateWaitOptions{.timeout = timeout, .min_fee_increase = min_fee_increase}, options,
                                           m_interrupt);
    }

    /** Sets the node clock `seconds` past the tip's time. */
    void ClockPastTip(int64_t seconds) { SetMockTime(m_chain.Tip().nTime + seconds); }

    std::unique_ptr<CBlockTemplate> m_current;
};

TEST_F(BetterTemplateTest, WithTheFeeWatchOffNothingIsBuiltUntilTheTimeout)
{
    ClockPastTip(0);
    WITH_LOCK(::cs_main, BlockAssembler::m_last_template_tx_count.reset());
    const int64_t start{GetTimeSeconds()};
    Waiter<std::unique_ptr<CBlockTemplate>> waiter{[&] { return WaitBetter(5000, MAX_MONEY); }};
    const auto waited{PumpUntilDone(waiter, 1000ms, [start](auto total) { SetMockTime(start + total.count() / 1000); }, [this] { WakeWaiters(); })};
    EXPECT_EQ(waiter.Get(), nullptr);
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, 8s);
    EXPECT_FALSE(WITH_LOCK(::cs_main, return BlockAssembler::m_last_template_tx_count.has_value()));
}

TEST_F(BetterTemplateTest, ANewTipGivesATemplateOnIt)
{
    ClockPastTip(0);
    Waiter<std::unique_ptr<CBlockTemplate>> waiter{[&] { return WaitBetter(600'000, MAX_MONEY); }};
    EXPECT_TRUE(waiter.StillWaiting());
    m_chain.Mine();
    NotifyTip(m_chain.Tip().GetBlockHash());
    const auto better{waiter.Get()};
    ASSERT_NE(better, nullptr);
    EXPECT_EQ(better->block.hashPrevBlock, m_chain.Tip().GetBlockHash());
}

TEST_F(BetterTemplateTest, AStaleTipOnAMinimumDifficultyChainCountsAsNew)
{
    // The chain falls back to the easiest target for a block more than six spacings (360 s) late.
    ASSERT_TRUE(m_chain.params->GetConsensus().fAllowMinDifficultyBlocks);
    ClockPastTip(360);
    EXPECT_EQ(WaitBetter(0, MAX_MONEY), nullptr);
    ClockPastTip(361);
    const auto better{WaitBetter(0, MAX_MONEY)};
    ASSERT_NE(better, nullptr);
    EXPECT_EQ(better->block.hashPrevBlock, m_chain.Tip().GetBlockHash());
}

TEST_F(BetterTemplateTest, FeeWatchComparesBaseFeesOfFreshTemplates)
{
    ClockPastTip(0);
    // Any fresh template gains at least nothing.
    const auto fresh{WaitBetter(0, 0)};
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->block.hashPrevBlock, m_current->block.hashPrevBlock);

    // Without a pool no template gains a tovin, but each wake-up builds one.
    WITH_LOCK(::cs_main, BlockAssembler::m_last_template_tx_count.reset());
    EXPECT_EQ(WaitBetter(0, 1), nullptr);
    EXPECT_TRUE(WITH_LOCK(::cs_main, return BlockAssembler::m_last_template_tx_count.has_value()));
}

TEST_F(BetterTemplateTest, FeesRisingByTheMinimumGiveATemplate)
{
    ClockPastTip(0);
    test::MempoolHarness pool;
    BlockAssembler::Options options;
    // The pool's coins are made up: the templates skip the validity test.
    options.check_template_validity = false;
    const int64_t start{GetTimeSeconds()};
    Waiter<std::unique_ptr<CBlockTemplate>> waiter{[&] {
        return node::WaitForBetterTemplate(chainman(), m_notifications, pool.pool.get(), *m_current,
                                           node::TemplateWaitOptions{.timeout = 600'000, .min_fee_increase = 1000}, options,
                                           m_interrupt);
    }};
    const auto advance{[start](auto total) { SetMockTime(start + total.count() / 1000); }};
    ASSERT_TRUE(pool.Add(pool.MakeTx({pool.NewCoin(test::MempoolHarness::OUTPUT_VALUE + 999)})));
    for (const auto step : {1000ms, 2000ms, 3000ms}) {
        advance(step);
        WakeWaiters();
        EXPECT_TRUE(waiter.StillWaiting());
    }
    ASSERT_TRUE(pool.Add(pool.MakeTx({pool.NewCoin(test::MempoolHarness::OUTPUT_VALUE + 1)})));
    PumpUntilDone(waiter, 1000ms, [&](auto total) { advance(3000ms + total); }, [this] { WakeWaiters(); });
    const auto better{waiter.Get()};
    ASSERT_NE(better, nullptr);
    EXPECT_EQ(better->tx_fees, (std::vector<CAmount>{999, 1}));
}

TEST_F(BetterTemplateTest, TemplateErrorsPassThrough)
{
    ClockPastTip(0);
    BlockAssembler::Options options;
    options.block_max_weight = 1000;
    EXPECT_THROW(WaitBetter(0, 0, options), std::runtime_error);
}

TEST_F(BetterTemplateTest, InterruptReturnsNullAndClearsTheRequest)
{
    ClockPastTip(0);
    Waiter<std::unique_ptr<CBlockTemplate>> waiter{[&] { return WaitBetter(600'000, MAX_MONEY); }};
    EXPECT_TRUE(waiter.StillWaiting());
    node::InterruptTemplateWait(m_notifications, m_interrupt);
    EXPECT_EQ(waiter.Get(), nullptr);
    EXPECT_FALSE(m_interrupt);
    // The next wait runs normally.
    EXPECT_EQ(WaitBetter(0, MAX_MONEY), nullptr);
}

TEST_F(BetterTemplateTest, ShutdownEndsEveryWait)
{
    ClockPastTip(0);
    AddHeadersAhead(3);
    SetMockSteadyTime(1000s);
    const uint256 tip{m_chain.Tip().GetBlockHash()};
    bool tip_interrupt{false};
    bool catch_up_interrupt{false};
    Waiter<std::optional<interfaces::BlockRef>> tip_wait{[&] {
        double timeout{600'000};
        return node::WaitForTipChange(chainman(), m_notifications, tip, timeout, tip_interrupt);
    }};
    Waiter<bool> catch_up{[&] {
        return node::WaitForHeaderCatchUp(chainman(), m_notifications, *node::GetTipRef(chainman()), catch_up_interrupt);
    }};
    Waiter<std::unique_ptr<CBlockTemplate>> better{[&] { return WaitBetter(600'000, MAX_MONEY); }};
    EXPECT_TRUE(tip_wait.StillWaiting());
    EXPECT_TRUE(catch_up.StillWaiting());
    EXPECT_TRUE(better.StillWaiting());
    Shutdown();
    EXPECT_EQ(tip_wait.Get(), std::nullopt);
    EXPECT_FALSE(catch_up.Get());
    EXPECT_EQ(better.Get(), nullptr);
}

} // namespace
