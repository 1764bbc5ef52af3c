// The cluster half of every graph mutation: adding and removing
// transactions, adding dependencies, absorbing and splitting clusters,
// relinearizing within a budget, and publishing positions and chunks into the
// graph's entries and main chunk index.
#include <cluster_linearize.h>
#include <memusage.h>
#include <txgraph_impl.h>
#include <util/check.h>

#include <algorithm>
#include <numeric>

namespace txgraph {

namespace {

/** Bytes one dependency-graph record is charged (fee, size and two position sets). */
constexpr size_t DEPGRAPH_RECORD_BYTES{32};
/** Fixed part of a generic cluster's charge. */
constexpr size_t GENERIC_CLUSTER_BYTES{136};

/** The main fields of an entry for one chunk. */
void SetMainFields(Entry& entry, LinearizationIndex lin_index, const FeeFrac& chunk, int32_t prefix_size,
                   EntryIndex rep)
{
    entry.m_main_lin_index = lin_index;
    entry.m_main_chunk_feerate = FeePerWeight{chunk};
    entry.m_main_equal_feerate_chunk_prefix_size = prefix_size;
    entry.m_main_chunk_fallback_rep = rep;
}

} // namespace

// ---- GenericClusterImpl ----

size_t GenericClusterImpl::GetMemoryUse() const noexcept
{
    return GENERIC_CLUSTER_BYTES + memusage::DynamicUsage(m_mapping) + memusage::DynamicUsage(m_linearization) +
           memusage::MallocUsage(m_depgraph.EntriesCapacity() * DEPGRAPH_RECORD_BYTES);
}

uint64_t GenericClusterImpl::GetTotalTxSize() const noexcept
{
    uint64_t total{0};
    for (const DepGraphPos pos : m_linearization) total += static_cast<uint64_t>(m_depgraph.TxFeerate(pos).size);
    return total;
}

DepGraphPos GenericClusterImpl::AppendTx(EntryIndex entry, const FeePerWeight& feerate)
{
    const DepGraphPos pos{m_depgraph.InsertTx(feerate)};
    Assume(pos == m_mapping.size());
    m_mapping.push_back(entry);
    m_linearization.push_back(pos);
    return pos;
}

void GenericClusterImpl::Clear()
{
    m_depgraph = DependencyGraph{};
    m_mapping.clear();
    m_linearization.clear();
}

void GenericClusterImpl::DrainTransactions(const TxVisitor& visit_tx, const ParentsVisitor& visit_parents)
{
    for (const DepGraphPos pos : m_linearization) visit_tx(pos, m_mapping[pos], FeePerWeight{m_depgraph.TxFeerate(pos)});
    for (const DepGraphPos pos : m_linearization) visit_parents(pos, m_mapping[pos], m_depgraph.DirectParents(pos));
    Clear();
}

int GenericClusterImpl::GetLevel(const TxGraphImpl& graph) const
{
    if (m_linearization.empty()) return -1;
    const Entry& entry{graph.m_entries[m_mapping[m_linearization.front()]]};
    if (entry.m_locator[MAIN_LEVEL].cluster == this) return MAIN_LEVEL;
    Assert(entry.m_locator[STAGING_LEVEL].cluster == this);
    return STAGING_LEVEL;
}

void GenericClusterImpl::RefreshEntries(TxGraphImpl& graph, int level, bool rename)
{
    for (const DepGraphPos pos : m_linearization) {
        Entry& entry{graph.m_entries[m_mapping[pos]]};
        if (level == MAIN_LEVEL && !rename) graph.UnindexMainChunk(entry);
        entry.m_locator[level].SetPresent(this, pos);
    }
    if (level != MAIN_LEVEL || !(rename || IsGoodEnough())) return;

    const std::vector<TxSetInfo> chunks{ChunkSets(m_depgraph, m_linearization)};
    FeeFrac prefix;
    LinearizationIndex lin_index{0};
    for (size_t chunk_num{0}; chunk_num < chunks.size(); ++chunk_num) {
        const TxSetInfo& chunk{chunks[chunk_num]};
        // The prefix sums the run of equal-fee-rate chunks that ends here.
        if (ByRatio{chunk.feerate} < ByRatio{prefix}) {
            prefix = chunk.feerate;
        } else {
            prefix += chunk.feerate;
        }
        DepGraphPos rep{chunk.transactions.First()};
        for (const DepGraphPos candidate : chunk.transactions) {
            if (graph.CompareEntries(m_mapping[candidate], m_mapping[rep]) > 0) rep = candidate;
        }
        const LinearizationIndex count{chunk.transactions.Count()};
        for (LinearizationIndex i{0}; i < count; ++i) {
            SetMainFields(graph.m_entries[m_mapping[m_linearization[lin_index + i]]], lin_index + i, chunk.feerate,
                          prefix.size, m_mapping[rep]);
        }
        lin_index += count;
        if (!rename) {
            const bool lone_last{count == 1 && chunk_num + 1 == chunks.size()};
            graph.IndexMainChunk(m_mapping[m_linearization[lin_index - 1]], lone_last ? NO_LIN_INDEX : count);
        }
    }
}

void GenericClusterImpl::ClearAllChunkData(TxGraphImpl& graph)
{
    for (const DepGraphPos pos : m_linearization) graph.UnindexMainChunk(graph.m_entries[m_mapping[pos]]);
}

Cluster* GenericClusterImpl::CloneToStaging(TxGraphImpl& graph) const
{
    auto copy{std::make_unique<GenericClusterImpl>(graph.m_next_sequence_counter++)};
    copy->m_depgraph = m_depgraph;
    copy->m_mapping = m_mapping;
    copy->m_linearization = m_linearization;
    copy->ShrinkStorage();
    Cluster* const result{graph.AttachCluster(STAGING_LEVEL, std::move(copy), m_quality)};
    result->RefreshEntries(graph, STAGING_LEVEL, false);
    graph.GetClusterSet(STAGING_LEVEL).m_cluster_usage += result->GetMemoryUse();
    return result;
}

void GenericClusterImpl::CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const
{
    for (const DepGraphPos pos : m_linearization) {
        Cluster* const main{graph.m_entries[m_mapping[pos]].m_locator[MAIN_LEVEL].cluster};
        if (main != nullptr) out.push_back(main);
    }
}

void GenericClusterImpl::MarkStagingMissing(TxGraphImpl& graph) const
{
    for (const DepGraphPos pos : m_linearization) graph.m_entries[m_mapping[pos]].m_locator[STAGING_LEVEL].SetMissing();
}

void GenericClusterImpl::RemoveAll(TxGraphImpl& graph, int level)
{
    graph.GetClusterSet(level).m_cluster_usage -= GetMemoryUse();
    for (const DepGraphPos pos : m_linearization) graph.ResetLocator(level, m_mapping[pos], IsOversized());
    Clear();
}

void GenericClusterImpl::PromoteToMain(TxGraphImpl& graph)
{
    MarkStagingMissing(graph);
    const size_t usage{GetMemoryUse()};
    graph.GetClusterSet(STAGING_LEVEL).m_cluster_usage -= usage;
    graph.m_main_clusterset.m_cluster_usage += usage;
    const ClusterQuality quality{m_quality};
    graph.AttachCluster(MAIN_LEVEL, graph.DetachCluster(STAGING_LEVEL, quality, m_setindex), quality);
    RefreshEntries(graph, MAIN_LEVEL, false);
}

void GenericClusterImpl::ShrinkStorage()
{
    m_linearization.shrink_to_fit();
    m_mapping.shrink_to_fit();
    m_depgraph.ShrinkToFit();
}

void GenericClusterImpl::RemoveQueuedTxs(TxGraphImpl& graph, int level, std::span<const EntryIndex>& to_remove)
{
    ClusterSet& clusterset{graph.GetClusterSet(level)};
    clusterset.m_cluster_usage -= GetMemoryUse();
    SetType removed;
    while (!to_remove.empty()) {
        const EntryIndex idx{to_remove.front()};
        Entry& entry{graph.m_entries[idx]};
        if (entry.m_locator[level].cluster != this) break;
        const DepGraphPos pos{entry.m_locator[level].index};
        m_mapping[pos] = NO_ENTRY;
        if (level == MAIN_LEVEL) entry.m_main_lin_index = NO_LIN_INDEX;
        graph.ResetLocator(level, idx, IsOversized());
        removed.Set(pos);
        to_remove = to_remove.subspan(1);
    }
    m_depgraph.RemoveTxs(removed);
    m_mapping.resize(m_depgraph.PositionRange());
    std::erase_if(m_linearization, [&](DepGraphPos pos) { return removed[pos]; });
    ShrinkStorage();
    clusterset.m_cluster_usage += GetMemoryUse();
    graph.SetClusterQuality(level, *this,
                            OrderIsTopological() ? ClusterQuality::MUST_SPLIT : ClusterQuality::MUST_SPLIT_AND_REPAIR);
    RefreshEntries(graph, level, false);
}

bool GenericClusterImpl::SplitComponents(TxGraphImpl& graph, int level)
{
    const ClusterQuality new_quality{OrderIsTopological() ? ClusterQuality::MUST_IMPROVE : ClusterQuality::MUST_REPAIR};
    // New cluster and new position of every old position.
    std::vector<std::pair<Cluster*, DepGraphPos>> remap(m_depgraph.PositionRange());
    std::vector<Cluster*> new_clusters;
    SetType rest{m_depgraph.Positions()};
    while (rest.Any()) {
        const SetType component{m_depgraph.ComponentOf(rest)};
        const unsigned count{component.Count()};
        if (new_clusters.empty() && component == rest && component == SetType::Fill(count) && count >= 2) {
            // Connected and without holes: this cluster stays as it is.
            graph.SetClusterQuality(level, *this, new_quality);
            RefreshEntries(graph, level, false);
            return false;
        }
        Cluster* const part{graph.AttachCluster(level, graph.CreateEmptyCluster(count),
                                                count == 1 ? ClusterQuality::PROVEN_OPTIMAL : new_quality)};
        for (const DepGraphPos pos : component) remap[pos].first = part;
        new_clusters.push_back(part);
        rest -= component;
    }
    ClusterSet& clusterset{graph.GetClusterSet(level)};
    clusterset.m_cluster_usage -= GetMemoryUse();
    // Each part receives its transactions in the old order, so its linearization is the old one restricted.
    for (const DepGraphPos pos : m_linearization) {
        remap[pos].second = remap[pos].first->AppendTx(m_mapping[pos], FeePerWeight{m_depgraph.TxFeerate(pos)});
    }
    for (const DepGraphPos pos : m_linearization) {
        SetType parents;
        for (const DepGraphPos parent : m_depgraph.DirectParents(pos)) parents.Set(remap[parent].second);
        remap[pos].first->AddParents(parents, remap[pos].second);
    }
    for (Cluster* const part : new_clusters) {
        part->RefreshEntries(graph, level, false);
        part->ShrinkStorage();
        clusterset.m_cluster_usage += part->GetMemoryUse();
    }
    Clear();
    return true;
}

void GenericClusterImpl::Merge(TxGraphImpl& graph, int level, Cluster& other)
{
    std::vector<DepGraphPos> remap(other.GetPositionRange(), 0);
    other.DrainTransactions(
        [&](DepGraphPos pos, EntryIndex entry, const FeePerWeight& feerate) {
            const DepGraphPos new_pos{m_depgraph.InsertTx(feerate)};
            remap[pos] = new_pos;
            if (m_mapping.size() <= new_pos) m_mapping.resize(new_pos + 1, NO_ENTRY);
            m_mapping[new_pos] = entry;
            m_linearization.push_back(new_pos);
        },
        [&](DepGraphPos pos, EntryIndex idx, const SetType& parents) {
            SetType new_parents;
            for (const DepGraphPos parent : parents) new_parents.Set(remap[parent]);
            m_depgraph.AddParents(new_parents, remap[pos]);
            Entry& entry{graph.m_entries[idx]};
            if (level == MAIN_LEVEL) graph.UnindexMainChunk(entry);
            entry.m_locator[level].SetPresent(this, remap[pos]);
        });
}

void GenericClusterImpl::AddQueuedDependencies(TxGraphImpl& graph, int level, std::span<const EntryPair> to_apply)
{
    std::vector<EntryPair> deps(to_apply.begin(), to_apply.end());
    std::sort(deps.begin(), deps.end(), [](const EntryPair& a, const EntryPair& b) { return a.second < b.second; });
    for (auto run{deps.begin()}; run != deps.end();) {
        const EntryIndex child{run->second};
        SetType parents;
        for (; run != deps.end() && run->second == child; ++run) {
            parents.Set(graph.m_entries[run->first].m_locator[level].index);
        }
        m_depgraph.AddParents(parents, graph.m_entries[child].m_locator[level].index);
    }
    graph.SetClusterQuality(level, *this, ClusterQuality::MUST_REPAIR);
    RefreshEntries(graph, level, false);
}

std::pair<uint64_t, bool> GenericClusterImpl::ImproveLinearization(TxGraphImpl& graph, int level, uint64_t max_cost)
{
    if (IsProvenOptimal()) return {0, false};
    const uint64_t seed{graph.m_random.Next64()};
    const auto fallback = [&](DepGraphPos a, DepGraphPos b) { return graph.CompareEntries(m_mapping[a], m_mapping[b]); };
    LinearizationResult result{
        ComputeLinearization(m_depgraph, max_cost, seed, fallback, m_linearization, OrderIsTopological())};
    PostProcessLinearization(m_depgraph, result.linearization);
    // Copied in place: the buffer's capacity is part of the memory charge.
    std::copy(result.linearization.begin(), result.linearization.end(), m_linearization.begin());

    bool improved{false};
    if (result.proven_optimal) {
        graph.SetClusterQuality(level, *this, ClusterQuality::PROVEN_OPTIMAL);
        improved = true;
    } else if (max_cost >= graph.m_good_enough_cost) {
        if (!IsGoodEnough()) {
            graph.SetClusterQuality(level, *this, ClusterQuality::GOOD_ENOUGH);
            improved = true;
        }
    } else if (!OrderIsTopological()) {
        graph.SetClusterQuality(level, *this, ClusterQuality::MUST_IMPROVE);
        improved = true;
    }
    RefreshEntries(graph, level, false);
    return {result.cost, improved};
}

void GenericClusterImpl::CollectChunkFeerates(std::vector<FeeFrac>& out) const
{
    const std::vector<FeeFrac> chunks{ChunkFeerates(m_depgraph, m_linearization)};
    out.insert(out.end(), chunks.begin(), chunks.end());
}

uint64_t GenericClusterImpl::CollectTrimData(std::vector<TrimCandidate>& out, std::vector<EntryPair>& deps) const
{
    uint64_t total{0};
    size_t lin_index{0};
    for (const TxSetInfo& chunk : ChunkSets(m_depgraph, m_linearization)) {
        for (unsigned i{0}; i < chunk.transactions.Count(); ++i, ++lin_index) {
            const DepGraphPos pos{m_linearization[lin_index]};
            const auto size{static_cast<uint32_t>(m_depgraph.TxFeerate(pos).size)};
            out.push_back({.chunk_feerate = FeePerWeight{chunk.feerate}, .entry = m_mapping[pos], .tx_size = size});
            if (lin_index > 0) deps.emplace_back(m_mapping[m_linearization[lin_index - 1]], m_mapping[pos]);
            total += size;
        }
    }
    return total;
}

void GenericClusterImpl::CollectRefs(const TxGraphImpl& graph, PositionRefs& args, std::vector<TxGraph::Ref*>& out,
                                     bool ancestors) const
{
    SetType all;
    while (!args.empty() && args.front().first == this) {
        all |= ancestors ? m_depgraph.Ancestors(args.front().second) : m_depgraph.Descendants(args.front().second);
        args = args.subspan(1);
    }
    for (const DepGraphPos pos : all) out.push_back(graph.m_entries[m_mapping[pos]].m_ref);
}

void GenericClusterImpl::CollectAncestorRefs(const TxGraphImpl& graph, PositionRefs& args,
                                             std::vector<TxGraph::Ref*>& out) const
{
    CollectRefs(graph, args, out, true);
}

void GenericClusterImpl::CollectDescendantRefs(const TxGraphImpl& graph, PositionRefs& args,
                                               std::vector<TxGraph::Ref*>& out) const
{
    CollectRefs(graph, args, out, false);
}

bool GenericClusterImpl::FillClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> range,
                                         LinearizationIndex start) const
{
    for (size_t i{0}; i < range.size(); ++i) range[i] = graph.m_entries[m_mapping[m_linearization[start + i]]].m_ref;
    return start + range.size() == m_linearization.size();
}

