// The transaction graph at mempool scale.
//
// `TxGraphScaling` runs the pool's everyday work (add CPFP pairs and 25-tx
// chains with their edges, then ask the chunk fee rate) into an empty graph
// and into one that already holds 100,000 transactions, the two taking turns
// in slices, and opens and drops an untouched staging level on both the same
// way. Counters: `rate_ratio` = rate into the full graph / rate into the
// empty one (target ≥ 0.8), `staging_ratio` = open+drop time on the full
// graph / on the empty one (target ≤ 2), and `targets_met` = 1 when both
// hold.
//
// The others report figures against a reference from the same run:
// `ReplacementDiagrams` stages a replacement touching 100 clusters of 64 and
// asks for the chunk lists (ratio: against 100 single-cluster replacements),
// `TrimAfterReadd` trims after re-adding 20 MB of weight in oversized chains
// (ratio: against adding them), `CheckInvariantsPerCall` checks a graph of
// 100,000 transactions (ratio: against building it).
#include <test/util/txgraph.h>
#include <txgraph.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

using test_util::TestRef;
using Level = TxGraph::Level;
using Clock = std::chrono::steady_clock;

constexpr uint32_t MAX_COUNT{64};
constexpr uint64_t MAX_SIZE{404'000};
constexpr int32_t TX_WEIGHT{800};
constexpr size_t FULL_GRAPH_TXS{100'000};
constexpr int REPETITIONS{5};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/** A graph with the handles of its transactions; the graph goes first, unbinding them cheaply. */
struct Pool {
    std::vector<std::unique_ptr<TestRef>> refs;
    std::unique_ptr<TxGraph> graph{test_util::MakeTestGraph(MAX_COUNT, MAX_SIZE)};
    std::mt19937_64 rng{42};

    TestRef& Add(int64_t fee, int32_t size = TX_WEIGHT)
    {
        auto& ref{refs.emplace_back(std::make_unique<TestRef>(refs.size()))};
        graph->AddTx(*ref, {fee, size});
        return *ref;
    }

    /** A low-fee parent bumped by its child. */
    void AddCpfpPair()
    {
        TestRef& parent{Add(static_cast<int64_t>(50 + rng() % 100))};
        TestRef& child{Add(static_cast<int64_t>(10'000 + rng() % 20'000))};
        graph->AddTxDependency(parent, child);
        benchmark::DoNotOptimize(graph->GetTxMainChunkFeerate(child));
    }

    void AddChain(size_t length)
    {
        TestRef* prev{nullptr};
        for (size_t i{0}; i < length; ++i) {
            TestRef& tx{Add(static_cast<int64_t>(500 + rng() % 5000))};
            if (prev != nullptr) graph->AddTxDependency(*prev, tx);
            prev = &tx;
        }
        benchmark::DoNotOptimize(graph->GetTxMainChunkFeerate(*prev));
    }

    /** Pairs and chains, about half the transactions each, until `count` are added; returns how many were. */
    size_t AddMix(size_t count)
    {
        const size_t first{refs.size()};
        while (refs.size() < first + count) {
            AddChain(25);
            for (int i{0}; i < 12; ++i) AddCpfpPair();
        }
        return refs.size() - first;
    }
};

/** Seconds per unit of work on an empty pool and on a full one. */
struct EmptyFullSeconds {
    double empty;
    double full;
};

/**
 * The two pools take turns slice by slice, so a change in the load of the
 * machine hits both sides alike; each slice keeps its best time over the
 * repetitions. Both pools add the same rounds of pairs and chains per slice.
 * The last slice ends by asking for the lowest chunk: putting the new chunks
 * in mining order is part of the work, whenever the graph does it.
 */
EmptyFullSeconds InterleavedMixSeconds(size_t prefill, size_t slice_txs, size_t slices)
{
    std::vector<double> best_empty(slices, std::numeric_limits<double>::max());
    std::vector<double> best_full(slices, std::numeric_limits<double>::max());
    size_t added{0};
    for (int rep{0}; rep < REPETITIONS; ++rep) {
        Pool empty;
        Pool full;
        full.AddMix(prefill);
        full.graph->DoLinearizationWork(std::numeric_limits<uint64_t>::max());
        full.graph->GetLowestMainChunk();
        for (size_t slice{0}; slice < slices; ++slice) {
            const auto timed_slice = [&](Pool& pool) {
                const auto start{Clock::now()};
                pool.AddMix(slice_txs);
                if (slice + 1 == slices) benchmark::DoNotOptimize(pool.graph->GetLowestMainChunk());
                return SecondsSince(start);
            };
            best_empty[slice] = std::min(best_empty[slice], timed_slice(empty));
            best_full[slice] = std::min(best_full[slice], timed_slice(full));
        }
        added = empty.refs.size();
    }
    return {std::accumulate(best_empty.begin(), best_empty.end(), 0.0) / static_cast<double>(added),
            std::accumulate(best_full.begin(), best_full.end(), 0.0) / static_cast<double>(added)};
}

/** Seconds per open+drop of an untouched staging level on an empty pool and on a full one, taking turns. */
EmptyFullSeconds OpenDropSeconds(size_t prefill, int slice_rounds, size_t slices)
{
    Pool empty;
    Pool full;
    full.AddMix(prefill);
    full.graph->GetLowestMainChunk();
    const auto timed_slice = [&](Pool& pool) {
        const auto start{Clock::now()};
        for (int i{0}; i < slice_rounds; ++i) {
            pool.graph->OpenStaging();
            pool.graph->DropStaging();
        }
        return SecondsSince(start);
    };
    std::vector<double> best_empty(slices, std::numeric_limits<double>::max());
    std::vector<double> best_full(slices, std::numeric_limits<double>::max());
    for (int rep{0}; rep < REPETITIONS; ++rep) {
        for (size_t slice{0}; slice < slices; ++slice) {
            best_empty[slice] = std::min(best_empty[slice], timed_slice(empty));
            best_full[slice] = std::min(best_full[slice], timed_slice(full));
        }
    }
    const auto rounds{static_cast<double>(slice_rounds) * static_cast<double>(slices)};
    return {std::accumulate(best_empty.begin(), best_empty.end(), 0.0) / rounds,
            std::accumulate(best_full.begin(), best_full.end(), 0.0) / rounds};
}

void TxGraphScaling(benchmark::State& state)
{
    // 20,000 transactions in slices of about 1,000.
    constexpr size_t SLICE_TXS{1'000};
    constexpr size_t SLICES{20};
    constexpr int OPEN_DROP_SLICE_ROUNDS{10'000};
    for (auto _ : state) {
        const EmptyFullSeconds mix{InterleavedMixSeconds(FULL_GRAPH_TXS, SLICE_TXS, SLICES)};
        const double rate_ratio{mix.empty / mix.full};
        const EmptyFullSeconds open_drop{OpenDropSeconds(FULL_GRAPH_TXS, OPEN_DROP_SLICE_ROUNDS, SLICES)};
        const double staging_ratio{open_drop.full / open_drop.empty};
        state.counters["empty_ns_per_tx"] = mix.empty * 1e9;
        state.counters["full_ns_per_tx"] = mix.full * 1e9;
        state.counters["rate_ratio"] = rate_ratio;
        state.counters["open_drop_empty_ns"] = open_drop.empty * 1e9;
        state.counters["open_drop_full_ns"] = open_drop.full * 1e9;
        state.counters["staging_ratio"] = staging_ratio;
        state.counters["targets_met"] = rate_ratio >= 0.8 && staging_ratio <= 2 ? 1 : 0;
    }
}
BENCHMARK(TxGraphScaling)->Iterations(1)->Unit(benchmark::kMillisecond);

/** Seconds per staged replacement: one transaction of each of `clusters` 64-transaction clusters conflicts. */
double ReplacementSeconds(size_t clusters, int rounds)
{
    Pool pool;
    std::vector<TestRef*> roots;
    for (size_t c{0}; c < clusters; ++c) {
        roots.push_back(&pool.Add(1000));
        for (uint32_t i{1}; i < MAX_COUNT; ++i) {
            TestRef& tx{pool.Add(static_cast<int64_t>(500 + pool.rng() % 5000))};
            pool.graph->AddTxDependency(*roots.back(), tx);
        }
    }
    pool.graph->DoLinearizationWork(std::numeric_limits<uint64_t>::max());
    std::vector<std::unique_ptr<TestRef>> replacements;
    const auto start{Clock::now()};
    for (int round{0}; round < rounds; ++round) {
        pool.graph->OpenStaging();
        // The replacement spends an output of each cluster's last transaction, which therefore goes.
        auto& replacement{replacements.emplace_back(std::make_unique<TestRef>(uint64_t(-1) - round))};
        pool.graph->AddTx(*replacement, {1'000'000, TX_WEIGHT});
        for (size_t c{0}; c < clusters; ++c) pool.graph->RemoveTx(*pool.refs[c * MAX_COUNT + MAX_COUNT - 1]);
        const auto diagrams{pool.graph->GetMainStagingChunkFeerates()};
        benchmark::DoNotOptimize(CompareFeerateDiagrams(diagrams.first, diagrams.second));
        pool.graph->DropStaging();
    }
    const double seconds{SecondsSince(start) / rounds};
    replacements.clear();
    return seconds;
}

void ReplacementDiagrams(benchmark::State& state)
{
    for (auto _ : state) {
        const double hundred{ReplacementSeconds(100, 20)};
        const double one{ReplacementSeconds(1, 200)};
        state.counters["us_per_replacement"] = hundred * 1e6;
        state.counters["ratio_to_100_single"] = hundred / (100 * one);
    }
}
BENCHMARK(ReplacementDiagrams)->Iterations(1)->Unit(benchmark::kMillisecond);

void TrimAfterReadd(benchmark::State& state)
{
    // 20 MB of weight in chains of 100: each chain is a group over the count limit.
    constexpr size_t READD_WEIGHT{20'000'000};
    constexpr size_t CHAIN{100};
    for (auto _ : state) {
        Pool pool;
        pool.AddMix(FULL_GRAPH_TXS / 2);
        pool.graph->DoLinearizationWork(std::numeric_limits<uint64_t>::max());
        const auto add_start{Clock::now()};
        const size_t first{pool.refs.size()};
        while ((pool.refs.size() - first) * TX_WEIGHT < READD_WEIGHT) {
            TestRef* prev{nullptr};
            for (size_t i{0}; i < CHAIN; ++i) {
                TestRef& tx{pool.Add(static_cast<int64_t>(500 + pool.rng() % 5000))};
                if (prev != nullptr) pool.graph->AddTxDependency(*prev, tx);
                prev = &tx;
            }
        }
        const double add_seconds{SecondsSince(add_start)};
        const auto trim_start{Clock::now()};
        const std::vector<TxGraph::Ref*> removed{pool.graph->TrimOversized()};
        pool.graph->CountTxs(Level::MAIN);
        const double trim_seconds{SecondsSince(trim_start)};
        state.counters["readded_txs"] = static_cast<double>(pool.refs.size() - first);
        state.counters["trimmed_txs"] = static_cast<double>(removed.size());
        state.counters["trim_ms"] = trim_seconds * 1e3;
        state.counters["trim_ratio_to_add"] = trim_seconds / add_seconds;
    }
}
BENCHMARK(TrimAfterReadd)->Iterations(1)->Unit(benchmark::kMillisecond);

void CheckInvariantsPerCall(benchmark::State& state)
{
    for (auto _ : state) {
        const auto build_start{Clock::now()};
        Pool pool;
        pool.AddMix(FULL_GRAPH_TXS);
        pool.graph->GetLowestMainChunk();
        const double build_seconds{SecondsSince(build_start)};
        const auto check_start{Clock::now()};
        pool.graph->CheckInvariants();
        const double check_seconds{SecondsSince(check_start)};
        state.counters["check_ms"] = check_seconds * 1e3;
        state.counters["check_ns_per_tx"] = check_seconds * 1e9 / static_cast<double>(pool.refs.size());
        state.counters["ratio_to_build"] = check_seconds / build_seconds;
    }
}
BENCHMARK(CheckInvariantsPerCall)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
