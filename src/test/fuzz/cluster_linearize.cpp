// Linearization of a dependency graph decoded from the input, with holes and
// dependencies in every direction between positions. Small graphs with an
// unlimited budget must match the brute-force optimum; every graph must give
// a topological order that is reproducible, respects its budget, is never
// below a supplied topological old order, and that post-processing keeps
// topological, no worse and with connected chunks.
#include <cluster_linearize.h>
#include <depgraph.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/cluster_linearize.h>
#include <util/check.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int64_t MAX_ABS_FEE{int64_t{1} << 56};

/** Transactions with parents among those already in the graph, so it stays acyclic. */
void InsertDecoded(fuzz::DataProvider& provider, DependencyGraph& graph, unsigned count)
{
    for (unsigned i{0}; i < count && graph.TxCount() < SetType::Size(); ++i) {
        const SetType existing{graph.Positions()};
        const FeeFrac feerate{provider.ConsumeIntegralInRange<int64_t>(-MAX_ABS_FEE, MAX_ABS_FEE),
                              provider.ConsumeIntegralInRange<int32_t>(1, 1 << 16)};
        const DepGraphPos pos{graph.InsertTx(feerate)};
        SetType parents;
        const uint64_t mask{provider.ConsumeIntegral<uint64_t>()};
        for (const DepGraphPos p : existing) {
            if ((mask >> p) & 1) parents.Set(p);
        }
        graph.AddParents(parents, pos);
    }
}

} // namespace

FUZZ_TARGET(cluster_linearize, .seeds = {std::string("\x05\x00", 2), std::string(40, '\x01'), std::string(200, '\xff'),
                                         std::string("\x0c\x03\x00\x00\x00\x00\x00\x00\x00\x10\x00\x7f", 12)})
{
    fuzz::DataProvider provider{buffer};
    DependencyGraph graph;
    InsertDecoded(provider, graph, provider.ConsumeIntegralInRange<unsigned>(0, 64));
    // Remove some and insert again: holes get reused by transactions whose parents sit at higher positions.
    if (provider.ConsumeBool()) {
        const uint64_t del{provider.ConsumeIntegral<uint64_t>()};
        SetType to_remove;
        for (const DepGraphPos p : graph.Positions()) {
            if ((del >> p) & 1) to_remove.Set(p);
        }
        graph.RemoveTxs(to_remove);
        InsertDecoded(provider, graph, provider.ConsumeIntegralInRange<unsigned>(0, 64));
    }
    Assert(graph.IsAcyclic());

    const uint64_t seed{provider.ConsumeIntegral<uint64_t>()};
    const uint64_t max_cost{provider.ConsumeBool() ? std::numeric_limits<uint64_t>::max()
                                                   : provider.ConsumeIntegralInRange<uint64_t>(0, 100'000)};
    const bool reverse_fallback{provider.ConsumeBool()};
    const auto fallback = [&](DepGraphPos a, DepGraphPos b) { return reverse_fallback ? b <=> a : a <=> b; };

    std::vector<DepGraphPos> old;
    bool old_topological{true};
    switch (provider.ConsumeIntegralInRange(0, 2)) {
    case 0: break;
    case 1: { // a topological order, picking among the ready transactions as the input says
        SetType done;
        while (done != graph.Positions()) {
            std::vector<DepGraphPos> ready;
            for (const DepGraphPos p : graph.Positions() - done) {
                if (done.IsSupersetOf(graph.Ancestors(p) - SetType::Singleton(p))) ready.push_back(p);
            }
            old.push_back(ready[provider.ConsumeIntegralInRange<size_t>(0, ready.size() - 1)]);
            done.Set(old.back());
        }
        break;
    }
    case 2: // any order
        old.assign(graph.Positions().begin(), graph.Positions().end());
        for (size_t i{old.size()}; i > 1; --i) std::swap(old[i - 1], old[provider.ConsumeIntegralInRange<size_t>(0, i - 1)]);
        old_topological = test_util::IsTopological(graph, old);
        break;
    }

    const LinearizationResult result{ComputeLinearization(graph, max_cost, seed, fallback, old, old_topological)};
    Assert(test_util::IsTopological(graph, result.linearization));
    const std::vector<FeeFrac> chunks{ChunkFeerates(graph, result.linearization)};

    if (graph.TxCount() <= 12 && max_cost == std::numeric_limits<uint64_t>::max()) {
        Assert(result.proven_optimal);
        Assert(CompareFeerateDiagrams(chunks, test_util::Feerates(test_util::OptimalChunks(graph))) == 0);
        Assert(test_util::ChunksAreMinimal(graph, result.linearization));
    }
    if (!old.empty() && old_topological) {
        const auto cmp{CompareFeerateDiagrams(chunks, ChunkFeerates(graph, old))};
        Assert(cmp == 0 || cmp > 0);
    }

    const LinearizationResult again{ComputeLinearization(graph, max_cost, seed, fallback, old, old_topological)};
    Assert(again.linearization == result.linearization && again.cost == result.cost &&
           again.proven_optimal == result.proven_optimal);
    const LinearizationResult unbudgeted{ComputeLinearization(graph, 0, seed, fallback, old, old_topological)};
    Assert(!unbudgeted.proven_optimal);
    Assert(test_util::IsTopological(graph, unbudgeted.linearization));
    Assert(unbudgeted.cost <= result.cost);

    std::vector<DepGraphPos> post{result.linearization};
    PostProcessLinearization(graph, post);
    Assert(test_util::IsTopological(graph, post));
    const auto cmp_post{CompareFeerateDiagrams(ChunkFeerates(graph, post), chunks)};
    Assert(cmp_post == 0 || cmp_post > 0);
    for (const TxSetInfo& chunk : ChunkSets(graph, post)) Assert(graph.IsConnected(chunk.transactions));
}
