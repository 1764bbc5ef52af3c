#include <policy/fees/tx_confirm_stats.h>

#include <logging.h>
#include <policy/fees/estimates_file_bytes.h>
#include <streams.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

using DoubleTableFormatter = VectorFormatter<EncodedDoubleVectorFormatter>;

/**
 * The screen of the encoded doubles, `Lanes` words at a time: the OR over
 * every value's bits b of b | (b + 2^52). Its top bit is clear for every bit
 * pattern from +0 to the largest finite double, and set for infinity, NaN and
 * every pattern with the sign bit: a test without comparisons, which vector
 * lanes run on several values at once. Always inlined, so that it is compiled
 * for the instruction set of its caller.
 */
template <typename Lanes>
[[gnu::always_inline]] inline uint64_t ScreenBits(std::span<const std::byte> encoded)
{
    constexpr size_t PER_LANES{sizeof(Lanes) / sizeof(uint64_t)};
    constexpr uint64_t EXPONENT_ONE{uint64_t{1} << 52};
    const std::byte* const data{encoded.data()};
    const size_t count{encoded.size() / sizeof(uint64_t)};
    // Four independent accumulators keep the loop from waiting on one chain of ORs.
    Lanes acc0{}, acc1{}, acc2{}, acc3{};
    size_t i{0};
    for (; i + 4 * PER_LANES <= count; i += 4 * PER_LANES) {
        Lanes b0, b1, b2, b3;
        std::memcpy(&b0, data + i * sizeof(uint64_t), sizeof(Lanes));
        std::memcpy(&b1, data + (i + PER_LANES) * sizeof(uint64_t), sizeof(Lanes));
        std::memcpy(&b2, data + (i + 2 * PER_LANES) * sizeof(uint64_t), sizeof(Lanes));
        std::memcpy(&b3, data + (i + 3 * PER_LANES) * sizeof(uint64_t), sizeof(Lanes));
        acc0 |= b0 | (b0 + EXPONENT_ONE);
        acc1 |= b1 | (b1 + EXPONENT_ONE);
        acc2 |= b2 | (b2 + EXPONENT_ONE);
        acc3 |= b3 | (b3 + EXPONENT_ONE);
    }
    const Lanes acc{acc0 | acc1 | acc2 | acc3};
    uint64_t screen{0};
    for (size_t lane{0}; lane < PER_LANES; ++lane) screen |= acc[lane];
    for (; i < count; ++i) {
        uint64_t bits;
        std::memcpy(&bits, data + i * sizeof(uint64_t), sizeof(bits));
        screen |= bits | (bits + EXPONENT_ONE);
    }
    return screen;
}

uint64_t ScreenBitsBaseline(std::span<const std::byte> encoded)
{
    return ScreenBits<uint64_t __attribute__((vector_size(16)))>(encoded);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) uint64_t ScreenBitsAvx2(std::span<const std::byte> encoded)
{
    return ScreenBits<uint64_t __attribute__((vector_size(32)))>(encoded);
}
#endif

/** Whether every encoded double is finite and not negative, -0 included. */
bool AllFiniteNonNegative(std::span<const std::byte> encoded)
{
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2{__builtin_cpu_supports("avx2") != 0};
    const uint64_t screen{avx2 ? ScreenBitsAvx2(encoded) : ScreenBitsBaseline(encoded)};
#else
    const uint64_t screen{ScreenBitsBaseline(encoded)};
#endif
    if ((screen >> 63) == 0) return true;
    // Only -0 fails the screen while being valid: decide again value by value.
    for (size_t i{0}; i < encoded.size() / sizeof(double); ++i) {
        double v;
        std::memcpy(&v, encoded.data() + i * sizeof(double), sizeof(v));
        // Both comparisons fail for NaN.
        if (!(v >= 0 && v <= std::numeric_limits<double>::max())) return false;
    }
    return true;
}

/** Every decayed value is a count or a sum of fee rates: a file holding anything else is corrupt. */
void CheckAverages(std::span<const std::byte> encoded)
{
    if (!AllFiniteNonNegative(encoded)) {
        throw std::runtime_error("Corrupt estimates file. Averages must be finite and non-negative");
    }
}

/** Reads a per-bucket vector of doubles and checks it; returns the offset of its values. */
size_t ReadBucketValues(EstimatesFileBytes& filein, size_t numBuckets, const char* count_error)
{
    // The values are consumed before the count is checked, so that a file ending inside them fails at its end.
    const uint64_t count{ReadCompactSize(filein)};
    const size_t offset{filein.Skip(count * sizeof(double))};
    if (count != numBuckets) throw std::runtime_error(count_error);
    CheckAverages(filein.At(offset, count * sizeof(double)));
    return offset;
}

/** A table of rows of doubles as read, before any check: its rows' bytes and how many there are. */
struct TableBytes {
    size_t offset;
    size_t size;
    uint64_t rows;
};

/** Consumes a table of rows of doubles. Every row is read before any is checked, so that a file ending
 *  inside one fails at its end whatever the rows before it hold. */
