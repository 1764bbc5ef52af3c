// The transaction graph: fees, sizes and dependencies of the mempool's
// transactions, their partition into clusters, one linearization per cluster
// and from these one mining order over everything.
//
// Outside objects tie themselves to graph transactions through `TxGraph::Ref`
// handles (a mempool entry is its own handle); the graph knows nothing else of
// them. Two levels exist: main, the committed state, and an optional staging
// level holding tentative changes on top of main, which is committed or
// dropped as a whole. Mutations are queued and applied by the first query that
// needs them; linearization work is spent within explicit cost budgets.
//
// Thread-safety: none inside. The owner serializes every call, including the
// construction, move and destruction of handles and the use of block builders.
#ifndef QUENTA_TXGRAPH_H
#define QUENTA_TXGRAPH_H

#include <util/feefrac.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

/** Most transactions a cluster can ever hold (the width of a position set). */
inline constexpr uint32_t CLUSTER_COUNT_CEILING{64};

class TxGraph
{
public:
    /** Index of a transaction's record inside the graph. */
    using EntryIndex = uint32_t;

    /** TOPMOST is the staging level when it exists, else main. */
    enum class Level { TOPMOST = 0, MAIN = 1 };

    class Ref;
    class BlockBuilder;

    /** Total order over handles for ties the fee rates leave open; negative when the first comes first. */
    using FallbackCompare = std::function<std::strong_ordering(const Ref&, const Ref&)>;

    /** Unbinds every handle still bound; they can then outlive the graph. */
    virtual ~TxGraph() = default;

    /** Adds a transaction at the top level as its own cluster and binds the unbound `ref` to it. */
    virtual void AddTx(Ref& ref, const FeePerWeight& feerate) = 0;
    /** Queues the removal at the top level when the transaction exists there. */
    virtual void RemoveTx(const Ref& ref) = 0;
    /**
     * Queues parent→child at the top level when both exist there and differ.
     * Requires: the edge closes no cycle.
     */
    virtual void AddTxDependency(const Ref& parent, const Ref& child) = 0;
    /** Sets the fee at every level where the transaction is present itself (not inherited). */
    virtual void SetTxFee(const Ref& ref, int64_t fee) = 0;
    /**
     * Spends about `max_cost` improving linearizations (main only while no
     * builder lives). True when nothing improvable is left where it looked.
     */
    virtual bool DoLinearizationWork(uint64_t max_cost) = 0;

    /** Requires: no staging. */
    virtual void OpenStaging() = 0;
    /** Discards staging. Requires: staging. */
    virtual void DropStaging() = 0;
    /** Makes staging the new main. Requires: staging and no live builder. */
    virtual void CommitStagingChanges() = 0;
    virtual bool HasStaging() const = 0;

