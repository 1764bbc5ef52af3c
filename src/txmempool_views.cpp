// Read-only views of the pool: listings in mining order, the fee-rate
// diagram, ancestry and cluster questions, announcement selection and the
// chunk walk the block assembler uses. Every relationship comes from the
// transaction graph's main level; each graph handle is the entry itself.
#include <txmempool.h>

#include <util/check.h>
#include <util/overflow.h>

#include <algorithm>

namespace {

using Level = TxGraph::Level;

/** The largest number of transactions `CollectClustersOf` hands out, which bounds the mini-miner's work. */
constexpr size_t MAX_CLUSTERED_TXS{500};

CTxMemPool::EntryRefs RefsOf(const CTxMemPool::EntrySet& entries)
{
    CTxMemPool::EntryRefs refs;
    refs.reserve(entries.size());
    for (const CTxMemPool::txiter& it : entries) refs.emplace_back(*it);
    return refs;
}

} // namespace

CTxMemPool::txiter CTxMemPool::IterOf(const TxGraph::Ref* ref) const
{
    AssertLockHeld(cs_mempool);
    return mapTx.iterator_to(static_cast<const CTxMemPoolEntry&>(*ref));
}

std::vector<CTxMemPool::txiter> CTxMemPool::ItersOf(const std::vector<TxGraph::Ref*>& refs) const
{
    AssertLockHeld(cs_mempool);
    std::vector<txiter> iters;
    iters.reserve(refs.size());
    for (const TxGraph::Ref* ref : refs) iters.push_back(IterOf(ref));
    return iters;
}

std::vector<CTxMemPool::txiter> CTxMemPool::GetEntriesInMainOrder() const
{
    AssertLockHeld(cs_mempool);
    const std::vector<TxGraph::Ref*> order{m_txgraph->GetMainOrder()};
    Assert(order.size() == mapTx.size());
    return ItersOf(order);
}

CTxMemPool::EntryRefs CTxMemPool::AllEntries() const
{
    AssertLockHeld(cs_mempool);
    EntryRefs refs;
    for (const txiter& it : GetEntriesInMainOrder()) refs.emplace_back(*it);
    return refs;
}

std::vector<MempoolTxInfo> CTxMemPool::InfoAll() const
{
    LOCK(cs_mempool);
    const std::vector<TxGraph::Ref*> order{m_txgraph->GetMainOrder()};
    std::vector<MempoolTxInfo> infos(order.size());
    // The entries, and the transactions they share, lie scattered over the heap: the loads
    // are started well ahead, so that many are in flight at once instead of one at a time.
    constexpr size_t ENTRY_AHEAD{16};
    constexpr size_t TX_AHEAD{8};
    for (size_t i{0}; i < order.size(); ++i) {
        if (i + ENTRY_AHEAD < order.size()) __builtin_prefetch(order[i + ENTRY_AHEAD]);
        if (i + TX_AHEAD < order.size()) {
            __builtin_prefetch(static_cast<const CTxMemPoolEntry*>(order[i + TX_AHEAD])->GetSharedTx().get(), 1);
        }
        const auto& entry{static_cast<const CTxMemPoolEntry&>(*order[i])};
        infos[i] = MempoolTxInfo{
            .tx = entry.GetSharedTx(),
            .time = entry.GetTime(),
            .fee = entry.GetFee(),
            .vsize = entry.GetTxSize(),
            .fee_delta = SaturatingSub(entry.GetModifiedFee(), entry.GetFee()),
        };
    }
    return infos;
}

std::vector<MempoolDiagramPoint> CTxMemPool::BuildFeerateDiagram()
{
    AssertLockHeld(cs_mempool);
    BeginChunkWalk();
    std::vector<MempoolDiagramPoint> diagram{{0, 0}};
    // Exact running totals: a pool's fees (each clamped to ±2^56 in the graph) can still sum past 64 bits.
    __int128 fee{0};
    int64_t size{0};
    EntryRefs ignored;
    while (true) {
        const FeePerWeight chunk{CurrentWalkChunk(ignored)};
        if (chunk.fee == 0 && chunk.size == 0) break;
        fee += chunk.fee;
        size += chunk.size;
        diagram.push_back({SaturateToInt64(fee), size});
        ignored.clear();
        AcceptWalkChunk();
    }
    EndChunkWalk();
    return diagram;
}

