// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <policy/fees/block_policy_estimator.h>

#include <consensus/amount.h>
#include <logging.h>
#include <kernel/mempool_entry.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <test/util/block_policy_estimator.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

/** A transaction with its own txid. */
CTransactionRef UniqueTx()
{
    static uint32_t counter{0};
    CMutableTransaction mtx;
    mtx.nLockTime = ++counter;
    return MakeTransactionRef(std::move(mtx));
}

/** Eligible by default; 1000 virtual bytes, so the fee is the fee rate per 1000 virtual bytes. */
NewMempoolTransactionInfo Entering(const CTransactionRef& tx, CAmount fee_per_kvb, uint32_t height)
{
    return NewMempoolTransactionInfo{.info = {tx, fee_per_kvb, 1000, height},
                                     .limits_bypassed = false,
                                     .submitted_in_package = false,
                                     .chainstate_is_current = true,
                                     .has_no_mempool_parents = true};
}

RemovedMempoolTransactionInfo Confirmed(const CTransactionRef& tx, CAmount fee_per_kvb, uint32_t entered)
{
    return RemovedMempoolTransactionInfo{.info = {tx, fee_per_kvb, 1000, entered}};
}

/** The lower bound of the built-in bucket of index k, rounded down: a whole fee rate inside bucket k (for k >= 30). */
CAmount RateInBucket(int k)
{
    double bound{100};
    for (int i{0}; i < k; ++i) bound *= 1.05;
    return static_cast<CAmount>(std::floor(bound));
}

/**
 * A chain fed to an estimator block by block. Each block, one transaction per
 * fee rate enters; those at or above the current threshold confirm one or two
 * blocks later, the others never and leave the mempool after 24 blocks.
 */
class ChainSimulation
{
public:
    ChainSimulation(CBlockPolicyEstimator& estimator, std::vector<CAmount> rates)
        : m_estimator{estimator}, m_rates{std::move(rates)} {}

    void Blocks(int count, CAmount threshold)
    {
        for (int i{0}; i < count; ++i) Block(threshold);
    }

    uint32_t Height() const { return m_height; }

private:
    struct Pending {
        CTransactionRef tx;
        CAmount rate;
        uint32_t entered;
        uint32_t confirm_at; // 0: never
    };

    void Block(CAmount threshold)
    {
        ++m_height;
        std::vector<RemovedMempoolTransactionInfo> block;
        std::vector<Pending> kept;
        for (const Pending& p : m_mempool) {
            if (p.confirm_at == m_height) {
                block.push_back(Confirmed(p.tx, p.rate, p.entered));
            } else {
                kept.push_back(p);
            }
        }
        m_estimator.processBlock(block, m_height);
        m_mempool.clear();
        for (const Pending& p : kept) {
            if (p.confirm_at == 0 && p.entered + 24 <= m_height) {
                EXPECT_TRUE(m_estimator.removeMempoolTx(p.tx->GetHash()));
            } else {
                m_mempool.push_back(p);
            }
        }
        for (size_t i{0}; i < m_rates.size(); ++i) {
            const CTransactionRef tx{UniqueTx()};
            m_estimator.processTransaction(Entering(tx, m_rates[i], m_height));
            // Every rate alternates between one and two blocks from block to block.
            const uint32_t confirm_at{m_rates[i] >= threshold ? m_height + 1 + static_cast<uint32_t>((m_height + i) % 2) : 0};
            m_mempool.push_back({tx, m_rates[i], m_height, confirm_at});
        }
    }

    CBlockPolicyEstimator& m_estimator;
    const std::vector<CAmount> m_rates;
    std::vector<Pending> m_mempool;
    uint32_t m_height{0};
};

/** Own history: one transaction tracked at height 0 and confirmed in block 1, then empty blocks up to `best`. */
void History(CBlockPolicyEstimator& estimator, uint32_t best)
{
    const CTransactionRef tx{UniqueTx()};
    estimator.processTransaction(Entering(tx, 1000, 0));
    estimator.processBlock({Confirmed(tx, 1000, 0)}, 1);
    for (uint32_t h{2}; h <= best; ++h) estimator.processBlock({}, h);
}

