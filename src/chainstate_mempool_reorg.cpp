// Keeping the mempool in line with the tip once blocks were disconnected:
// their transactions are offered to the mempool again, and whatever the
// next block on the new tip could not hold leaves it.

#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/tx_verify.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/mempool_removal_reason.h>
#include <mempool_accept.h>
#include <mempool_limit.h>
#include <next_block_checks.h>
#include <primitives/transaction.h>
#include <txmempool.h>
#include <txmempool_coins_view.h>
#include <util/check.h>
#include <util/time.h>

#include <list>
#include <vector>

void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool add_back)
{
    AssertLockHeld(::cs_main);
    if (!m_mempool) return;
    CTxMemPool& pool{*m_mempool};
    LOCK(pool.cs_mempool);

    // Oldest first, so that parents return before their children.
    const std::list<CTransactionRef> disconnected{disconnectpool.TakeAll()};
    std::vector<Txid> readded;
    for (auto it{disconnected.rbegin()}; it != disconnected.rend(); ++it) {
        const CTransactionRef& tx{*it};
        const bool accepted{add_back && !tx->IsCoinBase() &&
                            AcceptToMemoryPool(*this, tx, GetTimeSeconds(), /*bypass_limits=*/true, /*test_accept=*/false)
                                    .m_result_type == MempoolAcceptResult::ResultType::ACCEPTED};
        // What cannot return takes its spenders in the mempool along.
        if (!accepted) {
            pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::REORG);
        } else if (pool.exists(tx->GetHash())) {
            readded.push_back(tx->GetHash());
        }
    }
    // Acceptance added each without its in-mempool children.
    pool.RelinkReaddedTransactions(readded);

    CBlockIndex* const tip{Assert(m_chain.Tip())};
    const int next_height{tip->nHeight + 1};
    // The next block's lock-time cut-off, computed once rather than per entry: the pool may be large.
    const int64_t cutoff_time{tip->MedianTimePast()};
    const auto locks_pass = [&](const LockPoints& lock_points) {
        return lock_points.height < next_height && lock_points.time < cutoff_time;
    };
    const CCoinsViewCache& coins_tip{CoinsTip()};
    CCoinsViewMemPool view_mempool{&CoinsTip(), pool};
    const auto unminable = [&](CTxMemPool::txiter it) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, pool.cs_mempool) {
        const CTransaction& tx{it->GetTx()};
        if (!IsFinalTx(tx, next_height, cutoff_time)) return true;

        const LockPoints& lock_points{it->GetLockPoints()};
        if (TestLockPointValidity(m_chain, lock_points)) {
            if (!locks_pass(lock_points)) return true;
        } else {
            // The block the points were computed against left the chain: compute them anew.
            const std::optional<LockPoints> fresh{CalculateLockPointsAtTip(tip, view_mempool, tx)};
            if (!fresh || !locks_pass(*fresh)) return true;
            pool.UpdateLockPoints(it, *fresh);
        }

        if (it->GetSpendsCoinbase()) {
            for (const CTxIn& txin : tx.vin) {
                if (pool.exists(txin.prevout.hash)) continue;
                const Coin& coin{coins_tip.AccessCoin(txin.prevout)};
                Assert(!coin.IsSpent());
                if (coin.IsCoinBase() && next_height - static_cast<int>(coin.nHeight) < COINBASE_MATURITY) return true;
            }
        }
        return false;
    };
    pool.removeForReorg(m_chain, unminable);

    // The re-added transactions bypassed the limits.
    LimitMempoolSize(pool, CoinsTip());
}