    /** Whether some group at the level breaks the count or size limit once its pending edges apply. */
    virtual bool IsOversized(Level level) = 0;
    virtual bool ContainsTx(const Ref& ref, Level level) = 0;
    /** The transaction's own fee and size (main first, else staging); {0, 0} when absent. */
    virtual FeePerWeight GetTxFeerate(const Ref& ref) = 0;
    /** Fee and size of the transaction's main chunk; {0, 0} when absent from main. */
    virtual FeePerWeight GetTxMainChunkFeerate(const Ref& ref) = 0;
    /** Its whole cluster at the level, in linearization order; empty when absent. */
    virtual std::vector<Ref*> GetTxCluster(const Ref& ref, Level level) = 0;
    /** The transaction and its ancestors at the level, in cluster position order. */
    virtual std::vector<Ref*> GetTxAncestors(const Ref& ref, Level level) = 0;
    /** The transaction and its descendants at the level, in cluster position order. */
    virtual std::vector<Ref*> GetTxDescendants(const Ref& ref, Level level) = 0;
    /** Union of the ancestor sets, each transaction once. */
    virtual std::vector<Ref*> GetAncestorsOfAll(std::span<const Ref* const> refs, Level level) = 0;
    /** Union of the descendant sets, each transaction once. */
    virtual std::vector<Ref*> GetDescendantsOfAll(std::span<const Ref* const> refs, Level level) = 0;
    virtual uint32_t CountTxs(Level level) = 0;
    /** Position of a against b in the main mining order. Requires: both present at main. */
    virtual std::strong_ordering CompareMainOrder(const Ref& a, const Ref& b) = 0;
    /** Number of distinct clusters at the level holding the transactions. */
    virtual uint32_t CountClustersOf(std::span<const Ref* const> refs, Level level) = 0;
    /**
     * Chunk fee rates of the main clusters staging affects, and of every
     * staging cluster, each list best first. Requires: staging.
     */
    virtual std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>> GetMainStagingChunkFeerates() = 0;
    /** Queues removals that make every group at the top level fit the limits, and returns them. */
    virtual std::vector<Ref*> TrimOversized() = 0;
    /** A walker over the main chunks in mining order; main must not change while it lives. */
    virtual std::unique_ptr<BlockBuilder> MakeBlockBuilder() = 0;
    /** Every main transaction in mining order, as a block builder accepting every chunk sees them. */
    virtual std::vector<Ref*> GetMainOrder() = 0;
    /** The last main chunk in mining order, its last transaction first; empty and {0, 0} without any. */
    virtual std::pair<std::vector<Ref*>, FeePerWeight> GetLowestMainChunk() = 0;
    /** Memory estimate of the main level in bytes. */
    virtual size_t GetMainMemoryUse() = 0;
    /** Full consistency check; aborts the process on the first violation. */
    virtual void CheckInvariants() const = 0;

protected:
    static TxGraph* GetRefGraph(const Ref& ref) noexcept;
    static EntryIndex GetRefIndex(const Ref& ref) noexcept;
    /** Binds (or with a null graph unbinds) a handle. */
    static void SetRef(Ref& ref, TxGraph* graph, EntryIndex index) noexcept;

private:
    /** Points the entry at the handle's new location; only for Ref's move. */
    virtual void RebindRef(EntryIndex index, Ref& new_location) noexcept = 0;
    /** A bound handle dies: the transaction leaves every level. */
    virtual void DetachRef(EntryIndex index) = 0;
};

/**
 * Ties one outside object to one graph transaction. Movable (the graph
 * follows the move), not copyable; destroying a bound handle removes its
 * transaction from the graph.
 */
class TxGraph::Ref
{
    friend class TxGraph;

    TxGraph* m_owner_graph{nullptr};
    EntryIndex m_entry_index{static_cast<EntryIndex>(-1)};

public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref& operator=(Ref&&) = delete;
    virtual ~Ref();
};

/** Walks the main chunks best first; a rejected chunk takes the rest of its cluster with it. */
class TxGraph::BlockBuilder
{
public:
    virtual ~BlockBuilder() = default;
    /** The current chunk's transactions (parents first) and fee rate; nothing at the end. */
    virtual std::optional<std::pair<std::vector<Ref*>, FeePerWeight>> CurrentChunk() = 0;
    /** Moves to the next chunk whose cluster is not excluded. */
    virtual void AcceptChunk() = 0;
    /** Excludes the rest of the current chunk's cluster, then moves on. */
    virtual void RejectChunk() = 0;
};

/**
 * A new empty graph. Clusters hold at most `max_cluster_count` (≤ 64)
 * transactions and `max_cluster_size` weight units; `good_enough_cost` is the
 * linearization budget after which a cluster is good enough for mining.
 */
std::unique_ptr<TxGraph> MakeTxGraph(uint32_t max_cluster_count, uint64_t max_cluster_size, uint64_t good_enough_cost,
                                     TxGraph::FallbackCompare fallback_cmp);

#endif // QUENTA_TXGRAPH_H
