// How transactions leave the pool: confirmed by a block or conflicting with
// one, invalid after a reorganisation, expired, or evicted over the size
// limit; and the rolling minimum fee that evictions raise and blocks decay.
#include <txmempool.h>

#include <chain.h>
#include <logging.h>
#include <util/check.h>
#include <util/overflow.h>
#include <util/time.h>

#include <algorithm>
#include <cmath>

namespace {

using Level = TxGraph::Level;

/** Half-life of the rolling minimum fee while the pool is at least half full, in seconds. */
constexpr int64_t ROLLING_FEE_HALFLIFE{60 * 60 * 12};

} // namespace

bool TestLockPointValidity(CChain& chain, const LockPoints& lp)
{
    // The points were computed on a chain holding max_input_block; they stay valid while it is still there.
    return lp.max_input_block == nullptr || chain.Includes(lp.max_input_block);
}

void CTxMemPool::RemoveRefs(const std::vector<TxGraph::Ref*>& refs, MemPoolRemovalReason reason)
{
    AssertLockHeld(cs_mempool);
    // Handles first: removing an entry destroys its graph handle.
    for (const txiter& it : ItersOf(refs)) RemoveOneEntry(it, reason);
}

std::vector<RemovedMempoolTransactionInfo> CTxMemPool::removeForBlock(const std::vector<CTransactionRef>& vtx)
{
    AssertLockHeld(cs_mempool);
    std::vector<RemovedMempoolTransactionInfo> removed;
    if (!mapTx.empty() || !mapNextTx.empty() || !m_fee_deltas.empty()) {
        removed.reserve(vtx.size());
        for (const CTransactionRef& tx : vtx) {
            if (const auto it{GetIter(tx->GetHash())}) {
                removed.push_back(RemovedMempoolTransactionInfo{TransactionInfo{
                    .tx = (*it)->GetSharedTx(),
                    .fee = (*it)->GetFee(),
                    .vsize = static_cast<int32_t>((*it)->GetTxSize()),
                    .height = (*it)->GetHeight(),
                }});
                RemoveOneEntry(*it, MemPoolRemovalReason::BLOCK);
            }
            RemoveConflicts(*tx);
            DropFeeDelta(tx->GetHash());
        }
    }
    m_min_fee_last_update = GetTimeSeconds();
    m_block_since_min_fee_raise = true;
    ImproveOrdering("block");
    return removed;
}

void CTxMemPool::RemoveConflicts(const CTransaction& tx)
{
    AssertLockHeld(cs_mempool);
    for (const CTxIn& in : tx.vin) {
        const auto it{mapNextTx.find(&in.prevout)};
        if (it == mapNextTx.end()) continue;
        const CTxMemPoolEntry& spender{*it->second};
        if (spender.GetTx().GetHash() == tx.GetHash()) continue;
        DropFeeDelta(spender.GetTx().GetHash());
        RemoveEntryWithDescendants(mapTx.iterator_to(spender), MemPoolRemovalReason::CONFLICT);
    }
}

void CTxMemPool::RemoveEntryWithDescendants(txiter it, MemPoolRemovalReason reason)
{
    AssertLockHeld(cs_mempool);
    RemoveRefs(m_txgraph->GetTxDescendants(*it, Level::MAIN), reason);
}

void CTxMemPool::RemoveWithDescendants(const CTransaction& tx, MemPoolRemovalReason reason)
{
    AssertLockHeld(cs_mempool);
    if (const auto it{GetIter(tx.GetHash())}) {
        RemoveEntryWithDescendants(*it, reason);
        return;
    }
    std::vector<const TxGraph::Ref*> spenders;
    for (const txiter& spender : SpendersOf(tx.GetHash())) spenders.push_back(&*spender);
    if (spenders.empty()) return;
    RemoveRefs(m_txgraph->GetDescendantsOfAll(spenders, Level::MAIN), reason);
}

void CTxMemPool::RemoveEntrySet(const EntrySet& entries, MemPoolRemovalReason reason)
{
    AssertLockHeld(cs_mempool);
    for (const txiter& it : entries) RemoveOneEntry(it, reason);
}

void CTxMemPool::removeForReorg(CChain& chain, std::function<bool(txiter)> filter_final_and_mature)
{
    AssertLockHeld(cs_mempool);
    // An entry resting only on blocks the chain still holds, all below the block after the tip, stays as it
    // was; one whose lock points' block left the chain rests at least on that block's height.
    int32_t affected_from{chain.Height() + 1};
    for (const auto& [block, count] : m_lock_point_blocks) {
        if (!chain.Includes(block)) affected_from = std::min(affected_from, block->nHeight);
    }
    const auto& by_reorg_height{mapTx.get<mempool_index::ByReorgHeight>()};
    // Collected first: the predicate's lock-point updates move entries within the index.
    std::vector<txiter> affected;
    for (auto it{by_reorg_height.lower_bound(affected_from)}; it != by_reorg_height.end(); ++it) {
        affected.push_back(mapTx.project<0>(it));
    }
    std::vector<const TxGraph::Ref*> to_remove;
    std::vector<txiter> kept;
    for (const txiter& it : affected) {
        if (filter_final_and_mature(it)) {
            to_remove.push_back(&*it);
        } else {
            kept.push_back(it);
        }
    }
    std::vector<TxGraph::Ref*> removed;
    if (!to_remove.empty()) removed = m_txgraph->GetDescendantsOfAll(to_remove, Level::MAIN);
    std::vector<const TxGraph::Ref*> removed_sorted{removed.begin(), removed.end()};
    std::ranges::sort(removed_sorted);
    // What stays must now rest on the chain; entries outside the affected set already did.
    for (const txiter& it : kept) {
        if (!std::ranges::binary_search(removed_sorted, static_cast<const TxGraph::Ref*>(&*it))) Assert(TestLockPointValidity(chain, it->GetLockPoints()));
    }
    RemoveRefs(removed, MemPoolRemovalReason::REORG);
    ImproveOrdering("reorg");
}

