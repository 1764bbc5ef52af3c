// The pool's construction, counters, lookups and the two bookkeeping steps
// every addition and removal goes through.
#include <txmempool.h>

#include <logging.h>
#include <memusage.h>
#include <util/check.h>
#include <util/time.h>
#include <validationinterface.h>

#include <algorithm>
#include <cstring>

namespace {

/** Ties in mining order go by txid bytes, so every node orders equal fee rates alike. */
std::strong_ordering CompareEntryTxids(const TxGraph::Ref& a, const TxGraph::Ref& b)
{
    const auto& txid_a{static_cast<const CTxMemPoolEntry&>(a).GetTx().GetHash()};
    const auto& txid_b{static_cast<const CTxMemPoolEntry&>(b).GetTx().GetHash()};
    return std::memcmp(txid_a.data(), txid_b.data(), 32) <=> 0;
}

// Modelled heap cost of the pool's per-element containers: an entry's node
// in the four-index container, a spent-outpoint map node, a delta map node,
// and one element of the unordered list.
constexpr size_t ENTRY_NODE_USAGE{224};
constexpr size_t NEXT_TX_NODE_USAGE{64};
constexpr size_t FEE_DELTA_NODE_USAGE{96};
constexpr size_t UNORDERED_ELEMENT_BYTES{40};

} // namespace

CAmount ClampToGraphFee(CAmount modified_fee) { return std::clamp(modified_fee, -MAX_GRAPH_FEE, MAX_GRAPH_FEE); }

