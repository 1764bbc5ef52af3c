#include <kernel/mempool_entry.h>

#include <chain.h>
#include <policy/policy.h>
#include <primitives/transaction_memusage.h>
#include <script/script.h>
#include <util/overflow.h>

#include <algorithm>
#include <limits>

namespace {

constexpr int32_t UNBOUNDED{std::numeric_limits<int32_t>::max()};

int32_t LockTimeHeight(const CTransaction& tx)
{
    // Final inputs make any lock time void.
    if (tx.nLockTime == 0 || std::ranges::all_of(tx.vin, [](const CTxIn& in) { return in.nSequence == CTxIn::SEQUENCE_FINAL; })) {
        return -1;
    }
    return tx.nLockTime < LOCKTIME_THRESHOLD ? static_cast<int32_t>(tx.nLockTime) : UNBOUNDED;
}

int32_t ReorgHeight(int32_t lock_time_height, uint32_t entry_height, bool spends_coinbase, const LockPoints& lock_points)
{
    // Relative time locks come out of a median time past, always above zero; zero is no lock.
    if (lock_points.time > 0) return UNBOUNDED;
    int32_t height{std::max(lock_time_height, lock_points.height)};
    if (lock_points.max_input_block != nullptr) height = std::max(height, lock_points.max_input_block->nHeight);
    // Admission found its coinbase inputs mature in the block after the tip of then: above it they stay so.
    if (spends_coinbase) height = std::max(height, static_cast<int32_t>(entry_height));
    return height;
}

} // namespace

CTxMemPoolEntry::CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time, uint32_t entry_height,
                                 uint64_t entry_sequence, bool spends_coinbase, int64_t sigop_cost, LockPoints lock_points)
    : m_tx{tx},
      m_fee{fee},
      m_tx_weight{static_cast<int32_t>(GetTransactionWeight(*tx))},
      m_lock_time_height{LockTimeHeight(*tx)},
      m_usage_size{memusage::RecursiveDynamicUsage(*tx)},
      m_entry_time{time},
      m_entry_sequence{entry_sequence},
      m_entry_height{entry_height},
      m_spends_coinbase{spends_coinbase},
      m_sigop_cost{sigop_cost},
      m_modified_fee{fee},
      m_lock_points{lock_points}
{
    m_reorg_height = ReorgHeight(m_lock_time_height, m_entry_height, m_spends_coinbase, m_lock_points);
}

int64_t CTxMemPoolEntry::GetSigopAdjustedWeight() const
{
    return SigOpAdjustedWeight(m_tx_weight, m_sigop_cost, g_bytes_per_sigop);
}

int64_t CTxMemPoolEntry::GetTxSize() const
{
    return VirtualSizeFromWeight(m_tx_weight, m_sigop_cost, g_bytes_per_sigop);
}

void CTxMemPoolEntry::UpdateLockPoints(const LockPoints& lock_points)
{
    m_lock_points = lock_points;
    m_reorg_height = ReorgHeight(m_lock_time_height, m_entry_height, m_spends_coinbase, lock_points);
}

void CTxMemPoolEntry::UpdateModifiedFee(CAmount delta)
{
    m_modified_fee = SaturatingAdd(m_modified_fee, delta);
}
