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
#include <consensus/params.h>
#include <input_script_checks.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/chainstate_role.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <mempool_accept_result.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <script/verify_flags.h>
#include <sync.h>
#include <threadsafety.h>
#include <txdb_coins.h>
#include <uint256.h>
#include <util/result.h>
#include <util/time.h>
#include <versionbits.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

class AutoFile;
class BlockValidationState;
class CChainParams;
class CTxUndo;
struct bilingual_str;
class CTxMemPool;
class ChainstateManager;
class DisconnectedBlockTransactions;
namespace Consensus {
struct Params;
} // namespace Consensus
namespace node {
class SnapshotMetadata;
} // namespace node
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

/** The outcome of comparing a background chainstate that reached its target with the snapshot. Values are fixed. */
enum class SnapshotCompletionResult : uint8_t {
    COMPLETED = 0,           //!< the coins hash as the chain parameters say: the snapshot is validated
    NOT_APPLICABLE = 1,      //!< nothing to compare (yet); nothing changed
    NO_ASSUMEUTXO_ENTRY = 2, //!< the chain parameters know no snapshot at that height: declared invalid
    STATS_UNAVAILABLE = 3,   //!< no hash: declared invalid, or interrupted or unflushed and then nothing changed
    HASH_DIFFERS = 4,        //!< the coins hash differs: declared invalid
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

    /**
     * Replaces the cache and the connection overlay with new ones over the error catcher; the
     * overlay prefetches block inputs on a "prevout" pool of `prefetch_threads` workers (none: serial).
     */
    void InitCache(int32_t prefetch_threads) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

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

/** The blocks this close to the tip are never pruned. */
inline constexpr unsigned int MIN_BLOCKS_TO_KEEP{288};

/** Periodic writes of the chainstate happen after a random delay in [MIN, MIN + RANGE). */
inline constexpr std::chrono::minutes DATABASE_WRITE_INTERVAL_MIN{50};
inline constexpr std::chrono::minutes DATABASE_WRITE_INTERVAL_RANGE{20};

/** When FlushStateToDisk writes; the names are printed in its log line. Values are fixed. */
enum class FlushStateMode : uint8_t {
    NONE = 0,        //!< only when pruning requires it
    IF_NEEDED = 1,   //!< only when the coins cache is critical (or pruning requires it)
    PERIODIC = 2,    //!< when the cache is large or the periodic interval passed (or pruning requires it)
    FORCE_FLUSH = 3, //!< always, emptying the coins cache
    FORCE_SYNC = 4,  //!< always, keeping the coins cache's contents
};

/** How full a coins cache is against its budget. */
enum class CoinsCacheSizeState : uint8_t {
    OK = 0,
    LARGE = 1,    //!< within 10 % (or 10 MiB) of the budget
    CRITICAL = 2, //!< over the budget
};

/** An unrequested block more than this many blocks above the active tip is not stored. */
inline constexpr int RECENT_BLOCKS_KEPT{288};

/** From this height on every block is scanned for outputs that would overwrite unspent coins. */
inline constexpr int BIP30_ALWAYS_FROM_HEIGHT{1'983'702};

/** The activation height of a buried rule on the chain of `params`. */
int BuriedDeploymentHeight(const Consensus::Params& params, Consensus::BuriedRule dep);

/** The script verification flags that apply to the block of `block_index` (which must carry its hash). */
script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman);

/** True for the two historical blocks whose coinbase repeats an earlier one (the entry must carry its hash). */
bool IsKnownBIP30Repeat(const CBlockIndex& block_index);

/**
 * Spends the inputs of `tx` (unless it is a coinbase) into `txundo`, in input order, and
 * adds its outputs at `height`. Every input must be unspent in `view`.
 */
void UpdateCoinsForTransaction(const CTransaction& tx, CCoinsViewCache& view, CTxUndo& txundo, int height);

/** Hands `message` to the fatal-error callback and puts `state` in the error mode; returns false. */
bool ReportFatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message);

/**
 * Puts one spent coin back at `outpoint`. An undo coin without height takes the height
 * and coinbase flag of another unspent output of its transaction (FAILED when none is
 * left); overwriting an unspent coin makes the result UNCLEAN.
 */
DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& outpoint);

/** Blocks whose entries best-chain activation looks up at once. */
inline constexpr int CONNECT_BATCH_BLOCKS{32};

