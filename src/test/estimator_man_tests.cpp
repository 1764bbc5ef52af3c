#include <policy/fees/estimator_man.h>

#include <kernel/mempool_options.h>
#include <test/util/block_policy_estimator.h>
#include <test/util/chain_harness.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <txmempool.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using Estimate = util::Expected<FeeRateEstimation, FeeRateEstimationError>;

/** A block-policy estimator with a fixed answer: `rate` (zero for none) at `target`. */
class FixedBlockPolicy : public CBlockPolicyEstimator
{
public:
    FixedBlockPolicy(CFeeRate rate, int target) : CBlockPolicyEstimator{fs::path{}, false}, m_rate{rate}, m_target{target} {}
    CFeeRate estimateSmartFee(int, FeeCalculation* calc, bool) const override
    {
        if (calc) calc->usedTarget = m_target;
        return m_rate;
    }

private:
    CFeeRate m_rate;
    int m_target;
};

/** A mempool estimator with a fixed answer, counting how often it was asked. */
class FixedMempoolEstimator : public MemPoolFeeRateEstimator
{
public:
    FixedMempoolEstimator(Estimate answer, CTxMemPool& pool, ChainstateManager& chainman)
        : MemPoolFeeRateEstimator{fs::path{}, &pool, &chainman}, m_answer{std::move(answer)}
    {
    }
    Estimate EstimateFeeRate(bool) const override
    {
        ++calls;
        return m_answer;
    }
    mutable int calls{0};

private:
    Estimate m_answer;
};

/** The listener operations, reachable for the test as the signal queue reaches them. */
class ManagerAccess : public FeeRateEstimatorManager
{
public:
    using FeeRateEstimatorManager::FeeRateEstimatorManager;
    using FeeRateEstimatorManager::MempoolTransactionsRemovedForBlock;
    using FeeRateEstimatorManager::TransactionAddedToMempool;
    using FeeRateEstimatorManager::TransactionRemovedFromMempool;
};

class EstimatorManagerTest : public ::testing::Test
{
protected:
    EstimatorManagerTest() { log.logger().EnableCategory(BCLog::ESTIMATEFEE); }

    /** A manager over a fixed block-policy answer and a fixed mempool answer; `mempool` is kept for its call count. */
    ManagerAccess Fixed(CFeeRate block_policy_rate, int block_policy_target, Estimate mempool_answer)
    {
        auto fixed_mempool{std::make_unique<FixedMempoolEstimator>(std::move(mempool_answer), pool, *harness.chainman)};
        mempool = fixed_mempool.get();
        return ManagerAccess{std::make_unique<FixedBlockPolicy>(block_policy_rate, block_policy_target), std::move(fixed_mempool)};
    }

    std::unique_ptr<ManagerAccess> Real()
    {
        return std::make_unique<ManagerAccess>(block_policy_path, false, mempool_policy_path, &pool, harness.chainman.get());
    }

    static Estimate MempoolRate(CFeeRate rate) { return FeeRateEstimation{FeeEstimatorKind::MEMPOOL_POLICY, rate, 2}; }
    static Estimate MempoolError(std::string message)
    {
        return util::Unexpected{FeeRateEstimationError{FeeEstimatorKind::MEMPOOL_POLICY, 2, std::move(message)}};
    }

    test::LogCapture log;
    test::ChainHarness harness;
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    FixedMempoolEstimator* mempool{nullptr};
    fs::path block_policy_path{harness.tmp.path() / "fees" / "block_policy_estimates.dat"};
    fs::path mempool_policy_path{harness.tmp.path() / "fees" / "mempool_policy_estimator.dat"};
};

