// The chainstate manager and its chainstates: the root of chain-state
// validation.
//
// `ChainstateManager` owns the block manager (the block tree and the block and
// undo files), the options it was built with, the script-check queue and its
// workers, the validation caches, the deployment cache, the best header and
// the list of chainstates. A `Chainstate` is one unspent-output set with the
// chain of blocks it reflects, its coins views and its candidate tips.
// Normally there is one chainstate; while a UTXO snapshot is in use there are
// two: the snapshot chainstate, which follows the network tip and holds the
// mempool, and the older one, which validates in the background up to the
// snapshot's base block (its target). Which one is current follows from their
// fields alone (`CurrentChainstate`, `HistoricalChainstate`).
//
// Thread-safety: cs_main guards the list of chainstates, every chainstate
// member except `m_activation_mutex`, and every manager member except the
// initial-download flag (atomic), the interrupt signal and the members with
// their own locks (script-check queue, validation caches, deployment cache).
// Lock order: a chainstate's `m_activation_mutex`, then cs_main, then the
// mempool lock, then the script-check queue's locks.
#ifndef QUENTA_VALIDATION_H
#define QUENTA_VALIDATION_H

#include <arith_uint256.h>
#include <chain.h>
#include <checkqueue.h>
#include <coins.h>
#include <coinsviewoverlay.h>
#include <input_script_checks.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <sync.h>
#include <threadsafety.h>
#include <txdb_coins.h>
#include <uint256.h>
#include <util/time.h>
#include <versionbits.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

class BlockValidationState;
class CChainParams;
class CTxMemPool;
class ChainstateManager;
namespace Consensus {
struct Params;
} // namespace Consensus
namespace util {
class SignalInterrupt;
} // namespace util

/** Most checks one script-check thread takes at once. */
inline constexpr unsigned int SCRIPT_CHECK_BATCH_LIMIT{128};

/** Where a chainstate's coins came from, and whether they are confirmed. Values are fixed. */
enum class Assumeutxo : uint32_t {
    VALIDATED = 0, //!< built block by block, or a snapshot's coins confirmed
    PENDING = 1,   //!< from a snapshot not yet confirmed
    FAILED = 2,    //!< the snapshot failed validation; ignored by every selection rule
};

/** The outcome of undoing one block on a coins view. */
enum class DisconnectResult : int32_t {
    DISCONNECT_OK = 0,      //!< every coin matched and was restored
    DISCONNECT_UNCLEAN = 1, //!< undone, but the view was not exactly as the block left it
    DISCONNECT_FAILED = 2,  //!< not undone; the view holds partial changes and must be discarded
};

/**
 * The coins views of one chainstate, each over the one before: the database,
 * the error catcher, the in-memory cache and the overlay block connection
 * works in. Destroyed in the reverse order.
 */
class CoinsViews
{
public:
    /** Opens the database; the cache and the overlay are absent until opened. Throws dbwrapper_error. */
    CoinsViews(DBParams db_params, CoinsViewOptions options);

    CCoinsViewDB m_dbview GUARDED_BY(::cs_main);
    CCoinsViewErrorCatcher m_catcherview GUARDED_BY(::cs_main);
    std::unique_ptr<CCoinsViewCache> m_cacheview GUARDED_BY(::cs_main);
    std::unique_ptr<CoinsViewOverlay> m_connect_block_view GUARDED_BY(::cs_main);
};

/**
 * Whether the coinbase outputs of the block at `height` with `block_hash` are unspendable
 * duplicates of an earlier coinbase: true only for two historical blocks.
 */
bool IsUnspendableDuplicateCoinbase(const uint256& block_hash, int height);

/**
 * Puts one spent coin back at `outpoint`. An undo coin without height takes the height
 * and coinbase flag of another unspent output of its transaction (FAILED when none is
 * left); overwriting an unspent coin makes the result UNCLEAN.
 */
DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& outpoint);

