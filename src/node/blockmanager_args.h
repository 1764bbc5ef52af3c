// Reading the block manager's options from the command line and configuration.
// Thread-safety: as ArgsManager.
#ifndef QUENTA_NODE_BLOCKMANAGER_ARGS_H
#define QUENTA_NODE_BLOCKMANAGER_ARGS_H

#include <node/blockstorage.h>
#include <util/result.h>

class ArgsManager;

namespace node {

/**
 * Fills the options from "-blocksxor", "-prune", "-fastprune" and "-forcecompactdb". A bad
 * "-prune" value gives the message for the user, and the options after it are not read.
 */
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManager::Options& opts);

} // namespace node

#endif // QUENTA_NODE_BLOCKMANAGER_ARGS_H