CTxMemPool::CTxMemPool(kernel::MemPoolOptions opts, bilingual_str& error)
    : m_opts{[&] {
          opts.check_interval = std::clamp(opts.check_interval, 0, 1'000'000);
          return opts;
      }()},
      m_min_fee_last_update{GetTimeSeconds()}
{
    const int64_t cluster_vbytes{m_opts.cluster_limits.max_cluster_vbytes};
    // The pool must hold 40 of the largest clusters, or trimming could leave no room for one.
    const __int128 min_bytes{static_cast<__int128>(cluster_vbytes) * 40};
    const int64_t size_limit{m_opts.size_limit_bytes};
    if (size_limit < 0 || (size_limit > 0 && size_limit < min_bytes)) {
        const __int128 min_mb{(min_bytes + 999'999) / 1'000'000};
        error = tinyformat::FormatTranslated("-maxmempool must be at least %d MB", static_cast<int64_t>(min_mb));
    }
    m_txgraph = MakeTxGraph(m_opts.cluster_limits.max_cluster_count, static_cast<uint64_t>(cluster_vbytes) * 4,
                            /*good_enough_cost=*/75'000, CompareEntryTxids);
}

CTxMemPool::~CTxMemPool()
{
    LOCK(cs_mempool);
    // The graph unbinds the entries when it goes first, so they die without detaching one by one.
    m_builder.reset();
    m_txgraph.reset();
}

bool CTxMemPool::IsLoaded() const
{
    LOCK(cs_mempool);
    return m_is_loaded;
}

void CTxMemPool::SetLoaded(bool loaded)
{
    LOCK(cs_mempool);
    m_is_loaded = loaded;
}

size_t CTxMemPool::size() const
{
    LOCK(cs_mempool);
    return mapTx.size();
}

size_t CTxMemPool::MemoryUsage() const
{
    LOCK(cs_mempool);
    return ENTRY_NODE_USAGE * mapTx.size() + NEXT_TX_NODE_USAGE * mapNextTx.size() +
           FEE_DELTA_NODE_USAGE * m_fee_deltas.size() +
           memusage::MallocUsage(m_txns_unordered.capacity() * UNORDERED_ELEMENT_BYTES) + cachedInnerUsage +
           m_txgraph->GetMainMemoryUse();
}

bool CTxMemPool::exists(const Txid& txid) const
{
    LOCK(cs_mempool);
    return mapTx.count(txid) != 0;
}

bool CTxMemPool::exists(const Wtxid& wtxid) const
{
    LOCK(cs_mempool);
    return mapTx.get<mempool_index::ByWtxid>().count(wtxid) != 0;
}

std::optional<CTxMemPool::txiter> CTxMemPool::GetIter(const Txid& txid) const
{
    AssertLockHeld(cs_mempool);
    const auto it{mapTx.find(txid)};
    if (it == mapTx.end()) return std::nullopt;
    return it;
}

std::optional<CTxMemPool::txiter> CTxMemPool::GetIter(const Wtxid& wtxid) const
{
    AssertLockHeld(cs_mempool);
    const auto& by_wtxid{mapTx.get<mempool_index::ByWtxid>()};
    const auto it{by_wtxid.find(wtxid)};
    if (it == by_wtxid.end()) return std::nullopt;
    return mapTx.project<0>(it);
}

const CTxMemPoolEntry* CTxMemPool::GetEntry(const Txid& txid) const
{
    AssertLockHeld(cs_mempool);
    const auto it{mapTx.find(txid)};
    return it == mapTx.end() ? nullptr : &*it;
}

CTransactionRef CTxMemPool::FindTx(const Txid& txid) const
{
    LOCK(cs_mempool);
    const auto it{GetIter(txid)};
    return it ? (*it)->GetSharedTx() : nullptr;
}

CTransactionRef CTxMemPool::FindTx(const Wtxid& wtxid) const
{
    LOCK(cs_mempool);
    const auto it{GetIter(wtxid)};
    return it ? (*it)->GetSharedTx() : nullptr;
}

CTxMemPool::EntrySet CTxMemPool::LookupEntrySet(const std::set<Txid>& txids) const
{
    AssertLockHeld(cs_mempool);
    EntrySet found;
    for (const Txid& txid : txids) {
        if (const auto it{GetIter(txid)}) found.insert(*it);
    }
    return found;
}

std::vector<CTxMemPool::txiter> CTxMemPool::LookupEntryList(const std::vector<Txid>& txids) const
{
    AssertLockHeld(cs_mempool);
    std::vector<txiter> found;
    found.reserve(txids.size());
    for (const Txid& txid : txids) {
        const auto it{GetIter(txid)};
        if (!it) return {};
        found.push_back(*it);
    }
    return found;
}

const CTransaction* CTxMemPool::GetSpender(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_mempool);
    const auto it{mapNextTx.find(&outpoint)};
    return it == mapNextTx.end() ? nullptr : &it->second->GetTx();
}

bool CTxMemPool::IsSpent(const COutPoint& outpoint) const
{
    LOCK(cs_mempool);
    return mapNextTx.count(&outpoint) != 0;
}

bool CTxMemPool::SpendsNoneOf(const CTransaction& tx) const
{
    return std::none_of(tx.vin.begin(), tx.vin.end(), [&](const CTxIn& in) { return exists(in.prevout.hash); });
}

std::vector<CTxMemPool::txiter> CTxMemPool::SpendersOf(const Txid& txid) const
{
    AssertLockHeld(cs_mempool);
    std::vector<txiter> spenders;
    const COutPoint first{txid, 0};
    for (auto it{mapNextTx.lower_bound(&first)}; it != mapNextTx.end() && it->first->hash == txid; ++it) {
        spenders.push_back(mapTx.iterator_to(*it->second));
    }
    return spenders;
}

void CTxMemPool::AddNewTransaction(txiter it)
{
    AssertLockHeld(cs_mempool);
    const CTxMemPoolEntry& entry{*it};
    cachedInnerUsage += entry.DynamicMemoryUsage();
    for (const CTxIn& in : entry.GetTx().vin) {
        const bool inserted{mapNextTx.emplace(&in.prevout, &entry).second};
        // Acceptance removes every conflict before it adds a spender.
        Assume(inserted);
    }
    ++m_update_count;
    totalTxSize += entry.GetTxSize();
    m_total_fee += entry.GetFee();
    CountLockPointBlock(entry.GetLockPoints().max_input_block, /*add=*/true);
    m_txns_unordered.emplace_back(entry.GetTx().GetWitnessHash(), it);
    const size_t position{m_txns_unordered.size() - 1};
    mapTx.modify(it, [&](CTxMemPoolEntry& e) { e.SetUnorderedIndex(position); });
}

void CTxMemPool::UpdateLockPoints(txiter it, const LockPoints& lock_points)
{
    AssertLockHeld(cs_mempool);
    CountLockPointBlock(it->GetLockPoints().max_input_block, /*add=*/false);
    CountLockPointBlock(lock_points.max_input_block, /*add=*/true);
    mapTx.modify(it, [&](CTxMemPoolEntry& entry) { entry.UpdateLockPoints(lock_points); });
}

void CTxMemPool::CountLockPointBlock(const CBlockIndex* block, bool add)
{
    AssertLockHeld(cs_mempool);
    if (block == nullptr) return;
    if (add) {
        ++m_lock_point_blocks[block];
        return;
    }
    const auto it{m_lock_point_blocks.find(block)};
    Assert(it != m_lock_point_blocks.end());
    if (--it->second == 0) m_lock_point_blocks.erase(it);
}

void CTxMemPool::RemoveOneEntry(txiter it, MemPoolRemovalReason reason)
{
    AssertLockHeld(cs_mempool);
    const uint64_t sequence{m_mempool_sequence++};
    const CTxMemPoolEntry& entry{*it};
    // Block removals reach listeners in bulk, from the block connection.
    if (reason != MemPoolRemovalReason::BLOCK && m_opts.signals != nullptr) {
        m_opts.signals->TransactionRemovedFromMempool(entry.GetSharedTx(), reason, sequence);
    }
    for (const CTxIn& in : entry.GetTx().vin) mapNextTx.erase(&in.prevout);
    RemoveUnbroadcastTx(entry.GetTx().GetHash(), /*unchecked=*/true);
    CountLockPointBlock(entry.GetLockPoints().max_input_block, /*add=*/false);

    if (m_txns_unordered.size() > 1) {
        const size_t pos{entry.GetUnorderedIndex()};
        if (pos + 1 != m_txns_unordered.size()) {
            m_txns_unordered[pos] = m_txns_unordered.back();
            mapTx.modify(m_txns_unordered[pos].second, [&](CTxMemPoolEntry& e) { e.SetUnorderedIndex(pos); });
        }
        m_txns_unordered.pop_back();
        if (m_txns_unordered.size() * 2 < m_txns_unordered.capacity()) m_txns_unordered.shrink_to_fit();
    } else {
        m_txns_unordered.clear();
    }

    totalTxSize -= entry.GetTxSize();
    m_total_fee -= entry.GetFee();
    cachedInnerUsage -= entry.DynamicMemoryUsage();
    mapTx.erase(it);
    ++m_update_count;
}
