// Helpers the mempool benchmarks share: unrelated transactions over made-up
// coins put straight into a pool (the pool's own part of an acceptance, no
// chain involved), and percentiles of measured latencies.
#ifndef QUENTA_BENCH_MEMPOOL_FILL_H
#define QUENTA_BENCH_MEMPOOL_FILL_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <random.h>
#include <txmempool.h>

#include <vector>

namespace bench {

/** An unrelated P2WPKH-shaped transaction over a made-up coin. */
CTransactionRef Filler(FastRandomContext& rng);

/** Stages, checks and applies `tx` paying `fee`: the pool's own part of an acceptance. */
void AddDirectly(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee);

/** The value below which `fraction` of `values` lie. Requires: `values` not empty. */
double Percentile(std::vector<double> values, double fraction);

} // namespace bench

#endif // QUENTA_BENCH_MEMPOOL_FILL_H
