// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <policy/fees/tx_confirm_stats.h>

#include <logging.h>
#include <test/util/block_policy_estimator.h>
#include <test/util/log_capture.h>

#include <cstdint>
#include <map>
#include <vector>

namespace {

/** Bucket bounds with their map, as the statistics borrow them. */
struct BucketScale {
    std::vector<double> buckets;
    std::map<double, unsigned int> bucketMap;

    explicit BucketScale(std::vector<double> bounds) : buckets{std::move(bounds)}
    {
        for (unsigned int i{0}; i < buckets.size(); ++i) bucketMap[buckets[i]] = i;
    }
};

/** The estimator's scale: from 100 by a factor of 1.05 while at most 1e7, then 1e99. */
BucketScale BuiltInScale()
{
    std::vector<double> bounds;
    for (double b{100}; b <= 1e7; b *= 1.05) bounds.push_back(b);
    bounds.push_back(1e99);
    return BucketScale{bounds};
}

/** Four buckets: up to 100, 200, 400, and everything above. */
const BucketScale& SmallScale()
{
    static const BucketScale scale{{100, 200, 400, 1e99}};
    return scale;
}

/** Statistics of two-block periods over three periods (six ring slots), without decay worth noticing. */
TxConfirmStats SmallStats() { return TxConfirmStats{SmallScale().buckets, SmallScale().bucketMap, 3, 0.999999, 2}; }

std::vector<long> Unconfirmed(const TxConfirmStats& stats) { return TxConfirmStatsTestAccess::UnconfirmedPerBucket(stats); }

TEST(TxConfirmStats, BuiltInScaleAndBucketLookup)
{
    const BucketScale scale{BuiltInScale()};
    ASSERT_EQ(scale.buckets.size(), 237u);
    EXPECT_NEAR(scale.buckets[235], 9'538'614.15, 0.01);
    TxConfirmStats stats{scale.buckets, scale.bucketMap, 1, 0.5, 1};
    const std::vector<std::pair<double, unsigned int>> cases{
        {0, 0}, {-5, 0}, {100, 0}, {100.01, 1}, {105, 1}, {105.0001, 2},
        {9'538'614, 235}, {9'538'615, 236}, {1e7, 236}, {9.2e18, 236},
    };
    for (const auto& [rate, bucket] : cases) EXPECT_EQ(stats.addUnconfirmedTx(0, rate), bucket) << rate;
}

TEST(TxConfirmStats, RecordConfirmationFillsThePeriodsFromItsOwnOn)
{
    // Periods of two blocks: n blocks fall in period (n + 1) / 2 - 1 and count in every later one.
    const std::vector<std::pair<int, std::vector<double>>> cases{
        {-1, {0, 0, 0}}, {0, {0, 0, 0}}, {1, {1, 1, 1}}, {2, {1, 1, 1}},
        {3, {0, 1, 1}}, {6, {0, 0, 1}}, {7, {0, 0, 0}},
    };
    for (const auto& [blocks, periods] : cases) {
        TxConfirmStats stats{SmallStats()};
        stats.recordConfirmation(blocks, 150);
        for (size_t p{0}; p < periods.size(); ++p) {
            EXPECT_EQ(TxConfirmStatsTestAccess::Confirmations(stats, p, 1), periods[p]) << blocks << " blocks, period " << p;
        }
        // Any confirmation counts in the averages, even one slower than the last period; none below 1 block.
        // No range gathers enough data, so the fail range sums every bucket.
        EstimationResult result;
        stats.EstimateMedianVal(1, 1e9, 0.5, 0, &result);
        EXPECT_EQ(result.failRange.confirmedAll, blocks >= 1 ? 1 : 0) << blocks;
    }
}

TEST(TxConfirmStats, RemoveTxCountsFailuresOfEveryPeriodOutlasted)
{
    struct Case {
        unsigned int entry;
        unsigned int best;
        bool inBlock;
        std::vector<double> failures; // per period
    };
    const std::vector<Case> cases{
        {10, 11, false, {0, 0, 0}}, // scale - 1 blocks: nothing learned
        {10, 12, false, {1, 0, 0}}, // exactly one period
        {10, 15, false, {1, 1, 0}},
        {10, 16, false, {1, 1, 1}},
        {10, 40, false, {1, 1, 1}}, // beyond the ring: no period past the last
        {10, 16, true, {0, 0, 0}},  // confirmed: no failure
        {10, 0, false, {0, 0, 0}},  // no block seen yet: age 0
    };
    for (const auto& c : cases) {
        TxConfirmStats stats{SmallStats()};
        const unsigned int bucket{stats.addUnconfirmedTx(c.entry, 300)};
        // The estimator recycles the ring slot of each new height first.
        for (unsigned int h{c.entry + 1}; h <= c.best; ++h) stats.clearBlockSlot(h);
        stats.removeTx(c.entry, c.best, bucket, c.inBlock);
        for (size_t p{0}; p < c.failures.size(); ++p) {
            EXPECT_EQ(TxConfirmStatsTestAccess::Failures(stats, p, bucket), c.failures[p])
                << c.entry << ".." << c.best << " period " << p;
        }
        EXPECT_EQ(Unconfirmed(stats), (std::vector<long>{0, 0, 0, 0})) << c.entry << ".." << c.best;
    }
}

TEST(TxConfirmStats, RemoveTxNeverDrivesACountBelowZero)
{
    TxConfirmStats stats{SmallStats()};
    const unsigned int bucket{stats.addUnconfirmedTx(5, 150)};
    // Entered above the best height: nothing changes, not even failures.
    stats.removeTx(9, 8, bucket, false);
    EXPECT_EQ(Unconfirmed(stats), (std::vector<long>{0, 1, 0, 0}));
    stats.removeTx(5, 6, bucket, false);
    stats.removeTx(5, 6, bucket, false);
    EXPECT_EQ(Unconfirmed(stats), (std::vector<long>{0, 0, 0, 0}));
    // The recycled count is guarded the same way, while failures are still counted.
    stats.removeTx(5, 100, bucket, false);
    EXPECT_EQ(Unconfirmed(stats), (std::vector<long>{0, 0, 0, 0}));
    EXPECT_EQ(TxConfirmStatsTestAccess::Failures(stats, 2, bucket), 1);
}

TEST(TxConfirmStats, ClearBlockSlotMovesAFullRingAgoIntoTheOldCount)
{
    TxConfirmStats stats{SmallStats()};
    stats.addUnconfirmedTx(3, 150);
    stats.addUnconfirmedTx(9, 150); // the same slot, six heights later
    stats.clearBlockSlot(15);
    EXPECT_EQ(Unconfirmed(stats), (std::vector<long>{0, 2, 0, 0}));
    // Both are now old: removal from beyond the ring finds them.
    stats.removeTx(3, 15, 1, true);
    stats.removeTx(9, 15, 1, true);
    EXPECT_EQ(Unconfirmed(stats), (std::vector<long>{0, 0, 0, 0}));
}

TEST(TxConfirmStats, NoDataGivesNoAnswerAndAFailRangeOverEverything)
{
    const BucketScale scale{BuiltInScale()};
    TxConfirmStats stats{scale.buckets, scale.bucketMap, 12, 0.962, 1};
    EstimationResult result;
    EXPECT_EQ(stats.EstimateMedianVal(1, 0.5, 0.85, 100, &result), -1);
    EXPECT_EQ(result.passRange.rangeStart, -1);
    EXPECT_EQ(result.passRange.rangeEnd, -1);
    EXPECT_EQ(result.failRange.rangeStart, 0);
    EXPECT_EQ(result.failRange.rangeEnd, 1e99);
    EXPECT_EQ(result.decay, 0.962);
    EXPECT_EQ(result.scale, 1u);
}

TEST(TxConfirmStats, DebugLinesOfEstimatesAndInconsistentRemovals)
{
    test::LogCapture capture;
    capture.logger().EnableCategory(BCLog::ESTIMATEFEE);
    TxConfirmStats stats{SmallStats()};
    for (int i{0}; i < 3; ++i) stats.recordConfirmation(1, 500);
    stats.addUnconfirmedTx(1, 150);
    stats.EstimateMedianVal(1, 2 * (1 - 0.999999), 0.85, 2);
    stats.removeTx(4, 3, 0, false);
    stats.removeTx(3, 4, 2, false);
    stats.removeTx(3, 40, 2, false);
    EXPECT_THAT(capture.Lines(),
                testing::ElementsAre(
                    "[estimatefee] FeeEst: 1 > 85% decay 1.00000: feerate: 500 from (400 - 1e+99) 100.00% 3.0/(3.0 0 mem 0.0 out) "
                    "Fail: (0 - 400) 0.00% 0.0/(0.0 1 mem 0.0 out)\n",
                    "[estimatefee] Blockpolicy error, blocks ago is negative for mempool tx\n",
                    "[estimatefee] Blockpolicy error, mempool tx removed from blockIndex=3,bucketIndex=2 already\n",
                    "[estimatefee] Blockpolicy error, mempool tx removed from >25 blocks,bucketIndex=2 already\n"));
}

TEST(TxConfirmStats, DataThresholdIsARateOfTransactionsPerBlock)
{
    struct Case {
        unsigned int periods;
        double decay;
        unsigned int scale;
        double sufficient;
        int enough; // the first count at or above sufficient / (1 - decay): 13.16, 20.83, 144.93
    };
    const BucketScale scale{BuiltInScale()};
    for (const Case& c : {Case{12, 0.962, 1, 0.5, 14}, Case{24, 0.9952, 2, 0.1, 21}, Case{42, 0.99931, 24, 0.1, 145}}) {
        for (const int count : {c.enough - 1, c.enough}) {
            TxConfirmStats stats{scale.buckets, scale.bucketMap, c.periods, c.decay, c.scale};
            for (int i{0}; i < count; ++i) stats.recordConfirmation(1, 1e9);
            const double median{stats.EstimateMedianVal(1, c.sufficient, 0.95, 1000)};
            EXPECT_EQ(median, count >= c.enough ? 1e9 : -1) << c.decay << " with " << count;
        }
    }
}

TEST(TxConfirmStats, MedianIsTheAverageOfTheBucketHoldingTheMedianTransaction)
{
    TxConfirmStats stats{SmallStats()};
    // Bucket 3 (above 400): 15 at 500 and 15 at 700; bucket 2: 20 at 300; bucket 1 only waits.
    for (int i{0}; i < 15; ++i) stats.recordConfirmation(1, 500);
    for (int i{0}; i < 15; ++i) stats.recordConfirmation(1, 700);
    for (int i{0}; i < 20; ++i) stats.recordConfirmation(2, 300);
    for (int i{0}; i < 5; ++i) stats.addUnconfirmedTx(1, 150);
    EstimationResult result;
    // With 20 transactions a range, buckets 3 and 2 pass alone; buckets 1 and 0 never gather enough.
    const double median{stats.EstimateMedianVal(1, 19.5 * (1 - 0.999999), 0.85, 20, &result)};
    EXPECT_EQ(median, 300);
    EXPECT_EQ(result.passRange.rangeStart, 200);
    EXPECT_EQ(result.passRange.rangeEnd, 400);
    EXPECT_EQ(result.passRange.confirmedInTarget, 20);
    EXPECT_EQ(result.failRange.rangeStart, 0);
    EXPECT_EQ(result.failRange.rangeEnd, 200);
    EXPECT_EQ(result.failRange.stillWaiting, 5);

    // With 50 a range, both pass only together, and their median transaction lies in bucket 3.
    const double wide{stats.EstimateMedianVal(1, 49.5 * (1 - 0.999999), 0.85, 20, &result)};
    EXPECT_NEAR(wide, 600, 1e-6);
    EXPECT_EQ(result.passRange.rangeStart, 200);
    EXPECT_EQ(result.passRange.rangeEnd, 1e99);
}

TEST(TxConfirmStats, WaitingCountsOnlyHeightsThatExistOnAYoungChain)
{
    // Twelve slots of one block. A transaction counts as still waiting for a target t when it
    // entered at least t blocks before the best height; heights below 0 do not exist, so the
    // slots the ring would reach by wrapping past height 0 hold nothing that waited.
    const BucketScale scale{BuiltInScale()};
    const std::vector<unsigned int> entries{0, 1, 3, 5, 5, 8};
    for (const unsigned int best : {1u, 3u, 5u, 8u, 11u}) {
        for (unsigned int target{1}; target <= 12; ++target) {
            TxConfirmStats stats{scale.buckets, scale.bucketMap, 12, 0.962, 1};
            long model{0};
            for (const unsigned int entry : entries) {
                if (entry > best) continue;
                stats.addUnconfirmedTx(entry, 1000);
                if (best - entry >= target) ++model;
            }
            EstimationResult result;
            stats.EstimateMedianVal(target, 0.5, 0.85, best, &result);
            EXPECT_EQ(result.failRange.stillWaiting, model) << "best " << best << " target " << target;
        }
    }
}

} // namespace
