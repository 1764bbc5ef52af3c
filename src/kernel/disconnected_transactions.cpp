#include <kernel/disconnected_transactions.h>

#include <memusage.h>
#include <primitives/transaction_memusage.h>
#include <util/check.h>

namespace {
/** Modelled heap cost of one node of the txid map and of the queue. */
constexpr size_t MAP_NODE_USAGE{64};
constexpr size_t LIST_NODE_USAGE{48};
/** One bucket of the txid map is one pointer. */
constexpr size_t BUCKET_USAGE{8};
} // namespace

DisconnectedBlockTransactions::~DisconnectedBlockTransactions()
{
    Assert(queuedTx.empty());
    Assert(iters_by_txid.empty());
    Assert(cachedInnerUsage == 0);
}

size_t DisconnectedBlockTransactions::DynamicMemoryUsage() const
{
    return cachedInnerUsage + MAP_NODE_USAGE * iters_by_txid.size() + LIST_NODE_USAGE * queuedTx.size() +
           memusage::MallocUsage(BUCKET_USAGE * iters_by_txid.bucket_count());
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::LimitMemoryUsage()
{
    std::vector<CTransactionRef> evicted;
    while (!queuedTx.empty() && DynamicMemoryUsage() > max_memory_usage) {
        const CTransactionRef& oldest{queuedTx.front()};
        evicted.push_back(oldest);
        cachedInnerUsage -= memusage::RecursiveDynamicUsage(*oldest);
        iters_by_txid.erase(oldest->GetHash());
        queuedTx.pop_front();
    }
    return evicted;
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::QueueBlockTransactions(const std::vector<CTransactionRef>& vtx)
{
    iters_by_txid.reserve(iters_by_txid.size() + vtx.size());
    for (auto it{vtx.rbegin()}; it != vtx.rend(); ++it) {
        const CTransactionRef& tx{*it};
        // Check before touching the queue so a duplicate leaves no half-added entry behind.
        const auto [pos, inserted]{iters_by_txid.try_emplace(tx->GetHash())};
        Assert(inserted);
        pos->second = queuedTx.insert(queuedTx.end(), tx);
        cachedInnerUsage += memusage::RecursiveDynamicUsage(*tx);
    }
    return LimitMemoryUsage();
}

void DisconnectedBlockTransactions::DropBlockTransactions(const std::vector<CTransactionRef>& vtx)
{
    if (queuedTx.empty()) return;
    for (const CTransactionRef& tx : vtx) {
        const auto found{iters_by_txid.find(tx->GetHash())};
        if (found == iters_by_txid.end()) continue;
        const Position pos{found->second};
        iters_by_txid.erase(found);
        cachedInnerUsage -= memusage::RecursiveDynamicUsage(**pos);
        queuedTx.erase(pos);
    }
}

std::list<CTransactionRef> DisconnectedBlockTransactions::TakeAll()
{
    std::list<CTransactionRef> taken{std::move(queuedTx)};
    Clear();
    return taken;
}

void DisconnectedBlockTransactions::Clear()
{
    cachedInnerUsage = 0;
    // A fresh map also gives back the buckets a deep rewind grew, so an
    // emptied pool costs what a new one does.
    decltype(iters_by_txid){}.swap(iters_by_txid);
    queuedTx.clear();
}