class Chainstate
{
public:
    /** A chainstate with a snapshot base hash starts PENDING, otherwise VALIDATED. */
    Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
               std::optional<uint256> from_snapshot_blockhash = std::nullopt);
    Chainstate(const Chainstate&) = delete;
    Chainstate& operator=(const Chainstate&) = delete;

    /** Held for a whole best-chain activation or invalidation of this chainstate. */
    Mutex m_activation_mutex;
    /** The mempool kept in step with this chainstate; only the current chainstate has one. */
    CTxMemPool* m_mempool GUARDED_BY(::cs_main);
    /** Absent until the coins database is opened. */
    std::unique_ptr<CoinsViews> m_coins_views GUARDED_BY(::cs_main);
    /** Cache of the entry of m_from_snapshot_blockhash. */
    const CBlockIndex* m_snapshot_base_entry GUARDED_BY(::cs_main){nullptr};
    /** The block this (background) chainstate validates up to and stops at. */
    std::optional<uint256> m_target_blockhash GUARDED_BY(::cs_main);
    /** Cache of the entry of m_target_blockhash. */
    const CBlockIndex* m_target_entry GUARDED_BY(::cs_main){nullptr};
    /** The script-verification decision last logged by block connection. */
    std::optional<const char*> m_last_logged_script_reason GUARDED_BY(::cs_main);
    node::BlockManager& m_blockman;
    ChainstateManager& m_chainman;
    CChain m_chain GUARDED_BY(::cs_main);
    Assumeutxo m_assumeutxo GUARDED_BY(::cs_main);
    /** The base block of the snapshot the coins came from; empty for a chainstate built block by block. */
    const std::optional<uint256> m_from_snapshot_blockhash;
    /** Content hash of the coins once this background chainstate validated the snapshot; it then stays idle. */
    std::optional<uint256> m_target_utxohash GUARDED_BY(::cs_main);
    /** Entries that could become the tip; the best is the last. */
    std::set<CBlockIndex*, node::CBlockIndexWorkComparator> setBlockIndexCandidates GUARDED_BY(::cs_main);
    uint64_t m_coinsdb_cache_bytes GUARDED_BY(::cs_main){0};
    uint64_t m_coinstip_cache_bytes GUARDED_BY(::cs_main){0};
    /** Next periodic write; the largest time point while none is scheduled. */
    NodeClock::time_point m_next_flush_time GUARDED_BY(::cs_main){NodeClock::time_point::max()};
    /** Entry of the coins cache's best block after the last full write. */
    const CBlockIndex* m_last_flushed_block GUARDED_BY(::cs_main){nullptr};

    CCoinsViewCache& CoinsTip() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    CCoinsViewDB& CoinsDB() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    CCoinsViewErrorCatcher& CoinsErrorCatcher() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The entry of the snapshot base block; null for a chainstate not made from a snapshot. */
    const CBlockIndex* SnapshotBase() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The entry of the target block; null without a target. */
    const CBlockIndex* TargetBlock() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void SetTargetBlock(const uint256& block_hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Makes `entry` (which must have its hash) the target; null drops the target. */
    void SetTargetEntry(const CBlockIndex* entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Adds `entry` to the candidates when it is not worse than the tip and lies on the way to the target. */
    void OfferCandidate(CBlockIndex* entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Offers every entry of the block tree whose chain could be connected: the snapshot
     * base, and every entry not failed, valid to BLOCK_VALID_TRANSACTIONS and with a known
     * chain transaction count or no parent.
     */
    void FillCandidatesFromIndex() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void ClearCandidates() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { setBlockIndexCandidates.clear(); }

    CTxMemPool* GetMempool() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return m_mempool; }

    /**
     * The highest entry of the active chain that the locator names: the first known hash
     * on the chain, or the tip when that hash descends from it; genesis when none does
     * (null for an empty chain).
     */
    const CBlockIndex* FindForkInGlobalIndex(const CBlockLocator& locator) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Undoes `block` (whose entry has a parent) on `view`, which must be at the block, using
     * the block's stored undo record, and moves the view's best block to the parent.
     */
    DisconnectResult DisconnectBlock(const CBlock& block, const CBlockIndex& entry, CCoinsViewCache& view)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** "Chainstate [ibd|snapshot] @ height %d (%s)", the tip hash or "null". */
    std::string ToString() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
};

class ChainstateManager
{
public:
    using Options = kernel::ChainstateManagerOpts;

    /**
     * Fills the options' unset consensus values from the chain parameters, starts the
     * script-check workers and builds the block manager (which may throw as its
     * constructor does) and the caches. No chainstate exists yet.
     */
    ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options);
    /** Destroys the chainstates, then the rest; joins the script-check workers. No other thread may use the manager. */
    ~ChainstateManager();
    ChainstateManager(const ChainstateManager&) = delete;
    ChainstateManager& operator=(const ChainstateManager&) = delete;

    /** Best header last passed to the header-tip notification. */
    const CBlockIndex* m_last_announced_header GUARDED_BY(::cs_main){nullptr};
    /** When header pre-synchronisation progress was last reported. */
    std::chrono::steady_clock::time_point m_last_presync_report GUARDED_BY(::cs_main){};
    CCheckQueue<CScriptCheck> m_check_queue;

    // Accumulated durations of the phases of block and tip connection, in nanoseconds.
    int64_t m_bench_sanity_ns GUARDED_BY(::cs_main){0};
    int64_t m_bench_forks_ns GUARDED_BY(::cs_main){0};
    int64_t m_bench_txs_ns GUARDED_BY(::cs_main){0};
    int64_t m_bench_verify_ns GUARDED_BY(::cs_main){0};
    int64_t m_bench_undo_ns GUARDED_BY(::cs_main){0};
    int64_t m_bench_index_ns GUARDED_BY(::cs_main){0};
    int64_t m_bench_total_ns GUARDED_BY(::cs_main){0};
    /** Connected blocks: the divisor of the bench averages. */
    int64_t num_blocks_total GUARDED_BY(::cs_main){0};
    int64_t m_bench_connect_ns GUARDED_BY(::cs_main){0};
    int64_t m_bench_flush_ns GUARDED_BY(::cs_main){0};
    int64_t m_bench_chainstate_ns GUARDED_BY(::cs_main){0};
    int64_t m_bench_postprocess_ns GUARDED_BY(::cs_main){0};

    /** The entry marked BLOCK_FAILED_VALID with the most chain work seen so far. */
    CBlockIndex* m_most_work_invalid GUARDED_BY(::cs_main){nullptr};
    /** Run by best-chain activation when a chainstate reaches its target block. */
    std::function<void()> m_on_target_reached GUARDED_BY(::cs_main);
    /** Polled by long loops, which stop when it is raised. */
    const util::SignalInterrupt& m_interrupt;
    const Options m_options;
    node::BlockManager m_blockman;
    ValidationCache m_script_caches;
    /** Latched initial-block-download flag; true until the node first catches up. */
    std::atomic<bool> m_in_initial_download{true};
    /** Next sequence id for a block whose data arrived. */
    int32_t m_block_sequence_counter GUARDED_BY(::cs_main){SEQ_ID_INIT_FROM_DISK + 1};
    /** Next sequence id handed out by the precious-block operation, counting down. */
    int32_t m_precious_sequence_id GUARDED_BY(::cs_main){-1};
    arith_uint256 m_last_precious_chain_work GUARDED_BY(::cs_main){};
    /** The entry with the most chain work that is not marked failed. */
    CBlockIndex* m_best_header GUARDED_BY(::cs_main){nullptr};
    uint64_t m_total_coinstip_cache GUARDED_BY(::cs_main){0};
    uint64_t m_total_coinsdb_cache GUARDED_BY(::cs_main){0};
    DeploymentCache m_deployment_cache;
    /** The chainstates, oldest first. */
    std::vector<std::unique_ptr<Chainstate>> m_chainstates GUARDED_BY(::cs_main);

    const CChainParams& GetParams() const { return m_options.chain_params; }
    const Consensus::Params& GetConsensus() const;
    kernel::Notifications& GetNotifications() const { return m_options.kernel_notifications; }
    const arith_uint256& MinimumChainWork() const { return *Assert(m_options.minimum_chain_work); }
    const uint256& AssumedValidBlock() const { return *Assert(m_options.assumed_valid_block); }
    /** Reads the latched flag without a lock. */
    bool IsInitialBlockDownload() const { return m_in_initial_download.load(std::memory_order_relaxed); }

    /** Creates the first chainstate (VALIDATED, no snapshot); the list must be empty. */
    Chainstate& CreateInitialChainstate(CTxMemPool* mempool) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Adds a snapshot chainstate, which becomes current: the previous current chainstate
     * (VALIDATED) takes the snapshot base as its target and hands over its mempool.
     */
    Chainstate& AddChainstate(std::unique_ptr<Chainstate> chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The chainstate that follows the network tip; always exists. Takes cs_main (recursively when held). */
    Chainstate& CurrentChainstate() const;
    /** The background chainstate still validating towards its target, or null. */
    Chainstate* HistoricalChainstate() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Tip of the current chainstate's chain, or null. Takes cs_main (recursively when held). */
    CBlockIndex* ActiveTip() const;

    /** Walks the block tree checking its invariants; it checks nothing yet. */
    void CheckBlockTreeConsistency() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {}

    // Header acceptance.

    /**
     * Adds a header to the block tree after checking it against its parent and its proof
     * of work; `min_pow_checked` vouches that its chain has enough work. True when the
     * header is or already was in the tree (`entry` then names it); a known invalid header
     * sets `entry` too and fails.
     */
    bool AcceptBlockHeader(const CBlockHeader& header, BlockValidationState& state, CBlockIndex** entry,
                           bool min_pow_checked) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Accepts headers in order until one fails; those accepted before stay. Announces a new
     * best header only when the whole batch passed. `last` names the last accepted entry.
     */
    bool ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked, BlockValidationState& state,
                                const CBlockIndex** last = nullptr) LOCKS_EXCLUDED(::cs_main);
    /** Reports header pre-synchronisation progress, at most four times a second and only below the minimum work. */
    void ReportHeadersPresync(int64_t height, int64_t timestamp) LOCKS_EXCLUDED(::cs_main);
    /** How far the best header leads the tip it descends from; empty on another branch or at the tip. */
    std::optional<int> HeaderLeadOverTip() const LOCKS_EXCLUDED(::cs_main);
    /** Sets the best header anew: the most-work entry not marked failed, the tip winning ties. Requires a tip. */
    void RecomputeBestHeader() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The sync phase of a tip notification: re-indexing, initial download or complete. */
    SynchronizationState GetSynchronizationState(bool initial_download) const;
};

/** Tells the notifications about a best header not announced yet; true when it did. */
bool AnnounceHeaderTip(ChainstateManager& chainman) LOCKS_EXCLUDED(::cs_main);

/** Whether every header passes its proof of work (true for none); stops at the first failure. */
bool AllHeadersPassProofOfWork(std::span<const CBlockHeader> headers, const Consensus::Params& params);

/** The work of the headers together. */
arith_uint256 SumHeadersWork(std::span<const CBlockHeader> headers);

#endif // QUENTA_VALIDATION_H
