// Change sets: additions and removals staged on the graph's staging level,
// judged against the cluster limits and the chunk fee rates, and then applied
// to the pool at once or dropped.
#include <txmempool.h>

#include <logging.h>
#include <util/check.h>

#include <algorithm>
#include <limits>

namespace {

/** Linearization work the graph gets after each batch of changes, instead of optimizing fully. */
constexpr uint64_t POST_CHANGE_WORK{375'000};

/** The entry's size in the graph; a weight beyond 32 bits can only be oversized, and stays so. */
int32_t GraphSize(const CTxMemPoolEntry& entry)
{
    return static_cast<int32_t>(std::min<int64_t>(entry.GetSigopAdjustedWeight(), std::numeric_limits<int32_t>::max()));
}

} // namespace

std::unique_ptr<CTxMemPool::ChangeSet> CTxMemPool::OpenChangeSet()
{
    LOCK(cs_mempool);
    // The graph has one staging level: a second change set would stage into the first one's.
    Assert(!m_changeset_open);
    m_changeset_open = true;
    return std::make_unique<ChangeSet>(this);
}

bool CTxMemPool::CheckTransactionLimits(const CTransactionRef& tx)
{
    LOCK(cs_mempool);
    const auto changeset{OpenChangeSet()};
    changeset->StageAddition(tx, /*fee=*/0, /*time=*/0, /*entry_height=*/0, /*entry_sequence=*/0,
                             /*spends_coinbase=*/false, /*sigop_cost=*/0, LockPoints{});
    return changeset->CheckClusterLimits();
}

void CTxMemPool::ImproveOrdering(const char* what)
{
    AssertLockHeld(cs_mempool);
    if (!m_txgraph->DoLinearizationWork(POST_CHANGE_WORK)) {
        LogDebug(BCLog::MEMPOOL, "Mempool in non-optimal ordering after %s.\n", what);
    }
}

void CTxMemPool::Apply(ChangeSet* changeset)
{
    AssertLockHeld(cs_mempool);
    m_txgraph->CommitStagingChanges();
    for (const txiter& it : changeset->m_staged_removals) RemoveOneEntry(it, MemPoolRemovalReason::REPLACED);
    for (const ChangeSet::EntryHandle& handle : changeset->m_staged_order) {
        // The node moves, the entry does not: its address and graph binding stay, and so does the handle.
        auto moved{mapTx.insert(changeset->m_staged_entries.extract(handle))};
        Assume(moved.inserted);
        AddNewTransaction(moved.position);
    }
    ImproveOrdering("addition(s)");
}

CTxMemPool::ChangeSet::ChangeSet(CTxMemPool* pool) : m_pool{pool}
{
    AssertLockHeld(m_pool->cs_mempool);
    m_pool->m_txgraph->OpenStaging();
}

CTxMemPool::ChangeSet::~ChangeSet()
{
    LOCK(m_pool->cs_mempool);
    if (m_pool->m_txgraph->HasStaging()) m_pool->m_txgraph->DropStaging();
    // Staged entries detach from the graph as they die, which must happen under the lock.
    m_ancestor_cache.clear();
    m_staged_order.clear();
    m_staged_removals.clear();
    m_staged_entries.clear();
    m_pool->m_changeset_open = false;
}

CTxMemPool::ChangeSet::EntryHandle CTxMemPool::ChangeSet::StageAddition(const CTransactionRef& tx, CAmount fee, int64_t time,
                                                                         uint32_t entry_height, uint64_t entry_sequence,
                                                                         bool spends_coinbase, int64_t sigop_cost,
                                                                         LockPoints lock_points)
{
    LOCK(m_pool->cs_mempool);
    Assume(!m_pool->exists(tx->GetHash()));
    m_edges_applied = false;
    CAmount delta{0};
    m_pool->AddFeeDelta(tx->GetHash(), delta);
    const auto [it, inserted]{m_staged_entries.emplace(tx, fee, time, entry_height, entry_sequence, spends_coinbase,
                                                       sigop_cost, lock_points)};
    Assume(inserted);
    TxGraph& graph{*m_pool->m_txgraph};
    m_staged_entries.modify(it, [&](CTxMemPoolEntry& entry) {
        graph.AddTx(entry, FeePerWeight{ClampToGraphFee(fee), GraphSize(entry)});
        if (delta != 0) {
            entry.UpdateModifiedFee(delta);
            graph.SetTxFee(entry, ClampToGraphFee(entry.GetModifiedFee()));
        }
    });
    m_staged_order.push_back(it);
    return it;
}

void CTxMemPool::ChangeSet::StageRemoval(txiter it)
{
    LOCK(m_pool->cs_mempool);
    m_pool->m_txgraph->RemoveTx(*it);
    m_staged_removals.insert(it);
}

void CTxMemPool::ChangeSet::ProcessDependencies()
{
    LOCK(m_pool->cs_mempool);
    TxGraph& graph{*m_pool->m_txgraph};
    for (const EntryHandle& child : m_staged_order) {
        for (const CTxIn& in : child->GetTx().vin) {
            if (const auto parent{m_pool->GetIter(in.prevout.hash)}) {
                graph.AddTxDependency(**parent, *child);
            } else if (const auto staged{m_staged_entries.find(in.prevout.hash)}; staged != m_staged_entries.end()) {
                graph.AddTxDependency(*staged, *child);
            }
        }
    }
    m_edges_applied = true;
}

bool CTxMemPool::ChangeSet::CheckClusterLimits()
{
    LOCK(m_pool->cs_mempool);
    if (!m_edges_applied) ProcessDependencies();
    return !m_pool->m_txgraph->IsOversized(TxGraph::Level::TOPMOST);
}

util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>> CTxMemPool::ChangeSet::GetChunkFeeratesForReplacement()
{
    LOCK(m_pool->cs_mempool);
    if (!CheckClusterLimits()) return util::Error{Untranslated("cluster size limit exceeded")};
    return m_pool->m_txgraph->GetMainStagingChunkFeerates();
}

CTxMemPool::EntrySet CTxMemPool::ChangeSet::CollectInMempoolAncestors(EntryHandle handle)
{
    LOCK(m_pool->cs_mempool);
    if (const auto cached{m_ancestor_cache.find(handle)}; cached != m_ancestor_cache.end()) return cached->second;
    EntrySet ancestors{m_pool->CollectInMempoolAncestors(*handle)};
    m_ancestor_cache.emplace(handle, ancestors);
    return ancestors;
}

void CTxMemPool::ChangeSet::Apply()
{
    LOCK(m_pool->cs_mempool);
    if (!m_edges_applied) ProcessDependencies();
    m_pool->Apply(this);
    m_staged_entries.clear();
    m_staged_order.clear();
    m_staged_removals.clear();
    m_ancestor_cache.clear();
}