void GenericClusterImpl::SetPositionFee(TxGraphImpl& graph, int level, DepGraphPos pos, int64_t fee)
{
    if (m_depgraph.TxFeerate(pos).fee == fee) return;
    m_depgraph.TxFeerate(pos).fee = fee;
    if (IsGoodEnough()) graph.SetClusterQuality(level, *this, ClusterQuality::MUST_IMPROVE);
    RefreshEntries(graph, level, false);
}

void GenericClusterImpl::CheckInvariants(const TxGraphImpl& graph, int level) const
{
    Assert(m_depgraph.PositionRange() == m_mapping.size());
    Assert(m_depgraph.TxCount() == m_linearization.size());
    if (!NeedsSplit()) Assert(m_depgraph.Positions() == SetType::Fill(m_depgraph.TxCount()));
    Assert(m_depgraph.IsAcyclic());

    const bool check_main{level == MAIN_LEVEL && IsGoodEnough()};
    const bool check_chunkindex{graph.m_main_clusterset.m_pending_removals.empty()};
    const std::vector<TxSetInfo> linchunking{ChunkSets(m_depgraph, m_linearization)};
    // Locals are named as in the reported conditions.
    SetType m_done;
    FeeFrac equal_feerate_prefix;
    size_t chunk_num{0};
    LinearizationIndex chunk_pos{0};
    for (LinearizationIndex linindex{0}; linindex < m_linearization.size(); ++linindex) {
        const DepGraphPos lin_pos{m_linearization[linindex]};
        Assert(lin_pos < m_mapping.size());
        m_done.Set(lin_pos);
        if (OrderIsTopological()) Assert(m_done.IsSupersetOf(m_depgraph.Ancestors(lin_pos)));
        const Entry& entry{graph.m_entries[m_mapping[lin_pos]]};
        Assert(entry.m_locator[level].cluster == this);
        Assert(entry.m_locator[level].index == lin_pos);
        if (!check_main) continue;
        Assert(entry.m_main_lin_index == linindex);
        if (chunk_pos == 0) {
            Assert(chunk_num < linchunking.size());
            if (ByRatio{linchunking[chunk_num].feerate} < ByRatio{equal_feerate_prefix}) {
                equal_feerate_prefix = linchunking[chunk_num].feerate;
            } else {
                Assert(ByRatio{linchunking[chunk_num].feerate} == ByRatio{equal_feerate_prefix});
                equal_feerate_prefix += linchunking[chunk_num].feerate;
            }
        }
        Assert(entry.m_main_chunk_feerate == linchunking[chunk_num].feerate);
        Assert(entry.m_main_equal_feerate_chunk_prefix_size == equal_feerate_prefix.size);
        ++chunk_pos;
        const bool is_chunk_end{chunk_pos == linchunking[chunk_num].transactions.Count()};
        if (check_chunkindex) {
            const ChunkData* const chunk{graph.FindMainChunk(entry)};
            Assert((chunk != nullptr) == is_chunk_end);
            if (is_chunk_end) {
                const ChunkData& chunk_data{*chunk};
                if (chunk_pos == 1 && chunk_num + 1 == linchunking.size()) {
                    Assert(chunk_data.m_chunk_count == LinearizationIndex(-1));
                } else {
                    Assert(chunk_data.m_chunk_count == chunk_pos);
                }
            }
        }
        if (is_chunk_end) {
            Assert(m_depgraph.IsConnected(linchunking[chunk_num].transactions));
            ++chunk_num;
            chunk_pos = 0;
        }
    }
    Assert(m_done == m_depgraph.Positions());
}