class BlockPolicyEstimatorTest : public testing::Test
{
protected:
    test::TempDir dir;
    const fs::path path{dir.path() / "fees" / "block_policy_estimates.dat"};
    CBlockPolicyEstimator estimator{path, false};
};

/** Every second bucket from 30 to 100: each one alone gathers enough data within the short horizon. */
std::vector<CAmount> SpreadRates()
{
    std::vector<CAmount> rates;
    for (int k{30}; k <= 100; k += 2) rates.push_back(RateInBucket(k));
    return rates;
}

TEST(BlockPolicyEstimatorNames, HorizonAndReasonTexts)
{
    EXPECT_EQ(HorizonName(EstimateHorizon::SHORT), "short");
    EXPECT_EQ(HorizonName(EstimateHorizon::MEDIUM), "medium");
    EXPECT_EQ(HorizonName(EstimateHorizon::LONG), "long");
    EXPECT_EQ(EstimateReasonName(EstimateReason::NONE), "None");
    EXPECT_EQ(EstimateReasonName(EstimateReason::HALF_TARGET), "Half Target 60% Threshold");
    EXPECT_EQ(EstimateReasonName(EstimateReason::TARGET), "Target 85% Threshold");
    EXPECT_EQ(EstimateReasonName(EstimateReason::DOUBLE_TARGET), "Double Target 95% Threshold");
    EXPECT_EQ(EstimateReasonName(EstimateReason::CONSERVATIVE_DOUBLE), "Conservative Double Target longer horizon");
}

TEST_F(BlockPolicyEstimatorTest, HorizonShapes)
{
    EXPECT_EQ(estimator.maxTrackedTarget(EstimateHorizon::SHORT), 12u);
    EXPECT_EQ(estimator.maxTrackedTarget(EstimateHorizon::MEDIUM), 48u);
    EXPECT_EQ(estimator.maxTrackedTarget(EstimateHorizon::LONG), 1008u);
    EXPECT_EQ(estimator.maxTrackedLongTarget(), 1008u);
    EXPECT_EQ(BlockPolicyEstimatorTestAccess::BucketCount(estimator), 237u);
}

TEST_F(BlockPolicyEstimatorTest, TargetsOutsideTheLongHorizonGiveZeroAsAsked)
{
    ChainSimulation chain{estimator, SpreadRates()};
    chain.Blocks(60, RateInBucket(60));
    for (const int target : {0, -1, -1000, INT_MIN, 1009, INT_MAX}) {
        FeeCalculation calc;
        calc.reason = EstimateReason::TARGET; // left alone by an early answer
        EXPECT_EQ(estimator.estimateSmartFee(target, &calc, false).GetFeePerKvB(), 0) << target;
        EXPECT_EQ(calc.requestedTarget, target);
        EXPECT_EQ(calc.usedTarget, target);
        EXPECT_EQ(calc.bestHeight, 60u);
        EXPECT_EQ(calc.reason, EstimateReason::TARGET);
    }
}

TEST_F(BlockPolicyEstimatorTest, TargetOneIsAnsweredAsTwo)
{
    ChainSimulation chain{estimator, SpreadRates()};
    chain.Blocks(200, RateInBucket(60));
    FeeCalculation calc;
    const CFeeRate one{estimator.estimateSmartFee(1, &calc, false)};
    EXPECT_EQ(calc.requestedTarget, 1);
    EXPECT_EQ(calc.usedTarget, 2);
    EXPECT_EQ(one, estimator.estimateSmartFee(2, nullptr, false));
    EXPECT_GT(one.GetFeePerKvB(), 0);
}

TEST_F(BlockPolicyEstimatorTest, TargetsAreClampedToHalfTheHistory)
{
    struct Case {
        uint32_t best;   // own history: blocks 1..best, the first confirming a tracked transaction
        int requested;
        int used;
    };
    for (const Case& c : {Case{11, 12, 5}, Case{11, 5, 5}, Case{11, 4, 4}, Case{4, 12, 1}, Case{4, 1, 1}, Case{1, 2, 0}}) {
        CBlockPolicyEstimator fresh{dir.path() / "absent.dat", false};
        History(fresh, c.best);
        FeeCalculation calc;
        const CFeeRate rate{fresh.estimateSmartFee(c.requested, &calc, false)};
        EXPECT_EQ(calc.usedTarget, c.used) << c.best << " " << c.requested;
        if (c.used < 2) {
            EXPECT_EQ(rate.GetFeePerKvB(), 0);
        }
    }
}

