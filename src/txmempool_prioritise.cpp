// Fee deltas set by the operator, and the set of locally submitted
// transactions no peer has yet been seen to request.
#include <txmempool.h>

#include <logging.h>
#include <util/moneystr.h>
#include <util/overflow.h>

void CTxMemPool::PrioritiseTransaction(const Txid& txid, const CAmount& delta)
{
    LOCK(cs_mempool);
    CAmount& delta_total{m_fee_deltas[txid]};
    delta_total = SaturatingAdd(delta_total, delta);
    const auto it{GetIter(txid)};
    if (it) {
        mapTx.modify(*it, [&](CTxMemPoolEntry& entry) { entry.UpdateModifiedFee(delta); });
        m_txgraph->SetTxFee(**it, ClampToGraphFee((*it)->GetModifiedFee()));
        ++m_update_count;
    }
    const char* const not_in{it ? "" : "not "};
    if (delta_total != 0) {
        LogInfo("PrioritiseTransaction: %s (%sin mempool) fee += %s, new delta=%s\n", txid.ToString(), not_in,
                FormatAmountText(delta), FormatAmountText(delta_total));
    } else {
        m_fee_deltas.erase(txid);
        LogInfo("PrioritiseTransaction: %s (%sin mempool) delta cleared\n", txid.ToString(), not_in);
    }
}

void CTxMemPool::AddFeeDelta(const Txid& txid, CAmount& value) const
{
    AssertLockHeld(cs_mempool);
    if (const auto it{m_fee_deltas.find(txid)}; it != m_fee_deltas.end()) value += it->second;
}

void CTxMemPool::DropFeeDelta(const Txid& txid)
{
    AssertLockHeld(cs_mempool);
    m_fee_deltas.erase(txid);
}

std::vector<CTxMemPool::FeeDeltaInfo> CTxMemPool::ListFeeDeltas() const
{
    LOCK(cs_mempool);
    std::vector<FeeDeltaInfo> infos;
    infos.reserve(m_fee_deltas.size());
    for (const auto& [txid, delta] : m_fee_deltas) {
        const CTxMemPoolEntry* const entry{GetEntry(txid)};
        infos.push_back(FeeDeltaInfo{
            .in_mempool = entry != nullptr,
            .delta = delta,
            .modified_fee = entry != nullptr ? std::optional{entry->GetModifiedFee()} : std::nullopt,
            .txid = txid,
        });
    }
    return infos;
}

void CTxMemPool::AddUnbroadcastTx(const Txid& txid)
{
    LOCK(cs_mempool);
    if (exists(txid)) m_unbroadcast_set.insert(txid);
}

void CTxMemPool::RemoveUnbroadcastTx(const Txid& txid, bool unchecked)
{
    LOCK(cs_mempool);
    if (m_unbroadcast_set.erase(txid) != 0) {
        LogDebug(BCLog::MEMPOOL, "Removed %s from set of unbroadcast txns%s\n", txid.ToString(),
                 unchecked ? " before confirmation that txn was sent out" : "");
    }
}

std::set<Txid> CTxMemPool::GetUnbroadcastTxs() const
{
    LOCK(cs_mempool);
    return m_unbroadcast_set;
}
