// Test helpers for dependency graphs and their linearizations: a generator
// of random DAGs in the shapes that stress linearization, a brute-force
// optimal-linearization oracle, and plain checks of orders and chunks.
//
// The generator numbers transactions so that every dependency runs from a
// lower to a higher position. The oracle enumerates every subset, so it is
// for graphs of at most 16 transactions.
#ifndef QUENTA_TEST_UTIL_CLUSTER_LINEARIZE_H
#define QUENTA_TEST_UTIL_CLUSTER_LINEARIZE_H

#include <depgraph.h>
#include <util/check.h>
#include <util/feefrac.h>

#include <bit>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace test_util {

enum class DagShape {
    RANDOM,         //!< each lower→higher pair a dependency with one random probability per graph
    CHAIN,          //!< 0→1→2→...
    STAR,           //!< 0 is the parent of every other transaction
    BIPARTITE,      //!< layers of random width, each transaction a child of every one in the layer above
    EQUAL_FEERATES, //!< RANDOM edges, every transaction at the same fee rate
};
inline constexpr DagShape ALL_DAG_SHAPES[]{DagShape::RANDOM, DagShape::CHAIN, DagShape::STAR, DagShape::BIPARTITE,
                                           DagShape::EQUAL_FEERATES};

inline const char* DagShapeName(DagShape shape)
{
    switch (shape) {
    case DagShape::RANDOM: return "random";
    case DagShape::CHAIN: return "chain";
    case DagShape::STAR: return "star";
    case DagShape::BIPARTITE: return "bipartite";
    case DagShape::EQUAL_FEERATES: return "equal";
    }
    return "?";
}

/**
 * A fee and size for one transaction: sizes 1..1000, fees mostly from a few
 * fee rates (so equal fee rates and equal chunks are common), sometimes
 * arbitrary, now and then negative as after prioritisation.
 */
