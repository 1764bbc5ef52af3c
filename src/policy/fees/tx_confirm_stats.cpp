#include <policy/fees/tx_confirm_stats.h>

#include <logging.h>
#include <streams.h>
#include <util/check.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

using DoubleTableFormatter = VectorFormatter<EncodedDoubleVectorFormatter>;

/** Every decayed value is a count or a sum of fee rates: a file holding anything else is corrupt. */
void CheckAverages(const std::vector<double>& values)
{
    // Both comparisons fail for NaN.
    bool valid{true};
    for (const double v : values) valid &= (v >= 0) & (v <= std::numeric_limits<double>::max());
    if (!valid) throw std::runtime_error("Corrupt estimates file. Averages must be finite and non-negative");
}

} // namespace

double SuccessPercent(const BucketRangeStats& range)
{
    // Every count is non-negative, so a total that is not above 0 is an empty range.
    const double total{range.confirmedAll + range.stillWaiting + range.leftUnconfirmed};
    return total > 0 ? 100 * range.confirmedInTarget / total : 0;
}

TxConfirmStats::TxConfirmStats(const std::vector<double>& defaultBuckets,
                               const std::map<double, unsigned int>& defaultBucketMap,
                               unsigned int maxPeriods, double _decay, unsigned int _scale)
    : buckets{defaultBuckets}, bucketMap{defaultBucketMap}, decay{_decay}, scale{_scale}
{
    Assert(_scale != 0 && "_scale must be non-zero");
    confAvg.assign(maxPeriods, std::vector<double>(buckets.size()));
    failAvg.assign(maxPeriods, std::vector<double>(buckets.size()));
    txCountAvg.assign(buckets.size(), 0);
    feerateSumAvg.assign(buckets.size(), 0);
    resizeUnconfirmedCounters(buckets.size());
}

void TxConfirmStats::resizeUnconfirmedCounters(size_t newbuckets)
{
    const size_t slots{maxConfirms()};
    std::vector<int> ring(slots * newbuckets);
    const size_t kept{std::min(newbuckets, unconfirmedOld.size())};
    for (size_t slot{0}; slot < std::min(slots, ringSlots); ++slot) {
        std::copy_n(unconfirmedByBlock.begin() + slot * unconfirmedOld.size(), kept, ring.begin() + slot * newbuckets);
    }
    unconfirmedByBlock = std::move(ring);
    ringSlots = slots;
    unconfirmedOld.resize(newbuckets);
    waitingByBucket.resize(newbuckets);
}

unsigned int TxConfirmStats::BucketIndex(double val) const
{
    // The last bound is at least 1e99 (built in, or checked when read), so every fee rate has a bucket.
    const auto it{bucketMap.lower_bound(val)};
    Assert(it != bucketMap.end());
    return it->second;
}

unsigned int TxConfirmStats::addUnconfirmedTx(unsigned int nBlockHeight, double val)
{
    const unsigned int bucketindex{BucketIndex(val)};
    ++Slot(nBlockHeight)[bucketindex];
    return bucketindex;
}

void TxConfirmStats::removeTx(unsigned int entryHeight, unsigned int nBestSeenHeight, unsigned int bucketIndex, bool inBlock)
{
    const int blocksAgo{nBestSeenHeight == 0 ? 0 : static_cast<int>(nBestSeenHeight - entryHeight)};
    if (blocksAgo < 0) {
        LogDebug(BCLog::ESTIMATEFEE, "Blockpolicy error, blocks ago is negative for mempool tx\n");
        return;
    }
    if (static_cast<size_t>(blocksAgo) >= ringSlots) {
        if (unconfirmedOld[bucketIndex] > 0) {
            --unconfirmedOld[bucketIndex];
        } else {
            LogDebug(BCLog::ESTIMATEFEE, "Blockpolicy error, mempool tx removed from >25 blocks,bucketIndex=%u already\n",
                     bucketIndex);
        }
    } else {
        const unsigned int blockIndex{static_cast<unsigned int>(entryHeight % ringSlots)};
        int& count{Slot(entryHeight)[bucketIndex]};
        if (count > 0) {
            --count;
        } else {
            LogDebug(BCLog::ESTIMATEFEE, "Blockpolicy error, mempool tx removed from blockIndex=%u,bucketIndex=%u already\n",
                     blockIndex, bucketIndex);
        }
    }
    // A transaction that leaves within its first period says nothing about any period.
    if (!inBlock && static_cast<unsigned int>(blocksAgo) >= scale) {
        Assert(scale != 0);
        const unsigned int periodsAgo{static_cast<unsigned int>(blocksAgo) / scale};
        for (size_t i{0}; i < periodsAgo && i < failAvg.size(); ++i) {
            failAvg[i][bucketIndex] += 1;
        }
    }
}

