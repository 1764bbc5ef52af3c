// The transaction memory pool: the node's unconfirmed transactions.
//
// The pool owns its entries and a transaction graph that orders them; every
// entry is its own graph handle, and every question about relationships,
// clusters and mining order is answered by the graph at its main level. The
// pool keeps beside it the index of spent outpoints, the prioritisation
// deltas, the set of transactions not yet seen announced, running totals, a
// rolling minimum fee and an event sequence number.
//
// Changes enter through a change set, which stages additions and removals on
// the graph's staging level, is checked against the cluster limits and is
// then applied at once or dropped without trace. Transactions leave through
// the removal operations (block, conflict, reorganisation, expiry, size
// limit), each reported to listeners with its reason; the pool never calls
// listeners directly but queues events on the validation signals.
//
// Thread-safety: `cs_mempool` (re-entrant) guards everything but the update
// counter, which is atomic. Operations annotated EXCLUSIVE_LOCKS_REQUIRED
// need the lock held; the others take it themselves, and callers may hold it
// already. A thread holding both takes `cs_main` first. The graph has no lock
// of its own: only the pool calls it, under `cs_mempool`.
#ifndef QUENTA_TXMEMPOOL_H
#define QUENTA_TXMEMPOOL_H

#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <primitives/transaction_hashers.h>
#include <sync.h>
#include <txgraph.h>
#include <util/feefrac.h>
#include <util/result.h>
#include <util/translation.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class CBlockIndex;
class CChain;
class CCoinsViewCache;

/**
 * The largest fee the transaction graph is given for one transaction. Modified
 * fees saturate at the CAmount bounds, but the graph sums up to 64 of them in
 * one chunk: clamping each to ±2^56 keeps every such sum inside 64 bits.
 */
inline constexpr CAmount MAX_GRAPH_FEE{CAmount{1} << 56};

/** The fee the graph holds for a transaction whose modified fee is `modified_fee`. */
CAmount ClampToGraphFee(CAmount modified_fee);

/** Whether lock points evaluated against an earlier chain still hold on `chain`. */
bool TestLockPointValidity(CChain& chain, const LockPoints& lp);

namespace mempool_index {
struct TxidOf {
    using result_type = Txid;
    const Txid& operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetHash(); }
};
struct WtxidOf {
    using result_type = Wtxid;
    const Wtxid& operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetWitnessHash(); }
};
struct EntryTimeOf {
    using result_type = int64_t;
    int64_t operator()(const CTxMemPoolEntry& entry) const { return entry.GetTime(); }
};
struct ReorgHeightOf {
    using result_type = int32_t;
    int32_t operator()(const CTxMemPoolEntry& entry) const { return entry.GetReorgHeight(); }
};
struct ByWtxid {
};
struct ByEntryTime {
};
struct ByReorgHeight {
};
} // namespace mempool_index

/**
 * Entries by txid, by wtxid (both hashed with keys drawn per container), by
 * entry time (ascending; equal times in insertion order) and by the height
 * their admission rests on (so that a reorganisation visits only the entries
 * it can affect). Insertions of an id already present fail and change nothing.
 */
using indexed_transaction_set = boost::multi_index_container<
    CTxMemPoolEntry,
    boost::multi_index::indexed_by<
        boost::multi_index::hashed_unique<mempool_index::TxidOf, SaltedTxidHasher>,
        boost::multi_index::hashed_unique<boost::multi_index::tag<mempool_index::ByWtxid>, mempool_index::WtxidOf,
                                          SaltedWtxidHasher>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<mempool_index::ByEntryTime>,
                                               mempool_index::EntryTimeOf>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<mempool_index::ByReorgHeight>,
                                               mempool_index::ReorgHeightOf>>>;

/** One pool transaction as relay and the mempool file see it. */
struct MempoolTxInfo {
    CTransactionRef tx;
    /** Entry time, whole seconds. */
    int64_t time{0};
    /** Base fee. */
    CAmount fee{0};
    int64_t vsize{0};
    /** Modified fee minus base fee. */
    CAmount fee_delta{0};
};

