// Inside the transaction graph: transaction entries and their per-level
// locators, the clusters with their linearizations, the per-level cluster
// sets with their queues of pending work, the main chunk index and the block
// builder. Only the graph's own files and its white-box tests include this.
//
// Levels are numbered 0 (main) and 1 (staging). A cluster belongs to exactly
// one level and is owned by that level's list for its quality; entries and
// locators point at clusters without owning them.
//
// Thread-safety: none; see txgraph.h.
#ifndef QUENTA_TXGRAPH_IMPL_H
#define QUENTA_TXGRAPH_IMPL_H

#include <depgraph.h>
#include <random.h>
#include <txgraph.h>
#include <util/bitset.h>
#include <util/feefrac.h>
#include <util/node_pool.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

namespace txgraph {

using EntryIndex = TxGraph::EntryIndex;
/** Index into a cluster's linearization; -1 marks a one-transaction final chunk or a removed transaction. */
using LinearizationIndex = uint32_t;

inline constexpr EntryIndex NO_ENTRY{static_cast<EntryIndex>(-1)};
inline constexpr LinearizationIndex NO_LIN_INDEX{static_cast<LinearizationIndex>(-1)};
inline constexpr int MAIN_LEVEL{0};
inline constexpr int STAGING_LEVEL{1};
/** Marks an entry whose chunk waits in no queue. */
inline constexpr uint32_t NOT_QUEUED{static_cast<uint32_t>(-1)};

/** How good a cluster's linearization is; also the list of its level that holds it. */
enum class ClusterQuality : uint32_t {
    SINGLETON_TOO_LARGE = 0,   //!< one transaction larger than the cluster size limit
    MUST_SPLIT_AND_REPAIR = 1, //!< lost transactions; maybe disconnected, order maybe not topological
    MUST_SPLIT = 2,            //!< lost transactions; maybe disconnected, order topological
    MUST_REPAIR = 3,           //!< gained edges; order maybe not topological
    MUST_IMPROVE = 4,          //!< topological, linearized below the good-enough budget
    GOOD_ENOUGH = 5,           //!< linearized with at least the good-enough budget
    PROVEN_OPTIMAL = 6,        //!< linearization proven optimal
    NOT_LISTED = 7,            //!< in no list (being built or moved)
};
inline constexpr size_t QUALITY_LISTS{7};

class Cluster;
class TxGraphImpl;

/**
 * Where a transaction is at one level: present in a cluster, missing (the
 * level below decides; staging inherits main) or removed (staging only: gone
 * here although main has it).
 */
struct Locator {
    Cluster* cluster{nullptr};
    DepGraphPos index{0};

