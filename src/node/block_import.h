// Block import at start-up: reads the node's own block files again when a
// reindex is pending, then every file the user named with "-loadblock", and
// connects the best chain. The first task of the start-up load thread; while
// it runs the block manager's importing flag is set.
//
// Thread-safety: runs on one thread while the rest of the node runs; takes
// cs_main only briefly (the loader and activation take what they need).
#ifndef QUENTA_NODE_BLOCK_IMPORT_H
#define QUENTA_NODE_BLOCK_IMPORT_H

#include <util/fs.h>

#include <span>

class ChainstateManager;

namespace node {

/**
 * Reindexes the block files if the block files are not indexed, imports the files of
 * `import_paths` in order and activates the best chain of every chainstate. An interrupt ends
 * it after the current file, without activation. Only one import may run at a time.
 */
void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths);

} // namespace node

#endif // QUENTA_NODE_BLOCK_IMPORT_H
