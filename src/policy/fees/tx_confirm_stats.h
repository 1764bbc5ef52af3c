// Confirmation statistics of one time horizon of the block-policy fee
// estimator.
//
// A `TxConfirmStats` answers: of the transactions paying at least a given fee
// rate, what fraction was confirmed within a given number of blocks? It keeps
// exponentially decayed counts of confirmations and failures per fee-rate
// bucket and per confirmation period, and exact counts of the tracked
// transactions still unconfirmed, held in a ring with one slot per entry
// height. `EstimateMedianVal` finds the cheapest range of buckets whose
// success rate meets a threshold and returns the average fee rate of the
// bucket holding that range's median transaction.
//
// The bucket bounds and their map belong to the estimator, which shares them
// with its three horizons by reference; they must outlive the instance.
//
// Thread-safety: none of its own. The owning estimator calls every member
// while holding its mutex.
#ifndef QUENTA_POLICY_FEES_TX_CONFIRM_STATS_H
#define QUENTA_POLICY_FEES_TX_CONFIRM_STATS_H

#include <serialize.h>
#include <util/serfloat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <vector>

class EstimatesFileBytes;
class FileWriteBuffer;

/** A double in the estimates file: its binary64 bit pattern as a little-endian 64-bit integer. */
struct EncodedDoubleFormatter {
    template <typename Stream>
    static void Ser(Stream& s, double v)
    {
        s << DoubleToBits(v);
    }
    template <typename Stream>
    static void Unser(Stream& s, double& v)
    {
        uint64_t bits;
        s >> bits;
        v = BitsToDouble(bits);
    }
};

/**
 * A vector of doubles in the estimates file: a CompactSize count, then each
 * value as `EncodedDoubleFormatter` encodes it. On this host a double's bytes
 * already are that encoding (NaN payloads aside), so whole vectors move as
 * blocks of bytes: written here, and copied from the file's bytes by
 * `TxConfirmStats::Load`.
 */
struct EncodedDoubleVectorFormatter {
    static_assert(std::numeric_limits<double>::is_iec559 && std::endian::native == std::endian::little);

    template <typename Stream>
    static void Ser(Stream& s, const std::vector<double>& v)
    {
        WriteCompactSize(s, v.size());
        if (std::none_of(v.begin(), v.end(), [](double d) { return std::isnan(d); })) {
            s.write(std::as_bytes(std::span{v}));
        } else {
            for (const double d : v) EncodedDoubleFormatter::Ser(s, d);
        }
    }
};

/**
 * A horizon record of the estimates file that passed every check, held as
 * offsets of its values in the file's bytes: each offset starts `buckets`
 * encoded doubles. The rows of a table are `rowStride` bytes apart, as every
 * row has the same count.
 */
struct HorizonRecord {
    double decay{0};
    unsigned int scale{0};
    size_t buckets{0};
    size_t periods{0};
    size_t feerateSums{0};
    size_t txCounts{0};
    size_t confRows{0};
    size_t failRows{0};
    size_t rowStride{0};
};

/** The figures of one range of buckets behind a median estimate. */
struct BucketRangeStats {
    /** The bound of the bucket below the range, or 0 when the range reaches bucket 0. */
    double rangeStart{-1};
    /** The bound of the range's highest bucket. */
    double rangeEnd{-1};
    /** Decayed confirmations within the target. */
    double confirmedInTarget{0};
    /** Decayed confirmations at any time. */
    double confirmedAll{0};
    /** Tracked transactions still unconfirmed that have waited at least the target. */
    double stillWaiting{0};
    /** Decayed failures. */
    double leftUnconfirmed{0};
};

/** 100 x the share of the range's transactions confirmed within the target; 0 for a range without any. */
double SuccessPercent(const BucketRangeStats& range);

/** What one median estimate looked at: the range it came from and the first failing range below it. */
struct EstimationResult {
    BucketRangeStats passRange{};
    BucketRangeStats failRange{};
    double decay{0};
    uint32_t scale{0};
};

class TxConfirmStats
{
public:
    /**
     * Empty statistics over the shared bucket tables, with `maxPeriods`
     * periods of `scale` blocks (so `maxPeriods * scale` ring slots). An
     * instance without periods only serves as the start of a `Read`.
     * Requires: scale != 0, 0 < decay < 1.
     */
    TxConfirmStats(const std::vector<double>& defaultBuckets, const std::map<double, unsigned int>& defaultBucketMap,
                   unsigned int maxPeriods, double decay, unsigned int scale);

    /** Counts a newly tracked transaction that entered at `nBlockHeight`; returns its bucket. */
    unsigned int addUnconfirmedTx(unsigned int nBlockHeight, double val);