    bool IsPresent() const noexcept { return cluster != nullptr; }
    bool IsMissing() const noexcept { return cluster == nullptr && index == 0; }
    bool IsRemoved() const noexcept { return cluster == nullptr && index == NO_LIN_INDEX; }
    void SetPresent(Cluster* c, DepGraphPos pos) noexcept { cluster = c, index = pos; }
    void SetMissing() noexcept { cluster = nullptr, index = 0; }
    void SetRemoved() noexcept { cluster = nullptr, index = NO_LIN_INDEX; }
};

/**
 * One main chunk in the chunk index, named by its last transaction. It keeps
 * a copy of every sort key, so that ordering a chunk against the index reads
 * no entry and no cluster: at mempool size they do not stay in cache. The
 * copies stay current because a chunk leaves the index whenever its cluster
 * or linearization changes.
 */
struct ChunkData {
    /** Rewritten in place when entries are renumbered, which keeps the order. */
    mutable EntryIndex m_last_tx;
    /** Transactions in the chunk; NO_LIN_INDEX for a one-transaction final chunk of its cluster. */
    LinearizationIndex m_chunk_count;
    /** Copies of the last transaction's m_main_chunk_feerate and m_main_equal_feerate_chunk_prefix_size. */
    FeePerWeight m_chunk_feerate;
    int32_t m_equal_feerate_prefix_size;
    /** Sequence number of the main cluster. */
    uint64_t m_cluster_sequence;
    /** Handle of m_main_chunk_fallback_rep; follows the handle when it moves. */
    mutable const TxGraph::Ref* m_fallback_ref;
};

/** The mining order of chunks (see TxGraphImpl::CompareMainTransactions). */
struct ChunkOrder {
    const TxGraphImpl* graph;
    bool operator()(const ChunkData& a, const ChunkData& b) const;
};
/** Its nodes come from the graph's own pool: packed, a walk down the tree touches few pages. */
using ChunkIndex = std::set<ChunkData, ChunkOrder, NodePoolAllocator<ChunkData>>;

/** The graph's record of one transaction. The main fields are current while its main cluster is good enough. */
struct Entry {
    TxGraph::Ref* m_ref{nullptr};
    ChunkIndex::iterator m_main_chunkindex_iterator;
    std::array<Locator, 2> m_locator{};
    FeePerWeight m_main_chunk_feerate{};
    /** Size of the run of equal-fee-rate chunks of its cluster ending with its own chunk. */
    int32_t m_main_equal_feerate_chunk_prefix_size{0};
    LinearizationIndex m_main_lin_index{0};
    /** The chunk member greatest under the fallback order. */
    EntryIndex m_main_chunk_fallback_rep{NO_ENTRY};
    /** Slot of its chunk in the graph's queue of chunks waiting for the index; NOT_QUEUED when none. */
    uint32_t m_main_chunk_queue_pos{NOT_QUEUED};
};

/** One transaction of an oversized group while the trim decides what to keep. */
struct TrimCandidate {
    FeePerWeight chunk_feerate;
    EntryIndex entry;
    uint32_t tx_size;
    /** Parents not yet retained; -1 once this one is retained. */
    uint32_t unmet_parents{0};
    uint32_t parent_count{0};
    uint32_t first_parent{0};
    uint32_t child_count{0};
    uint32_t first_child{0};
    TrimCandidate* set_parent{nullptr};
    uint32_t set_count{0};
    uint64_t set_size{0};
};

/** (parent, child) entries of one dependency. */
using EntryPair = std::pair<EntryIndex, EntryIndex>;

/**
 * A group of transactions connected by dependencies, at one level. Not
 * copyable or movable: entries and lists point at it.
 */
class Cluster
{
public:
    ClusterQuality m_quality{ClusterQuality::NOT_LISTED};
    /** Position in its level's list for m_quality; -1 when not listed. */
    uint32_t m_setindex{static_cast<uint32_t>(-1)};
    /** Unique among clusters ever made; orders clusters when nothing better does. */
    const uint64_t m_sequence;

    explicit Cluster(uint64_t sequence) noexcept : m_sequence{sequence} {}
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;
    virtual ~Cluster() = default;

    bool IsOversized() const noexcept { return m_quality == ClusterQuality::SINGLETON_TOO_LARGE; }
    bool IsGoodEnough() const noexcept
    {
        return m_quality == ClusterQuality::GOOD_ENOUGH || m_quality == ClusterQuality::PROVEN_OPTIMAL;
    }
    bool IsProvenOptimal() const noexcept { return m_quality == ClusterQuality::PROVEN_OPTIMAL; }
    bool NeedsSplit() const noexcept
    {
        return m_quality == ClusterQuality::MUST_SPLIT_AND_REPAIR || m_quality == ClusterQuality::MUST_SPLIT;
    }
    bool OrderIsTopological() const noexcept
    {
        return m_quality != ClusterQuality::MUST_SPLIT_AND_REPAIR && m_quality != ClusterQuality::MUST_REPAIR;
    }

    using TxVisitor = std::function<void(DepGraphPos, EntryIndex, const FeePerWeight&)>;
    using ParentsVisitor = std::function<void(DepGraphPos, EntryIndex, const SetType&)>;
    /** (cluster, position) pairs of a multi-transaction query, adjacent per cluster. */
    using PositionRefs = std::span<const std::pair<Cluster*, DepGraphPos>>;