// ---- SingletonClusterImpl ----

uint64_t SingletonClusterImpl::GetTotalTxSize() const noexcept
{
    return IsEmpty() ? 0 : static_cast<uint64_t>(m_feerate.size);
}

DepGraphPos SingletonClusterImpl::AppendTx(EntryIndex entry, const FeePerWeight& feerate)
{
    m_tx_entry = entry;
    m_feerate = feerate;
    return 0;
}

void SingletonClusterImpl::DrainTransactions(const TxVisitor& visit_tx, const ParentsVisitor& visit_parents)
{
    if (IsEmpty()) return;
    visit_tx(0, m_tx_entry, m_feerate);
    visit_parents(0, m_tx_entry, SetType{});
    m_tx_entry = NO_ENTRY;
}

int SingletonClusterImpl::GetLevel(const TxGraphImpl& graph) const
{
    if (IsEmpty()) return -1;
    const Entry& entry{graph.m_entries[m_tx_entry]};
    if (entry.m_locator[MAIN_LEVEL].cluster == this) return MAIN_LEVEL;
    Assert(entry.m_locator[STAGING_LEVEL].cluster == this);
    return STAGING_LEVEL;
}

void SingletonClusterImpl::RefreshEntries(TxGraphImpl& graph, int level, bool rename)
{
    if (IsEmpty()) return;
    Entry& entry{graph.m_entries[m_tx_entry]};
    if (level == MAIN_LEVEL && !rename) graph.UnindexMainChunk(entry);
    entry.m_locator[level].SetPresent(this, 0);
    if (level != MAIN_LEVEL || !(rename || IsGoodEnough())) return;
    SetMainFields(entry, 0, m_feerate, m_feerate.size, m_tx_entry);
    if (!rename) graph.IndexMainChunk(m_tx_entry, NO_LIN_INDEX);
}