TEST_F(EstimatorManagerTest, AutoTakesTheLowerAnswerAndFallsBackToTheBlockPolicy)
{
    struct Case {
        const char* name;
        Estimate mempool_answer;
        FeeEstimatorKind kind;
        int target;
        CFeeRate rate;
    };
    const std::vector<Case> cases{
        {"mempool lower", MempoolRate(CFeeRate{2000}), FeeEstimatorKind::MEMPOOL_POLICY, 2, CFeeRate{2000}},
        {"equal ratio", MempoolRate(CFeeRate{10'000, 2000}), FeeEstimatorKind::BLOCK_POLICY, 6, CFeeRate{5000}},
        {"mempool higher", MempoolRate(CFeeRate{5001}), FeeEstimatorKind::BLOCK_POLICY, 6, CFeeRate{5000}},
        {"mempool fails", MempoolError("mempool_policy: nothing here"), FeeEstimatorKind::BLOCK_POLICY, 6, CFeeRate{5000}},
    };
    for (const Case& c : cases) {
        log.Clear();
        const ManagerAccess manager{Fixed(CFeeRate{5000}, 6, c.mempool_answer)};
        for (const Estimate& result : {manager.GetFeeRateEstimate(6, true), manager.GetFeeRateEstimateByKind(FeeEstimatorKind::AUTO, 6, true)}) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->estimator, c.kind) << c.name;
            EXPECT_EQ(result->target, c.target) << c.name;
            EXPECT_EQ(result->feerate, c.rate) << c.name;
        }
        EXPECT_EQ(mempool->calls, 2) << c.name;
        const std::string used{strprintf("Fee rate estimated using %s: target=%d feerate=%d tov/kvB.",
                                         c.kind == FeeEstimatorKind::MEMPOOL_POLICY ? "mempool_policy" : "block_policy",
                                         c.target, c.rate.GetFeePerKvB())};
        EXPECT_EQ(log.LinesWith(used).size(), 2u) << c.name;
    }
    EXPECT_EQ(log.LinesWith("mempool_policy: nothing here").size(), 2u);
}

TEST_F(EstimatorManagerTest, FailingBlockPolicyEndsAutoWithoutAskingTheMempool)
{
    const ManagerAccess manager{Fixed(CFeeRate{}, 12, MempoolRate(CFeeRate{2000}))};
    const Estimate result{manager.GetFeeRateEstimate(12, false)};
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().estimator, FeeEstimatorKind::BLOCK_POLICY);
    EXPECT_EQ(result.error().target, 12);
    EXPECT_EQ(result.error().message, "Insufficient data or no feerate found");
    EXPECT_EQ(mempool->calls, 0);
    EXPECT_EQ(log.LinesWith("Insufficient data or no feerate found").size(), 1u);

    // Asked by kind, each estimator answers alone.
    EXPECT_EQ(manager.GetFeeRateEstimateByKind(FeeEstimatorKind::MEMPOOL_POLICY, 25, true)->feerate, CFeeRate{2000});
    EXPECT_FALSE(manager.GetFeeRateEstimateByKind(FeeEstimatorKind::BLOCK_POLICY, 25, true));
}

