// The node's optional indexes at start-up and shutdown: creating the enabled
// ones in their fixed order, initialising them, checking that the block data
// their catch-up needs is still on disk and starting their syncs, and
// stopping and destroying them.
//
// Thread-safety: creation, initialisation, stop and destruction run on the
// start-up and shutdown thread; StartIndexBackgroundSync runs on the
// "initload" thread while no index is stopped or destroyed.
#ifndef QUENTA_INIT_INDEXES_H
#define QUENTA_INIT_INDEXES_H

#include <node/caches.h>

class ArgsManager;
namespace node {
struct NodeContext;
} // namespace node

/**
 * Creates the transaction index (-txindex), the spent-output index (-txospenderindex), the block-filter
 * index of each active filter type (-blockfilterindex) and the coin-statistics index (-coinstatsindex),
 * each over a chain interface of its own and wiped when `wipe` (a reindex), lists them in `node.indexes`
 * and initialises them in that order. False when one cannot initialise (it has reported why).
 */
[[nodiscard]] bool InitIndexes(node::NodeContext& node, const ArgsManager& args, const node::CacheBudget& cache_sizes, bool wipe);

/**
 * Checks that every index that is behind still finds the blocks (and the undo data, for indexes
 * that read it) from its position up to the tip, then starts every sync in list order. False after
 * reporting a start-up error, or when an index refused to start.
 */
[[nodiscard]] bool StartIndexBackgroundSync(node::NodeContext& node);

/** Asks every listed index to stop its sync. */
void InterruptIndexes(node::NodeContext& node);

/** Stops every listed index, then destroys the indexes and empties the list. */
void StopAndDestroyIndexes(node::NodeContext& node);

#endif // QUENTA_INIT_INDEXES_H