TEST_F(BlockPolicyEstimatorTest, LoadedHistoryCountsUntilItIsTooOld)
{
    History(estimator, 201);
    estimator.FlushFeeEstimates();
    CBlockPolicyEstimator loaded{path, false};
    // The file covers blocks 1..201 and the loaded estimator starts at 201.
    EXPECT_EQ(BlockPolicyEstimatorTestAccess::MaxUsableTarget(loaded), 100u);
    loaded.processBlock({}, 201 + 6048);
    EXPECT_EQ(BlockPolicyEstimatorTestAccess::MaxUsableTarget(loaded), 100u);
    loaded.processBlock({}, 201 + 6049);
    EXPECT_EQ(BlockPolicyEstimatorTestAccess::MaxUsableTarget(loaded), 0u);
    FeeCalculation calc;
    EXPECT_EQ(loaded.estimateSmartFee(12, &calc, false).GetFeePerKvB(), 0);
    EXPECT_EQ(calc.usedTarget, 0);
}

TEST_F(BlockPolicyEstimatorTest, OnlyLoneTransactionsAtTheBestHeightAreTracked)
{
    History(estimator, 5);
    struct Case {
        const char* name;
        void (*change)(NewMempoolTransactionInfo&);
        bool tracked;
        bool skipped;
    };
    const std::vector<Case> cases{
        {"eligible", [](NewMempoolTransactionInfo&) {}, true, false},
        {"limits bypassed", [](NewMempoolTransactionInfo& i) { i.limits_bypassed = true; }, false, true},
        {"package", [](NewMempoolTransactionInfo& i) { i.submitted_in_package = true; }, false, true},
        {"catching up", [](NewMempoolTransactionInfo& i) { i.chainstate_is_current = false; }, false, true},
        {"mempool parents", [](NewMempoolTransactionInfo& i) { i.has_no_mempool_parents = false; }, false, true},
        {"behind", [](NewMempoolTransactionInfo& i) { i.info.height = 4; }, false, false},
        {"ahead", [](NewMempoolTransactionInfo& i) { i.info.height = 6; }, false, false},
        {"ahead and in a package", [](NewMempoolTransactionInfo& i) { i.info.height = 6; i.submitted_in_package = true; }, false, false},
    };
    for (const Case& c : cases) {
        const CTransactionRef tx{UniqueTx()};
        NewMempoolTransactionInfo info{Entering(tx, 2000, 5)};
        c.change(info);
        const auto [counted_before, skipped_before] = BlockPolicyEstimatorTestAccess::NewTxCounts(estimator);
        estimator.processTransaction(info);
        const auto [counted, skipped] = BlockPolicyEstimatorTestAccess::NewTxCounts(estimator);
        EXPECT_EQ(counted - counted_before, c.tracked ? 1u : 0u) << c.name;
        EXPECT_EQ(skipped - skipped_before, c.skipped ? 1u : 0u) << c.name;
        EXPECT_EQ(estimator.removeMempoolTx(tx->GetHash()), c.tracked) << c.name;
    }
}

