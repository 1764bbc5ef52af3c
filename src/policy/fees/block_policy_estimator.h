// The block-policy fee estimator: learns from connected blocks how long
// transactions of each fee rate take to confirm, and answers which fee rate
// gets a transaction confirmed within a given number of blocks.
//
// Every eligible transaction is watched from its entry into the mempool until
// a block confirms it or it leaves unconfirmed. The observations go into three
// `TxConfirmStats` horizons that forget at different speeds (short, medium,
// long); `estimateSmartFee` combines them with three success thresholds. The
// statistics persist in the block-policy estimates file, read by the
// constructor and written by `FlushFeeEstimates`.
//
// Thread-safety: every public member takes `estimatorMutex` itself, so any
// thread may feed, ask or flush at any time. No other lock is taken while it
// is held, except the logger's.
#ifndef QUENTA_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H
#define QUENTA_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H

#include <kernel/mempool_entry.h>
#include <policy/feerate.h>
#include <policy/fees/fee_rate_estimation.h>
#include <policy/fees/tx_confirm_stats.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <util/expected.h>
#include <util/fs.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class AutoFile;

/** The three horizons, fastest-forgetting first. */
enum class EstimateHorizon {
    SHORT = 0,
    MEDIUM = 1,
    LONG = 2,
};

/** "short", "medium" or "long". */
std::string HorizonName(EstimateHorizon horizon);

/** Which threshold decided a smart estimate. */
enum class EstimateReason {
    NONE = 0,
    HALF_TARGET = 1,
    TARGET = 2,
    DOUBLE_TARGET = 3,
    CONSERVATIVE_DOUBLE = 4,
};

/** The reason as shown to users, e.g. "Target 85% Threshold". */
std::string EstimateReasonName(EstimateReason reason);

/** How a smart estimate was reached. */
struct FeeCalculation {
    EstimationResult estimation{};
    EstimateReason reason{EstimateReason::NONE};
    int32_t requestedTarget{0};
    int32_t usedTarget{0};
    uint32_t bestHeight{0};
};

class CBlockPolicyEstimator
{
public:
    /** Bucket bounds grow by this factor from the lowest one. */
    static constexpr double FEE_SPACING{1.05};
    static constexpr double MIN_BUCKET_FEERATE{100};
    static constexpr double MAX_BUCKET_FEERATE{1e7};
    /** The last bound, above every fee rate. */
    static constexpr double INF_FEERATE{1e99};

    static constexpr unsigned int SHORT_BLOCK_PERIODS{12};
    static constexpr unsigned int SHORT_SCALE{1};
    static constexpr double SHORT_DECAY{0.962};
    static constexpr unsigned int MED_BLOCK_PERIODS{24};
    static constexpr unsigned int MED_SCALE{2};
    static constexpr double MED_DECAY{0.9952};
    static constexpr unsigned int LONG_BLOCK_PERIODS{42};
    static constexpr unsigned int LONG_SCALE{24};
    static constexpr double LONG_DECAY{0.99931};

    static constexpr double HALF_SUCCESS_PCT{0.6};
    static constexpr double SUCCESS_PCT{0.85};
    static constexpr double DOUBLE_SUCCESS_PCT{0.95};
    /** Transactions per block a bucket range needs before its success rate counts. */
    static constexpr double SUFFICIENT_FEETXS{0.1};
    static constexpr double SUFFICIENT_TXS_SHORT{0.5};

    /** A loaded history counts only while the best height is at most this far past its end. */
    static constexpr unsigned int OLDEST_ESTIMATE_HISTORY{6 * 1008};
    /** An older estimates file is not loaded unless stale files are accepted. */
    static constexpr int64_t MAX_FILE_AGE_HOURS{60};

    /** The version the estimates file is written with, and the only one read. */
    static constexpr int32_t CURRENT_FILE_VERSION{309900};

    /**
     * Empty statistics over the built-in buckets and horizons, then the
     * estimates file at `estimation_filepath` when it exists, is at most 60
     * hours old (any age with `read_stale_estimates`) and reads whole. Every
     * file problem is a log line; the estimator then stays empty.
     */
    CBlockPolicyEstimator(const fs::path& estimation_filepath, bool read_stale_estimates);
    virtual ~CBlockPolicyEstimator();
    CBlockPolicyEstimator(const CBlockPolicyEstimator&) = delete;
    CBlockPolicyEstimator& operator=(const CBlockPolicyEstimator&) = delete;