TableBytes SkipTable(EstimatesFileBytes& filein)
{
    const uint64_t rows{ReadCompactSize(filein)};
    const size_t offset{filein.Skip(0)};
    for (uint64_t row{0}; row < rows; ++row) filein.Skip(ReadCompactSize(filein) * sizeof(double));
    return {offset, filein.Skip(0) - offset, rows};
}

/** Checks each row of a table, its count and then its values, in the order they stand. */
void CheckRows(const EstimatesFileBytes& filein, const TableBytes& table, size_t numBuckets, const char* count_error)
{
    const std::span<const std::byte> bytes{filein.At(table.offset, table.size)};
    SpanReader rows{bytes};
    while (!rows.empty()) {
        const uint64_t count{ReadCompactSize(rows)};
        const size_t offset{bytes.size() - rows.size()};
        rows.ignore(count * sizeof(double));
        if (count != numBuckets) throw std::runtime_error(count_error);
        CheckAverages(bytes.subspan(offset, count * sizeof(double)));
    }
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
    EmptyRing(buckets.size());
}

void TxConfirmStats::EmptyRing(size_t numBuckets)
{
    const size_t slots{maxConfirms()};
    if (slots == ringSlots && numBuckets == unconfirmedOld.size()) {
        for (size_t slot{0}; slot < slots; ++slot) {
            if (slotInUse[slot] == 0) continue;
            std::fill_n(unconfirmedByBlock.begin() + slot * numBuckets, numBuckets, 0);
            slotInUse[slot] = 0;
        }
        std::fill(unconfirmedOld.begin(), unconfirmedOld.end(), 0);
        return;
    }
    unconfirmedByBlock.assign(slots * numBuckets, 0);
    slotInUse.assign(slots, 0);
    ringSlots = slots;
    unconfirmedOld.assign(numBuckets, 0);
    waitingByBucket.resize(numBuckets);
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
    slotInUse[nBlockHeight % ringSlots] = 0;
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

HorizonRecord TxConfirmStats::ReadRecord(EstimatesFileBytes& filein, size_t numBuckets)
{
    HorizonRecord record{.buckets = numBuckets};
    filein >> Using<EncodedDoubleFormatter>(record.decay);
    // Written this way round so that a NaN fails too.
    if (!(record.decay > 0 && record.decay < 1)) {
        throw std::runtime_error("Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)");
    }
    filein >> record.scale;
    if (record.scale == 0) throw std::runtime_error("Corrupt estimates file. Scale must be non-zero");

    record.feerateSums = ReadBucketValues(filein, numBuckets, "Corrupt estimates file. Mismatch in feerate average bucket count");
    record.txCounts = ReadBucketValues(filein, numBuckets, "Corrupt estimates file. Mismatch in tx count bucket count");

    const TableBytes conf{SkipTable(filein)};
    const uint64_t confirms{uint64_t{record.scale} * conf.rows};
    if (confirms < 1 || confirms > 1008) {
        throw std::runtime_error("Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms");
    }
    CheckRows(filein, conf, numBuckets, "Corrupt estimates file. Mismatch in feerate conf average bucket count");

    const TableBytes fail{SkipTable(filein)};
    if (fail.rows != conf.rows) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in confirms tracked for failures");
    }
    CheckRows(filein, fail, numBuckets, "Corrupt estimates file. Mismatch in one of failure average bucket counts");

    // Every row now holds exactly numBuckets values behind the count's encoding.
    record.periods = static_cast<size_t>(conf.rows);
    record.rowStride = GetSizeOfCompactSize(numBuckets) + numBuckets * sizeof(double);
    record.confRows = conf.offset + GetSizeOfCompactSize(numBuckets);
    record.failRows = fail.offset + GetSizeOfCompactSize(numBuckets);
    LogDebug(BCLog::ESTIMATEFEE, "Reading estimates: %u buckets counting confirms up to %u blocks\n", numBuckets, confirms);
    return record;
}

bool TxConfirmStats::HasShapeOf(const HorizonRecord& record) const
{
    return record.buckets == unconfirmedOld.size() && record.periods == confAvg.size() &&
           size_t{record.scale} * record.periods == ringSlots;
}

void TxConfirmStats::Load(const EstimatesFileBytes& file, const HorizonRecord& record)
{
    const size_t bytes{record.buckets * sizeof(double)};
    const auto copy{[&](std::vector<double>& values, size_t offset) {
        values.resize(record.buckets);
        std::memcpy(values.data(), file.At(offset, bytes).data(), bytes);
    }};
    decay = record.decay;
    scale = record.scale;
    copy(feerateSumAvg, record.feerateSums);
    copy(txCountAvg, record.txCounts);
    confAvg.resize(record.periods);
    failAvg.resize(record.periods);
    for (size_t period{0}; period < record.periods; ++period) {
        copy(confAvg[period], record.confRows + period * record.rowStride);
        copy(failAvg[period], record.failRows + period * record.rowStride);
    }
    EmptyRing(record.buckets);
}