/** A block connected during one activation step, announced once the step is over. */
struct ConnectedBlock {
    const CBlockIndex* index;
    std::shared_ptr<const CBlock> block;
};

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

    /**
     * Checks `block` (whose entry is `pindex`) against the coins of `view`, whose best block
     * must be the block's parent, and applies it there: inputs spent, outputs added, the undo
     * record written and the entry raised to BLOCK_VALID_FULL. With `fJustCheck` only the
     * checks run (no proof of work or Merkle root, nothing written, the best block kept).
     * On false the state says why and the view may hold partial changes to be discarded.
     */
    bool ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view,
                      bool fJustCheck = false) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Finishes a write-down of the coins cache that a crash interrupted: undoes the blocks of
     * the branch the database came from down to the fork and re-applies those of the branch it
     * was heading for, in a temporary cache written once at the end. True when the database is
     * (now) consistent; on false it is left as it was. Requires the coins views; takes cs_main
     * (recursively when held).
     */
    bool ReplayBlocks();
    /**
     * Re-applies the effects of the block of `pindex` to `inputs`: spends its inputs and adds
     * its outputs, any of which may already be there. False when the block cannot be read.
     */
    bool RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Makes the coins cache's best block (which must not be null) the tip of the chain, as loaded
     * from disk: the chain wins ties against any other candidate of equal work, and the tip is
     * announced unless this chainstate validates towards a target. The candidate sets of every
     * chainstate must still be empty. False when the block is not in the block tree.
     */
    bool LoadChainTip() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether a block of the chain at or above the witness height was stored without the witness rules. */
    bool HasUncheckedWitnessBlocks() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // Best-chain activation.

    /**
     * Moves the active chain onto the most-work candidate whose blocks are all stored and
     * none failed, disconnecting back to the fork and connecting in steps that each end once
     * the tip gained work; cs_main is released between steps and every change is announced.
     * `block` is used in place of reading the candidate's block when it is that block. A
     * block failing a rule is no failure: it is marked, the state is reset and another
     * candidate is tried. False only on a system error (the state says which) or when this
     * chainstate must not be operated. Takes m_activation_mutex, then cs_main.
     */
    bool ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> block)
        LOCKS_EXCLUDED(::cs_main) EXCLUSIVE_LOCKS_REQUIRED(!m_activation_mutex);
    /**
     * One step under cs_main: disconnects to the fork with `target`, then connects towards it
     * in batches of at most CONNECT_BATCH_BLOCKS until the tip has more work than before the
     * step. `invalid_found` is set when a block failed a rule (the state is then valid again).
     * The connected blocks are appended to `connected`, lowest first. False on a system error.
     */
    bool StepTowardsBestChain(BlockValidationState& state, CBlockIndex* target, const std::shared_ptr<const CBlock>& block,
                              bool& invalid_found, std::vector<ConnectedBlock>& connected)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * The best candidate whose path down to the active chain is stored and not failed, or null.
     * Candidates on unusable paths are dropped on the way; those waiting only for missing data go
     * back to the block manager's unlinked blocks.
     */
    CBlockIndex* FindBestCandidate() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Drops the candidates that sort below the tip, which stays. */
    void PruneCandidatesBelowTip() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Connects `entry`, whose parent must be the tip, reading its block unless `block` is given,
     * and appends it to `connected`. A block failing a rule is marked failed (unless malleated)
     * and false is returned with the state invalid; other failures leave it in the error mode.
     */
    bool ConnectTip(BlockValidationState& state, CBlockIndex* entry, std::shared_ptr<const CBlock> block,
                    std::vector<ConnectedBlock>& connected, DisconnectedBlockTransactions& disconnectpool)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Takes the tip (which must have a parent) off the chain; with a pool and a mempool its
     * transactions are kept in the pool. False when the block or its undo data cannot be used
     * or the state could not be written.
     */
    bool DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Brings the mempool in line with the tip after blocks were disconnected: takes everything
     * out of `disconnectpool` and, with `add_back`, offers it to the mempool again oldest first
     * (coinbases and rejected ones leave the mempool with their spenders), links the returned
     * transactions to their in-mempool children, removes every entry the next block could not
     * hold (non-final, relative lock not met, immature coinbase spend) and trims the mempool to
     * its limits. Does nothing without a mempool. Takes the mempool lock (re-entrant).
     */
    void MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool add_back)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // Operator interventions.

    /**
     * Rewinds the active chain below `entry` one block at a time and marks `entry` and every
     * descendant failed, keeping the candidates, the best header and the mempool consistent
     * after each block (the transactions of the first 10 disconnected blocks return to the
     * mempool). False for genesis (nothing changes), on a failed disconnection (the state says
     * why; the blocks disconnected so far stay failed) or when interrupted before `entry` left
     * the chain. Announces the new tip when it moved. The caller activates the best chain next.
     */
    bool InvalidateBlock(BlockValidationState& state, CBlockIndex* entry)
        LOCKS_EXCLUDED(::cs_main) EXCLUSIVE_LOCKS_REQUIRED(!m_activation_mutex);
    /** Clears the failure marks of `entry`, its ancestors and its descendants, offering them as candidates again. */
    void ResetBlockFailureFlags(CBlockIndex* entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Lets `entry` win ties against every other tip of equal work (the latest call winning),
     * then activates the best chain and returns its result; nothing to do for an entry with
     * less work than the tip.
     */
    bool MakeBlockPrecious(BlockValidationState& state, CBlockIndex* entry)
        LOCKS_EXCLUDED(::cs_main) EXCLUSIVE_LOCKS_REQUIRED(!m_activation_mutex);
    /** One disconnection of an invalidation, with the mempool update after it. */
    bool DisconnectForInvalidation(BlockValidationState& state, int disconnected_count) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    // Flushing and cache sizing.

    /** The coins database's directory: "chainstate", with "_snapshot" for a snapshot chainstate. */
    fs::path CoinsDbPath() const;
    /** Replaces the coins views by new ones over a new database; the cache is absent until OpenCoinsCache. */
    void OpenCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Records the cache budget and builds the cache and the overlay over the open database. */
    void OpenCoinsCache(size_t cache_size_bytes) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether the database and the cache are both open. */
    bool CanFlushToDisk() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    kernel::ChainstateRole CurrentRole() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The cache's state against its own budget. */
    CoinsCacheSizeState GetCoinsCacheSizeState() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The cache's state against `max_coins_cache_size_bytes` plus what the mempool leaves unused of its maximum. */
    CoinsCacheSizeState GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Writes what `mode` asks for, in this order: the block and undo files, the block index,
     * the coins cache, then the deletion of block files chosen for pruning (automatically, or
     * up to `nManualPruneHeight` when above 0). Schedules the next periodic write. False after
     * a fatal error (reported through the notifications). Takes cs_main.
     */
    bool FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int nManualPruneHeight = 0);
    /** Writes everything, emptying the cache when `wipe_cache`; a failure is only logged. */
    void ForceFlushStateToDisk(bool wipe_cache = true);
    /** Lets pruning run and writes what it needs; a failure is only logged. */
    void PruneAndFlush();
    /** Sets both cache budgets and writes the cache (emptying it when the cache budget shrank). */
    bool ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * The heights this chainstate may prune up to `last_height_can_prune`: none for an empty
     * or genesis-only chain, never the last MIN_BLOCKS_TO_KEEP blocks, and nothing below the
     * base of a snapshot not yet validated.
     */
    std::pair<int, int> GetPruneRange(int last_height_can_prune) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Marks an entry whose block broke a rule failed, drops it from the candidates and reports
     * its chain; a malleated block says nothing about the entry and leaves it alone.
     */
    void InvalidBlockFound(CBlockIndex& entry, const BlockValidationState& state) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Records `entry` as the most-work invalid entry when it is, marks its descendants failed,
     * moves the best header off its chain, logs it against the tip (which must exist) and
     * checks the fork warning.
     */
    void InvalidChainFound(CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Marks every entry of the block tree descending from `entry` failed, as the entry itself is. */
    void MarkDescendantsFailed(CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Reports a new tip: a background chainstate logs only every 2000th height; the current one
     * raises the unknown-rules warning naming every unknown version bit active at the tip (outside initial
     * download; bits only locked in go into the log line) and logs the tip line.
     */
    void UpdateTip(const CBlockIndex& new_tip) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Raises the invalid-chain-ahead warning while the most-work invalid entry leads the tip by
     * more than 6 times the tip block's proof, and clears it otherwise. A background chainstate
     * leaves the warning alone. Requires a tip.
     */
    void CheckForkWarningConditions() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** "Chainstate [ibd|snapshot] @ height %d (%s)", the tip hash or "null". */
    std::string ToString() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /**
     * Closes the coins views of this snapshot chainstate and moves its directory aside to
     * "chainstate_snapshot_INVALID_<unix time>" (a name not used before), so that it is kept for
     * diagnosis but never loaded again. When the move fails the marker is removed instead, and
     * the error says what the user must do.
     */
    util::Result<void> InvalidateCoinsDBOnDisk() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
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
    /**
     * Run by best-chain activation, without cs_main, when a chainstate has connected its target
     * block, after the snapshot was compared with it; empty unless start-up installs one.
     */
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

    /**
     * Leaves initial block download, once and for good, when no import is running, the block
     * files are indexed and the current tip has the minimum chain work and is no older than
     * the tip age limit.
     */
    void UpdateIBDStatus() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * The estimated verified fraction of the whole chain at `entry`, in [0, 1]: its chain
     * transaction count over that count plus the transactions expected since its end of chain.
     * 0 for null or an entry without a chain transaction count.
     */
    double GuessVerificationProgress(const CBlockIndex* entry) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The historical chainstate's chain transaction count at `entry` over the count at its target; 0 when either is unknown. */
    double GetBackgroundVerificationProgress(const CBlockIndex& entry) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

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

    // UTXO snapshots.

    /**
     * Loads the snapshot whose header `metadata` was read from `coins_file` (positioned at the
     * first coin) into a new chainstate that becomes current; the previous one validates in the
     * background up to the snapshot's base block, which is returned. The snapshot must be one the
     * chain parameters list, its base header on the best header chain and above the current tip,
     * and its coins must hash as listed. On failure the node keeps its chainstate, the new
     * directory is deleted and the caches are rebalanced. `in_memory` keeps the new coins in memory
     * and writes no marker. Takes cs_main in sections; the coins are read and hashed without it.
     */
    util::Result<CBlockIndex*> ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata, bool in_memory)
        LOCKS_EXCLUDED(::cs_main);
    /**
     * At start-up, completes a clean-up a crash interrupted, then re-creates the snapshot
     * chainstate left on disk by an earlier run and makes it current; null when there is none (or
     * its directory is malformed). Its coins are opened later by chainstate loading.
     */
    Chainstate* LoadAssumeutxoChainstate() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Once `validated` (the background chainstate) has connected its target, the base of the
     * snapshot of `unvalidated`, compares its coins with the chain parameters' hash for that
     * height. A mismatch declares the snapshot invalid: its directory is set aside and the node is
     * stopped through the fatal-error callback. An interrupt or a failed flush gives
     * STATS_UNAVAILABLE with nothing changed. The hash runs under cs_main.
     */
    SnapshotCompletionResult MaybeValidateSnapshot(Chainstate& validated, Chainstate& unvalidated)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * At start-up after a snapshot was validated: destroys every chainstate, deletes the background
     * chainstate's directory and moves the snapshot's into "chainstate". False, touching nothing,
     * when the snapshot is not validated; a failed move is fatal and its error propagates.
     */
    bool ValidatedSnapshotCleanup(Chainstate& validated, Chainstate& unvalidated) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Deletes the directory of `chainstate` (whose coins views must be closed) and takes it out of
     * the manager; its mempool passes to the new current chainstate. False, keeping it, when the
     * directory could not be deleted.
     */
    bool DeleteChainstate(Chainstate& chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Runs best-chain activation on every chainstate still in operation, in list order; the
     * first failure ends it with "<chainstate> Failed to connect best block (<state>)".
     */
    [[nodiscard]] util::Result<void> ActivateAllBestChains() LOCKS_EXCLUDED(::cs_main);

    /**
     * Whether this call of the consistency check runs: never when `check_block_index` is 0 or
     * less, always when it is 1, about once in N calls for N.
     */
    bool ShouldCheckBlockIndex() const;
    /**
     * When ShouldCheckBlockIndex says so, walks the whole block tree and every chainstate's
     * candidates and aborts, naming the broken invariant, at the first inconsistency.
     * Linear in the size of the tree.
     */
    void CheckBlockTreeConsistency() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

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

    /**
     * Loads the block tree from the block-index database (nothing while a reindex is pending) and
     * sets the best header and the most-work invalid entry from it. False on a load error or when
     * the interrupt signal is raised.
     */
    bool LoadBlockTree() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Divides the cache budgets: all to the current chainstate, or 5 % / 95 % with a historical one. */
    void MaybeRebalanceCaches() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The tip and target of the historical chainstate, if there is one. */
    std::optional<std::pair<const CBlockIndex*, const CBlockIndex*>> GetHistoricalBlockRange() const LOCKS_EXCLUDED(::cs_main);

    // Block acceptance.

    /**
     * Checks a full block, stores it and lets the chainstates move to the best chain; `new_block`
     * becomes true only when the block was newly written. `force_processing` stores the block
     * even when nobody asked for it. True when accepted (or already known) and activation succeeded.
     */
    bool ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked,
                         bool* new_block) LOCKS_EXCLUDED(::cs_main);
    /**
     * Accepts the block's header, then stores the block when it was requested or could soon
     * become the tip and it passes its checks against its parent. `dbp` names where the block
     * already lies on disk (import); `ppindex` receives the entry. A duplicate is no error.
     */
    bool AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state, CBlockIndex** ppindex,
                     bool fRequested, const FlatFilePos* dbp, bool* fNewBlock, bool min_pow_checked)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /**
     * Records that the data of `pindexNew` lies at `pos`; once its parent's chain is complete it
     * and every stored descendant waiting for it get chain transaction counts and sequence ids
     * (parent first) and are offered to the chainstates.
     */
    void ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Stores and indexes the genesis block once; false when it could not be written. */
    bool LoadGenesisBlock();

    /**
     * Feeds every block framed in `file_in` to block acceptance. With `dbp` (a reindex of the
     * node's own file `dbp->nFile`) blocks are recorded where they lie and `dbp->nPos` follows the
     * scan; blocks whose parent is unknown wait in `blocks_with_unknown_parent`, which lives
     * across the files of one reindex, until the parent is accepted. Without them (an extra file)
     * accepted blocks are written to the block files. Give both or neither. Returns at once when
     * interrupted; malformed data is skipped, a local failure is reported as fatal.
     */
    void LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp = nullptr,
                               std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent = nullptr)
        LOCKS_EXCLUDED(::cs_main);

    // Coinbase witness commitment. Neither recomputes the block's Merkle root.

    /**
     * Gives the coinbase (the block's first transaction) a witness-commitment output unless it
     * has one, then fills in the reserved value. `prev` is the parent's entry, null for genesis.
     */
    void AddWitnessCommitment(CBlock& block, const CBlockIndex* prev) const;
    /**
     * Puts the reserved value into the coinbase input's witness when the block has a commitment,
     * the segregated-witness rules apply at its height and the coinbase carries no witness.
     */
    void FillWitnessReservedValue(CBlock& block, const CBlockIndex* prev) const;

    /**
     * Tries `tx` for the current chainstate's mempool (adding it unless `test_accept`) and
     * then runs the pool's consistency check; "no-mempool" when the node keeps none.
     */
    MempoolAcceptResult ProcessTransaction(const CTransactionRef& tx, bool test_accept = false)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The sync phase of a tip notification: re-indexing, initial download or complete. */
    SynchronizationState GetSynchronizationState(bool initial_download) const;

