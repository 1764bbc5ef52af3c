// The lazy pipeline of the transaction graph: queued removals and edges
// become clusters again when a query needs them, in fixed stages (apply
// removals, split, group and decide oversize, merge and add edges, make
// acceptable); trimming of oversized groups; and budgeted background
// linearization.
#include <txgraph_impl.h>
#include <util/check.h>

#include <algorithm>
#include <queue>

namespace txgraph {

namespace {

/** Cluster order: by sequence, a missing cluster first. */
bool ClusterBefore(const Cluster* a, const Cluster* b) noexcept
{
    if (a == nullptr || b == nullptr) return a == nullptr && b != nullptr;
    return a->m_sequence < b->m_sequence;
}

/** Union-find record of one cluster while grouping. */
struct GroupNode {
    uint64_t sequence;
    GroupNode* parent;
    unsigned rank;
};

GroupNode* FindRoot(GroupNode* node) noexcept
{
    while (node->parent != node) {
        node->parent = node->parent->parent; // path halving
        node = node->parent;
    }
    return node;
}

TrimCandidate* FindRoot(TrimCandidate* cand) noexcept
{
    while (cand->set_parent != cand) {
        cand->set_parent = cand->set_parent->set_parent;
        cand = cand->set_parent;
    }
    return cand;
}

} // namespace

void TxGraphImpl::ProcessPendingRemovals(int up_to_level)
{
    for (int level{0}; level <= std::min(up_to_level, TopLevel()); ++level) {
        ClusterSet& clusterset{GetClusterSet(level)};
        if (clusterset.m_pending_removals.empty()) continue;
        std::vector<EntryIndex>& removals{clusterset.m_pending_removals};
        if (level == STAGING_LEVEL) {
            // Removals act on staging copies; main stays untouched.
            for (const EntryIndex idx : removals) {
                const auto [cluster, found_level]{FindClusterWithLevel(idx, STAGING_LEVEL)};
                if (cluster != nullptr && found_level == MAIN_LEVEL) {
                    RaiseToAcceptable(*cluster, MAIN_LEVEL);
                    cluster->CloneToStaging(*this);
                }
            }
        }
        std::sort(removals.begin(), removals.end(), [&](EntryIndex a, EntryIndex b) {
            return ClusterBefore(m_entries[a].m_locator[level].cluster, m_entries[b].m_locator[level].cluster);
        });
        std::span<const EntryIndex> rest{removals};
        while (!rest.empty()) {
            Cluster* const cluster{m_entries[rest.front()].m_locator[level].cluster};
            if (cluster != nullptr) {
                cluster->RemoveQueuedTxs(*this, level, rest);
            } else {
                rest = rest.subspan(1); // no longer at this level
            }
        }
        removals.clear();
    }
    CompactEntriesIfClean();
}

void TxGraphImpl::SplitFlaggedClusters(int up_to_level)
{
    ProcessPendingRemovals(up_to_level);
    for (int level{0}; level <= std::min(up_to_level, TopLevel()); ++level) {
        ClusterSet& clusterset{GetClusterSet(level)};
        for (const ClusterQuality quality : {ClusterQuality::MUST_SPLIT_AND_REPAIR, ClusterQuality::MUST_SPLIT}) {
            auto& clusters{clusterset.m_clusters[static_cast<size_t>(quality)]};
            while (!clusters.empty()) {
                Cluster& cluster{*clusters.back()};
                ProcessPendingRemovals(level);
                if (cluster.SplitComponents(*this, level)) DetachCluster(level, quality, cluster.m_setindex);
            }
        }
    }
}

void TxGraphImpl::FormMergeGroups(int level)
{
    ClusterSet& clusterset{GetClusterSet(level)};
    if (clusterset.m_grouping) return;
    SplitFlaggedClusters(level);

    std::vector<Cluster*> clusters;
    for (int lower{0}; lower <= level; ++lower) {
        for (const auto& cluster : GetClusterSet(lower).m_clusters[static_cast<size_t>(ClusterQuality::SINGLETON_TOO_LARGE)]) {
            if (Cluster* const found{FindCluster(cluster->GetClusterEntry(0), level)}) clusters.push_back(found);
        }
    }
    // Edges with the child's cluster; an edge with an absent end is dropped for good.
    std::vector<std::pair<EntryPair, Cluster*>> deps;
    for (const EntryPair& dep : clusterset.m_pending_deps) {
        Cluster* const parent{FindCluster(dep.first, level)};
        Cluster* const child{FindCluster(dep.second, level)};
        if (parent == nullptr || child == nullptr) continue;
        clusters.push_back(parent);
        if (child != parent) clusters.push_back(child);
        deps.emplace_back(dep, child);
    }
    std::sort(clusters.begin(), clusters.end(), ClusterBefore);
    clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
    std::sort(deps.begin(), deps.end(), [](const auto& a, const auto& b) { return ClusterBefore(a.second, b.second); });

    std::vector<GroupNode> nodes(clusters.size());
    for (size_t i{0}; i < clusters.size(); ++i) nodes[i] = {clusters[i]->m_sequence, &nodes[i], 0};
    const auto node_of = [&](const Cluster* cluster) {
        const auto it{std::lower_bound(nodes.begin(), nodes.end(), cluster->m_sequence,
                                       [](const GroupNode& node, uint64_t seq) { return node.sequence < seq; })};
        return &*it;
    };
    for (const auto& [dep, child_cluster] : deps) {
        Cluster* const parent_cluster{FindCluster(dep.first, level)};
        if (parent_cluster == child_cluster) continue;
        GroupNode* const parent_root{FindRoot(node_of(parent_cluster))};
        GroupNode* const child_root{FindRoot(node_of(child_cluster))};
        if (parent_root == child_root) continue;
        if (child_root->rank > parent_root->rank) {
            parent_root->parent = child_root;
        } else {
            if (child_root->rank == parent_root->rank) ++parent_root->rank;
            child_root->parent = parent_root;
        }
    }

    std::vector<std::pair<Cluster*, uint64_t>> tagged_clusters;
    for (Cluster* const cluster : clusters) tagged_clusters.emplace_back(cluster, FindRoot(node_of(cluster))->sequence);
    std::vector<std::pair<EntryPair, uint64_t>> tagged_deps;
    for (const auto& [dep, child_cluster] : deps) tagged_deps.emplace_back(dep, FindRoot(node_of(child_cluster))->sequence);
    const auto by_rep = [](const auto& a, const auto& b) { return a.second < b.second; };
    std::sort(tagged_clusters.begin(), tagged_clusters.end(), by_rep);
    std::sort(tagged_deps.begin(), tagged_deps.end(), by_rep);

    Grouping& grouping{clusterset.m_grouping.emplace()};
    clusterset.m_pending_deps.clear();
    clusterset.m_oversized = false;
    auto dep_it{tagged_deps.begin()};
    for (auto it{tagged_clusters.begin()}; it != tagged_clusters.end();) {
        const uint64_t rep{it->second};
        GroupRange range{.first_cluster = static_cast<uint32_t>(grouping.m_members.size()),
                         .cluster_count = 0,
                         .first_dep = static_cast<uint32_t>(clusterset.m_pending_deps.size()),
                         .dep_count = 0};
        uint64_t total_count{0};
        uint64_t total_size{0};
        for (; it != tagged_clusters.end() && it->second == rep; ++it) {
            grouping.m_members.push_back(it->first);
            ++range.cluster_count;
            total_count += it->first->GetTxCount();
            total_size += it->first->GetTotalTxSize();
        }
        for (; dep_it != tagged_deps.end() && dep_it->second == rep; ++dep_it) {
            clusterset.m_pending_deps.push_back(dep_it->first);
            ++range.dep_count;
        }
        grouping.m_ranges.push_back(range);
        if (total_count > m_max_cluster_count || total_size > m_max_cluster_size) clusterset.m_oversized = true;
    }
    CompactEntriesIfClean();
}

bool TxGraphImpl::IsOversized(Level level_in)
{
    const int level{ToLevel(level_in)};
    ClusterSet& clusterset{GetClusterSet(level)};
    if (clusterset.m_oversized.has_value()) return *clusterset.m_oversized;
    ProcessPendingRemovals(level);
    if (clusterset.m_oversized_tx_count > 0) {
        clusterset.m_oversized = true;
        return true;
    }
    FormMergeGroups(level);
    return *Assert(clusterset.m_oversized);
}

void TxGraphImpl::MergeGroup(int level, std::span<Cluster*> members)
{
    ClusterSet& clusterset{GetClusterSet(level)};
    uint64_t total{0};
    for (Cluster* const member : members) {
        clusterset.m_cluster_usage -= member->GetMemoryUse();
        total += member->GetTxCount();
    }
    Assert(total <= CLUSTER_COUNT_CEILING);
    // The largest member keeps its storage when it has room for everyone.
    std::iter_swap(members.begin(), std::max_element(members.begin(), members.end(), [](Cluster* a, Cluster* b) {
                       return a->GetTxCount() < b->GetTxCount();
                   }));
    Cluster* target{members.front()};
    std::span<Cluster*> others{members.subspan(1)};
    if (target->GetMaxTxCount() < total) {
        target = AttachCluster(level, CreateEmptyCluster(static_cast<DepGraphPos>(total)), ClusterQuality::PROVEN_OPTIMAL);
        others = members;
    }
    for (Cluster* const other : others) {
        target->Merge(*this, level, *other);
        DetachCluster(level, other->m_quality, other->m_setindex);
    }
    target->ShrinkStorage();
    clusterset.m_cluster_usage += target->GetMemoryUse();
}

void TxGraphImpl::ProcessPendingEdges(int level)
{
    ClusterSet& clusterset{GetClusterSet(level)};
    if (clusterset.m_oversized == true) return;
    FormMergeGroups(level);
    if (*Assert(clusterset.m_oversized) || clusterset.m_pending_deps.empty()) return;
    Grouping& grouping{*clusterset.m_grouping};
    for (const GroupRange& range : grouping.m_ranges) {
        const std::span<Cluster*> members{grouping.m_members.data() + range.first_cluster, range.cluster_count};
        if (level == STAGING_LEVEL) {
            for (Cluster*& member : members) {
                if (member->GetLevel(*this) != MAIN_LEVEL) continue;
                RaiseToAcceptable(*member, MAIN_LEVEL);
                member = member->CloneToStaging(*this);
            }
        }
        if (members.size() > 1) MergeGroup(level, members);
        const std::span<const EntryPair> deps{clusterset.m_pending_deps.data() + range.first_dep, range.dep_count};
        FindCluster(deps.front().second, level)->AddQueuedDependencies(*this, level, deps);
    }
    clusterset.m_pending_deps.clear();
    CompactEntriesIfClean();
    clusterset.m_grouping.emplace();
}

void TxGraphImpl::RaiseToAcceptable(Cluster& cluster, int level)
{
    if (cluster.m_quality == ClusterQuality::MUST_REPAIR || cluster.m_quality == ClusterQuality::MUST_IMPROVE) {
        cluster.ImproveLinearization(*this, level, m_good_enough_cost);
    }
}

void TxGraphImpl::MakeAllAcceptable(int level)
{
    ProcessPendingEdges(level);
    ClusterSet& clusterset{GetClusterSet(level)};
    if (clusterset.m_oversized == true) return;
    for (const ClusterQuality quality : {ClusterQuality::MUST_REPAIR, ClusterQuality::MUST_IMPROVE}) {
        auto& clusters{clusterset.m_clusters[static_cast<size_t>(quality)]};
        while (!clusters.empty()) clusters.back()->ImproveLinearization(*this, level, m_good_enough_cost);
    }
}

bool TxGraphImpl::DoLinearizationWork(uint64_t max_cost)
{
    uint64_t used{0};
    for (const ClusterQuality quality :
         {ClusterQuality::MUST_REPAIR, ClusterQuality::MUST_IMPROVE, ClusterQuality::GOOD_ENOUGH}) {
        for (int level{TopLevel()}; level >= MAIN_LEVEL; --level) {
            if (level == MAIN_LEVEL && m_builder_count > 0) continue;
            ProcessPendingEdges(level);
            ClusterSet& clusterset{GetClusterSet(level)};
            if (clusterset.m_oversized == true) continue;
            auto& clusters{clusterset.m_clusters[static_cast<size_t>(quality)]};
            while (!clusters.empty()) {
                if (used >= max_cost) return false;
                Cluster& cluster{*clusters[m_random.NextBelow(clusters.size())]};
                uint64_t budget{max_cost - used};
                if (quality != ClusterQuality::GOOD_ENOUGH) budget = std::min(budget, m_good_enough_cost);
                const auto [cost, improved]{cluster.ImproveLinearization(*this, level, budget)};
                used += cost;
                if (!improved) return false;
            }
        }
    }
    return true;
}

void TxGraphImpl::TrimGroup(int level, const GroupRange& range, std::vector<Ref*>& removed)
{
    ClusterSet& clusterset{GetClusterSet(level)};
    std::vector<TrimCandidate> cands;
    std::vector<EntryPair> links;
    uint64_t total_size{0};
    for (uint32_t i{0}; i < range.cluster_count; ++i) {
        Cluster& member{*clusterset.m_grouping->m_members[range.first_cluster + i]};
        RaiseToAcceptable(member, member.GetLevel(*this));
        total_size += member.CollectTrimData(cands, links);
    }
    if (cands.size() <= m_max_cluster_count && total_size <= m_max_cluster_size) return;

    std::sort(cands.begin(), cands.end(), [](const TrimCandidate& a, const TrimCandidate& b) { return a.entry < b.entry; });
    links.insert(links.end(), clusterset.m_pending_deps.begin() + range.first_dep,
                 clusterset.m_pending_deps.begin() + range.first_dep + range.dep_count);
    const auto cand_of = [&](EntryIndex idx) {
        return &*std::lower_bound(cands.begin(), cands.end(), idx,
                                  [](const TrimCandidate& c, EntryIndex e) { return c.entry < e; });
    };
    // Parent links sorted by child, child links sorted by parent; each candidate knows its runs.
    std::sort(links.begin(), links.end(), [](const EntryPair& a, const EntryPair& b) { return a.second < b.second; });
    for (uint32_t i{0}; i < links.size(); ++i) {
        TrimCandidate* const child{cand_of(links[i].second)};
        if (child->parent_count++ == 0) child->first_parent = i;
        ++child->unmet_parents;
    }
    std::vector<EntryPair> child_links{links};
    std::sort(child_links.begin(), child_links.end(), [](const EntryPair& a, const EntryPair& b) { return a.first < b.first; });
    for (uint32_t i{0}; i < child_links.size(); ++i) {
        TrimCandidate* const parent{cand_of(child_links[i].first)};
        if (parent->child_count++ == 0) parent->first_child = i;
    }

    // Best chunk fee rate first; at equal rates the smaller chunk.
    const auto worse = [](const TrimCandidate* a, const TrimCandidate* b) { return a->chunk_feerate < b->chunk_feerate; };
    std::priority_queue<TrimCandidate*, std::vector<TrimCandidate*>, decltype(worse)> ready{worse};
    for (TrimCandidate& cand : cands) {
        if (cand.parent_count == 0 && cand.tx_size <= m_max_cluster_size) ready.push(&cand);
    }
    constexpr uint32_t RETAINED{static_cast<uint32_t>(-1)};
    std::vector<TrimCandidate*> roots;
    while (!ready.empty()) {
        TrimCandidate* const cand{ready.top()};
        ready.pop();
        cand->set_parent = cand;
        cand->set_count = 1;
        cand->set_size = cand->tx_size;
        roots.clear();
        uint64_t count{1};
        uint64_t size{cand->tx_size};
        for (uint32_t i{0}; i < cand->parent_count; ++i) {
            TrimCandidate* const root{FindRoot(cand_of(links[cand->first_parent + i].first))};
            if (std::find(roots.begin(), roots.end(), root) != roots.end()) continue;
            roots.push_back(root);
            count += root->set_count;
            size += root->set_size;
        }
        if (count > m_max_cluster_count || size > m_max_cluster_size) continue;
        TrimCandidate* set{cand};
        for (TrimCandidate* const root : roots) {
            // The larger set becomes the root; the parent side wins a tie.
            TrimCandidate* const new_root{set->set_count > root->set_count ? set : root};
            TrimCandidate* const absorbed{new_root == set ? root : set};
            absorbed->set_parent = new_root;
            new_root->set_count += absorbed->set_count;
            new_root->set_size += absorbed->set_size;
            set = new_root;
        }
        cand->unmet_parents = RETAINED;
        for (uint32_t i{0}; i < cand->child_count; ++i) {
            TrimCandidate* const child{cand_of(child_links[cand->first_child + i].second)};
            if (--child->unmet_parents == 0) ready.push(child);
        }
    }
    for (const TrimCandidate& cand : cands) {
        if (cand.unmet_parents == RETAINED) continue;
        removed.push_back(m_entries[cand.entry].m_ref);
        clusterset.m_pending_removals.push_back(cand.entry);
    }
}

std::vector<TxGraph::Ref*> TxGraphImpl::TrimOversized()
{
    const int level{TopLevel()};
    ClusterSet& clusterset{GetClusterSet(level)};
    if (clusterset.m_oversized == false) return {};
    FormMergeGroups(level);
    if (!*Assert(clusterset.m_oversized)) return {};
    std::vector<Ref*> removed;
    for (const GroupRange& range : clusterset.m_grouping->m_ranges) TrimGroup(level, range, removed);
    clusterset.m_grouping.reset();
    clusterset.m_oversized = false;
    return removed;
}

} // namespace txgraph
