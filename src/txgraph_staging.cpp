// The staging level of the transaction graph (copy-on-write at cluster
// granularity, committed or dropped as a whole), the queries that compare it
// with main, and the graph's full consistency check.
#include <txgraph_impl.h>
#include <util/check.h>

#include <algorithm>
#include <set>

namespace txgraph {

void TxGraphImpl::OpenStaging()
{
    Assert(!m_staging_clusterset);
    // Main as far as it goes: only an oversized main keeps edges pending.
    SplitFlaggedClusters(MAIN_LEVEL);
    ProcessPendingEdges(MAIN_LEVEL);
    ClusterSet& staging{m_staging_clusterset.emplace()};
    staging.m_tx_count = m_main_clusterset.m_tx_count;
    staging.m_oversized_tx_count = m_main_clusterset.m_oversized_tx_count;
    staging.m_pending_deps = m_main_clusterset.m_pending_deps;
    staging.m_grouping = m_main_clusterset.m_grouping;
    staging.m_oversized = m_main_clusterset.m_oversized;
}

void TxGraphImpl::DropStaging()
{
    Assert(m_staging_clusterset);
    for (const EntryIndex idx : m_staging_clusterset->m_removed) m_entries[idx].m_locator[STAGING_LEVEL].SetMissing();
    for (const auto& list : m_staging_clusterset->m_clusters) {
        for (const auto& cluster : list) cluster->MarkStagingMissing(*this);
    }
    m_staging_clusterset.reset();
    CompactEntriesIfClean();
    // Handles that died meanwhile queued removals at main without touching its oversize flag.
    if (!m_main_clusterset.m_grouping) {
        if (m_main_clusterset.m_pending_removals.empty() && m_main_clusterset.m_oversized_tx_count > 0) {
            m_main_clusterset.m_oversized = true;
        } else {
            m_main_clusterset.m_oversized.reset();
        }
    }
}

std::vector<Cluster*> TxGraphImpl::FindConflictingMainClusters() const
{
    std::vector<Cluster*> conflicts;
    for (const EntryIndex idx : m_staging_clusterset->m_removed) {
        const Locator& main{m_entries[idx].m_locator[MAIN_LEVEL]};
        if (main.IsPresent()) conflicts.push_back(main.cluster);
    }
    for (const auto& list : m_staging_clusterset->m_clusters) {
        for (const auto& cluster : list) cluster->CollectMainClusters(*this, conflicts);
    }
    std::sort(conflicts.begin(), conflicts.end(),
              [](const Cluster* a, const Cluster* b) { return a->m_sequence < b->m_sequence; });
    conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());
    return conflicts;
}

void TxGraphImpl::CommitStagingChanges()
{
    Assert(m_staging_clusterset);
    Assert(m_builder_count == 0);
    ProcessPendingRemovals(STAGING_LEVEL);
    for (Cluster* const cluster : FindConflictingMainClusters()) {
        cluster->RemoveAll(*this, MAIN_LEVEL);
        DetachCluster(MAIN_LEVEL, cluster->m_quality, cluster->m_setindex);
    }
    ClusterSet& staging{*m_staging_clusterset};
    for (const EntryIndex idx : staging.m_removed) m_entries[idx].m_locator[STAGING_LEVEL].SetMissing();
    for (auto& list : staging.m_clusters) {
        while (!list.empty()) list.back()->PromoteToMain(*this);
    }
    m_main_clusterset.m_pending_deps = std::move(staging.m_pending_deps);
    m_main_clusterset.m_pending_removals = std::move(staging.m_pending_removals);
    m_main_clusterset.m_grouping = std::move(staging.m_grouping);
    m_main_clusterset.m_oversized = staging.m_oversized;
    m_main_clusterset.m_tx_count = staging.m_tx_count;
    m_main_clusterset.m_oversized_tx_count = staging.m_oversized_tx_count;
    m_staging_clusterset.reset();
    CompactEntriesIfClean();
}

