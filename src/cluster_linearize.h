// Cluster linearization under a cost budget.
//
// `ComputeLinearization` finds a good order of one cluster's transactions:
// the best it can within `max_cost` units of work, and the optimal order
// (with every chunk minimal) when it finishes within the budget, which it
// then reports as proven. It keeps a spanning forest of active dependencies
// in which every chunk is one tree: chunks that would break a dependency are
// merged, chunks whose upper part pays more than the rest are split, and
// finally chunks are split into equal-fee-rate pieces where they can be.
// Work is counted in abstract cost units with a fixed price per operation,
// so a budget means the same on every machine. A seed makes the randomized
// choices reproducible: the same graph, seed and old order always give the
// same order and cost.
//
// Thread-safety: no shared state; the graph must not change during a call.
#ifndef QUENTA_CLUSTER_LINEARIZE_H
#define QUENTA_CLUSTER_LINEARIZE_H

#include <depgraph.h>

#include <compare>
#include <concepts>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

/**
 * A non-owning reference to the caller's tie-break between two positions: a
 * three-way result (an int or a comparison category), negative when the
 * first comes first. It only breaks ties that fee rates and sizes leave open.
 * The referenced callable must outlive the call it is passed to.
 */
class FallbackOrder
{
    const void* m_callable;
    int (*m_compare)(const void*, DepGraphPos, DepGraphPos);

public:
    template <typename F>
        requires(std::is_object_v<F> && !std::same_as<std::remove_cvref_t<F>, FallbackOrder> &&
                 std::invocable<const F&, DepGraphPos, DepGraphPos>)
    FallbackOrder(const F& callable) noexcept
        : m_callable{&callable}, m_compare{[](const void* c, DepGraphPos a, DepGraphPos b) {
              const auto result{(*static_cast<const F*>(c))(a, b)};
              return result < 0 ? -1 : result > 0 ? 1 : 0;
          }}
    {
    }

    int operator()(DepGraphPos a, DepGraphPos b) const { return m_compare(m_callable, a, b); }
};

struct LinearizationResult {
    /** Every position of the graph once, in a topological order. */
    std::vector<DepGraphPos> linearization;
    /** The order is optimal and every chunk minimal; only when the budget sufficed. */
    bool proven_optimal{false};
    /** Work done in cost units; at most one step's cost beyond max_cost. */
    uint64_t cost{0};
};

/**
 * Linearizes `graph` within about `max_cost` cost units. A non-empty
 * `old_linearization` (every position once; topological exactly when
 * `is_topological`) is a starting point the result is never worse than. With
 * max_cost 0 the result is still a topological order, never proven optimal.
 */
LinearizationResult ComputeLinearization(const DependencyGraph& graph, uint64_t max_cost, uint64_t seed,
                                         FallbackOrder fallback_order,
                                         std::span<const DepGraphPos> old_linearization = {},
                                         bool is_topological = true);

#endif // QUENTA_CLUSTER_LINEARIZE_H
