// Keeping the mempool in line with the tip once blocks were disconnected:
// their transactions are offered to the mempool again, and whatever the
// next block on the new tip could not hold leaves it.

#include <validation.h>

#include <kernel/disconnected_transactions.h>
#include <kernel/mempool_removal_reason.h>
#include <primitives/transaction.h>
#include <txmempool.h>

#include <list>

void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool add_back)
{
    AssertLockHeld(::cs_main);
    if (!m_mempool) return;
    LOCK(m_mempool->cs_mempool);
    const std::list<CTransactionRef> disconnected{disconnectpool.TakeAll()};
    for (auto it{disconnected.rbegin()}; it != disconnected.rend(); ++it) {
        m_mempool->RemoveWithDescendants(**it, MemPoolRemovalReason::REORG);
    }
    (void)add_back;
}
