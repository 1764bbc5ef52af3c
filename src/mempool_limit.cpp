#include <mempool_limit.h>

#include <coins.h>
#include <logging.h>
#include <util/time.h>

#include <vector>

void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(pool.cs_mempool);
    const int expired{pool.Expire(GetTimeSeconds() - pool.m_opts.mempool_expiry.count())};
    if (expired != 0) LogDebug(BCLog::MEMPOOL, "Expired %i transactions from the memory pool\n", expired);

    std::vector<COutPoint> no_spends_remaining;
    pool.TrimToSize(pool.m_opts.size_limit_bytes, &no_spends_remaining);
    for (const COutPoint& outpoint : no_spends_remaining) coins_cache.Uncache(outpoint);
}