    virtual DepGraphPos GetMinIntendedTxCount() const noexcept = 0;
    virtual DepGraphPos GetMaxTxCount() const noexcept = 0;
    virtual size_t GetMemoryUse() const noexcept = 0;
    virtual DepGraphPos GetPositionRange() const noexcept = 0;
    virtual LinearizationIndex GetTxCount() const noexcept = 0;
    virtual uint64_t GetTotalTxSize() const noexcept = 0;
    virtual EntryIndex GetClusterEntry(DepGraphPos pos) const noexcept = 0;
    /** Requires (generic): no holes, so the new position is the old count. */
    virtual DepGraphPos AppendTx(EntryIndex entry, const FeePerWeight& feerate) = 0;
    virtual void AddParents(const SetType& parents, DepGraphPos child) = 0;
    /** Hands every transaction, then every one's direct parents, to the visitors (linearization order) and empties. */
    virtual void DrainTransactions(const TxVisitor& visit_tx, const ParentsVisitor& visit_parents) = 0;
    /** 0 or 1; -1 when empty. */
    virtual int GetLevel(const TxGraphImpl& graph) const = 0;
    virtual void SetClusterEntry(DepGraphPos pos, EntryIndex entry) noexcept = 0;
    /** Points the entries at this cluster; at main, republishes their chunks when good enough. */
    virtual void RefreshEntries(TxGraphImpl& graph, int level, bool rename) = 0;
    virtual void ClearAllChunkData(TxGraphImpl& graph) = 0;
    virtual Cluster* CloneToStaging(TxGraphImpl& graph) const = 0;
    virtual void CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const = 0;
    virtual void MarkStagingMissing(TxGraphImpl& graph) const = 0;
    virtual void RemoveAll(TxGraphImpl& graph, int level) = 0;
    virtual void PromoteToMain(TxGraphImpl& graph) = 0;
    virtual void ShrinkStorage() = 0;
    /** Removes the leading entries of `to_remove` that lie in this cluster. */
    virtual void RemoveQueuedTxs(TxGraphImpl& graph, int level, std::span<const EntryIndex>& to_remove) = 0;
    /** True when this cluster is now empty and must be deleted. Requires: NeedsSplit. */
    virtual bool SplitComponents(TxGraphImpl& graph, int level) = 0;
    /** Moves every transaction of `other` into this cluster (after its own). */
    virtual void Merge(TxGraphImpl& graph, int level, Cluster& other) = 0;
    virtual void AddQueuedDependencies(TxGraphImpl& graph, int level, std::span<const EntryPair> to_apply) = 0;
    /** (cost spent, whether the quality rose or optimality was proven). */
    virtual std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl& graph, int level, uint64_t max_cost) = 0;
    virtual void CollectChunkFeerates(std::vector<FeeFrac>& out) const = 0;
    /** Appends one candidate per transaction and the chain of its linearization; returns the total size. */
    virtual uint64_t CollectTrimData(std::vector<TrimCandidate>& out, std::vector<EntryPair>& deps) const = 0;
    virtual void CollectAncestorRefs(const TxGraphImpl& graph, PositionRefs& args, std::vector<TxGraph::Ref*>& out) const = 0;
    virtual void CollectDescendantRefs(const TxGraphImpl& graph, PositionRefs& args,
                                       std::vector<TxGraph::Ref*>& out) const = 0;
    /** Fills `range` from linearization index `start`; true when that reaches the end. */
    virtual bool FillClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> range,
                                 LinearizationIndex start) const = 0;
    virtual FeePerWeight GetPositionFeerate(DepGraphPos pos) const noexcept = 0;
    virtual void SetPositionFee(TxGraphImpl& graph, int level, DepGraphPos pos, int64_t fee) = 0;
    virtual void CheckInvariants(const TxGraphImpl& graph, int level) const = 0;
};

/** A cluster of 2 to 64 transactions with its dependency graph and linearization. */
class GenericClusterImpl final : public Cluster
{
public:
    DependencyGraph m_depgraph;
    /** Entry of each position; NO_ENTRY for a removed one. */
    std::vector<EntryIndex> m_mapping;
    std::vector<DepGraphPos> m_linearization;

    using Cluster::Cluster;

