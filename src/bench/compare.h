// Same-run comparisons: a routine of ours and a reference doing the same work,
// timed in alternating rounds so that both see the same machine state (clock
// frequency, the load of other processes).
//
// Each benchmark iteration is one round. The figure is `vs_reference`, the
// reference's time over ours for the same work (above 1: ours is faster),
// as the median of the rounds, with the lowest and highest round beside it.
//
// Thread-safety: called from one benchmark thread; the routines may start
// threads of their own.
#ifndef QUENTA_BENCH_COMPARE_H
#define QUENTA_BENCH_COMPARE_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace bench {

/**
 * Runs `ours` and `reference` (each does one unit of work per call, of
 * `bytes` bytes when that is meaningful) in rounds of about `round_seconds`
 * each, alternating which goes first.
 */
template <class Ours, class Reference>
void CompareRounds(benchmark::State& state, Ours&& ours, Reference&& reference, int64_t bytes = 0,
                   double round_seconds = 0.02)
{
    using Clock = std::chrono::steady_clock;
    const auto time_calls = [](auto& fn, int64_t calls) {
        const auto start{Clock::now()};
        for (int64_t i = 0; i < calls; ++i) fn();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // Calls per round from a short calibration of ours (which also warms both up).
    reference();
    int64_t calls{1};
    while (time_calls(ours, calls) < round_seconds / 8) calls *= 2;
    calls *= 4;

    std::vector<double> ratios;
    double ours_total{0};
    bool ours_first{true};
    for (auto _ : state) {
        double ours_time, reference_time;
        if (ours_first) {
            ours_time = time_calls(ours, calls);
            reference_time = time_calls(reference, calls);
        } else {
            reference_time = time_calls(reference, calls);
            ours_time = time_calls(ours, calls);
        }
        ours_first = !ours_first;
        ratios.push_back(reference_time / ours_time);
        ours_total += ours_time;
    }
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    state.counters["vs_reference"] = ratios[ratios.size() / 2];
    state.counters["lowest"] = ratios.front();
    state.counters["highest"] = ratios.back();
    const double calls_done{static_cast<double>(calls) * static_cast<double>(ratios.size())};
    state.counters["ours_ns_per_call"] = 1e9 * ours_total / calls_done;
    if (bytes > 0) state.counters["ours_bytes_per_second"] = static_cast<double>(bytes) * calls_done / ours_total;
}

} // namespace bench

#endif // QUENTA_BENCH_COMPARE_H