    /** A transaction entered the mempool. Tracked when it entered at the best height seen and alone, within
     *  the limits, without mempool parents and while the chainstate was current. */
    void processTransaction(const NewMempoolTransactionInfo& tx) EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** A transaction left the mempool without a block; true when it was tracked. */
    bool removeMempoolTx(const Txid& hash) EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** A block at `nBlockHeight` was connected; `txs_removed_for_block` are its transactions that were in the
     *  mempool. Blocks at or below the best height seen change nothing. */
    void processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight)
        EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** Stops tracking everything, counting each transaction as having left unconfirmed. */
    void FlushUnconfirmed() EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /**
     * The fee rate that most likely confirms within `confTarget` blocks: the
     * highest of the 60% estimate at half the target, the 85% one at the
     * target and the 95% one at twice the target (plus, when `conservative` or
     * nothing else answered, the 95% one over longer horizons). Target 1 is
     * answered as 2 and a target beyond the usable history as that history's
     * end. The zero rate when there is no answer. Fills `feeCalc` when given.
     */
    virtual CFeeRate estimateSmartFee(int confTarget, FeeCalculation* feeCalc, bool conservative) const
        EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** The raw estimate of one horizon at one threshold; the zero rate when there is none or the arguments are out of range. */
    CFeeRate estimateHorizonFee(int confTarget, double successThreshold, EstimateHorizon horizon,
                                EstimationResult* result = nullptr) const EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** The 95% estimate of the medium horizon; the zero rate for targets of 1 or less. */
    CFeeRate estimateMediumFee(int confTarget) const EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** The largest target the horizon answers. */
    virtual unsigned int maxTrackedTarget(EstimateHorizon horizon) const EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);
    unsigned int maxTrackedLongTarget() const EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** The highest block height seen, from connected blocks or the estimates file; 0 before either. */
    unsigned int BestSeenHeight() const EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** Forgets everything learnt or loaded: the built-in buckets with empty horizons, height 0, nothing tracked. */
    void ClearHistory() EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** Whole hours since the estimates file was last modified. Throws fs::filesystem_error when that cannot be read. */
    int64_t estimatesFileAgeHours() const;

    /**
     * Writes the estimates file: into "<file>.new", synced, then renamed over
     * the file, so that a failed or interrupted write leaves the previous file
     * whole. Failures are warnings. Must not be called with `estimatorMutex` held.
     */
    void FlushFeeEstimates() EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** `FlushUnconfirmed`, then `FlushFeeEstimates`: for shutdown. */
    void FlushAll() EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /** Writes the estimates to a file; false (with a warning) when writing fails. */
    bool Write(AutoFile& fileout) const EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

    /**
     * Replaces the statistics with those of an estimates file. The estimator
     * changes only when the whole file is valid; otherwise a warning names the
     * problem and false is returned. Tracked transactions are kept.
     */
    bool Read(AutoFile& filein) EXCLUSIVE_LOCKS_REQUIRED(!estimatorMutex);

private:
    friend class BlockPolicyEstimatorTestAccess;

    struct TrackedTxInfo {
        unsigned int enteredHeight;
        unsigned int bucketIndex;
    };

    const fs::path estimatesFilePath;

    mutable Mutex estimatorMutex;
    unsigned int nBestSeenHeight GUARDED_BY(estimatorMutex){0};
    /** The first block of this run that confirmed a tracked transaction; 0 until then. */
    unsigned int firstRecordedHeight GUARDED_BY(estimatorMutex){0};
    /** The block range the loaded file covers; 0, 0 when none. */
    unsigned int historicalFirst GUARDED_BY(estimatorMutex){0};
    unsigned int historicalBest GUARDED_BY(estimatorMutex){0};

    std::map<Txid, TrackedTxInfo> trackedMempoolTxs GUARDED_BY(estimatorMutex);

    std::unique_ptr<TxConfirmStats> mediumHorizonStats GUARDED_BY(estimatorMutex);
    std::unique_ptr<TxConfirmStats> shortHorizonStats GUARDED_BY(estimatorMutex);
    std::unique_ptr<TxConfirmStats> longHorizonStats GUARDED_BY(estimatorMutex);

    /** New transactions since the last block that started being tracked, and those that were not eligible. */
    unsigned int countedNewTxs GUARDED_BY(estimatorMutex){0};
    unsigned int skippedNewTxs GUARDED_BY(estimatorMutex){0};

    /** Ascending bucket bounds shared by the three horizons, and bound -> index. */
    std::vector<double> buckets GUARDED_BY(estimatorMutex);
    std::map<double, unsigned int> bucketMap GUARDED_BY(estimatorMutex);

    /** The state of a fresh estimator. */
    void ResetStats() EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    bool removeTrackedTx(const Txid& hash, bool inBlock) EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    bool processBlockTx(unsigned int nBlockHeight, const RemovedMempoolTransactionInfo& tx)
        EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    double estimateFromHorizons(unsigned int confTarget, double successThreshold, bool checkShorterHorizon,
                                EstimationResult* result) const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    double estimateConservativeMax(unsigned int doubleTarget, EstimationResult* result) const
        EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    unsigned int currentBlockSpan() const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    unsigned int historicBlockSpan() const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    unsigned int maxUsableTarget() const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    /** The horizon and its data threshold. */
    const TxConfirmStats& HorizonStats(EstimateHorizon horizon, double* sufficientTxs = nullptr) const
        EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
};

/** The estimator's smart estimate in the common form: the rate and the target used, or "Insufficient data or
 *  no feerate found". */
util::Expected<FeeRateEstimation, FeeRateEstimationError> BlockPolicyFeeRateEstimate(
    const CBlockPolicyEstimator& estimator, int32_t target, bool conservative);

#endif // QUENTA_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H