TEST_F(EstimatorManagerTest, RealEstimatorsOnAFreshNode)
{
    const auto manager{Real()};
    EXPECT_EQ(manager->MaxEstimateTarget(), 1008u);
    EXPECT_EQ(manager->MaxTrackedTarget(EstimateHorizon::SHORT), 12u);
    const Estimate by_mempool{manager->GetFeeRateEstimateByKind(FeeEstimatorKind::MEMPOOL_POLICY, 25, true)};
    ASSERT_FALSE(by_mempool);
    EXPECT_EQ(by_mempool.error().target, 2);
    EXPECT_EQ(by_mempool.error().estimator, FeeEstimatorKind::MEMPOOL_POLICY);
    EXPECT_TRUE(manager->GetMinedBlockStats().empty());

    // The shutdown flush writes both files of an estimator that learnt nothing.
    manager->FlushAll();
    EXPECT_EQ(fs::file_size(block_policy_path), 309'269u);
    EXPECT_EQ(fs::file_size(mempool_policy_path), 37u);
}

TEST_F(EstimatorManagerTest, EventsReachBothEstimatorsWhateverTheRemovalReason)
{
    auto owned{std::make_unique<CBlockPolicyEstimator>(fs::path{}, false)};
    CBlockPolicyEstimator& block_policy{*owned};
    ManagerAccess manager{std::move(owned), std::make_unique<MemPoolFeeRateEstimator>(fs::path{}, &pool, harness.chainman.get())};

    const std::vector<MemPoolRemovalReason> reasons{MemPoolRemovalReason::EXPIRY, MemPoolRemovalReason::SIZELIMIT,
                                                    MemPoolRemovalReason::REORG, MemPoolRemovalReason::BLOCK,
                                                    MemPoolRemovalReason::CONFLICT, MemPoolRemovalReason::REPLACED};
    std::vector<CTransactionRef> txs;
    for (size_t i{0}; i < reasons.size(); ++i) {
        CMutableTransaction mtx;
        mtx.nLockTime = static_cast<uint32_t>(i);
        txs.push_back(MakeTransactionRef(std::move(mtx)));
        manager.TransactionAddedToMempool({.info = {txs.back(), 10'000, 200, 0}, .limits_bypassed = false,
                                           .submitted_in_package = false, .chainstate_is_current = true,
                                           .has_no_mempool_parents = true},
                                          i);
    }
    const auto tracked{[&] {
        long count{0};
        for (const auto& [bucket, n] : BlockPolicyEstimatorTestAccess::TrackedPerBucket(block_policy)) count += n;
        return count;
    }};
    ASSERT_EQ(tracked(), 6);
    for (size_t i{0}; i < reasons.size(); ++i) {
        manager.TransactionRemovedFromMempool(txs[i], reasons[i], 100 + i);
        EXPECT_EQ(tracked(), static_cast<long>(reasons.size() - i - 1)) << i;
    }

    auto block{std::make_shared<CBlock>()};
    block->vtx.push_back(MakeTransactionRef(CMutableTransaction{}));
    manager.MempoolTransactionsRemovedForBlock(block, {}, 9);
    EXPECT_EQ(block_policy.BestSeenHeight(), 9u);
    const std::vector<MinedBlockStats> expected{{9, 0, 0}};
    EXPECT_EQ(manager.GetMinedBlockStats(), expected);
    manager.MempoolLoadFailed();
    EXPECT_TRUE(manager.GetMinedBlockStats().empty());
}

TEST_F(EstimatorManagerTest, HistoryFromAboveTheTipIsDropped)
{
    harness.MineCoinbases(3);
    for (const unsigned int best : {3u, 4u}) {
        {
            CBlockPolicyEstimator writer{block_policy_path, false};
            writer.ClearHistory();
            writer.processBlock({}, best);
            writer.FlushFeeEstimates();
        }
        log.Clear();
        const auto manager{Real()};
        const auto warning{log.LinesWith("Fee estimates end at height 4, above the active chain tip at height 3; dropping them")};
        EXPECT_EQ(warning.size(), best > 3 ? 1u : 0u) << best;
        manager->FlushEstimates();
        CBlockPolicyEstimator reread{block_policy_path, false};
        EXPECT_EQ(reread.BestSeenHeight(), best > 3 ? 0u : best) << best;
    }
}

} // namespace

namespace {

std::string FileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

TEST_F(EstimatorManagerTest, FailedOrKilledShutdownFlushesLeaveReadableFiles)
{
    harness.MineCoinbases(1);
    const auto manager{Real()};
    manager->FlushAll();
    const std::string block_policy_before{FileBytes(block_policy_path)};
    const std::string stats_before{FileBytes(mempool_policy_path)};
    auto block{std::make_shared<CBlock>()};
    block->vtx.push_back(MakeTransactionRef(CMutableTransaction{}));
    manager->MempoolTransactionsRemovedForBlock(block, {}, 1);
    {
        const test::FileSizeLimit limit{30};
        manager->FlushAll();
    }
    EXPECT_EQ(FileBytes(block_policy_path), block_policy_before);
    EXPECT_EQ(FileBytes(mempool_policy_path), stats_before);

    for (const int delay_ms : {0, 1, 2, 5, 9}) {
        const pid_t pid{fork()};
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) manager->FlushAll();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{delay_ms});
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status{0};
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        log.Clear();
        const auto reread{Real()};
        EXPECT_TRUE(log.LinesWith("Failed to read fee estimates").empty()) << delay_ms;
        EXPECT_TRUE(log.LinesWith("Unable to read mined-block stats").empty()) << delay_ms;
        EXPECT_EQ(fs::file_size(block_policy_path), 309'269u) << delay_ms;
    }
}

} // namespace
