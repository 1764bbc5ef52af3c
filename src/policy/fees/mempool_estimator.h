// The mempool-based fee-rate estimator: answers which fee rate gets a
// transaction into one of the next blocks by assembling a block template from
// the node's own mempool, as a miner would, and reading the fee rate of the
// chunk that crosses a cumulative-weight mark (2,000,000 weight units for a
// conservative answer, 3,000,000 for an economical one). Its answers always
// carry the confirmation target 2.
//
// The mempool is only a good guide when it held what miners actually mined.
// So the estimator keeps, for the last six connected blocks, how much of each
// block's weight came from the mempool, and refuses to answer while it tracks
// fewer than six blocks or while that share is below 75 % of at least
// 4,000,000 weight units. The records survive restarts in the mined-block
// statistics file, which is only taken when it ends at the node's tip.
//
// Thread-safety: `m_mutex` guards the records, the last block hash and the
// cached estimate; every public member takes it itself. It is never held
// together with cs_main: an estimate takes cs_main and `m_mutex` one after the
// other, and building the template takes cs_main and then the pool's lock.
#ifndef QUENTA_POLICY_FEES_MEMPOOL_ESTIMATOR_H
#define QUENTA_POLICY_FEES_MEMPOOL_ESTIMATOR_H

#include <kernel/cs_main.h>
#include <kernel/mempool_entry.h>
#include <policy/feerate.h>
#include <policy/fees/fee_rate_estimation.h>
#include <primitives/block.h>
#include <serialize.h>
#include <sync.h>
#include <uint256.h>
#include <util/expected.h>
#include <util/feefrac.h>
#include <util/fs.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

class AutoFile;
class CTxMemPool;
class ChainstateManager;

/** What one connected block told about the mempool's coverage. */
struct MinedBlockStats {
    uint64_t block_height{0};
    /** Sum of the weights of the block's transactions that left the mempool for it. */
    uint64_t mempool_txs_weight{0};
    /** Sum of the weights of the block's transactions, coinbase excluded. */
    uint64_t block_weight{0};

    SERIALIZE_METHODS(MinedBlockStats, obj) { READWRITE(obj.block_height, obj.mempool_txs_weight, obj.block_weight); }
    friend bool operator==(const MinedBlockStats&, const MinedBlockStats&) = default;
};

/** The conservative and economical marks of a list of chunk fee rates; see `FeeRatesAtWeightMarks`. */
struct WeightMarkRates {
    std::optional<CFeeRate> conservative;
    std::optional<CFeeRate> economical;
};

/**
 * Walks `rates` (chunk fee and virtual size, highest rate first) adding up
 * 4 × size: the conservative mark is the first chunk whose running weight
 * passes 1,999,999, the economical mark the first passing 2,999,999. A mark
 * the chunks never reach stays empty.
 */
WeightMarkRates FeeRatesAtWeightMarks(std::span<const FeeFrac> rates);

class MemPoolFeeRateEstimator
{
public:
    /** Blocks kept; blocks needed before answering; most records taken from the file. */
    static constexpr size_t MAX_TRACKED_MINED_BLOCKS{6};
    /** Below this total block weight the tracked blocks pass as low activity. */
    static constexpr uint64_t MIN_TRACKED_BLOCK_WEIGHT{4'000'000};
    static constexpr double REQUIRED_MEMPOOL_COVERAGE{0.75};
    static constexpr std::chrono::seconds ESTIMATE_CACHE_LIFETIME{7};
    static constexpr int64_t CONSERVATIVE_WEIGHT_MARK{2'000'000};
    static constexpr int64_t ECONOMICAL_WEIGHT_MARK{3'000'000};
    static constexpr int32_t MEMPOOL_ESTIMATE_TARGET{2};
    /** The version the statistics file is written with, and the only one read. */
    static constexpr int32_t MINED_BLOCK_STATS_FILE_VERSION{1};

    enum class MempoolHealth {
        HEALTHY = 0,
        NOT_ENOUGH_DATA = 1, //!< fewer than six blocks tracked
        UNRELIABLE = 2,      //!< the tracked blocks came too little from the mempool
    };

