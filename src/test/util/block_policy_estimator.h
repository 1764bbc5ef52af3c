// Test access to the block-policy estimator's statistics: the exact counts
// behind its answers, for checks that the answers alone cannot make.
//
// Thread-safety: the estimator's accessors take its mutex; a TxConfirmStats
// reached through them must not be used while another thread feeds the
// estimator.
#ifndef QUENTA_TEST_UTIL_BLOCK_POLICY_ESTIMATOR_H
#define QUENTA_TEST_UTIL_BLOCK_POLICY_ESTIMATOR_H

#include <policy/fees/block_policy_estimator.h>
#include <policy/fees/tx_confirm_stats.h>
#include <streams.h>
#include <sync.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

class TxConfirmStatsTestAccess
{
public:
    /** Per bucket: the ring slots plus the recycled count, that is every transaction counted as unconfirmed. */
    static std::vector<long> UnconfirmedPerBucket(const TxConfirmStats& stats)
    {
        std::vector<long> counts(stats.unconfirmedOld.begin(), stats.unconfirmedOld.end());
        for (size_t i{0}; i < stats.unconfirmedByBlock.size(); ++i) counts[i % counts.size()] += stats.unconfirmedByBlock[i];
        return counts;
    }

    /** Whether every decayed value is finite and not negative. */
    static bool AveragesFiniteNonNegative(const TxConfirmStats& stats)
    {
        const auto ok{[](const std::vector<double>& values) {
            for (const double v : values) {
                if (!(std::isfinite(v) && v >= 0)) return false;
            }
            return true;
        }};
        bool all{ok(stats.txCountAvg) && ok(stats.feerateSumAvg)};
        for (const auto& row : stats.confAvg) all = all && ok(row);
        for (const auto& row : stats.failAvg) all = all && ok(row);
        return all;
    }

    /** failAvg[period][bucket]. */
    static double Failures(const TxConfirmStats& stats, size_t period, size_t bucket)
    {
        return stats.failAvg.at(period).at(bucket);
    }

    /** confAvg[period][bucket]. */
    static double Confirmations(const TxConfirmStats& stats, size_t period, size_t bucket)
    {
        return stats.confAvg.at(period).at(bucket);
    }
};

class BlockPolicyEstimatorTestAccess
{
public:
    /** Calls `fn(stats)` with the horizon's statistics under the estimator's lock. */
    template <typename Fn>
    static auto WithStats(const CBlockPolicyEstimator& estimator, EstimateHorizon horizon, Fn&& fn)
    {
        LOCK(estimator.estimatorMutex);
        return fn(estimator.HorizonStats(horizon));
    }

    /** Per bucket: the tracked transactions. */
    static std::map<unsigned int, long> TrackedPerBucket(const CBlockPolicyEstimator& estimator)
    {
        LOCK(estimator.estimatorMutex);
        std::map<unsigned int, long> counts;
        for (const auto& [txid, info] : estimator.trackedMempoolTxs) ++counts[info.bucketIndex];
        return counts;
    }

    /** The tracked transactions that entered at least `blocks` blocks before the best height. */
    static long WaitingAtLeast(const CBlockPolicyEstimator& estimator, unsigned int blocks)
    {
        LOCK(estimator.estimatorMutex);
        long count{0};
        for (const auto& [txid, info] : estimator.trackedMempoolTxs) {
            if (estimator.nBestSeenHeight >= info.enteredHeight && estimator.nBestSeenHeight - info.enteredHeight >= blocks) ++count;
        }
        return count;
    }

    static unsigned int BestHeight(const CBlockPolicyEstimator& estimator)
    {
        LOCK(estimator.estimatorMutex);
        return estimator.nBestSeenHeight;
    }

    static unsigned int MaxUsableTarget(const CBlockPolicyEstimator& estimator)
    {
        LOCK(estimator.estimatorMutex);
        return estimator.maxUsableTarget();
    }

    /** The new transactions since the last block: tracked, and skipped as ineligible. */
    static std::pair<unsigned int, unsigned int> NewTxCounts(const CBlockPolicyEstimator& estimator)
    {
        LOCK(estimator.estimatorMutex);
        return {estimator.countedNewTxs, estimator.skippedNewTxs};
    }

    static size_t BucketCount(const CBlockPolicyEstimator& estimator)
    {
        LOCK(estimator.estimatorMutex);
        return estimator.buckets.size();
    }
};

namespace test {

/** What the estimator writes to its file, or nothing when writing fails. Two estimators with the
 *  same statistics, heights and ranges write the same bytes. */
inline std::string WrittenBytes(const CBlockPolicyEstimator& estimator)
{
    char* data{nullptr};
    size_t size{0};
    AutoFile file{open_memstream(&data, &size)};
    const bool written{!file.IsNull() && estimator.Write(file)};
    const bool closed{file.fclose() == 0};
    std::string bytes{written && closed ? std::string(data, size) : std::string{}};
    std::free(data);
    return bytes;
}

} // namespace test

#endif // QUENTA_TEST_UTIL_BLOCK_POLICY_ESTIMATOR_H