inline FeeFrac RandomFeerate(std::mt19937_64& rng)
{
    const auto size{static_cast<int32_t>(1 + rng() % 1000)};
    switch (rng() % 8) {
    case 0: return {static_cast<int64_t>(rng() % 100'000), size};
    case 1: return {-static_cast<int64_t>(rng() % 1000), size};
    default: return {static_cast<int64_t>(rng() % 4) * size, size};
    }
}

/** A graph of n (<= 64) transactions at positions 0..n-1 in the given shape. */
inline DependencyGraph RandomDag(std::mt19937_64& rng, DagShape shape, unsigned n)
{
    Assert(n <= SetType::Size());
    DependencyGraph graph;
    const int32_t equal_rate{static_cast<int32_t>(1 + rng() % 10)};
    for (unsigned i{0}; i < n; ++i) {
        if (shape == DagShape::EQUAL_FEERATES) {
            const auto size{static_cast<int32_t>(1 + rng() % 1000)};
            graph.InsertTx({int64_t{equal_rate} * size, size});
        } else {
            graph.InsertTx(RandomFeerate(rng));
        }
    }
    // Probability of each possible dependency, in 1/1024: from very sparse to dense.
    const uint64_t density{1 + rng() % 1024};
    unsigned layer_start{0};
    unsigned layer_end{0};
    unsigned prev_layer_start{0};
    for (unsigned child{1}; child < n; ++child) {
        SetType parents;
        switch (shape) {
        case DagShape::RANDOM:
        case DagShape::EQUAL_FEERATES:
            for (unsigned parent{0}; parent < child; ++parent) {
                if (rng() % 1024 < density) parents.Set(parent);
            }
            break;
        case DagShape::CHAIN: parents.Set(child - 1); break;
        case DagShape::STAR: parents.Set(0); break;
        case DagShape::BIPARTITE:
            if (child >= layer_end) {
                prev_layer_start = layer_start;
                layer_start = child;
                layer_end = child + 1 + static_cast<unsigned>(rng() % 8);
            }
            // The first layer is {0}.
            for (unsigned parent{prev_layer_start}; parent < layer_start; ++parent) {
                parents.Set(parent);
            }
            break;
        }
        graph.AddParents(parents, child);
    }
    return graph;
}

/** Every used position once, each after all its ancestors. */
inline bool IsTopological(const DependencyGraph& graph, std::span<const DepGraphPos> linearization)
{
    SetType done;
    for (const DepGraphPos pos : linearization) {
        if (pos >= graph.PositionRange() || !graph.Positions()[pos] || done[pos]) return false;
        if (!done.IsSupersetOf(graph.Ancestors(pos) - SetType::Singleton(pos))) return false;
        done.Set(pos);
    }
    return done == graph.Positions();
}

/** A random topological order: repeatedly any transaction whose ancestors are all placed. */
inline std::vector<DepGraphPos> RandomTopologicalOrder(std::mt19937_64& rng, const DependencyGraph& graph)
{
    std::vector<DepGraphPos> order;
    SetType done;
    while (done != graph.Positions()) {
        std::vector<DepGraphPos> ready;
        for (const DepGraphPos pos : graph.Positions() - done) {
            if (done.IsSupersetOf(graph.Ancestors(pos) - SetType::Singleton(pos))) ready.push_back(pos);
        }
        order.push_back(ready[rng() % ready.size()]);
        done.Set(order.back());
    }
    return order;
}

/**
 * Visits every non-empty subset of `within` that holds all of its members'
 * ancestors inside `within`, with its fee and size.
 */
template <typename Visit>
void ForEachClosedSubset(const DependencyGraph& graph, const SetType& within, Visit visit)
{
    std::vector<DepGraphPos> members(within.begin(), within.end());
    Assert(members.size() <= 16);
    const uint32_t count{1u << members.size()};
    // Per subset mask: its set, its fee and size, and the ancestors (inside `within`) it needs.
    std::vector<SetType> sets(count), needs(count);
    std::vector<FeeFrac> fees(count);
    for (uint32_t mask{1}; mask < count; ++mask) {
        const auto low{static_cast<unsigned>(std::countr_zero(mask))};
        const uint32_t rest{mask & (mask - 1)};
        const DepGraphPos pos{members[low]};
        sets[mask] = sets[rest] | SetType::Singleton(pos);
        fees[mask] = fees[rest] + graph.TxFeerate(pos);
        needs[mask] = needs[rest] | (graph.Ancestors(pos) & within);
        if (sets[mask].IsSupersetOf(needs[mask])) visit(sets[mask], fees[mask]);
    }
}

/**
 * The optimal chunks of a graph of at most 16 transactions: repeatedly the
 * highest-fee-rate non-empty subset of what is left that holds its own
 * ancestors. Among equal fee rates the choice does not change the diagram.
 */
inline std::vector<TxSetInfo> OptimalChunks(const DependencyGraph& graph)
{
    std::vector<TxSetInfo> chunks;
    SetType left{graph.Positions()};
    while (left.Any()) {
        TxSetInfo best;
        ForEachClosedSubset(graph, left, [&](const SetType& set, const FeeFrac& feerate) {
            if (best.transactions.None() || ByRatio{feerate} > ByRatio{best.feerate}) best = {set, feerate};
        });
        chunks.push_back(best);
        left -= best.transactions;
    }
    return chunks;
}

inline std::vector<FeeFrac> Feerates(std::span<const TxSetInfo> chunks)
{
    std::vector<FeeFrac> feerates;
    for (const TxSetInfo& chunk : chunks) feerates.push_back(chunk.feerate);
    return feerates;
}

/**
 * True when no chunk of the linearization has a non-empty proper subset of
 * equal or higher fee rate that holds its ancestors (given the chunks before
 * it). Chunks must have at most 16 transactions.
 */
inline bool ChunksAreMinimal(const DependencyGraph& graph, std::span<const DepGraphPos> linearization)
{
    for (const TxSetInfo& chunk : ChunkSets(graph, linearization)) {
        bool minimal{true};
        ForEachClosedSubset(graph, chunk.transactions, [&](const SetType& set, const FeeFrac& feerate) {
            if (set != chunk.transactions && ByRatio{feerate} >= ByRatio{chunk.feerate}) minimal = false;
        });
        if (!minimal) return false;
    }
    return true;
}

} // namespace test_util

#endif // QUENTA_TEST_UTIL_CLUSTER_LINEARIZE_H