private:
    /** Reads the snapshot's coins into `snapshot_chainstate` (not yet in the list), checks their hash and sets its chain to the base. */
    util::Result<void> PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                   const node::SnapshotMetadata& metadata) LOCKS_EXCLUDED(::cs_main);
    /**
     * Undoes a failed activation: gives the caches back to the current chainstate and destroys
     * `snapshot_chainstate` with its directory (a directory that survives is fatal). Returns `reason`.
     */
    util::Error FailSnapshotActivation(std::unique_ptr<Chainstate>& snapshot_chainstate, const std::string& reason)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Declares the snapshot of `unvalidated` invalid, sets its directory aside and stops the node. */
    void InvalidSnapshotFound(Chainstate& validated, Chainstate& unvalidated) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
};

/**
 * Writes the tip line "<prefix><func_name>: new best=... progress=... cache=...MiB(...txo)", with
 * " warning='<warning_messages>'" when there are any; exempt from the log rate limit. The progress is
 * the background estimate when `background` is set.
 */
void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex& tip,
                  const std::string& func_name, const std::string& prefix, const std::string& warning_messages,
                  bool background) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/**
 * Whether `block` would be valid on top of the chainstate's tip (which must exist), stored
 * and indexed nowhere. A block on another parent gives "inconclusive-not-best-prevblk".
 */
BlockValidationState TestBlockValidity(Chainstate& chainstate, const CBlock& block, bool check_pow, bool check_merkle_root)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Prunes the block files up to `nManualPruneHeight` and writes the state; a failure is only logged. */
void PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight);

/** Writes a snapshot's coins cache down completely, under a log timer. */
void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded);

/** Tells the notifications about a best header not announced yet; true when it did. */
bool AnnounceHeaderTip(ChainstateManager& chainman) LOCKS_EXCLUDED(::cs_main);

/** Whether every header passes its proof of work (true for none); stops at the first failure. */
bool AllHeadersPassProofOfWork(std::span<const CBlockHeader> headers, const Consensus::Params& params);

/** The work of the headers together. */
arith_uint256 SumHeadersWork(std::span<const CBlockHeader> headers);

#endif // QUENTA_VALIDATION_H
