// Proof-of-work hash throughput: one thread, and every core at once (the
// hash is bound by memory latency, so the per-thread rate drops as threads
// share the caches); and the same against the node's earlier routine, kept
// as the baseline, in one run.
#include <crypto/yespower.h>

#include <bench/compare.h>
#include <bench/yespower_baseline.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const int ALL_THREADS{static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};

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
BENCHMARK(YespowerPowHash)->Threads(ALL_THREADS)->UseRealTime()->MinTime(2.0);

/**
 * One thread's scratch, kept across rounds so that no round pays for page
 * faults, and shared by both routines so that neither gains from where its
 * pages happen to lie in the caches.
 */
struct Worker {
    yespower_scratch scratch{};
    std::array<unsigned char, YESPOWER_POW_INPUT_SIZE> header{};
    std::array<unsigned char, YESPOWER_OUTPUT_SIZE> out{};
    bool failed{false};

    Worker() = default;
    ~Worker() { yespower_free_scratch(scratch); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    unsigned char* Region() const { return static_cast<unsigned char*>(scratch.aligned); }
};

/** Every worker hashes `hashes` headers on a thread of its own, with our routine or the baseline. */
void HashOnAll(std::vector<Worker>& workers, int hashes, bool baseline)
{
    std::vector<std::thread> threads;
    for (Worker& w : workers) {
        threads.emplace_back([&w, hashes, baseline] {
            for (int i = 0; i < hashes; ++i) {
                ++w.header[76];
                if (baseline) {
                    yespower_baseline::PowHash(w.Region(), w.header, w.out);
                } else {
                    w.failed |= yespower_hash(w.scratch, w.header, pow_yespower_params, w.out) != 0;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
}

void YespowerVsBaseline(benchmark::State& state)
{
    std::vector<Worker> workers(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < workers.size(); ++i) {
        Worker& w{workers[i]};
        w.header[0] = static_cast<unsigned char>(i);
        // Our routine sizes the scratch; the baseline's layout is the same.
        if (yespower_hash(w.scratch, w.header, pow_yespower_params, w.out) != 0) return state.SkipWithError("yespower failed");
        if (w.scratch.aligned_size < yespower_baseline::RegionBytes()) return state.SkipWithError("scratch too small");
        std::array<unsigned char, YESPOWER_OUTPUT_SIZE> baseline_out;
        yespower_baseline::PowHash(w.Region(), w.header, baseline_out);
        if (baseline_out != w.out) return state.SkipWithError("hashes differ");
    }
    // Short rounds, many of them: each pair of phases sees nearly the same load from the rest of the machine.
    constexpr int HASHES_PER_THREAD{2};
    bench::CompareRounds(
        state, [&] { HashOnAll(workers, HASHES_PER_THREAD, false); }, [&] { HashOnAll(workers, HASHES_PER_THREAD, true); },
        0, 0.05);
    if (std::ranges::any_of(workers, [](const Worker& w) { return w.failed; })) state.SkipWithError("yespower failed");
}
BENCHMARK(YespowerVsBaseline)->Arg(1)->Arg(ALL_THREADS)->Iterations(101)->Unit(benchmark::kMillisecond);

} // namespace
