// The verbose listing of a pool of 10,000 transactions against the cost of
// writing its result as JSON text: `vs_reference` is the write time over the
// build time, so building costs at most four writes when it is 0.25 or more
// (`target_met`).
#include <bench/compare.h>
#include <bench/mempool_fill.h>
#include <kernel/mempool_options.h>
#include <random.h>
#include <rpc/mempool.h>
#include <txmempool.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int POOL_TXS{10'000};

void MempoolContentsVerbose(benchmark::State& state)
{
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    FastRandomContext rng{/*deterministic=*/true};
    for (int i{0}; i < POOL_TXS; ++i) bench::AddDirectly(pool, bench::Filler(rng), 1000 + i);
    const UniValue listing{MempoolContentsToJSON(pool, /*verbose=*/true, /*include_mempool_sequence=*/false)};
    bench::CompareRounds(
        state, [&] { benchmark::DoNotOptimize(MempoolContentsToJSON(pool, true, false)); },
        [&] { benchmark::DoNotOptimize(listing.WriteText()); }, 0, 0.5);
    state.counters["target_met"] = state.counters["vs_reference"] >= 0.25 ? 1 : 0;
}
BENCHMARK(MempoolContentsVerbose)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
