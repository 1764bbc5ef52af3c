// The mining order of the main level: every main chunk of a good-enough
// cluster kept in one ordered index, the lowest chunk for eviction, the
// forward-only block builder that can reject the rest of a cluster, and the
// whole order at once.
#include <txgraph_impl.h>
#include <util/check.h>

#include <algorithm>

namespace txgraph {

bool ChunkOrder::operator()(const ChunkData& a, const ChunkData& b) const
{
    if (a.m_last_tx == b.m_last_tx) return false;
    // CompareMainTransactions, from the copies.
    if (const auto cmp{ByRatio{b.m_chunk_feerate} <=> ByRatio{a.m_chunk_feerate}}; cmp != 0) return cmp < 0;
    if (a.m_equal_feerate_prefix_size != b.m_equal_feerate_prefix_size) {
        return a.m_equal_feerate_prefix_size < b.m_equal_feerate_prefix_size;
    }
    // Chunks of one cluster never tie on fee rate and prefix; should they, their entries decide.
    if (a.m_cluster_sequence == b.m_cluster_sequence) return graph->CompareMainTransactions(a.m_last_tx, b.m_last_tx) < 0;
    if (const auto cmp{graph->m_fallback_cmp(*a.m_fallback_ref, *b.m_fallback_ref)}; cmp != 0) return cmp < 0;
    return a.m_cluster_sequence < b.m_cluster_sequence;
}

std::strong_ordering TxGraphImpl::CompareEntries(EntryIndex a, EntryIndex b) const
{
    return m_fallback_cmp(*Assert(m_entries[a].m_ref), *Assert(m_entries[b].m_ref));
}

std::strong_ordering TxGraphImpl::CompareMainTransactions(EntryIndex a, EntryIndex b) const
{
    const Entry& entry_a{m_entries[a]};
    const Entry& entry_b{m_entries[b]};
    // Higher chunk fee rate first.
    if (const auto cmp{ByRatio{entry_b.m_main_chunk_feerate} <=> ByRatio{entry_a.m_main_chunk_feerate}}; cmp != 0) {
        return cmp < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Within a run of equal-rate chunks of one cluster, its earlier chunks first.
    if (const auto cmp{entry_a.m_main_equal_feerate_chunk_prefix_size <=> entry_b.m_main_equal_feerate_chunk_prefix_size};
        cmp != 0) {
        return cmp;
    }
    const Cluster* const cluster_a{entry_a.m_locator[MAIN_LEVEL].cluster};
    const Cluster* const cluster_b{entry_b.m_locator[MAIN_LEVEL].cluster};
    if (cluster_a == cluster_b) return entry_a.m_main_lin_index <=> entry_b.m_main_lin_index;
    if (const auto cmp{CompareEntries(entry_a.m_main_chunk_fallback_rep, entry_b.m_main_chunk_fallback_rep)}; cmp != 0) {
        return cmp;
    }
    if (cluster_a == nullptr || cluster_b == nullptr) {
        return cluster_a == nullptr ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return cluster_a->m_sequence <=> cluster_b->m_sequence;
}

void TxGraphImpl::IndexMainChunk(EntryIndex last_tx, LinearizationIndex chunk_count)
{
    Entry& entry{m_entries[last_tx]};
    if (entry.m_main_chunk_queue_pos != NOT_QUEUED || entry.m_main_chunkindex_iterator != m_main_chunkindex.end()) return;
    // Withdrawn slots are dropped once they outnumber the live ones, so the queue stays proportional to them.
    if (m_queued_chunks.size() >= 2 * size_t{m_queued_chunk_count} + 64) {
        size_t kept{0};
        for (const ChunkData& chunk : m_queued_chunks) {
            if (chunk.m_last_tx == NO_ENTRY) continue;
            m_entries[chunk.m_last_tx].m_main_chunk_queue_pos = static_cast<uint32_t>(kept);
            m_queued_chunks[kept++] = chunk;
        }
        m_queued_chunks.resize(kept);
    }
    entry.m_main_chunk_queue_pos = static_cast<uint32_t>(m_queued_chunks.size());
    m_queued_chunks.push_back(ChunkData{
        .m_last_tx = last_tx,
        .m_chunk_count = chunk_count,
        .m_chunk_feerate = entry.m_main_chunk_feerate,
        .m_equal_feerate_prefix_size = entry.m_main_equal_feerate_chunk_prefix_size,
        .m_cluster_sequence = entry.m_locator[MAIN_LEVEL].cluster->m_sequence,
        .m_fallback_ref = m_entries[entry.m_main_chunk_fallback_rep].m_ref,
    });
    ++m_queued_chunk_count;
}

void TxGraphImpl::UnindexMainChunk(Entry& entry)
{
    if (entry.m_main_chunk_queue_pos != NOT_QUEUED) {
        m_queued_chunks[entry.m_main_chunk_queue_pos].m_last_tx = NO_ENTRY;
        entry.m_main_chunk_queue_pos = NOT_QUEUED;
        --m_queued_chunk_count;
        return;
    }
    if (entry.m_main_chunkindex_iterator == m_main_chunkindex.end()) return;
    m_spare_chunk_nodes.push_back(m_main_chunkindex.extract(entry.m_main_chunkindex_iterator));
    entry.m_main_chunkindex_iterator = m_main_chunkindex.end();
}

void TxGraphImpl::IndexQueuedChunks()
{
    std::erase_if(m_queued_chunks, [](const ChunkData& chunk) { return chunk.m_last_tx == NO_ENTRY; });
    // In order, each walk down the tree follows much of the previous one's path, still in cache.
    std::sort(m_queued_chunks.begin(), m_queued_chunks.end(), ChunkOrder{this});
    for (const ChunkData& chunk : m_queued_chunks) {
        Entry& entry{m_entries[chunk.m_last_tx]};
        entry.m_main_chunk_queue_pos = NOT_QUEUED;
        if (m_spare_chunk_nodes.empty()) {
            entry.m_main_chunkindex_iterator = m_main_chunkindex.insert(chunk).first;
            continue;
        }
        ChunkIndex::node_type node{std::move(m_spare_chunk_nodes.back())};
        m_spare_chunk_nodes.pop_back();
        node.value() = chunk;
        entry.m_main_chunkindex_iterator = m_main_chunkindex.insert(std::move(node)).position;
    }
    m_queued_chunks.clear();
    m_queued_chunk_count = 0;
}

const ChunkData* TxGraphImpl::FindMainChunk(const Entry& entry) const
{
    if (entry.m_main_chunk_queue_pos != NOT_QUEUED) return &m_queued_chunks[entry.m_main_chunk_queue_pos];
    if (entry.m_main_chunkindex_iterator != m_main_chunkindex.end()) return &*entry.m_main_chunkindex_iterator;
    return nullptr;
}

std::strong_ordering TxGraphImpl::CompareMainOrder(const Ref& a, const Ref& b)
{
    ProcessPendingEdges(MAIN_LEVEL); // before the lookups: it may renumber the entries
    const EntryIndex idx_a{*Assert(BoundIndex(a))};
    const EntryIndex idx_b{*Assert(BoundIndex(b))};
    Cluster* const cluster_a{Assert(m_entries[idx_a].m_locator[MAIN_LEVEL].cluster)};
    Cluster* const cluster_b{Assert(m_entries[idx_b].m_locator[MAIN_LEVEL].cluster)};
    RaiseToAcceptable(*cluster_a, MAIN_LEVEL);
    RaiseToAcceptable(*cluster_b, MAIN_LEVEL);
    if (idx_a == idx_b) return std::strong_ordering::equal;
    return CompareMainTransactions(idx_a, idx_b);
}

std::pair<std::vector<TxGraph::Ref*>, FeePerWeight> TxGraphImpl::GetLowestMainChunk()
{
    MakeAllAcceptable(MAIN_LEVEL);
    IndexQueuedChunks();
    if (m_main_chunkindex.empty()) return {};
    const ChunkData& chunk{*std::prev(m_main_chunkindex.end())};
    const Entry& entry{m_entries[chunk.m_last_tx]};
    std::vector<Ref*> refs;
    if (chunk.m_chunk_count == NO_LIN_INDEX || chunk.m_chunk_count == 1) {
        refs.push_back(entry.m_ref);
    } else {
        refs.resize(chunk.m_chunk_count);
        entry.m_locator[MAIN_LEVEL].cluster->FillClusterRefs(*this, refs,
                                                              entry.m_main_lin_index - chunk.m_chunk_count + 1);
        // The chunk's last transaction first: nothing else in the chunk depends on it.
        std::reverse(refs.begin(), refs.end());
    }
    return {std::move(refs), entry.m_main_chunk_feerate};
}

std::unique_ptr<TxGraph::BlockBuilder> TxGraphImpl::MakeBlockBuilder()
{
    MakeAllAcceptable(MAIN_LEVEL);
    IndexQueuedChunks();
    return std::make_unique<BlockBuilderImpl>(*this);
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetMainOrder()
{
    MakeAllAcceptable(MAIN_LEVEL);
    IndexQueuedChunks();
    // Walking down the index is one pointer after the other; what hangs off each chunk is not:
    // the chunks are listed first, so that their entries and clusters can be fetched ahead.
    std::vector<const ChunkData*> chunks;
    chunks.reserve(m_main_chunkindex.size());
    for (const ChunkData& chunk : m_main_chunkindex) chunks.push_back(&chunk);
    constexpr size_t ENTRY_AHEAD{16};
    constexpr size_t CLUSTER_AHEAD{8};
    std::vector<Ref*> refs(GetClusterSet(MAIN_LEVEL).m_tx_count);
    size_t filled{0};
    for (size_t i{0}; i < chunks.size(); ++i) {
        if (i + ENTRY_AHEAD < chunks.size()) __builtin_prefetch(&m_entries[chunks[i + ENTRY_AHEAD]->m_last_tx]);
        if (i + CLUSTER_AHEAD < chunks.size()) {
            __builtin_prefetch(m_entries[chunks[i + CLUSTER_AHEAD]->m_last_tx].m_locator[MAIN_LEVEL].cluster);
        }
        const ChunkData& chunk{*chunks[i]};
        const Entry& entry{m_entries[chunk.m_last_tx]};
        if (chunk.m_chunk_count == NO_LIN_INDEX) {
            refs[filled++] = entry.m_ref;
            continue;
        }
        entry.m_locator[MAIN_LEVEL].cluster->FillClusterRefs(*this, std::span{refs}.subspan(filled, chunk.m_chunk_count),
                                                              entry.m_main_lin_index - chunk.m_chunk_count + 1);
        filled += chunk.m_chunk_count;
    }
    Assert(filled == refs.size());
    return refs;
}

BlockBuilderImpl::BlockBuilderImpl(TxGraphImpl& graph)
    : m_graph{&graph}, m_cur_iter{graph.m_main_chunkindex.begin()}
{
    ++m_graph->m_builder_count;
    if (m_cur_iter != m_graph->m_main_chunkindex.end()) {
        m_cur_cluster = m_graph->m_entries[m_cur_iter->m_last_tx].m_locator[MAIN_LEVEL].cluster;
    }
}

BlockBuilderImpl::~BlockBuilderImpl() { --m_graph->m_builder_count; }

std::optional<std::pair<std::vector<TxGraph::Ref*>, FeePerWeight>> BlockBuilderImpl::CurrentChunk()
{
    if (m_cur_iter == m_graph->m_main_chunkindex.end()) return std::nullopt;
    const ChunkData& chunk{*m_cur_iter};
    const Entry& entry{m_graph->m_entries[chunk.m_last_tx]};
    std::vector<TxGraph::Ref*> refs;
    if (chunk.m_chunk_count == NO_LIN_INDEX) {
        refs.push_back(entry.m_ref);
        m_cur_ends_cluster = true;
    } else {
        refs.resize(chunk.m_chunk_count);
        m_cur_ends_cluster =
            m_cur_cluster->FillClusterRefs(*m_graph, refs, entry.m_main_lin_index - chunk.m_chunk_count + 1);
    }
    return std::make_pair(std::move(refs), entry.m_main_chunk_feerate);
}

void BlockBuilderImpl::Advance()
{
    do {
        ++m_cur_iter;
        m_cur_cluster = nullptr;
        m_cur_ends_cluster = false;
        if (m_cur_iter == m_graph->m_main_chunkindex.end()) return;
        m_cur_cluster = m_graph->m_entries[m_cur_iter->m_last_tx].m_locator[MAIN_LEVEL].cluster;
    } while (m_excluded_clusters.contains(m_cur_cluster->m_sequence));
}

void BlockBuilderImpl::AcceptChunk()
{
    if (m_cur_iter != m_graph->m_main_chunkindex.end()) Advance();
}

void BlockBuilderImpl::RejectChunk()
{
    // A rejected final chunk excludes nothing: nothing of its cluster follows.
    if (m_cur_cluster != nullptr && !m_cur_ends_cluster) m_excluded_clusters.insert(m_cur_cluster->m_sequence);
    if (m_cur_iter != m_graph->m_main_chunkindex.end()) Advance();
}

} // namespace txgraph