    /**
     * Borrows `mempool` and `chainman`, which must outlive the estimator, and
     * reads the statistics file at `filepath` (see `ReadFromDisk`). The
     * chainstate must be loaded, so that the file can be checked against the tip.
     */
    MemPoolFeeRateEstimator(fs::path filepath, CTxMemPool* mempool, ChainstateManager* chainman);
    virtual ~MemPoolFeeRateEstimator();
    MemPoolFeeRateEstimator(const MemPoolFeeRateEstimator&) = delete;
    MemPoolFeeRateEstimator& operator=(const MemPoolFeeRateEstimator&) = delete;

    /**
     * Records the block connected at `height`; `removed` are its transactions
     * that were in the mempool. Drops records a reorganisation made stale,
     * starts over after a gap in heights, and clears the cached estimate.
     * The block holds at least its coinbase.
     */
    void MempoolTxsRemovedForBlock(const std::shared_ptr<const CBlock>& block,
                                   const std::vector<RemovedMempoolTransactionInfo>& removed, unsigned int height)
        EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Forgets the records: a mempool that did not load says nothing about the blocks. */
    void MempoolLoadFailed() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    MempoolHealth GetMempoolHealth() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /**
     * The fee rate at the conservative or economical mark of a template built
     * from the mempool, never below the pool's own minimum where a mark is
     * missing; target 2. A pair computed on the same tip less than 7 seconds
     * ago (steady node clock) is reused. Fails while the mempool is not
     * loaded, while the health check fails, or when no template is built.
     * Must not be called with cs_main held.
     */
    virtual util::Expected<FeeRateEstimation, FeeRateEstimationError> EstimateFeeRate(bool conservative) const
        EXCLUSIVE_LOCKS_REQUIRED(!m_mutex) LOCKS_EXCLUDED(::cs_main);

    /** A copy of the records, oldest first. */
    std::vector<MinedBlockStats> GetMinedBlockStats() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Serializes the records and the last block hash; false when the stream failed. */
    bool Write(AutoFile& file) const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /**
     * Replaces the records and the last block hash with those of a file that
     * reads whole, holds at most six consecutive records and, when it holds
     * any, ends at the active tip. Otherwise logs a warning and returns false
     * with the estimator unchanged. Must not be called with cs_main held.
     */
    bool Read(AutoFile& file) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex) LOCKS_EXCLUDED(::cs_main);

    /**
     * Writes the statistics file: into "<file>.new", synced, then renamed over
     * the file, so that a failed or interrupted write leaves the previous file
     * whole. Creates the directory when missing. Failures are warnings.
     */
    void FlushMinedBlockStats() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    /** The last computed pair of rates and the tip it was computed on. */
    class CachedEstimate
    {
    public:
        void Set(CFeeRate conservative, CFeeRate economical, const uint256& tip_hash);
        void Clear();
        /** The pair when present, computed on `tip_hash` and not older than the cache lifetime. */
        std::optional<std::pair<CFeeRate, CFeeRate>> GetIfValid(const uint256& tip_hash) const;

    private:
        std::optional<std::pair<CFeeRate, CFeeRate>> m_rates;
        uint256 m_tip_hash;
        std::chrono::steady_clock::time_point m_computed_at{};
    };

    void ReadFromDisk() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    mutable Mutex m_mutex;
    /** Oldest first, consecutive heights, at most MAX_TRACKED_MINED_BLOCKS. */
    std::vector<MinedBlockStats> m_mined_block_stats GUARDED_BY(m_mutex);
    uint256 m_last_block_hash GUARDED_BY(m_mutex);
    mutable CachedEstimate m_cached_estimate GUARDED_BY(m_mutex);
    CTxMemPool* const m_mempool;
    ChainstateManager* const m_chainman;
    const fs::path m_filepath;
};

#endif // QUENTA_POLICY_FEES_MEMPOOL_ESTIMATOR_H