void SingletonClusterImpl::ClearAllChunkData(TxGraphImpl& graph)
{
    if (!IsEmpty()) graph.UnindexMainChunk(graph.m_entries[m_tx_entry]);
}

Cluster* SingletonClusterImpl::CloneToStaging(TxGraphImpl& graph) const
{
    auto copy{std::make_unique<SingletonClusterImpl>(graph.m_next_sequence_counter++)};
    copy->m_feerate = m_feerate;
    copy->m_tx_entry = m_tx_entry;
    Cluster* const result{graph.AttachCluster(STAGING_LEVEL, std::move(copy), m_quality)};
    result->RefreshEntries(graph, STAGING_LEVEL, false);
    graph.GetClusterSet(STAGING_LEVEL).m_cluster_usage += result->GetMemoryUse();
    return result;
}

void SingletonClusterImpl::CollectMainClusters(const TxGraphImpl& graph, std::vector<Cluster*>& out) const
{
    if (IsEmpty()) return;
    Cluster* const main{graph.m_entries[m_tx_entry].m_locator[MAIN_LEVEL].cluster};
    if (main != nullptr) out.push_back(main);
}

void SingletonClusterImpl::MarkStagingMissing(TxGraphImpl& graph) const
{
    if (!IsEmpty()) graph.m_entries[m_tx_entry].m_locator[STAGING_LEVEL].SetMissing();
}