void TxConfirmStats::clearBlockSlot(unsigned int nBlockHeight)
{
    const std::span<int> slot{Slot(nBlockHeight)};
    for (size_t j{0}; j < slot.size(); ++j) {
        unconfirmedOld[j] += slot[j];
        slot[j] = 0;
    }
}

void TxConfirmStats::decayAverages()
{
    Assert(confAvg.size() == failAvg.size());
    // Row by row, so that each inner loop runs over contiguous memory.
    for (auto* table : {&confAvg, &failAvg}) {
        for (auto& row : *table) {
            for (double& v : row) v *= decay;
        }
    }
    for (double& v : feerateSumAvg) v *= decay;
    for (double& v : txCountAvg) v *= decay;
}

void TxConfirmStats::recordConfirmation(int nBlocksToConfirm, double val)
{
    if (nBlocksToConfirm < 1) return;
    const size_t periodsToConfirm{(static_cast<unsigned int>(nBlocksToConfirm) + scale - 1) / scale};
    const unsigned int bucketindex{BucketIndex(val)};
    for (size_t i{periodsToConfirm - 1}; i < confAvg.size(); ++i) {
        confAvg[i][bucketindex] += 1;
    }
    txCountAvg[bucketindex] += 1;
    feerateSumAvg[bucketindex] += val;
}

double TxConfirmStats::EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                                         unsigned int nBestSeenHeight, EstimationResult* result) const
{
    Assert(confTarget >= 1 && static_cast<unsigned int>(confTarget) <= maxConfirms());
    const unsigned int target{static_cast<unsigned int>(confTarget)};
    const size_t periodTarget{(target + scale - 1) / scale};
    const size_t maxbucketindex{buckets.size() - 1};
    const unsigned int slots{static_cast<unsigned int>(ringSlots)};

    // Per bucket, the tracked transactions that entered at least `target` blocks ago and are still
    // unconfirmed: the ring slots of heights best - k for target <= k < slots, plus the recycled ones.
    // No transaction entered below height 0, so on a young chain k stops at the best height instead of
    // wrapping into slots of recent heights. Summed row by row, each row being contiguous.
    std::copy(unconfirmedOld.begin(), unconfirmedOld.end(), waitingByBucket.begin());
    const unsigned int lastBlocksAgo{std::min(slots - 1, nBestSeenHeight)};
    for (unsigned int blocksAgo{target}; blocksAgo <= lastBlocksAgo; ++blocksAgo) {
        const std::span<const int> slot{Slot(nBestSeenHeight - blocksAgo)};
        for (size_t j{0}; j < slot.size(); ++j) waitingByBucket[j] += slot[j];
    }

    double nConf{0};      // within the target
    double totalNum{0};   // confirmed at any time
    double failNum{0};    // left unconfirmed
    double partialNum{0}; // decayed transactions gathered into the current range
    int extraNum{0};      // still waiting
    bool newBucketRange{true};
    bool passing{true};
    bool foundAnswer{false};
    size_t curNearBucket{maxbucketindex};
    size_t curFarBucket{maxbucketindex};
    size_t bestNearBucket{maxbucketindex};
    size_t bestFarBucket{maxbucketindex};
    BucketRangeStats passBucket;
    BucketRangeStats failBucket;
    double median{-1};

    const auto recordRange{[&](BucketRangeStats& range, size_t a, size_t b) {
        const size_t lo{std::min(a, b)};
        const size_t hi{std::max(a, b)};
        range.rangeStart = lo > 0 ? buckets[lo - 1] : 0;
        range.rangeEnd = buckets[hi];
        range.confirmedInTarget = nConf;
        range.confirmedAll = totalNum;
        range.stillWaiting = extraNum;
        range.leftUnconfirmed = failNum;
    }};

    const double sufficientTxs{sufficientTxVal / (1 - decay)};
    // From the highest fee rate down: grow a range until it holds enough data, then test it.
    for (size_t bucket{maxbucketindex + 1}; bucket-- > 0;) {
        if (newBucketRange) {
            curNearBucket = bucket;
            newBucketRange = false;
        }
        curFarBucket = bucket;
        nConf += confAvg[periodTarget - 1][bucket];
        partialNum += txCountAvg[bucket];
        totalNum += txCountAvg[bucket];
        failNum += failAvg[periodTarget - 1][bucket];
        extraNum += waitingByBucket[bucket];

        if (partialNum < sufficientTxs) continue;
        partialNum = 0;
        const double curPct{nConf / (totalNum + failNum + extraNum)};
        if (curPct < successBreakPoint) {
            // A failing range's sums carry over into the next, wider one.
            if (passing) {
                recordRange(failBucket, curNearBucket, curFarBucket);
                passing = false;
            }
            continue;
        }
        failBucket = BucketRangeStats{};
        foundAnswer = true;
        passing = true;
        passBucket.confirmedInTarget = nConf;
        passBucket.confirmedAll = totalNum;
        passBucket.stillWaiting = extraNum;
        passBucket.leftUnconfirmed = failNum;
        nConf = 0;
        totalNum = 0;
        failNum = 0;
        extraNum = 0;
        bestNearBucket = curNearBucket;
        bestFarBucket = curFarBucket;
        newBucketRange = true;
    }

    const size_t minBucket{std::min(bestNearBucket, bestFarBucket)};
    const size_t maxBucket{std::max(bestNearBucket, bestFarBucket)};
    double txSum{0};
    for (size_t j{minBucket}; j <= maxBucket; ++j) txSum += txCountAvg[j];
    if (foundAnswer && txSum != 0) {
        // The answer is the average rate of the bucket holding the range's median transaction.
        txSum = txSum / 2;
        for (size_t j{minBucket}; j <= maxBucket; ++j) {
            if (txCountAvg[j] < txSum) {
                txSum -= txCountAvg[j];
            } else {
                median = feerateSumAvg[j] / txCountAvg[j];
                break;
            }
        }
        passBucket.rangeStart = minBucket > 0 ? buckets[minBucket - 1] : 0;
        passBucket.rangeEnd = buckets[maxBucket];
    }

    // The buckets below the last passing range (or all of them) never gathered enough data.
    if (passing && !newBucketRange) recordRange(failBucket, curNearBucket, curFarBucket);

    const float passPct{static_cast<float>(SuccessPercent(passBucket))};
    const float failPct{static_cast<float>(SuccessPercent(failBucket))};
    LogDebug(BCLog::ESTIMATEFEE,
             "FeeEst: %d > %.0f%% decay %.5f: feerate: %g from (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
             confTarget, 100.0 * successBreakPoint, decay, median, passBucket.rangeStart, passBucket.rangeEnd, passPct,
             passBucket.confirmedInTarget, passBucket.confirmedAll, passBucket.stillWaiting, passBucket.leftUnconfirmed,
             failBucket.rangeStart, failBucket.rangeEnd, failPct, failBucket.confirmedInTarget, failBucket.confirmedAll,
             failBucket.stillWaiting, failBucket.leftUnconfirmed);

    if (result) {
        result->passRange = passBucket;
        result->failRange = failBucket;
        result->decay = decay;
        result->scale = scale;
    }
    return median;
}