CTxMemPool::EntrySet CTxMemPool::CollectInMempoolAncestors(const CTxMemPoolEntry& entry) const
{
    AssertLockHeld(cs_mempool);
    EntrySet ancestors;
    const std::vector<TxGraph::Ref*> graph_ancestors{m_txgraph->GetTxAncestors(entry, Level::MAIN)};
    if (!graph_ancestors.empty()) {
        for (const TxGraph::Ref* ref : graph_ancestors) {
            if (ref != &entry) ancestors.insert(IterOf(ref));
        }
        return ancestors;
    }
    // Not at the main level (a staged entry): start from its in-pool parents.
    EntrySet parents;
    for (const CTxIn& in : entry.GetTx().vin) {
        if (const auto parent{GetIter(in.prevout.hash)}) parents.insert(*parent);
    }
    for (const txiter& parent : parents) {
        for (const TxGraph::Ref* ref : m_txgraph->GetTxAncestors(*parent, Level::MAIN)) ancestors.insert(IterOf(ref));
    }
    return ancestors;
}

void CTxMemPool::CalculateDescendants(txiter it, EntrySet& out) const
{
    AssertLockHeld(cs_mempool);
    out.insert(it);
    for (const TxGraph::Ref* ref : m_txgraph->GetTxDescendants(*it, Level::MAIN)) out.insert(IterOf(ref));
}

size_t CTxMemPool::CountAncestors(const CTxMemPoolEntry& entry) const
{
    LOCK(cs_mempool);
    return m_txgraph->GetTxAncestors(entry, Level::MAIN).size();
}

size_t CTxMemPool::CountDescendants(const CTxMemPoolEntry& entry) const
{
    LOCK(cs_mempool);
    return m_txgraph->GetTxDescendants(entry, Level::MAIN).size();
}

uint32_t CTxMemPool::CountClustersOf(const EntrySet& entries) const
{
    AssertLockHeld(cs_mempool);
    std::vector<const TxGraph::Ref*> refs;
    refs.reserve(entries.size());
    for (const txiter& it : entries) refs.push_back(&*it);
    return m_txgraph->CountClustersOf(refs, Level::MAIN);
}

CTxMemPool::TxSetStats CTxMemPool::SumStats(const std::vector<TxGraph::Ref*>& refs) const
{
    AssertLockHeld(cs_mempool);
    TxSetStats stats;
    for (const TxGraph::Ref* ref : refs) {
        const auto& entry{static_cast<const CTxMemPoolEntry&>(*ref)};
        stats.fee = SaturatingAdd(stats.fee, entry.GetModifiedFee());
        stats.vsize += entry.GetTxSize();
        ++stats.count;
    }
    return stats;
}

CTxMemPool::TxSetStats CTxMemPool::GetAncestorStats(const CTxMemPoolEntry& entry) const
{
    AssertLockHeld(cs_mempool);
    return SumStats(m_txgraph->GetTxAncestors(entry, Level::MAIN));
}

CTxMemPool::TxSetStats CTxMemPool::GetDescendantStats(const CTxMemPoolEntry& entry) const
{
    AssertLockHeld(cs_mempool);
    return SumStats(m_txgraph->GetTxDescendants(entry, Level::MAIN));
}

bool CTxMemPool::HasDescendants(const Txid& txid) const
{
    LOCK(cs_mempool);
    const auto it{GetIter(txid)};
    return it && m_txgraph->GetTxDescendants(**it, Level::MAIN).size() > 1;
}

void CTxMemPool::GetAncestryCounts(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t* ancestorsize,
                                   CAmount* ancestorfees) const
{
    LOCK(cs_mempool);
    ancestors = 0;
    cluster_count = 0;
    const auto it{GetIter(txid)};
    if (!it) return;
    const TxSetStats stats{GetAncestorStats(**it)};
    ancestors = stats.count;
    if (ancestorsize != nullptr) *ancestorsize = static_cast<size_t>(stats.vsize);
    if (ancestorfees != nullptr) *ancestorfees = stats.fee;
    cluster_count = m_txgraph->GetTxCluster(**it, Level::MAIN).size();
}