void SingletonClusterImpl::RemoveAll(TxGraphImpl& graph, int level)
{
    graph.GetClusterSet(level).m_cluster_usage -= GetMemoryUse();
    if (!IsEmpty()) graph.ResetLocator(level, m_tx_entry, IsOversized());
    m_tx_entry = NO_ENTRY;
}

void SingletonClusterImpl::PromoteToMain(TxGraphImpl& graph)
{
    MarkStagingMissing(graph);
    graph.GetClusterSet(STAGING_LEVEL).m_cluster_usage -= GetMemoryUse();
    graph.m_main_clusterset.m_cluster_usage += GetMemoryUse();
    const ClusterQuality quality{m_quality};
    graph.AttachCluster(MAIN_LEVEL, graph.DetachCluster(STAGING_LEVEL, quality, m_setindex), quality);
    RefreshEntries(graph, MAIN_LEVEL, false);
}

void SingletonClusterImpl::RemoveQueuedTxs(TxGraphImpl& graph, int level, std::span<const EntryIndex>& to_remove)
{
    const EntryIndex idx{to_remove.front()};
    while (!to_remove.empty() && to_remove.front() == idx) to_remove = to_remove.subspan(1);
    graph.ResetLocator(level, idx, IsOversized());
    m_tx_entry = NO_ENTRY;
    graph.SetClusterQuality(level, *this, ClusterQuality::MUST_SPLIT);
}