uint32_t TxGraphImpl::CountClustersOf(std::span<const Ref* const> refs, Level level_in)
{
    const int level{ToLevel(level_in)};
    ProcessPendingEdges(level);
    std::vector<const Cluster*> clusters;
    for (const Ref* const ref : refs) {
        const auto idx{ref == nullptr ? std::nullopt : BoundIndex(*ref)};
        if (!idx) continue;
        if (const Cluster* const cluster{FindCluster(*idx, level)}) clusters.push_back(cluster);
    }
    std::sort(clusters.begin(), clusters.end(),
              [](const Cluster* a, const Cluster* b) { return a->m_sequence < b->m_sequence; });
    return static_cast<uint32_t>(std::unique(clusters.begin(), clusters.end()) - clusters.begin());
}

std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>> TxGraphImpl::GetMainStagingChunkFeerates()
{
    Assert(m_staging_clusterset);
    MakeAllAcceptable(MAIN_LEVEL);
    MakeAllAcceptable(STAGING_LEVEL);
    std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>> result;
    for (const Cluster* const cluster : FindConflictingMainClusters()) cluster->CollectChunkFeerates(result.first);
    for (const auto& list : m_staging_clusterset->m_clusters) {
        for (const auto& cluster : list) cluster->CollectChunkFeerates(result.second);
    }
    // Best first: higher fee rate, then the smaller chunk.
    std::sort(result.first.begin(), result.first.end(), std::greater{});
    std::sort(result.second.begin(), result.second.end(), std::greater{});
    return result;
}