TEST_F(BlockPolicyEstimatorTest, DebugLinesOfTheBlockAndTransactionEvents)
{
    test::LogCapture capture;
    capture.logger().EnableCategory(BCLog::ESTIMATEFEE);
    const CTransactionRef tx{UniqueTx()};
    estimator.processTransaction(Entering(tx, 2000, 0));
    estimator.processTransaction(Entering(tx, 2000, 0));
    NewMempoolTransactionInfo skipped{Entering(UniqueTx(), 2000, 0)};
    skipped.submitted_in_package = true;
    estimator.processTransaction(skipped);
    estimator.processTransaction(Entering(UniqueTx(), 2000, 0));
    estimator.processBlock({Confirmed(tx, 2000, 0), Confirmed(UniqueTx(), 1, 0)}, 1);
    estimator.FlushUnconfirmed();
    const std::vector<std::string> lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[estimatefee] Blockpolicy error mempool tx " + tx->GetHash().GetHex() + " already being tracked\n");
    EXPECT_EQ(lines[1], "[estimatefee] Blockpolicy first recorded height 1\n");
    EXPECT_EQ(lines[2], "[estimatefee] Blockpolicy estimates updated by 1 of 2 block txs, since last block 2 of 3 tracked, "
                        "mempool map size 1, max target 0 from current\n");
    EXPECT_THAT(lines[3], testing::MatchesRegex("\\[estimatefee\\] Recorded 1 unconfirmed txs from mempool in [0-9]+\\.[0-9]{3}s\n"));
}

TEST_F(BlockPolicyEstimatorTest, ATransactionIsTrackedOnce)
{
    const CTransactionRef tx{UniqueTx()};
    estimator.processTransaction(Entering(tx, 2000, 0));
    estimator.processTransaction(Entering(tx, 2000, 0));
    EXPECT_EQ(BlockPolicyEstimatorTestAccess::NewTxCounts(estimator).first, 1u);
    EXPECT_EQ(BlockPolicyEstimatorTestAccess::TrackedPerBucket(estimator), (std::map<unsigned int, long>{{62, 1}}));
    EXPECT_TRUE(estimator.removeMempoolTx(tx->GetHash()));
    EXPECT_FALSE(estimator.removeMempoolTx(tx->GetHash()));
    EXPECT_FALSE(estimator.removeMempoolTx(UniqueTx()->GetHash()));
}

TEST_F(BlockPolicyEstimatorTest, BlocksAtOrBelowTheBestHeightChangeNothing)
{
    ChainSimulation chain{estimator, SpreadRates()};
    chain.Blocks(30, RateInBucket(60));
    const std::string before{test::WrittenBytes(estimator)};
    const auto tracked{BlockPolicyEstimatorTestAccess::TrackedPerBucket(estimator)};
    const CTransactionRef tx{UniqueTx()};
    for (const uint32_t height : {30u, 29u, 1u, 0u}) estimator.processBlock({Confirmed(tx, 5000, 28)}, height);
    EXPECT_EQ(test::WrittenBytes(estimator), before);
    EXPECT_EQ(BlockPolicyEstimatorTestAccess::TrackedPerBucket(estimator), tracked);
}

TEST_F(BlockPolicyEstimatorTest, ConfirmationInTheNextBlockCountsInEveryPeriodOfEveryHorizon)
{
    const CTransactionRef tx{UniqueTx()};
    estimator.processTransaction(Entering(tx, 2000, 0));
    estimator.processBlock({Confirmed(tx, 2000, 0)}, 1);
    for (const auto& [horizon, horizon_periods] : {std::pair{EstimateHorizon::SHORT, 12u}, std::pair{EstimateHorizon::MEDIUM, 24u},
                                                   std::pair{EstimateHorizon::LONG, 42u}}) {
        const unsigned periods{horizon_periods}; // lambdas may not capture structured bindings before clang 16
        BlockPolicyEstimatorTestAccess::WithStats(estimator, horizon, [&](const TxConfirmStats& stats) {
            for (size_t p{0}; p < periods; ++p) EXPECT_EQ(TxConfirmStatsTestAccess::Confirmations(stats, p, 62), 1) << p;
            EXPECT_EQ(TxConfirmStatsTestAccess::UnconfirmedPerBucket(stats)[62], 0);
            return 0;
        });
    }
    // Neither a transaction the estimator did not track nor one confirmed in its own entry block is learned from.
    const CTransactionRef same_block{UniqueTx()};
    estimator.processTransaction(Entering(same_block, 2000, 1));
    estimator.processBlock({Confirmed(UniqueTx(), 2000, 0), Confirmed(same_block, 2000, 2)}, 2);
    BlockPolicyEstimatorTestAccess::WithStats(estimator, EstimateHorizon::SHORT, [](const TxConfirmStats& stats) {
        EXPECT_NEAR(TxConfirmStatsTestAccess::Confirmations(stats, 11, 62), 0.962, 1e-12);
        return 0;
    });
    EXPECT_TRUE(BlockPolicyEstimatorTestAccess::TrackedPerBucket(estimator).empty());
}