void TxConfirmStats::Write(FileWriteBuffer& fileout) const
{
    fileout << Using<EncodedDoubleFormatter>(decay) << scale;
    fileout << Using<EncodedDoubleVectorFormatter>(feerateSumAvg) << Using<EncodedDoubleVectorFormatter>(txCountAvg);
    fileout << Using<DoubleTableFormatter>(confAvg) << Using<DoubleTableFormatter>(failAvg);
}

void TxConfirmStats::Read(FileReadBuffer& filein, size_t numBuckets)
{
    filein >> Using<EncodedDoubleFormatter>(decay);
    // Written this way round so that a NaN fails too.
    if (!(decay > 0 && decay < 1)) {
        throw std::runtime_error("Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)");
    }
    filein >> scale;
    if (scale == 0) throw std::runtime_error("Corrupt estimates file. Scale must be non-zero");

    filein >> Using<EncodedDoubleVectorFormatter>(feerateSumAvg);
    if (feerateSumAvg.size() != numBuckets) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in feerate average bucket count");
    }
    CheckAverages(feerateSumAvg);
    filein >> Using<EncodedDoubleVectorFormatter>(txCountAvg);
    if (txCountAvg.size() != numBuckets) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in tx count bucket count");
    }
    CheckAverages(txCountAvg);

    filein >> Using<DoubleTableFormatter>(confAvg);
    const uint64_t maxPeriods{confAvg.size()};
    const uint64_t confirms{uint64_t{scale} * maxPeriods};
    if (confirms < 1 || confirms > 1008) {
        throw std::runtime_error("Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms");
    }
    for (const auto& row : confAvg) {
        if (row.size() != numBuckets) {
            throw std::runtime_error("Corrupt estimates file. Mismatch in feerate conf average bucket count");
        }
        CheckAverages(row);
    }

    filein >> Using<DoubleTableFormatter>(failAvg);
    if (failAvg.size() != maxPeriods) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in confirms tracked for failures");
    }
    for (const auto& row : failAvg) {
        if (row.size() != numBuckets) {
            throw std::runtime_error("Corrupt estimates file. Mismatch in one of failure average bucket counts");
        }
        CheckAverages(row);
    }

    resizeUnconfirmedCounters(numBuckets);
    LogDebug(BCLog::ESTIMATEFEE, "Reading estimates: %u buckets counting confirms up to %u blocks\n", numBuckets, maxConfirms());
}