void TxGraphImpl::CheckInvariants() const
{
    const int top{TopLevel()};
    std::set<EntryIndex> expected_unlinked;
    std::set<EntryIndex> expected_chunkindex;
    std::array<std::set<const Cluster*>, 2> expected_clusters;
    std::array<std::set<EntryIndex>, 2> expected_removed;

    for (EntryIndex idx{0}; idx < m_entries.size(); ++idx) {
        const Entry& entry{m_entries[idx]};
        if (entry.m_ref != nullptr) {
            Assert(GetRefGraph(*entry.m_ref) == this);
            Assert(GetRefIndex(*entry.m_ref) == idx);
        } else {
            expected_unlinked.insert(idx);
        }
        if (const ChunkData* const chunk{FindMainChunk(entry)}) {
            Assert(entry.m_locator[0].IsPresent());
            Assert(entry.m_main_chunk_queue_pos == NOT_QUEUED ||
                   entry.m_main_chunkindex_iterator == m_main_chunkindex.end());
            Assert(chunk->m_last_tx == idx);
            Assert(chunk->m_chunk_feerate == entry.m_main_chunk_feerate);
            Assert(chunk->m_equal_feerate_prefix_size == entry.m_main_equal_feerate_chunk_prefix_size);
            Assert(chunk->m_fallback_ref == m_entries[entry.m_main_chunk_fallback_rep].m_ref);
            Assert(chunk->m_cluster_sequence == entry.m_locator[MAIN_LEVEL].cluster->m_sequence);
            expected_chunkindex.insert(idx);
        }
        bool was_present{false};
        bool was_removed{false};
        for (int level{MAIN_LEVEL}; level <= top; ++level) {
            const Locator& locator{entry.m_locator[level]};
            Assert(locator.IsMissing() + locator.IsRemoved() + locator.IsPresent() == 1);
            if (locator.IsPresent()) {
                Assert(locator.cluster->GetClusterEntry(locator.index) == idx);
                expected_clusters[level].insert(locator.cluster);
                was_present = true;
                was_removed = false;
            } else if (locator.IsRemoved()) {
                Assert(level > 0);
                Assert(was_present && !was_removed);
                expected_removed[level].insert(idx);
                was_present = false;
                was_removed = true;
            }
        }
    }

    std::set<uint64_t> sequences;
    std::set<const Cluster*> live_clusters;
    for (int level{MAIN_LEVEL}; level <= top; ++level) {
        const ClusterSet& clusterset{GetClusterSet(level)};
        std::set<const Cluster*> actual_clusters;
        size_t recomputed_cluster_usage{0};
        for (size_t quality{0}; quality < QUALITY_LISTS; ++quality) {
            const auto& list{clusterset.m_clusters[quality]};
            for (uint32_t setindex{0}; setindex < list.size(); ++setindex) {
                const Cluster& cluster{*list[setindex]};
                Assert(cluster.GetTxCount() <= m_max_cluster_count);
                Assert(cluster.GetTxCount() == 0 || level == cluster.GetLevel(*this));
                if (static_cast<ClusterQuality>(quality) != ClusterQuality::SINGLETON_TOO_LARGE) {
                    Assert(cluster.IsOversized() || cluster.GetTotalTxSize() <= m_max_cluster_size);
                }
                Assert(!cluster.IsOversized() || cluster.GetTxCount() == 1);
                Assert(cluster.GetTxCount() <= cluster.GetMaxTxCount());
                if (!cluster.NeedsSplit()) Assert(cluster.GetTxCount() >= cluster.GetMinIntendedTxCount());
                Assert(cluster.m_sequence < m_next_sequence_counter);
                Assert(!sequences.contains(cluster.m_sequence));
                sequences.insert(cluster.m_sequence);
                live_clusters.insert(&cluster);
                if (cluster.GetTxCount() > 0) actual_clusters.insert(&cluster);
                cluster.CheckInvariants(*this, level);
                Assert(cluster.m_quality == static_cast<ClusterQuality>(quality));
                Assert(cluster.m_setindex == setindex);
                recomputed_cluster_usage += cluster.GetMemoryUse();
            }
        }
        Assert(clusterset.m_cluster_usage == recomputed_cluster_usage);
        for (const EntryIndex idx : clusterset.m_pending_removals) Assert(idx < m_entries.size());
        for (const auto& [par_idx, chl_idx] : clusterset.m_pending_deps) {
            Assert(par_idx != chl_idx);
            Assert(par_idx < m_entries.size());
            Assert(chl_idx < m_entries.size());
        }
        Assert(actual_clusters == expected_clusters[level]);
        if (clusterset.m_grouping) {
            for (const Cluster* const cl : clusterset.m_grouping->m_members) {
                Assert(live_clusters.contains(cl));
                Assert(cl->GetTxCount() > 0);
                Assert(FindCluster(cl->GetClusterEntry(0), level) == cl);
            }
        }
        // An unlinked entry may stay listed as removed after main has dropped it.
        std::set<EntryIndex> actual_removed(clusterset.m_removed.begin(), clusterset.m_removed.end());
        std::set<EntryIndex> removed_linked{expected_removed[level]};
        for (const EntryIndex idx : expected_unlinked) {
            actual_removed.erase(idx);
            removed_linked.erase(idx);
        }
        Assert(actual_removed == removed_linked);
        if (level < top) Assert(clusterset.m_oversized.has_value());
    }

    const std::set<EntryIndex> actual_unlinked(m_unlinked.begin(), m_unlinked.end());
    Assert(actual_unlinked == expected_unlinked);
    bool anything_pending{false};
    for (int level{MAIN_LEVEL}; level <= top; ++level) {
        const ClusterSet& clusterset{GetClusterSet(level)};
        anything_pending |= !clusterset.m_pending_removals.empty() || !clusterset.m_pending_deps.empty() ||
                            !clusterset.m_removed.empty();
    }
    if (!anything_pending) Assert(actual_unlinked.empty());

    // The index sorts by copies of the keys: it must still be in the order of the entries.
    std::set<EntryIndex> actual_chunkindex;
    const ChunkData* previous{nullptr};
    for (const ChunkData& chunk : m_main_chunkindex) {
        if (previous != nullptr) Assert(CompareMainTransactions(previous->m_last_tx, chunk.m_last_tx) < 0);
        previous = &chunk;
        actual_chunkindex.insert(chunk.m_last_tx);
    }
    uint32_t live_queued{0};
    for (const ChunkData& chunk : m_queued_chunks) {
        if (chunk.m_last_tx == NO_ENTRY) continue;
        ++live_queued;
        const Entry& entry{m_entries[chunk.m_last_tx]};
        Assert(&m_queued_chunks[entry.m_main_chunk_queue_pos] == &chunk);
        Assert(actual_chunkindex.insert(chunk.m_last_tx).second);
    }
    Assert(live_queued == m_queued_chunk_count);
    Assert(actual_chunkindex == expected_chunkindex);
}

} // namespace txgraph