/**
 * One point of the whole pool's cumulative fee-rate diagram. A cluster's
 * `FeeFrac` has a 32-bit size, but the adjusted weight of a whole pool can
 * pass 2^31, so pool-wide points carry 64 bits of size; fees saturate.
 */
struct MempoolDiagramPoint {
    int64_t fee{0};
    int64_t size{0};
    friend bool operator==(const MempoolDiagramPoint&, const MempoolDiagramPoint&) = default;
};

class CTxMemPool
{
public:
    /** Handle of one entry; valid until the entry is erased, also across the move from a change set into the pool. */
    using txiter = indexed_transaction_set::nth_index<0>::type::const_iterator;

    /** Orders handles by the entries' txid bytes. */
    struct CompareIteratorByHash {
        bool operator()(const txiter& a, const txiter& b) const { return a->GetTx().GetHash() < b->GetTx().GetHash(); }
    };
    using EntrySet = std::set<txiter, CompareIteratorByHash>;
    using EntryRefs = std::vector<std::reference_wrapper<const CTxMemPoolEntry>>;

    /** Fee and size sums over a set of entries. */
    struct TxSetStats {
        /** Sum of modified fees, saturated at the CAmount bounds. */
        CAmount fee{0};
        int64_t vsize{0};
        size_t count{0};
    };

    struct FeeDeltaInfo {
        bool in_mempool{false};
        CAmount delta{0};
        /** Set only when the txid is in the pool. */
        std::optional<CAmount> modified_fee;
        Txid txid;
    };

    class ChangeSet;

    /**
     * An empty pool. A size limit below 40 cluster sizes (other than 0) sets
     * `error`; the pool is built all the same and the caller decides.
     * `check_interval` is clamped to [0, 1,000,000].
     */
    CTxMemPool(kernel::MemPoolOptions opts, bilingual_str& error);
    ~CTxMemPool();
    CTxMemPool(const CTxMemPool&) = delete;
    CTxMemPool& operator=(const CTxMemPool&) = delete;

    mutable RecursiveMutex cs_mempool;

    /** The options the pool was built with, `check_interval` clamped. */
    const kernel::MemPoolOptions m_opts;

    // ---- Counters and flags ----

