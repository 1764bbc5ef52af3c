// Proof-of-work hash throughput: one thread, and every core at once (the
// hash is bound by memory latency, so the per-thread rate drops as threads
// share the caches).
#include <crypto/yespower.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

void YespowerPowHash(benchmark::State& state)
{
    std::array<unsigned char, YESPOWER_POW_INPUT_SIZE> header{};
    std::array<unsigned char, YESPOWER_OUTPUT_SIZE> out{};
    uint32_t nonce{static_cast<uint32_t>(state.thread_index()) << 24};
    if (yespower_pow_hash(header, out) != 0) state.SkipWithError("yespower failed"); // allocates the region
    for (auto _ : state) {
        std::memcpy(header.data() + 76, &nonce, sizeof(nonce));
        ++nonce;
        if (yespower_pow_hash(header, out) != 0) state.SkipWithError("yespower failed");
        benchmark::DoNotOptimize(out);
    }
    state.counters["hashes_per_second_per_thread"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
    state.counters["hashes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(YespowerPowHash)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(YespowerPowHash)->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))->UseRealTime()->MinTime(2.0);

} // namespace