    DepGraphPos GetMinIntendedTxCount() const noexcept override { return 2; }
    DepGraphPos GetMaxTxCount() const noexcept override { return CLUSTER_COUNT_CEILING; }
    size_t GetMemoryUse() const noexcept override;
    DepGraphPos GetPositionRange() const noexcept override { return m_depgraph.PositionRange(); }
    LinearizationIndex GetTxCount() const noexcept override { return m_linearization.size(); }
    uint64_t GetTotalTxSize() const noexcept override;
    EntryIndex GetClusterEntry(DepGraphPos pos) const noexcept override { return m_mapping[pos]; }
    DepGraphPos AppendTx(EntryIndex entry, const FeePerWeight& feerate) override;
    void AddParents(const SetType& parents, DepGraphPos child) override { m_depgraph.AddParents(parents, child); }
    void DrainTransactions(const TxVisitor& visit_tx, const ParentsVisitor& visit_parents) override;
    int GetLevel(const TxGraphImpl& graph) const override;
    void SetClusterEntry(DepGraphPos pos, EntryIndex entry) noexcept override { m_mapping[pos] = entry; }
    void RefreshEntries(TxGraphImpl& graph, int level, bool rename) override;
    void ClearAllChunkData(TxGraphImpl& graph) override;
    Cluster* CloneToStaging(TxGraphImpl& graph) const override;
    void CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const override;
    void MarkStagingMissing(TxGraphImpl& graph) const override;
    void RemoveAll(TxGraphImpl& graph, int level) override;
    void PromoteToMain(TxGraphImpl& graph) override;
    void ShrinkStorage() override;
    void RemoveQueuedTxs(TxGraphImpl& graph, int level, std::span<const EntryIndex>& to_remove) override;
    bool SplitComponents(TxGraphImpl& graph, int level) override;
    void Merge(TxGraphImpl& graph, int level, Cluster& other) override;
    void AddQueuedDependencies(TxGraphImpl& graph, int level, std::span<const EntryPair> to_apply) override;
    std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl& graph, int level, uint64_t max_cost) override;
    void CollectChunkFeerates(std::vector<FeeFrac>& out) const override;
    uint64_t CollectTrimData(std::vector<TrimCandidate>& out, std::vector<EntryPair>& deps) const override;
    void CollectAncestorRefs(const TxGraphImpl& graph, PositionRefs& args, std::vector<TxGraph::Ref*>& out) const override;
    void CollectDescendantRefs(const TxGraphImpl& graph, PositionRefs& args,
                               std::vector<TxGraph::Ref*>& out) const override;
    bool FillClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> range,
                         LinearizationIndex start) const override;
    FeePerWeight GetPositionFeerate(DepGraphPos pos) const noexcept override
    {
        return FeePerWeight{m_depgraph.TxFeerate(pos)};
    }
    void SetPositionFee(TxGraphImpl& graph, int level, DepGraphPos pos, int64_t fee) override;
    void CheckInvariants(const TxGraphImpl& graph, int level) const override;

private:
    /** Empties the cluster; the arrays keep their allocation. */
    void Clear();
    void CollectRefs(const TxGraphImpl& graph, PositionRefs& args, std::vector<TxGraph::Ref*>& out,
                     bool ancestors) const;
};

/** A cluster of one transaction (none, transiently), at position 0, without a dependency graph. */
class SingletonClusterImpl final : public Cluster
{
public:
    FeePerWeight m_feerate;
    EntryIndex m_tx_entry{NO_ENTRY};

    using Cluster::Cluster;

    bool IsEmpty() const noexcept { return m_tx_entry == NO_ENTRY; }