void CTxMemPool::RelinkReaddedTransactions(const std::vector<Txid>& txids)
{
    AssertLockHeld(cs_mempool);
    for (auto txid{txids.rbegin()}; txid != txids.rend(); ++txid) {
        const auto it{GetIter(*txid)};
        if (!it) continue;
        const COutPoint first{*txid, 0};
        for (auto iter{mapNextTx.lower_bound(&first)}; iter != mapNextTx.end() && iter->first->hash == *txid; ++iter) {
            const auto childIter{mapTx.find(iter->second->GetTx().GetHash())};
            Assert(childIter != mapTx.end());
            m_txgraph->AddTxDependency(**it, *childIter);
        }
    }
    RemoveRefs(m_txgraph->TrimOversized(), MemPoolRemovalReason::SIZELIMIT);
}

int CTxMemPool::Expire(int64_t time)
{
    AssertLockHeld(cs_mempool);
    const auto& by_time{mapTx.get<mempool_index::ByEntryTime>()};
    EntrySet expired;
    for (auto it{by_time.begin()}; it != by_time.end() && it->GetTime() < time; ++it) expired.insert(mapTx.project<0>(it));
    EntrySet with_descendants;
    for (const txiter& it : expired) CalculateDescendants(it, with_descendants);
    RemoveEntrySet(with_descendants, MemPoolRemovalReason::EXPIRY);
    return static_cast<int>(with_descendants.size());
}

void CTxMemPool::TrimToSize(size_t sizelimit, std::vector<COutPoint>* no_spends_remaining)
{
    AssertLockHeld(cs_mempool);
    // An oversized main level could yield an empty lowest chunk and never shrink.
    Assert(!m_txgraph->IsOversized(Level::MAIN));
    unsigned count{0};
    CFeeRate max_removed_rate{0};
    while (!mapTx.empty() && MemoryUsage() > sizelimit) {
        const auto [chunk, feerate]{m_txgraph->GetLowestMainChunk()};
        Assert(!chunk.empty());
        const CFeeRate chunk_rate{feerate.fee, (feerate.size + 3) / 4};
        const CFeeRate removed_rate{
            SaturatingAdd(chunk_rate.GetFeePerKvB(), m_opts.incremental_relay_fee.GetFeePerKvB())};
        RaiseMinFeeAfterEviction(removed_rate);
        if (removed_rate > max_removed_rate) max_removed_rate = removed_rate;
        count += chunk.size();

        std::vector<CTransactionRef> evicted;
        EntrySet entries;
        for (const TxGraph::Ref* ref : chunk) {
            const txiter it{IterOf(ref)};
            entries.insert(it);
            if (no_spends_remaining != nullptr) evicted.push_back(it->GetSharedTx());
        }
        RemoveEntrySet(entries, MemPoolRemovalReason::SIZELIMIT);
        for (const CTransactionRef& tx : evicted) {
            for (const CTxIn& in : tx->vin) {
                if (!exists(in.prevout.hash)) no_spends_remaining->push_back(in.prevout);
            }
        }
    }
    if (max_removed_rate.GetFeePerKvB() > 0) {
        LogDebug(BCLog::MEMPOOL, "Removed %u txn, rolling minimum fee bumped to %s\n", count, max_removed_rate.ToString());
    }
}

void CTxMemPool::RaiseMinFeeAfterEviction(const CFeeRate& rate)
{
    AssertLockHeld(cs_mempool);
    if (static_cast<double>(rate.GetFeePerKvB()) > m_rolling_min_fee) {
        m_rolling_min_fee = static_cast<double>(rate.GetFeePerKvB());
        m_block_since_min_fee_raise = false;
    }
}

CFeeRate CTxMemPool::GetMinFee(size_t sizelimit) const
{
    LOCK(cs_mempool);
    if (!m_block_since_min_fee_raise || m_rolling_min_fee == 0) return CFeeRate{std::llround(m_rolling_min_fee)};

    const int64_t now{GetTimeSeconds()};
    if (now > m_min_fee_last_update + 10) {
        double halflife{ROLLING_FEE_HALFLIFE};
        const size_t usage{MemoryUsage()};
        if (usage < sizelimit / 4) {
            halflife /= 4;
        } else if (usage < sizelimit / 2) {
            halflife /= 2;
        }
        m_rolling_min_fee /= std::pow(2.0, static_cast<double>(now - m_min_fee_last_update) / halflife);
        m_min_fee_last_update = now;
        if (m_rolling_min_fee < static_cast<double>(m_opts.incremental_relay_fee.GetFeePerKvB()) / 2) {
            m_rolling_min_fee = 0;
            return CFeeRate{0};
        }
    }
    const CFeeRate rolling{std::llround(m_rolling_min_fee)};
    return rolling >= m_opts.incremental_relay_fee ? rolling : m_opts.incremental_relay_fee;
}