bool SingletonClusterImpl::SplitComponents(TxGraphImpl& graph, int level)
{
    // A singleton is split only once its transaction is gone.
    graph.GetClusterSet(level).m_cluster_usage -= GetMemoryUse();
    return true;
}

std::pair<uint64_t, bool> SingletonClusterImpl::ImproveLinearization(TxGraphImpl&, int, uint64_t)
{
    Assert(!"a singleton cluster is never relinearized");
    return {0, false};
}

void SingletonClusterImpl::CollectChunkFeerates(std::vector<FeeFrac>& out) const
{
    if (!IsEmpty()) out.push_back(m_feerate);
}

uint64_t SingletonClusterImpl::CollectTrimData(std::vector<TrimCandidate>& out, std::vector<EntryPair>&) const
{
    if (IsEmpty()) return 0;
    const auto size{static_cast<uint32_t>(m_feerate.size)};
    out.push_back({.chunk_feerate = m_feerate, .entry = m_tx_entry, .tx_size = size});
    return size;
}

void SingletonClusterImpl::CollectRefs(const TxGraphImpl& graph, PositionRefs& args,
                                       std::vector<TxGraph::Ref*>& out) const
{
    while (!args.empty() && args.front().first == this) args = args.subspan(1);
    out.push_back(graph.m_entries[m_tx_entry].m_ref);
}

