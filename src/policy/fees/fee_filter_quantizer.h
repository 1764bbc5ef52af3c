// Rounding of the fee rate the node announces to peers as its fee filter.
//
// The exact minimum a node accepts says something about its mempool and,
// over time, about which transactions it has seen. Before it is announced,
// the value is mapped onto a coarse geometric grid (steps of 10%) and, two
// times in three, onto the grid value below, chosen at random.
//
// Thread-safety: `quantize` may be called from several threads; the grid is
// fixed at construction and the draws from the shared random source are
// serialized by `randomMutex`.
#ifndef QUENTA_POLICY_FEES_FEE_FILTER_QUANTIZER_H
#define QUENTA_POLICY_FEES_FEE_FILTER_QUANTIZER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <sync.h>

#include <set>

class FastRandomContext;

class FeeFilterQuantizer
{
public:
    /** Grid values grow by this factor. */
    static constexpr double FEE_SPACING{1.1};
    /** No grid value lies above this, in tovins per 1000 virtual bytes. */
    static constexpr double MAX_FILTER_FEERATE{1e7};

    /**
     * A grid of 0, then from max(1, half the incremental fee per kvB) in steps
     * of FEE_SPACING up to MAX_FILTER_FEERATE. `rng` is borrowed: it must
     * outlive the quantizer and is used only under `randomMutex`.
     */
    FeeFilterQuantizer(const CFeeRate& min_incremental_fee, FastRandomContext& rng);

    /**
     * The amount per 1000 virtual bytes on the grid: an amount above the grid
     * gives the largest value and one at most 0 gives 0, both without a draw;
     * otherwise the first grid value at or above it, or with probability 2/3
     * the grid value below that one.
     */
    CAmount quantize(CAmount current_minimum_fee) EXCLUSIVE_LOCKS_REQUIRED(!randomMutex);

private:
    const std::set<double> feeGrid;
    Mutex randomMutex;
    FastRandomContext& randomSource GUARDED_BY(randomMutex);
};

#endif // QUENTA_POLICY_FEES_FEE_FILTER_QUANTIZER_H