CTxMemPool::EntryRefs CTxMemPool::GetParents(const CTxMemPoolEntry& entry) const
{
    LOCK(cs_mempool);
    EntrySet parents;
    for (const CTxIn& in : entry.GetTx().vin) {
        if (const auto parent{GetIter(in.prevout.hash)}) parents.insert(*parent);
    }
    return RefsOf(parents);
}

CTxMemPool::EntryRefs CTxMemPool::GetChildren(const CTxMemPoolEntry& entry) const
{
    LOCK(cs_mempool);
    const std::vector<txiter> spenders{SpendersOf(entry.GetTx().GetHash())};
    const EntrySet children(spenders.begin(), spenders.end());
    return RefsOf(children);
}

FeePerWeight CTxMemPool::GetMainChunkFeerate(const CTxMemPoolEntry& entry) const
{
    AssertLockHeld(cs_mempool);
    return m_txgraph->GetTxMainChunkFeerate(entry);
}

bool CTxMemPool::IsOrderingOptimal()
{
    AssertLockHeld(cs_mempool);
    return m_txgraph->DoLinearizationWork(0);
}

std::vector<CTxMemPool::txiter> CTxMemPool::CollectClustersOf(const std::vector<Txid>& txids) const
{
    AssertLockHeld(cs_mempool);
    std::vector<txiter> collected;
    std::set<const TxGraph::Ref*> seen;
    for (const Txid& txid : txids) {
        const auto it{GetIter(txid)};
        if (!it) continue;
        const std::vector<TxGraph::Ref*> cluster{m_txgraph->GetTxCluster(**it, Level::MAIN)};
        if (cluster.empty() || !seen.insert(cluster.front()).second) continue;
        if (collected.size() + cluster.size() > MAX_CLUSTERED_TXS) return {};
        for (const TxGraph::Ref* ref : cluster) collected.push_back(IterOf(ref));
    }
    return collected;
}

std::vector<CTxMemPool::txiter> CTxMemPool::SelectBestForAnnouncement(std::vector<Wtxid>& wtxids, size_t n) const
{
    AssertLockHeld(cs_mempool);
    n = std::min(n, wtxids.size());
    if (n == 0) return {};
    std::sort(wtxids.begin(), wtxids.end());
    std::vector<txiter> found;
    for (auto w{wtxids.begin()}; w != wtxids.end(); ++w) {
        if (w != wtxids.begin() && *w == *std::prev(w)) continue;
        if (const auto it{GetIter(*w)}) found.push_back(*it);
    }
    wtxids.clear();
    TxGraph& graph{*m_txgraph};
    const auto better = [&](const txiter& a, const txiter& b) { return graph.CompareMainOrder(*a, *b) < 0; };
    if (found.size() > n) {
        std::partial_sort(found.begin(), found.begin() + n, found.end(), better);
        for (auto it{found.begin() + n}; it != found.end(); ++it) wtxids.push_back((*it)->GetTx().GetWitnessHash());
        found.resize(n);
    } else {
        std::sort(found.begin(), found.end(), better);
    }
    return found;
}

void CTxMemPool::BeginChunkWalk()
{
    AssertLockHeld(cs_mempool);
    Assert(!m_builder);
    m_builder = m_txgraph->MakeBlockBuilder();
}

FeePerWeight CTxMemPool::CurrentWalkChunk(EntryRefs& out) const
{
    AssertLockHeld(cs_mempool);
    if (!m_builder) return {};
    const auto chunk{m_builder->CurrentChunk()};
    if (!chunk) return {};
    for (const TxGraph::Ref* ref : chunk->first) out.emplace_back(static_cast<const CTxMemPoolEntry&>(*ref));
    return chunk->second;
}

void CTxMemPool::AcceptWalkChunk()
{
    AssertLockHeld(cs_mempool);
    m_builder->AcceptChunk();
}

void CTxMemPool::RejectWalkChunk()
{
    AssertLockHeld(cs_mempool);
    m_builder->RejectChunk();
}

void CTxMemPool::EndChunkWalk()
{
    AssertLockHeld(cs_mempool);
    m_builder.reset();
}