    DepGraphPos GetMinIntendedTxCount() const noexcept override { return 1; }
    DepGraphPos GetMaxTxCount() const noexcept override { return 1; }
    size_t GetMemoryUse() const noexcept override { return 72; }
    DepGraphPos GetPositionRange() const noexcept override { return IsEmpty() ? 0 : 1; }
    LinearizationIndex GetTxCount() const noexcept override { return IsEmpty() ? 0 : 1; }
    uint64_t GetTotalTxSize() const noexcept override;
    EntryIndex GetClusterEntry(DepGraphPos) const noexcept override { return m_tx_entry; }
    DepGraphPos AppendTx(EntryIndex entry, const FeePerWeight& feerate) override;
    void AddParents(const SetType&, DepGraphPos) override {}
    void DrainTransactions(const TxVisitor& visit_tx, const ParentsVisitor& visit_parents) override;
    int GetLevel(const TxGraphImpl& graph) const override;
    void SetClusterEntry(DepGraphPos, EntryIndex entry) noexcept override { m_tx_entry = entry; }
    void RefreshEntries(TxGraphImpl& graph, int level, bool rename) override;
    void ClearAllChunkData(TxGraphImpl& graph) override;
    Cluster* CloneToStaging(TxGraphImpl& graph) const override;
    void CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const override;
    void MarkStagingMissing(TxGraphImpl& graph) const override;
    void RemoveAll(TxGraphImpl& graph, int level) override;
    void PromoteToMain(TxGraphImpl& graph) override;
    void ShrinkStorage() override {}
    void RemoveQueuedTxs(TxGraphImpl& graph, int level, std::span<const EntryIndex>& to_remove) override;
    bool SplitComponents(TxGraphImpl& graph, int level) override;
    void Merge(TxGraphImpl&, int, Cluster&) override {}
    void AddQueuedDependencies(TxGraphImpl&, int, std::span<const EntryPair>) override {}
    std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl& graph, int level, uint64_t max_cost) override;
    void CollectChunkFeerates(std::vector<FeeFrac>& out) const override;
    uint64_t CollectTrimData(std::vector<TrimCandidate>& out, std::vector<EntryPair>& deps) const override;
    void CollectAncestorRefs(const TxGraphImpl& graph, PositionRefs& args, std::vector<TxGraph::Ref*>& out) const override;
    void CollectDescendantRefs(const TxGraphImpl& graph, PositionRefs& args,
                               std::vector<TxGraph::Ref*>& out) const override;
    bool FillClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> range,
                         LinearizationIndex start) const override;
    FeePerWeight GetPositionFeerate(DepGraphPos) const noexcept override { return m_feerate; }
    void SetPositionFee(TxGraphImpl& graph, int level, DepGraphPos pos, int64_t fee) override;
    void CheckInvariants(const TxGraphImpl& graph, int level) const override;

private:
    void CollectRefs(const TxGraphImpl& graph, PositionRefs& args, std::vector<TxGraph::Ref*>& out) const;
};

/** One group of clusters that pending edges will join, with its edges. */
struct GroupRange {
    uint32_t first_cluster;
    uint32_t cluster_count;
    uint32_t first_dep;
    uint32_t dep_count;
};

/** The pending edges of a level grouped by the clusters they join. */
struct Grouping {
    std::vector<GroupRange> m_ranges;
    std::vector<Cluster*> m_members;
};

/** The clusters and pending work of one level. */
struct ClusterSet {
    std::array<std::vector<std::unique_ptr<Cluster>>, QUALITY_LISTS> m_clusters;
    std::vector<EntryIndex> m_pending_removals;
    /** After grouping, ordered group by group. */
    std::vector<EntryPair> m_pending_deps;
    /** Unset: the pending edges must be regrouped. */
    std::optional<Grouping> m_grouping{Grouping{}};
    /** Staging only: main transactions removed at staging. */
    std::vector<EntryIndex> m_removed;
    /** Transactions present (staging counts inherited ones). */
    uint32_t m_tx_count{0};
    /** Of those, transactions that alone exceed the size limit. */
    uint32_t m_oversized_tx_count{0};
    /** Whether a group breaks a limit once the pending edges apply; unset = undetermined. */
    std::optional<bool> m_oversized{false};
    size_t m_cluster_usage{0};
};

class BlockBuilderImpl;