TEST_F(BlockPolicyEstimatorTest, FlushUnconfirmedCountsEveryTrackedTransactionAsFailed)
{
    std::vector<CTransactionRef> txs;
    for (int i{0}; i < 3; ++i) {
        txs.push_back(UniqueTx());
        estimator.processTransaction(Entering(txs.back(), 2000, 0));
    }
    for (uint32_t h{1}; h <= 3; ++h) estimator.processBlock({}, h);
    estimator.FlushUnconfirmed();
    EXPECT_TRUE(BlockPolicyEstimatorTestAccess::TrackedPerBucket(estimator).empty());
    for (const auto& [each_horizon, horizon_failed_periods] : {std::pair{EstimateHorizon::SHORT, 3u}, std::pair{EstimateHorizon::MEDIUM, 1u},
                                                               std::pair{EstimateHorizon::LONG, 0u}}) {
        // Lambdas may not capture structured bindings before clang 16.
        const EstimateHorizon horizon{each_horizon};
        const unsigned failed_periods{horizon_failed_periods};
        BlockPolicyEstimatorTestAccess::WithStats(estimator, horizon, [&](const TxConfirmStats& stats) {
            for (size_t p{0}; p < 4; ++p) {
                EXPECT_EQ(TxConfirmStatsTestAccess::Failures(stats, p, 62), p < failed_periods ? 3 : 0) << HorizonName(horizon) << p;
            }
            EXPECT_EQ(TxConfirmStatsTestAccess::UnconfirmedPerBucket(stats)[62], 0);
            return 0;
        });
    }
    for (const auto& tx : txs) EXPECT_FALSE(estimator.removeMempoolTx(tx->GetHash()));
}

TEST_F(BlockPolicyEstimatorTest, HorizonFeeChecksItsArguments)
{
    ChainSimulation chain{estimator, SpreadRates()};
    chain.Blocks(200, RateInBucket(60));
    EXPECT_EQ(estimator.estimateHorizonFee(2, 0.85, EstimateHorizon::SHORT).GetFeePerKvB(), RateInBucket(60));
    EXPECT_EQ(estimator.estimateHorizonFee(2, 1.01, EstimateHorizon::SHORT).GetFeePerKvB(), 0);
    EXPECT_EQ(estimator.estimateHorizonFee(0, 0.85, EstimateHorizon::SHORT).GetFeePerKvB(), 0);
    EXPECT_EQ(estimator.estimateHorizonFee(13, 0.85, EstimateHorizon::SHORT).GetFeePerKvB(), 0);
    EXPECT_EQ(estimator.estimateHorizonFee(49, 0.85, EstimateHorizon::MEDIUM).GetFeePerKvB(), 0);
    EXPECT_EQ(estimator.estimateHorizonFee(1009, 0.85, EstimateHorizon::LONG).GetFeePerKvB(), 0);
    EXPECT_EQ(estimator.estimateMediumFee(1).GetFeePerKvB(), 0);
    EXPECT_EQ(estimator.estimateMediumFee(4), estimator.estimateHorizonFee(4, 0.95, EstimateHorizon::MEDIUM));
}

TEST_F(BlockPolicyEstimatorTest, CommonFormOfTheSmartEstimate)
{
    ChainSimulation chain{estimator, SpreadRates()};
    chain.Blocks(200, RateInBucket(60));
    const auto estimate{BlockPolicyFeeRateEstimate(estimator, 1, false)};
    ASSERT_TRUE(estimate.has_value());
    EXPECT_EQ(estimate->estimator, FeeEstimatorKind::BLOCK_POLICY);
    EXPECT_EQ(estimate->feerate.GetFeePerKvB(), RateInBucket(60));
    EXPECT_EQ(estimate->target, 2);

    const auto too_far{BlockPolicyFeeRateEstimate(estimator, 2000, false)};
    ASSERT_FALSE(too_far.has_value());
    EXPECT_EQ(too_far.error().estimator, FeeEstimatorKind::BLOCK_POLICY);
    EXPECT_EQ(too_far.error().target, 2000);
    EXPECT_EQ(too_far.error().message, "Insufficient data or no feerate found");
}

