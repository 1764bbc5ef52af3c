// The transaction graph's handles, entries and per-transaction operations:
// adding, removing, linking and re-pricing transactions, the queries about
// one transaction or a few, handle moves and deaths, and the renumbering of
// entries once their handles are gone.
#include <txgraph.h>

#include <txgraph_impl.h>
#include <util/check.h>

#include <algorithm>

// ---- TxGraph and its handles ----

TxGraph* TxGraph::GetRefGraph(const Ref& ref) noexcept { return ref.m_owner_graph; }

TxGraph::EntryIndex TxGraph::GetRefIndex(const Ref& ref) noexcept { return ref.m_entry_index; }

void TxGraph::SetRef(Ref& ref, TxGraph* graph, EntryIndex index) noexcept
{
    ref.m_owner_graph = graph;
    ref.m_entry_index = index;
}

TxGraph::Ref::Ref(Ref&& other) noexcept
{
    if (other.m_owner_graph != nullptr) other.m_owner_graph->RebindRef(other.m_entry_index, *this);
    std::swap(m_owner_graph, other.m_owner_graph);
    std::swap(m_entry_index, other.m_entry_index);
}

TxGraph::Ref::~Ref()
{
    if (m_owner_graph != nullptr) m_owner_graph->DetachRef(m_entry_index);
}

std::unique_ptr<TxGraph> MakeTxGraph(uint32_t max_cluster_count, uint64_t max_cluster_size, uint64_t good_enough_cost,
                                     TxGraph::FallbackCompare fallback_cmp)
{
    return std::make_unique<txgraph::TxGraphImpl>(max_cluster_count, max_cluster_size, good_enough_cost,
                                                  std::move(fallback_cmp));
}

