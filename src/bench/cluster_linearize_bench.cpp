// Cluster linearization: time per call and work per time for every graph
// shape and size, at the mempool's good-enough budget (75,000 cost units)
// and without a budget, and the proven share at 75,000.
//
// The budgets only mean what they intend if a cost unit takes about the same
// time whatever the graph. `LinearizationCostCalibration` measures, in the
// same run, a reference loop of dependent 64-bit AND/OR/popcount steps and
// the time per cost unit of every shape and size. Its counters state one
// cost unit in reference iterations (target: at most 10) and the spread of
// time per unit across shapes and sizes (target: at most 3x), with
// `targets_met` = 1 when both hold.
#include <cluster_linearize.h>
#include <test/util/cluster_linearize.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using test_util::DagShape;

constexpr uint64_t GOOD_ENOUGH_BUDGET{75'000};
constexpr uint64_t UNLIMITED{std::numeric_limits<uint64_t>::max()};
constexpr unsigned SIZES[]{2, 4, 8, 16, 32, 48, 64};
constexpr size_t GRAPHS_PER_CASE{32};

constexpr auto ByPosition = [](DepGraphPos a, DepGraphPos b) { return a <=> b; };

std::vector<DependencyGraph> MakeGraphs(DagShape shape, unsigned n)
{
    std::mt19937_64 rng{static_cast<uint64_t>(shape) * 1000 + n};
    std::vector<DependencyGraph> graphs;
    for (size_t i{0}; i < GRAPHS_PER_CASE; ++i) graphs.push_back(test_util::RandomDag(rng, shape, n));
    return graphs;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/** Nanoseconds per iteration of a chain of dependent AND, OR and popcount steps: the unit of comparison. */
double ReferenceNanosPerIteration()
{
    constexpr uint64_t ITERATIONS{20'000'000};
    double best{std::numeric_limits<double>::max()};
    for (int round{0}; round < 3; ++round) {
        uint64_t x{0x9e3779b97f4a7c15 + static_cast<uint64_t>(round)};
        const auto start{std::chrono::steady_clock::now()};
        for (uint64_t i{0}; i < ITERATIONS; ++i) {
            x = ((x & 0xfedcba9876543210) | (x >> 1)) + static_cast<uint64_t>(std::popcount(x));
            benchmark::DoNotOptimize(x);
        }
        best = std::min(best, SecondsSince(start) * 1e9 / ITERATIONS);
    }
    return best;
}

/** Linearizes the graphs round robin for `seconds`; returns ns per cost unit. */
double NanosPerCostUnit(const std::vector<DependencyGraph>& graphs, double seconds)
{
    uint64_t cost{0};
    uint64_t seed{0};
    const auto start{std::chrono::steady_clock::now()};
    do {
        for (const DependencyGraph& graph : graphs) {
            cost += ComputeLinearization(graph, UNLIMITED, ++seed, ByPosition).cost;
        }
    } while (SecondsSince(start) < seconds);
    return SecondsSince(start) * 1e9 / static_cast<double>(cost);
}

void LinearizeCluster(benchmark::State& state)
{
    const auto shape{static_cast<DagShape>(state.range(0))};
    const auto n{static_cast<unsigned>(state.range(1))};
    const uint64_t max_cost{state.range(2) == 0 ? UNLIMITED : static_cast<uint64_t>(state.range(2))};
    const std::vector<DependencyGraph> graphs{MakeGraphs(shape, n)};
    uint64_t cost{0};
    uint64_t proven{0};
    uint64_t seed{0};
    const auto start{std::chrono::steady_clock::now()};
    for (auto _ : state) {
        const LinearizationResult result{ComputeLinearization(graphs[seed % graphs.size()], max_cost, seed, ByPosition)};
        ++seed;
        cost += result.cost;
        proven += result.proven_optimal;
        benchmark::DoNotOptimize(result.linearization.data());
    }
    const double micros{SecondsSince(start) * 1e6};
    state.SetLabel(test_util::DagShapeName(shape));
    const auto iterations{static_cast<double>(state.iterations())};
    state.counters["cost_per_call"] = benchmark::Counter(static_cast<double>(cost) / iterations);
    state.counters["units_per_us"] = benchmark::Counter(static_cast<double>(cost) / micros);
    state.counters["proven_share"] = benchmark::Counter(static_cast<double>(proven) / iterations);
}

void LinearizeClusterArgs(benchmark::internal::Benchmark* b)
{
    for (const DagShape shape : test_util::ALL_DAG_SHAPES) {
        for (const unsigned n : SIZES) {
            for (const int64_t budget : {static_cast<int64_t>(GOOD_ENOUGH_BUDGET), int64_t{0}}) {
                b->Args({static_cast<int64_t>(shape), n, budget});
            }
        }
    }
    b->ArgNames({"shape", "n", "budget"})->Unit(benchmark::kMicrosecond)->MinTime(0.2);
}
BENCHMARK(LinearizeCluster)->Apply(LinearizeClusterArgs);

void LinearizationCostCalibration(benchmark::State& state)
{
    for (auto _ : state) {
        const double reference_ns{ReferenceNanosPerIteration()};
        double lowest{std::numeric_limits<double>::max()};
        double highest{0};
        for (const DagShape shape : test_util::ALL_DAG_SHAPES) {
            for (const unsigned n : SIZES) {
                const double ns{NanosPerCostUnit(MakeGraphs(shape, n), 0.05)};
                lowest = std::min(lowest, ns);
                highest = std::max(highest, ns);
            }
        }
        const double ref_iterations_per_unit{highest / reference_ns};
        const double spread{highest / lowest};
        state.counters["reference_ns_per_iteration"] = reference_ns;
        state.counters["ns_per_unit_min"] = lowest;
        state.counters["ns_per_unit_max"] = highest;
        state.counters["max_ref_iterations_per_unit"] = ref_iterations_per_unit;
        state.counters["ns_per_unit_spread"] = spread;
        state.counters["targets_met"] = ref_iterations_per_unit <= 10 && spread <= 3 ? 1 : 0;
    }
}
BENCHMARK(LinearizationCostCalibration)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
