// The generational Bloom filter against the hashing it cannot avoid: inserting
// or looking up a batch of 32-byte keys against computing the same MurmurHash3
// values (one call per hash function and key) alone. The filter adds the bit
// updates and tests, and must keep vs_reference at least 0.7; it can pass 1
// because it mixes each key once and chains its seeds side by side. For the
// two sizes the node uses most: 50000 elements at 1e-6 (20 functions) and 5000
// at 1e-3 (10 functions).
#include <bench/compare.h>
#include <common/bloom.h>
#include <hash.h>
#include <random.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr size_t BATCH{1000};

std::vector<uint256> Keys(FastRandomContext& rng, size_t count)
{
    std::vector<uint256> keys(count);
    for (uint256& key : keys) rng.FillBytes(key);
    return keys;
}

/** The MurmurHash3 computations a filter with `funcs` functions makes for each key. */
uint32_t HashAll(const std::vector<uint256>& keys, int funcs, uint32_t tweak)
{
    uint32_t sum{0};
    for (const uint256& key : keys) {
        for (int i{0}; i < funcs; ++i) sum += MurmurHash3(static_cast<uint32_t>(i) * 0xFBA4C795 + tweak, key);
    }
    return sum;
}

void GenerationalBloomInsertVsMurmur(benchmark::State& state)
{
    const auto elements{static_cast<uint32_t>(state.range(0))};
    const double rate{state.range(1) == 6 ? 0.000001 : 0.001};
    FastRandomContext rng{/*deterministic=*/true};
    CGenerationalBloomFilter filter{elements, rate};
    const std::vector<uint256> keys{Keys(rng, BATCH)};
    // Warm the filter up to steady state so that generation switches are part of the work.
    for (const uint256& key : Keys(rng, elements)) filter.insert(key);
    bench::CompareRounds(
        state,
        [&] {
            for (const uint256& key : keys) filter.insert(key);
            benchmark::ClobberMemory();
        },
        [&] { benchmark::DoNotOptimize(HashAll(keys, filter.HashFunctionCount(), 12345)); });
}
BENCHMARK(GenerationalBloomInsertVsMurmur)->Args({50000, 6})->Args({5000, 3})->Iterations(30);

void GenerationalBloomContainsVsMurmur(benchmark::State& state)
{
    const auto elements{static_cast<uint32_t>(state.range(0))};
    const double rate{state.range(1) == 6 ? 0.000001 : 0.001};
    FastRandomContext rng{/*deterministic=*/true};
    CGenerationalBloomFilter filter{elements, rate};
    for (const uint256& key : Keys(rng, elements)) filter.insert(key);
    // Keys that are present, so every lookup computes all its hashes as the reference does.
    const std::vector<uint256> keys{Keys(rng, BATCH)};
    for (const uint256& key : keys) filter.insert(key);
    bench::CompareRounds(
        state,
        [&] {
            size_t found{0};
            for (const uint256& key : keys) found += filter.contains(key);
            benchmark::DoNotOptimize(found);
        },
        [&] { benchmark::DoNotOptimize(HashAll(keys, filter.HashFunctionCount(), 12345)); });
}
BENCHMARK(GenerationalBloomContainsVsMurmur)->Args({50000, 6})->Args({5000, 3})->Iterations(30);

} // namespace