class TxGraphImpl final : public TxGraph
{
public:
    FastRandomContext m_random;
    const uint32_t m_max_cluster_count;
    const uint64_t m_max_cluster_size;
    const uint64_t m_good_enough_cost;
    const FallbackCompare m_fallback_cmp;
    ClusterSet m_main_clusterset;
    std::optional<ClusterSet> m_staging_clusterset;
    uint64_t m_next_sequence_counter{0};
    /** Outlives the chunk index and the spare nodes, which return their memory to it. */
    NodePool m_chunk_node_pool;
    /**
     * The main chunks in mining order, except those still queued below. Read
     * it only after IndexQueuedChunks.
     */
    ChunkIndex m_main_chunkindex;
    /** Live builders; while non-zero, linearization work leaves main alone. */
    size_t m_builder_count{0};
    std::vector<ChunkIndex::node_type> m_spare_chunk_nodes;
    /**
     * Main chunks waiting for the index, oldest first; a withdrawn slot has
     * m_last_tx NO_ENTRY. Most chunks of a freshly added transaction vanish
     * again before anything reads the order (its cluster merges with its
     * parent's), so they never pay for a walk down a tree far larger than
     * the cache.
     */
    std::vector<ChunkData> m_queued_chunks;
    /** Slots of m_queued_chunks not withdrawn. */
    uint32_t m_queued_chunk_count{0};
    std::vector<Entry> m_entries;
    /** Entries whose handle is gone, waiting for CompactEntries. */
    std::vector<EntryIndex> m_unlinked;

    TxGraphImpl(uint32_t max_cluster_count, uint64_t max_cluster_size, uint64_t good_enough_cost,
                FallbackCompare fallback_cmp);
    ~TxGraphImpl() override;
    TxGraphImpl(const TxGraphImpl&) = delete;
    TxGraphImpl& operator=(const TxGraphImpl&) = delete;

    // Public interface (txgraph.h).
    void AddTx(Ref& ref, const FeePerWeight& feerate) override;
    void RemoveTx(const Ref& ref) override;
    void AddTxDependency(const Ref& parent, const Ref& child) override;
    void SetTxFee(const Ref& ref, int64_t fee) override;
    bool DoLinearizationWork(uint64_t max_cost) override;
    void OpenStaging() override;
    void DropStaging() override;
    void CommitStagingChanges() override;
    bool HasStaging() const override { return m_staging_clusterset.has_value(); }
    bool IsOversized(Level level) override;
    bool ContainsTx(const Ref& ref, Level level) override;
    FeePerWeight GetTxFeerate(const Ref& ref) override;
    FeePerWeight GetTxMainChunkFeerate(const Ref& ref) override;
    std::vector<Ref*> GetTxCluster(const Ref& ref, Level level) override;
    std::vector<Ref*> GetTxAncestors(const Ref& ref, Level level) override;
    std::vector<Ref*> GetTxDescendants(const Ref& ref, Level level) override;
    std::vector<Ref*> GetAncestorsOfAll(std::span<const Ref* const> refs, Level level) override;
    std::vector<Ref*> GetDescendantsOfAll(std::span<const Ref* const> refs, Level level) override;
    uint32_t CountTxs(Level level) override;
    std::strong_ordering CompareMainOrder(const Ref& a, const Ref& b) override;
    uint32_t CountClustersOf(std::span<const Ref* const> refs, Level level) override;
    std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>> GetMainStagingChunkFeerates() override;
    std::vector<Ref*> TrimOversized() override;
    std::unique_ptr<BlockBuilder> MakeBlockBuilder() override;
    std::vector<Ref*> GetMainOrder() override;
    std::pair<std::vector<Ref*>, FeePerWeight> GetLowestMainChunk() override;
    size_t GetMainMemoryUse() override;
    void CheckInvariants() const override;