void SingletonClusterImpl::CollectAncestorRefs(const TxGraphImpl& graph, PositionRefs& args,
                                               std::vector<TxGraph::Ref*>& out) const
{
    CollectRefs(graph, args, out);
}

void SingletonClusterImpl::CollectDescendantRefs(const TxGraphImpl& graph, PositionRefs& args,
                                                 std::vector<TxGraph::Ref*>& out) const
{
    CollectRefs(graph, args, out);
}

bool SingletonClusterImpl::FillClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> range,
                                           LinearizationIndex) const
{
    if (!range.empty()) range[0] = graph.m_entries[m_tx_entry].m_ref;
    return true;
}

void SingletonClusterImpl::SetPositionFee(TxGraphImpl& graph, int level, DepGraphPos, int64_t fee)
{
    m_feerate.fee = fee;
    RefreshEntries(graph, level, false);
}

void SingletonClusterImpl::CheckInvariants(const TxGraphImpl& graph, int level) const
{
    if (IsEmpty()) return;
    const Entry& entry{graph.m_entries[m_tx_entry]};
    Assert(entry.m_locator[level].cluster == this);
    Assert(entry.m_locator[level].index == 0);
    if (level != MAIN_LEVEL || !IsGoodEnough()) return;
    Assert(entry.m_main_lin_index == 0);
    Assert(entry.m_main_chunk_feerate == m_feerate);
    Assert(entry.m_main_equal_feerate_chunk_prefix_size == m_feerate.size);
    if (graph.m_main_clusterset.m_pending_removals.empty()) {
        const ChunkData* const chunk_data{graph.FindMainChunk(entry)};
        Assert(chunk_data != nullptr);
        Assert(chunk_data->m_chunk_count == LinearizationIndex(-1));
    }
}

} // namespace txgraph