TEST_F(BlockPolicyEstimatorTest, AMedianBelowHalfATovinPerKvBIsNoEstimate)
{
    // Every transaction pays nothing and confirms at once: the estimate exists but rounds to zero.
    ChainSimulation chain{estimator, std::vector<CAmount>(20, 0)};
    chain.Blocks(100, 0);
    FeeCalculation calc;
    EXPECT_EQ(estimator.estimateSmartFee(2, &calc, false).GetFeePerKvB(), 0);
    EXPECT_NE(calc.reason, EstimateReason::NONE);
    const auto estimate{BlockPolicyFeeRateEstimate(estimator, 2, false)};
    ASSERT_FALSE(estimate.has_value());
    EXPECT_EQ(estimate.error().message, "Insufficient data or no feerate found");
    EXPECT_EQ(estimate.error().target, 2);
}

TEST_F(BlockPolicyEstimatorTest, AMedianBeyondTheAmountRangeSaturates)
{
    // Fee rates that saturate at the largest amount per kvB average to 2^63, one past it.
    ChainSimulation chain{estimator, std::vector<CAmount>(20, std::numeric_limits<CAmount>::max())};
    chain.Blocks(100, 0);
    EXPECT_EQ(estimator.estimateSmartFee(2, nullptr, false).GetFeePerKvB(), std::numeric_limits<CAmount>::max());
    EXPECT_EQ(estimator.estimateHorizonFee(2, 0.85, EstimateHorizon::SHORT).GetFeePerKvB(), std::numeric_limits<CAmount>::max());
}

/** Economical and conservative answers for a spread of targets: conservative never undercuts. */
void ExpectConservativeNotBelowEconomical(const CBlockPolicyEstimator& estimator)
{
    for (const int target : {1, 2, 3, 6, 12, 13, 24, 48, 49, 100, 500, 1008}) {
        const CFeeRate economical{estimator.estimateSmartFee(target, nullptr, false)};
        const CFeeRate conservative{estimator.estimateSmartFee(target, nullptr, true)};
        EXPECT_GE(conservative.GetFeePerKvB(), economical.GetFeePerKvB()) << target;
    }
}

TEST(BlockPolicyEstimatorScenario, EstimateFollowsTheFeeRateMinersAccept)
{
    struct Case {
        int first_bucket;  // transactions from this bucket up confirm in 1-2 blocks
        int second_bucket; // the same after the regime flips
    };
    for (const Case& c : {Case{60, 80}, Case{60, 40}, Case{50, 50}, Case{90, 32}}) {
        test::TempDir dir;
        CBlockPolicyEstimator estimator{dir.path() / "estimates.dat", false};
        ChainSimulation chain{estimator, SpreadRates()};
        for (int round{0}; round < 10; ++round) {
            chain.Blocks(20, RateInBucket(c.first_bucket));
            ExpectConservativeNotBelowEconomical(estimator);
        }
        FeeCalculation calc;
        EXPECT_EQ(estimator.estimateSmartFee(2, &calc, false).GetFeePerKvB(), RateInBucket(c.first_bucket)) << c.first_bucket;
        EXPECT_EQ(calc.usedTarget, 2);
        // Failures recorded before the flip decay with the short horizon; some 200 blocks later
        // (eight of its time constants) the estimate has moved to the new regime.
        for (int round{0}; round < 10; ++round) {
            chain.Blocks(20, RateInBucket(c.second_bucket));
            ExpectConservativeNotBelowEconomical(estimator);
        }
        EXPECT_EQ(estimator.estimateSmartFee(2, nullptr, false).GetFeePerKvB(), RateInBucket(c.second_bucket))
            << c.first_bucket << " -> " << c.second_bucket;
    }
}

} // namespace
