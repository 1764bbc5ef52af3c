// Mempool acceptance: the one door through which transactions enter the
// mempool, from peers, RPC and the node's own broadcasts, from disconnected
// blocks, from the mempool file and, one by one, from package submission.
// A transaction is checked cheapest first, staged in a change set with the
// removals a replacement makes, has its signatures verified last and is then
// applied to the pool at once; one that fails leaves the pool as it was.
//
// Thread-safety: callers hold `cs_main`; acceptance takes the pool's lock for
// the whole evaluation and application of one transaction.
#ifndef QUENTA_MEMPOOL_ACCEPT_H
#define QUENTA_MEMPOOL_ACCEPT_H

#include <kernel/cs_main.h>
#include <mempool_accept_result.h>
#include <primitives/transaction.h>
#include <threadsafety.h>

#include <cstdint>

class Chainstate;

/** Seconds by which a tip older than the current time makes fee estimates unreliable. */
inline constexpr int64_t MAX_FEE_ESTIMATION_TIP_AGE{3 * 60 * 60};

/**
 * Tries `tx` for the chainstate's mempool (which must exist), adding it unless
 * `test_accept`. `bypass_limits` (re-adding transactions of disconnected
 * blocks, loading the mempool file) skips the fee floors, the TRUC and
 * ephemeral-spend checks and the size limiting. Outpoints pulled into the
 * coins cache by a transaction that is not added are dropped again, and the
 * chainstate is flushed in the periodic mode whatever the result.
 */
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       bool bypass_limits, bool test_accept) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Whether the chainstate is recent and complete enough for its mempool to feed fee estimation. */
bool ChainIsCurrentForFees(Chainstate& chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

#endif // QUENTA_MEMPOOL_ACCEPT_H
