#include <kernel/mempool_entry.h>

#include <policy/policy.h>
#include <primitives/transaction_memusage.h>
#include <util/overflow.h>

CTxMemPoolEntry::CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time, uint32_t entry_height,
                                 uint64_t entry_sequence, bool spends_coinbase, int64_t sigop_cost, LockPoints lock_points)
    : m_tx{tx},
      m_fee{fee},
      m_tx_weight{static_cast<int32_t>(GetTransactionWeight(*tx))},
      m_usage_size{memusage::RecursiveDynamicUsage(*tx)},
      m_entry_time{time},
      m_entry_sequence{entry_sequence},
      m_entry_height{entry_height},
      m_spends_coinbase{spends_coinbase},
      m_sigop_cost{sigop_cost},
      m_modified_fee{fee},
      m_lock_points{lock_points}
{
}

int64_t CTxMemPoolEntry::GetSigopAdjustedWeight() const
{
    return SigOpAdjustedWeight(m_tx_weight, m_sigop_cost, g_bytes_per_sigop);
}

int64_t CTxMemPoolEntry::GetTxSize() const
{
    return VirtualSizeFromWeight(m_tx_weight, m_sigop_cost, g_bytes_per_sigop);
}

void CTxMemPoolEntry::UpdateModifiedFee(CAmount delta)
{
    m_modified_fee = SaturatingAdd(m_modified_fee, delta);
}