namespace txgraph {

/** Bytes charged per entry and per chunk-index node by GetMainMemoryUse. */
constexpr size_t ENTRY_BYTES{80};
constexpr size_t CHUNK_NODE_BYTES{64};

TxGraphImpl::TxGraphImpl(uint32_t max_cluster_count, uint64_t max_cluster_size, uint64_t good_enough_cost,
                         FallbackCompare fallback_cmp)
    : m_max_cluster_count{max_cluster_count},
      m_max_cluster_size{max_cluster_size},
      m_good_enough_cost{good_enough_cost},
      m_fallback_cmp{std::move(fallback_cmp)},
      m_main_chunkindex{ChunkOrder{this}, NodePoolAllocator<ChunkData>{m_chunk_node_pool}}
{
    Assert(max_cluster_count >= 1 && max_cluster_count <= CLUSTER_COUNT_CEILING);
}

TxGraphImpl::~TxGraphImpl()
{
    for (Entry& entry : m_entries) {
        if (entry.m_ref != nullptr) SetRef(*entry.m_ref, nullptr, GetRefIndex(*entry.m_ref));
    }
}

std::optional<EntryIndex> TxGraphImpl::BoundIndex(const Ref& ref) const
{
    if (GetRefGraph(ref) == nullptr) return std::nullopt;
    Assert(GetRefGraph(ref) == this);
    return GetRefIndex(ref);
}

// ---- Cluster bookkeeping ----

std::unique_ptr<Cluster> TxGraphImpl::CreateEmptyCluster(DepGraphPos tx_count)
{
    Assert(tx_count <= CLUSTER_COUNT_CEILING);
    if (tx_count <= 1) return std::make_unique<SingletonClusterImpl>(m_next_sequence_counter++);
    return std::make_unique<GenericClusterImpl>(m_next_sequence_counter++);
}

Cluster* TxGraphImpl::AttachCluster(int level, std::unique_ptr<Cluster> cluster, ClusterQuality quality)
{
    auto& list{GetClusterSet(level).m_clusters[static_cast<size_t>(quality)]};
    cluster->m_quality = quality;
    cluster->m_setindex = static_cast<uint32_t>(list.size());
    return list.emplace_back(std::move(cluster)).get();
}

std::unique_ptr<Cluster> TxGraphImpl::DetachCluster(int level, ClusterQuality quality, uint32_t setindex)
{
    auto& list{GetClusterSet(level).m_clusters[static_cast<size_t>(quality)]};
    std::unique_ptr<Cluster> cluster{std::move(list[setindex])};
    if (setindex + 1 != list.size()) {
        list[setindex] = std::move(list.back());
        list[setindex]->m_setindex = setindex;
    }
    list.pop_back();
    cluster->m_quality = ClusterQuality::NOT_LISTED;
    cluster->m_setindex = static_cast<uint32_t>(-1);
    return cluster;
}

void TxGraphImpl::SetClusterQuality(int level, Cluster& cluster, ClusterQuality quality)
{
    if (cluster.m_quality == quality) return;
    AttachCluster(level, DetachCluster(level, cluster.m_quality, cluster.m_setindex), quality);
}

std::pair<Cluster*, int> TxGraphImpl::FindClusterWithLevel(EntryIndex idx, int level) const noexcept
{
    for (int at{level}; at >= MAIN_LEVEL; --at) {
        const Locator& locator{m_entries[idx].m_locator[at]};
        if (locator.IsPresent()) return {locator.cluster, at};
        if (locator.IsRemoved()) break;
    }
    return {nullptr, -1};
}

void TxGraphImpl::ResetLocator(int level, EntryIndex idx, bool oversized)
{
    Entry& entry{m_entries[idx]};
    const auto drop_counts = [oversized](ClusterSet& clusterset) {
        --clusterset.m_tx_count;
        if (oversized) --clusterset.m_oversized_tx_count;
    };
    if (level == STAGING_LEVEL) {
        if (entry.m_locator[MAIN_LEVEL].IsPresent()) {
            entry.m_locator[STAGING_LEVEL].SetRemoved();
            m_staging_clusterset->m_removed.push_back(idx);
        } else {
            entry.m_locator[STAGING_LEVEL].SetMissing();
        }
        drop_counts(*m_staging_clusterset);
        return;
    }
    entry.m_locator[MAIN_LEVEL].SetMissing();
    drop_counts(m_main_clusterset);
    if (m_staging_clusterset && !entry.m_locator[STAGING_LEVEL].IsPresent()) {
        if (entry.m_locator[STAGING_LEVEL].IsRemoved()) {
            entry.m_locator[STAGING_LEVEL].SetMissing(); // now gone from both levels
        } else {
            drop_counts(*m_staging_clusterset); // staging had inherited it
        }
    }
    UnindexMainChunk(entry);
}

// ---- Mutations ----

void TxGraphImpl::AddTx(Ref& ref, const FeePerWeight& feerate)
{
    Assert(GetRefGraph(ref) == nullptr);
    const int level{TopLevel()};
    Assert(level != MAIN_LEVEL || m_builder_count == 0);
    const auto idx{static_cast<EntryIndex>(m_entries.size())};
    Entry& entry{m_entries.emplace_back()};
    entry.m_ref = &ref;
    entry.m_main_chunkindex_iterator = m_main_chunkindex.end();
    SetRef(ref, this, idx);

    auto cluster{std::make_unique<SingletonClusterImpl>(m_next_sequence_counter++)};
    cluster->AppendTx(idx, feerate);
    ClusterSet& clusterset{GetClusterSet(level)};
    // A negative size (a caller error) reads as huge: it can only be trimmed.
    const bool oversized{static_cast<uint64_t>(feerate.size) > m_max_cluster_size};
    Cluster* const added{AttachCluster(
        level, std::move(cluster), oversized ? ClusterQuality::SINGLETON_TOO_LARGE : ClusterQuality::PROVEN_OPTIMAL)};
    added->RefreshEntries(*this, level, false);
    clusterset.m_cluster_usage += added->GetMemoryUse();
    ++clusterset.m_tx_count;
    if (oversized) {
        clusterset.m_oversized = true;
        ++clusterset.m_oversized_tx_count;
        clusterset.m_grouping.reset();
    }
}

void TxGraphImpl::RemoveTx(const Ref& ref)
{
    const auto idx{BoundIndex(ref)};
    const int level{TopLevel()};
    if (!idx || FindCluster(*idx, level) == nullptr) return;
    Assert(level != MAIN_LEVEL || m_builder_count == 0);
    ClusterSet& clusterset{GetClusterSet(level)};
    clusterset.m_pending_removals.push_back(*idx);
    clusterset.m_grouping.reset();
    if (clusterset.m_oversized == true) clusterset.m_oversized.reset();
}

void TxGraphImpl::AddTxDependency(const Ref& parent, const Ref& child)
{
    const auto par_idx{BoundIndex(parent)};
    const auto chl_idx{BoundIndex(child)};
    const int level{TopLevel()};
    if (!par_idx || !chl_idx || *par_idx == *chl_idx) return;
    if (FindCluster(*par_idx, level) == nullptr || FindCluster(*chl_idx, level) == nullptr) return;
    Assert(level != MAIN_LEVEL || m_builder_count == 0);
    ClusterSet& clusterset{GetClusterSet(level)};
    clusterset.m_pending_deps.emplace_back(*par_idx, *chl_idx);
    clusterset.m_grouping.reset();
    if (clusterset.m_oversized == false) clusterset.m_oversized.reset();
}

void TxGraphImpl::SetTxFee(const Ref& ref, int64_t fee)
{
    const auto idx{BoundIndex(ref)};
    if (!idx) return;
    for (int level{MAIN_LEVEL}; level <= TopLevel(); ++level) {
        const Locator& locator{m_entries[*idx].m_locator[level]};
        if (!locator.IsPresent()) continue;
        Assert(level != MAIN_LEVEL || m_builder_count == 0);
        locator.cluster->SetPositionFee(*this, level, locator.index, fee);
    }
}

// ---- Queries ----

// The lazy work a query runs first may compact the entries and so renumber them: every query
// looks its handles up only after that work.

bool TxGraphImpl::ContainsTx(const Ref& ref, Level level_in)
{
    const int level{ToLevel(level_in)};
    ProcessPendingRemovals(level);
    const auto idx{BoundIndex(ref)};
    if (!idx) return false;
    return FindCluster(*idx, level) != nullptr;
}

FeePerWeight TxGraphImpl::GetTxFeerate(const Ref& ref)
{
    ProcessPendingRemovals(TopLevel());
    const auto idx{BoundIndex(ref)};
    if (!idx) return {};
    if (const Locator& main{m_entries[*idx].m_locator[MAIN_LEVEL]}; main.IsPresent()) {
        return main.cluster->GetPositionFeerate(main.index);
    }
    if (!m_staging_clusterset) return {};
    const Locator& staging{m_entries[*idx].m_locator[STAGING_LEVEL]};
    return staging.IsPresent() ? staging.cluster->GetPositionFeerate(staging.index) : FeePerWeight{};
}

FeePerWeight TxGraphImpl::GetTxMainChunkFeerate(const Ref& ref)
{
    ProcessPendingEdges(MAIN_LEVEL);
    const auto idx{BoundIndex(ref)};
    if (!idx) return {};
    const Entry& entry{m_entries[*idx]};
    if (!entry.m_locator[MAIN_LEVEL].IsPresent()) return {};
    RaiseToAcceptable(*entry.m_locator[MAIN_LEVEL].cluster, MAIN_LEVEL);
    return entry.m_main_chunk_feerate;
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetTxCluster(const Ref& ref, Level level_in)
{
    const int level{ToLevel(level_in)};
    ProcessPendingEdges(level);
    const auto idx{BoundIndex(ref)};
    if (!idx) return {};
    const auto [cluster, found_level]{FindClusterWithLevel(*idx, level)};
    if (cluster == nullptr) return {};
    RaiseToAcceptable(*cluster, found_level);
    std::vector<Ref*> refs(cluster->GetTxCount());
    cluster->FillClusterRefs(*this, refs, 0);
    return refs;
}

std::vector<TxGraph::Ref*> TxGraphImpl::CollectRefs(std::span<const Ref* const> refs, int level, bool ancestors)
{
    ProcessPendingEdges(level);
    std::vector<std::pair<Cluster*, DepGraphPos>> positions;
    for (const Ref* const ref : refs) {
        const auto idx{ref == nullptr ? std::nullopt : BoundIndex(*ref)};
        if (!idx) continue;
        const auto [cluster, found_level]{FindClusterWithLevel(*idx, level)};
        if (cluster != nullptr) positions.emplace_back(cluster, m_entries[*idx].m_locator[found_level].index);
    }
    std::sort(positions.begin(), positions.end(),
              [](const auto& a, const auto& b) { return a.first->m_sequence < b.first->m_sequence; });
    std::vector<Ref*> out;
    Cluster::PositionRefs rest{positions};
    while (!rest.empty()) {
        const Cluster& cluster{*rest.front().first};
        if (ancestors) {
            cluster.CollectAncestorRefs(*this, rest, out);
        } else {
            cluster.CollectDescendantRefs(*this, rest, out);
        }
    }
    return out;
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetTxAncestors(const Ref& ref, Level level)
{
    const Ref* const refs[]{&ref};
    return CollectRefs(refs, ToLevel(level), true);
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetTxDescendants(const Ref& ref, Level level)
{
    const Ref* const refs[]{&ref};
    return CollectRefs(refs, ToLevel(level), false);
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetAncestorsOfAll(std::span<const Ref* const> refs, Level level)
{
    return CollectRefs(refs, ToLevel(level), true);
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetDescendantsOfAll(std::span<const Ref* const> refs, Level level)
{
    return CollectRefs(refs, ToLevel(level), false);
}

uint32_t TxGraphImpl::CountTxs(Level level_in)
{
    const int level{ToLevel(level_in)};
    ProcessPendingRemovals(level);
    return GetClusterSet(level).m_tx_count;
}

size_t TxGraphImpl::GetMainMemoryUse()
{
    SplitFlaggedClusters(MAIN_LEVEL);
    ProcessPendingEdges(MAIN_LEVEL);
    return ENTRY_BYTES * m_main_clusterset.m_tx_count + m_main_clusterset.m_cluster_usage +
           CHUNK_NODE_BYTES * CountMainChunks();
}

// ---- Handles ----

void TxGraphImpl::RebindRef(EntryIndex index, Ref& new_location) noexcept
{
    Entry& entry{m_entries[index]};
    // Chunks naming it as their fallback representative hold its address; all lie in its main cluster.
    if (const Cluster* const cluster{entry.m_locator[MAIN_LEVEL].cluster}) {
        for (DepGraphPos pos{0}; pos < cluster->GetPositionRange(); ++pos) {
            const EntryIndex member{cluster->GetClusterEntry(pos)};
            if (member == NO_ENTRY) continue;
            const ChunkData* const chunk{FindMainChunk(m_entries[member])};
            if (chunk != nullptr && chunk->m_fallback_ref == entry.m_ref) chunk->m_fallback_ref = &new_location;
        }
    }
    entry.m_ref = &new_location;
}

void TxGraphImpl::DetachRef(EntryIndex idx)
{
    Entry& entry{m_entries[idx]};
    const bool in_main{entry.m_locator[MAIN_LEVEL].IsPresent()};
    if (in_main) {
        Assert(m_builder_count == 0);
        // Before the handle goes: the chunk order compares chunks through their members' handles.
        entry.m_locator[MAIN_LEVEL].cluster->ClearAllChunkData(*this);
    }
    entry.m_ref = nullptr;
    bool in_staging{false};
    if (m_staging_clusterset) {
        const Locator& staging{entry.m_locator[STAGING_LEVEL]};
        in_staging = staging.IsPresent() || (staging.IsMissing() && in_main);
    }
    const auto queue_removal = [&](int level) {
        ClusterSet& clusterset{GetClusterSet(level)};
        clusterset.m_pending_removals.push_back(idx);
        clusterset.m_grouping.reset();
        if (level == TopLevel() && clusterset.m_oversized == true) clusterset.m_oversized.reset();
    };
    if (in_main) queue_removal(MAIN_LEVEL);
    if (in_staging) queue_removal(STAGING_LEVEL);
    m_unlinked.push_back(idx);
    if (!in_main && !in_staging) CompactEntriesIfClean();
}

void TxGraphImpl::CompactEntriesIfClean()
{
    if (m_main_clusterset.m_pending_removals.empty() && m_main_clusterset.m_pending_deps.empty()) CompactEntries();
}

void TxGraphImpl::CompactEntries()
{
    if (m_staging_clusterset &&
        (!m_staging_clusterset->m_pending_deps.empty() || !m_staging_clusterset->m_pending_removals.empty() ||
         !m_staging_clusterset->m_removed.empty())) {
        return;
    }
    if (m_unlinked.empty()) return;
    m_spare_chunk_nodes.clear();
    // Decreasing order: the entry moved into a hole is never itself unlinked.
    std::sort(m_unlinked.begin(), m_unlinked.end(), std::greater{});
    std::vector<Cluster*> renamed;
    for (const EntryIndex u : m_unlinked) {
        const auto last{static_cast<EntryIndex>(m_entries.size() - 1)};
        if (u != last) {
            m_entries[u] = std::move(m_entries[last]);
            Entry& moved{m_entries[u]};
            if (moved.m_ref != nullptr) SetRef(*moved.m_ref, this, u);
            if (moved.m_main_chunkindex_iterator != m_main_chunkindex.end()) moved.m_main_chunkindex_iterator->m_last_tx = u;
            if (moved.m_main_chunk_queue_pos != NOT_QUEUED) m_queued_chunks[moved.m_main_chunk_queue_pos].m_last_tx = u;
            for (int level{MAIN_LEVEL}; level <= TopLevel(); ++level) {
                const Locator& locator{moved.m_locator[level]};
                if (!locator.IsPresent()) continue;
                locator.cluster->SetClusterEntry(locator.index, u);
                if (level == MAIN_LEVEL) renamed.push_back(locator.cluster);
            }
        }
        m_entries.pop_back();
    }
    // The fallback representatives name entries by index.
    std::sort(renamed.begin(), renamed.end());
    renamed.erase(std::unique(renamed.begin(), renamed.end()), renamed.end());
    for (Cluster* const cluster : renamed) cluster->RefreshEntries(*this, MAIN_LEVEL, true);
    m_unlinked.clear();
}

} // namespace txgraph