    unsigned int GetTransactionsUpdated() const { return m_update_count; }
    void AddTransactionsUpdated(unsigned int n) { m_update_count += n; }
    uint64_t CurrentSequence() const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool) { return m_mempool_sequence; }
    /** Returns the sequence number and moves on to the next. */
    uint64_t NextSequence() EXCLUSIVE_LOCKS_REQUIRED(cs_mempool) { return m_mempool_sequence++; }
    bool IsLoaded() const;
    void SetLoaded(bool loaded);

    size_t size() const;
    uint64_t GetTotalTxSize() const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool) { return totalTxSize; }
    CAmount GetTotalFee() const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool) { return m_total_fee; }
    /** The pool's memory estimate in bytes, the figure the size limit is enforced on. */
    size_t MemoryUsage() const;

    // ---- Lookups ----

    bool exists(const Txid& txid) const;
    bool exists(const Wtxid& wtxid) const;
    std::optional<txiter> GetIter(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    std::optional<txiter> GetIter(const Wtxid& wtxid) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    const CTxMemPoolEntry* GetEntry(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** The transaction, kept alive by the returned pointer after the lock is released; null when absent. */
    CTransactionRef FindTx(const Txid& txid) const;
    CTransactionRef FindTx(const Wtxid& wtxid) const;
    /** The entries of the txids found; missing ones are skipped. */
    EntrySet LookupEntrySet(const std::set<Txid>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** The entries in the given order; empty when any txid is missing. */
    std::vector<txiter> LookupEntryList(const std::vector<Txid>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** The pool transaction spending `outpoint`, or null. */
    const CTransaction* GetSpender(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    bool IsSpent(const COutPoint& outpoint) const;
    /** True when no input's previous transaction is in the pool. */
    bool SpendsNoneOf(const CTransaction& tx) const;

    /** One element per entry in no particular order, for compact-block reconstruction. */
    const std::vector<std::pair<Wtxid, txiter>>& TxnsUnordered() const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool)
    {
        return m_txns_unordered;
    }

    // ---- Views: mining order, ancestry and block building ----

    /** Every entry in the graph's mining order. */
    std::vector<txiter> GetEntriesInMainOrder() const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    EntryRefs AllEntries() const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    std::vector<MempoolTxInfo> InfoAll() const;
    /** (0, 0), then the running sum of each chunk in mining order. */
    std::vector<MempoolDiagramPoint> BuildFeerateDiagram() EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);

    /** In-pool ancestors without the entry itself; also for a staged entry the main level does not hold yet. */
    EntrySet CollectInMempoolAncestors(const CTxMemPoolEntry& entry) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Inserts the entry and its in-pool descendants into `out`. */
    void CalculateDescendants(txiter it, EntrySet& out) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Ancestor and descendant counts, the entry included. */
    size_t CountAncestors(const CTxMemPoolEntry& entry) const;
    size_t CountDescendants(const CTxMemPoolEntry& entry) const;
    /** Distinct main clusters holding the entries. */
    uint32_t CountClustersOf(const EntrySet& entries) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Sums over the entry and its in-pool ancestors (descendants). */
    TxSetStats GetAncestorStats(const CTxMemPoolEntry& entry) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    TxSetStats GetDescendantStats(const CTxMemPoolEntry& entry) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    bool HasDescendants(const Txid& txid) const;
    /** Ancestor count (entry included) and the size of its cluster; zeros when absent. */
    void GetAncestryCounts(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestorsize = nullptr,
                           CAmount* ancestorfees = nullptr) const;
    /** Distinct in-pool parents (children), ordered by txid bytes. */
    EntryRefs GetParents(const CTxMemPoolEntry& entry) const;
    EntryRefs GetChildren(const CTxMemPoolEntry& entry) const;
    /** Fee and sigop-adjusted weight of the main chunk holding the entry; {0, 0} when it is not at main. */
    FeePerWeight GetMainChunkFeerate(const CTxMemPoolEntry& entry) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /**
     * Whether every cluster's ordering is known to be optimal. Brings the
     * graph's pending changes up to date but improves no ordering.
     */
    bool IsOrderingOptimal() EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Every entry of the clusters of `txids`, each cluster once; empty when that is more than 500 entries. */
    std::vector<txiter> CollectClustersOf(const std::vector<Txid>& txids) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /**
     * At most `n` pool entries of `wtxids`, best first in mining order. The
     * wtxids of pool entries not returned stay in `wtxids`; the others go.
     */
    std::vector<txiter> SelectBestForAnnouncement(std::vector<Wtxid>& wtxids, size_t n) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);

    /** Starts the one walk over the mining order. A second start without an end is an internal error. */
    void BeginChunkWalk() EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Appends the current chunk's entries (parents first) and returns its fee and weight; {0, 0} at the end. */
    FeePerWeight CurrentWalkChunk(EntryRefs& out) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    void AcceptWalkChunk() EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Skips the rest of the current chunk's cluster. */
    void RejectWalkChunk() EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    void EndChunkWalk() EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);

    // ---- Prioritisation and the unbroadcast set ----

    /** Adds `delta` to the txid's stored delta and, when it is in the pool, to its modified fee. */
    void PrioritiseTransaction(const Txid& txid, const CAmount& delta);
    /** Adds the txid's stored delta, if any, to `value`. */
    void AddFeeDelta(const Txid& txid, CAmount& value) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    void DropFeeDelta(const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    std::vector<FeeDeltaInfo> ListFeeDeltas() const;

    /** Remembers a locally submitted txid, when it is in the pool. */
    void AddUnbroadcastTx(const Txid& txid);
    /** `unchecked`: removed without a peer having asked for it. */
    void RemoveUnbroadcastTx(const Txid& txid, bool unchecked = false);
    std::set<Txid> GetUnbroadcastTxs() const;
    bool IsUnbroadcastTx(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool)
    {
        return m_unbroadcast_set.contains(txid);
    }
    size_t CountUnbroadcastTxs() const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool) { return m_unbroadcast_set.size(); }

    /**
     * The exhaustive consistency check against the chain's coins, run on about
     * one call in `check_interval`. A violation is an internal error that stops
     * the program; the pool is never changed.
     */
    void check(const CCoinsViewCache& active_coins_tip, int64_t spendheight);

    // ---- Change sets ----

    /** Opens the one change set. A second one while it exists is an internal error. */
    std::unique_ptr<ChangeSet> OpenChangeSet();
    /** Whether the transaction would fit the cluster limits if added now; the pool is left as it was. */
    bool CheckTransactionLimits(const CTransactionRef& tx);

    // ---- Removal, expiry, trimming and the rolling minimum fee ----

    /** Removes a connected block's transactions and their conflicts; returns the confirmed entries in block order. */
    std::vector<RemovedMempoolTransactionInfo> removeForBlock(const std::vector<CTransactionRef>& vtx)
        EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Removes pool transactions (with descendants) that spend an outpoint `tx` spends. */
    void RemoveConflicts(const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    void RemoveEntryWithDescendants(txiter it, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** The transaction with its descendants; when it is not in the pool, its in-pool spenders with theirs. */
    void RemoveWithDescendants(const CTransaction& tx, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Removes each entry of the set, in txid order. */
    void RemoveEntrySet(const EntrySet& entries, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /**
     * Removes (with descendants) every entry `filter_final_and_mature` returns
     * true for; the predicate may refresh an entry's lock points in place
     * (through UpdateLockPoints). It is asked only about the entries the
     * change of chain can affect: those whose lock points' block left
     * `chain`, and those whose reorganisation height (see CTxMemPoolEntry)
     * reaches the height of the block after the tip or of the lowest such
     * block. Every other entry rests on blocks below the tip that `chain`
     * still holds and is as minable in the next block as it was.
     */
    void removeForReorg(CChain& chain, std::function<bool(txiter)> filter_final_and_mature)
        EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Links re-added transactions to the pool entries already spending them, then trims what breaks the limits. */
    void RelinkReaddedTransactions(const std::vector<Txid>& txids) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Replaces the cached lock points of `it`; lock points of pool entries change only through here. */
    void UpdateLockPoints(txiter it, const LockPoints& lock_points) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Removes every entry that entered before `time` (seconds), with descendants; returns how many went. */
    int Expire(int64_t time) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /**
     * Evicts the lowest chunks until the memory estimate fits `sizelimit`.
     * Outpoints of evicted transactions that no pool entry can still spend
     * are appended to `no_spends_remaining` when it is given.
     */
    void TrimToSize(size_t sizelimit, std::vector<COutPoint>* no_spends_remaining = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    void RaiseMinFeeAfterEviction(const CFeeRate& rate) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** The current minimum fee rate for admission and relay. */
    CFeeRate GetMinFee(size_t sizelimit) const;

    // ---- Bookkeeping shared by change sets and removals ----

    /** The pool side of applying a change set. */
    void Apply(ChangeSet* changeset) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Registers an entry just inserted into mapTx. */
    void AddNewTransaction(txiter it) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Removes one entry, whatever it is linked to; callers remove descendants themselves. */
    void RemoveOneEntry(txiter it, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);

    /** The entry container; lock points change only through UpdateLockPoints. */
    indexed_transaction_set mapTx GUARDED_BY(cs_mempool);

private:
    /** The entry behind a graph handle of a pool entry. */
    txiter IterOf(const TxGraph::Ref* ref) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Handles of pool entries named by graph handles, in the given order. */
    std::vector<txiter> ItersOf(const std::vector<TxGraph::Ref*>& refs) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Removes each graph-named entry with the reason, in the given order. */
    void RemoveRefs(const std::vector<TxGraph::Ref*>& refs, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    TxSetStats SumStats(const std::vector<TxGraph::Ref*>& refs) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** The entries spending any output of `txid`, in outpoint order (a child spending several is listed each time). */
    std::vector<txiter> SpendersOf(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Counts `block` as named by one more (`add`) or one fewer entry's lock points. */
    void CountLockPointBlock(const CBlockIndex* block, bool add) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);
    /** Spends a linearization budget; logs `what` when work remains. */
    void ImproveOrdering(const char* what) EXCLUSIVE_LOCKS_REQUIRED(cs_mempool);

    /** Orders outpoints behind pointers by their value. */
    struct DerefLess {
        bool operator()(const COutPoint* a, const COutPoint* b) const { return *a < *b; }
    };

    std::atomic<unsigned int> m_update_count{0};
    uint64_t totalTxSize GUARDED_BY(cs_mempool){0};
    CAmount m_total_fee GUARDED_BY(cs_mempool){0};
    uint64_t cachedInnerUsage GUARDED_BY(cs_mempool){0};
    mutable int64_t m_min_fee_last_update GUARDED_BY(cs_mempool){0};
    mutable bool m_block_since_min_fee_raise GUARDED_BY(cs_mempool){false};
    /** Tovins per 1000 virtual bytes. */
    mutable double m_rolling_min_fee GUARDED_BY(cs_mempool){0};
    uint64_t m_mempool_sequence GUARDED_BY(cs_mempool){1};
    bool m_is_loaded GUARDED_BY(cs_mempool){false};

    std::unique_ptr<TxGraph> m_txgraph GUARDED_BY(cs_mempool);
    std::unique_ptr<TxGraph::BlockBuilder> m_builder GUARDED_BY(cs_mempool);
    std::vector<std::pair<Wtxid, txiter>> m_txns_unordered GUARDED_BY(cs_mempool);
    std::set<Txid> m_unbroadcast_set GUARDED_BY(cs_mempool);
    std::map<const COutPoint*, const CTxMemPoolEntry*, DerefLess> mapNextTx GUARDED_BY(cs_mempool);
    std::map<Txid, CAmount> m_fee_deltas GUARDED_BY(cs_mempool);
    /** Every block some entry's lock points name, with the number of such entries. */
    std::map<const CBlockIndex*, size_t> m_lock_point_blocks GUARDED_BY(cs_mempool);
    bool m_changeset_open GUARDED_BY(cs_mempool){false};

    friend class ChangeSet;
};

/**
 * Stages new entries and removals of existing ones on the graph's staging
 * level, answers whether the pool after the change keeps the cluster limits
 * and how its chunk fee rates change, and then applies everything at once or
 * is destroyed without a trace. At most one exists per pool at a time.
 *
 * Thread-safety: every operation takes the pool lock (re-entrant); callers
 * that hold it across a whole acceptance see no half-applied state.
 */
class CTxMemPool::ChangeSet
{
public:
    /** Handle of a staged entry; after Apply it designates the same entry in the pool. */
    using EntryHandle = txiter;

    explicit ChangeSet(CTxMemPool* pool) EXCLUSIVE_LOCKS_REQUIRED(pool->cs_mempool);
    /** Drops what staging still holds and closes the change set. */
    ~ChangeSet();
    ChangeSet(const ChangeSet&) = delete;
    ChangeSet& operator=(const ChangeSet&) = delete;

    /** Requires: `tx` neither in the pool nor staged already. */
    EntryHandle StageAddition(const CTransactionRef& tx, CAmount fee, int64_t time, uint32_t entry_height,
                              uint64_t entry_sequence, bool spends_coinbase, int64_t sigop_cost, LockPoints lock_points);
    void StageRemoval(txiter it);
    /** Adds the parent links of the staged entries to the graph. */
    void ProcessDependencies();
    /** Whether the pool with the staged changes respects the cluster count and size limits. */
    bool CheckClusterLimits();
    /** Chunk fee rates before and after the change, or "cluster size limit exceeded". */
    util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>> GetChunkFeeratesForReplacement();
    /** Main-level ancestors of a staged entry (entries staged for removal included), cached until Apply. */
    EntrySet CollectInMempoolAncestors(EntryHandle handle);
    /** Applies the change set to the pool; afterwards it is empty. */
    void Apply();

    const EntrySet& GetRemovals() const { return m_staged_removals; }
    size_t GetTxCount() const { return m_staged_order.size(); }
    const CTransaction& GetAddedTxn(size_t index) const { return m_staged_order.at(index)->GetTx(); }

private:
    CTxMemPool* const m_pool;
    indexed_transaction_set m_staged_entries;
    std::vector<EntryHandle> m_staged_order;
    std::map<EntryHandle, EntrySet, CompareIteratorByHash> m_ancestor_cache;
    EntrySet m_staged_removals;
    bool m_edges_applied{false};

    friend class CTxMemPool;
};

#endif // QUENTA_TXMEMPOOL_H