    /**
     * Uncounts a tracked transaction; when it left unconfirmed after at least
     * one period, records a failure in each period it outlasted.
     * `nBestSeenHeight` is the estimator's height (0 before any block).
     */
    void removeTx(unsigned int entryHeight, unsigned int nBestSeenHeight, unsigned int bucketIndex, bool inBlock);

    /** Moves the ring slot of a new block's height into `unconfirmedOld`. Called once per block, first. */
    void clearBlockSlot(unsigned int nBlockHeight);

    /** Multiplies every decayed value by `decay` once. */
    void decayAverages();

    /** Records a transaction confirmed after `nBlocksToConfirm` blocks at fee rate `val`; nothing when below 1. */
    void recordConfirmation(int nBlocksToConfirm, double val);

    /**
     * The average fee rate of the bucket holding the median transaction of the
     * cheapest bucket range with at least `sufficientTxVal / (1 - decay)`
     * decayed transactions whose share confirmed within `confTarget` blocks is
     * at least `successBreakPoint`; -1 when no range passes. Fills `result`
     * when given. Requires: 1 <= confTarget <= maxConfirms().
     */
    double EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                             unsigned int nBestSeenHeight, EstimationResult* result = nullptr) const;

    /** The largest target this horizon answers, and its number of ring slots. */
    unsigned int maxConfirms() const { return scale * confAvg.size(); }

    /** Writes the horizon record: decay, scale, fee-rate sums, counts, confirmation and failure tables. */
    void Write(FileWriteBuffer& fileout) const;

    /**
     * Reads and checks the next horizon record, of `numBuckets` buckets.
     * Throws std::runtime_error with a "Corrupt estimates file. …" text when
     * the record is invalid, and the stream's error when the data ends early.
     */
    static HorizonRecord ReadRecord(EstimatesFileBytes& filein, size_t numBuckets);

    /** Whether `Load` of the record keeps every table's size, and so allocates and throws nothing. */
    bool HasShapeOf(const HorizonRecord& record) const;

    /** Replaces the decayed statistics and the horizon's shape with a record read from `file`, and empties the ring. */
    void Load(const EstimatesFileBytes& file, const HorizonRecord& record);

private:
    friend class TxConfirmStatsTestAccess;

    const std::vector<double>& buckets;
    const std::map<double, unsigned int>& bucketMap;

    /** Per bucket: decayed count of confirmed transactions. */
    std::vector<double> txCountAvg;
    /** [period][bucket]: decayed count of transactions confirmed within (period + 1) * scale blocks. */
    std::vector<std::vector<double>> confAvg;
    /** [period][bucket]: decayed count of transactions that left unconfirmed after at least (period + 1) * scale blocks. */
    std::vector<std::vector<double>> failAvg;
    /** Per bucket: decayed sum of the fee rates of the confirmed transactions. */
    std::vector<double> feerateSumAvg;

    double decay;
    /** Blocks per period; never 0. */
    unsigned int scale;

    /**
     * Tracked unconfirmed transactions by entry height: `ringSlots` rows of
     * one count per bucket, the row of height h at h mod ringSlots. One block
     * of memory, so that a row is contiguous and the ring one allocation.
     */
    std::vector<int> unconfirmedByBlock;
    size_t ringSlots{0};
    /**
     * Per ring slot: whether it may hold counts; an unmarked slot is all zero.
     * Emptying the ring then clears only the marked slots, not ~1 MB of them.
     */
    std::vector<uint8_t> slotInUse;
    /** Per bucket: tracked unconfirmed transactions whose ring slot was recycled. */
    std::vector<int> unconfirmedOld;
    /**
     * Scratch row for `EstimateMedianVal`: per bucket, the transactions still
     * waiting. Sized with the ring, so that an estimate allocates nothing.
     */
    mutable std::vector<int> waitingByBucket;

    /** Empties the ring, shaped as `maxConfirms()` slots of `numBuckets` counts. */
    void EmptyRing(size_t numBuckets);

    /** The bucket of a fee rate: the first bound at or above it. */
    unsigned int BucketIndex(double val) const;

    /** The ring row of a height, marked as in use. */
    std::span<int> Slot(unsigned int height)
    {
        slotInUse[height % ringSlots] = 1;
        return std::span{unconfirmedByBlock}.subspan((height % ringSlots) * unconfirmedOld.size(), unconfirmedOld.size());
    }
    std::span<const int> Slot(unsigned int height) const
    {
        return std::span{unconfirmedByBlock}.subspan((height % ringSlots) * unconfirmedOld.size(), unconfirmedOld.size());
    }
};

#endif // QUENTA_POLICY_FEES_TX_CONFIRM_STATS_H