    // Services for clusters and the pipeline.
    /** The handle's entry; nothing when it is unbound. A handle of another graph is a caller error. */
    std::optional<EntryIndex> BoundIndex(const Ref& ref) const;
    int TopLevel() const noexcept { return m_staging_clusterset ? STAGING_LEVEL : MAIN_LEVEL; }
    int ToLevel(Level level) const noexcept { return level == Level::MAIN ? MAIN_LEVEL : TopLevel(); }
    ClusterSet& GetClusterSet(int level) noexcept { return level == MAIN_LEVEL ? m_main_clusterset : *m_staging_clusterset; }
    const ClusterSet& GetClusterSet(int level) const noexcept
    {
        return level == MAIN_LEVEL ? m_main_clusterset : *m_staging_clusterset;
    }
    /** An empty cluster for `tx_count` transactions, with the next sequence number. */
    std::unique_ptr<Cluster> CreateEmptyCluster(DepGraphPos tx_count);
    Cluster* AttachCluster(int level, std::unique_ptr<Cluster> cluster, ClusterQuality quality);
    std::unique_ptr<Cluster> DetachCluster(int level, ClusterQuality quality, uint32_t setindex);
    /** Refiles a cluster under another quality (nothing when equal). */
    void SetClusterQuality(int level, Cluster& cluster, ClusterQuality quality);
    void ResetLocator(int level, EntryIndex idx, bool oversized);
    /** Queues the chunk for the index; a transaction already indexed or queued keeps its chunk. */
    void IndexMainChunk(EntryIndex last_tx, LinearizationIndex chunk_count);
    /** Takes the entry's chunk out of the index or the queue. */
    void UnindexMainChunk(Entry& entry);
    /** Moves every queued chunk into m_main_chunkindex. */
    void IndexQueuedChunks();
    /** The entry's chunk (indexed or queued); null when it ends no indexed chunk. */
    const ChunkData* FindMainChunk(const Entry& entry) const;
    /** Chunks indexed or queued. */
    size_t CountMainChunks() const noexcept { return m_main_chunkindex.size() + m_queued_chunk_count; }
    /** The fallback order of two entries' handles. */
    std::strong_ordering CompareEntries(EntryIndex a, EntryIndex b) const;
    std::strong_ordering CompareMainTransactions(EntryIndex a, EntryIndex b) const;
    std::pair<Cluster*, int> FindClusterWithLevel(EntryIndex idx, int level) const noexcept;
    Cluster* FindCluster(EntryIndex idx, int level) const noexcept { return FindClusterWithLevel(idx, level).first; }

    // The lazy pipeline.
    void ProcessPendingRemovals(int up_to_level);
    void SplitFlaggedClusters(int up_to_level);
    void FormMergeGroups(int level);
    void ProcessPendingEdges(int level);
    void RaiseToAcceptable(Cluster& cluster, int level);
    void MakeAllAcceptable(int level);
    /** Runs CompactEntries when main has nothing pending. */
    void CompactEntriesIfClean();
    void CompactEntries();
    std::vector<Cluster*> FindConflictingMainClusters() const;

private:
    void RebindRef(EntryIndex index, Ref& new_location) noexcept override;
    void DetachRef(EntryIndex index) override;
    void MergeGroup(int level, std::span<Cluster*> members);
    void TrimGroup(int level, const GroupRange& range, std::vector<Ref*>& removed);
    std::vector<Ref*> CollectRefs(std::span<const Ref* const> refs, int level, bool ancestors);

    friend class BlockBuilderImpl;
};

/** Walks the main chunk index forward; keeps main's linearizations out of background work while alive. */
class BlockBuilderImpl final : public TxGraph::BlockBuilder
{
    TxGraphImpl* const m_graph;
    std::unordered_set<uint64_t> m_excluded_clusters;
    ChunkIndex::iterator m_cur_iter;
    Cluster* m_cur_cluster{nullptr};
    bool m_cur_ends_cluster{false};

    void Advance();

public:
    explicit BlockBuilderImpl(TxGraphImpl& graph);
    ~BlockBuilderImpl() override;
    BlockBuilderImpl(const BlockBuilderImpl&) = delete;
    BlockBuilderImpl& operator=(const BlockBuilderImpl&) = delete;

    std::optional<std::pair<std::vector<TxGraph::Ref*>, FeePerWeight>> CurrentChunk() override;
    void AcceptChunk() override;
    void RejectChunk() override;
};

} // namespace txgraph

#endif // QUENTA_TXGRAPH_IMPL_H
