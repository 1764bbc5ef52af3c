// Bringing the mempool back under its age and size limits after it grew:
// expired transactions leave first, then the lowest chunks until the pool's
// memory estimate fits, and the coins that only the evicted transactions
// needed are dropped from the chainstate's coins cache.
//
// Thread-safety: the caller holds `cs_main` and the pool's lock; acceptance
// calls it only when no change set is open.
#ifndef QUENTA_MEMPOOL_LIMIT_H
#define QUENTA_MEMPOOL_LIMIT_H

#include <kernel/cs_main.h>
#include <txmempool.h>

class CCoinsViewCache;

void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, pool.cs_mempool);

#endif // QUENTA_MEMPOOL_LIMIT_H
