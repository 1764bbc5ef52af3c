// Building the block record that chain listeners receive from a block-index
// entry. Thread-safety: any thread; see MakeBlockInfo for the lock it takes.
#ifndef QUENTA_KERNEL_CHAIN_H
#define QUENTA_KERNEL_CHAIN_H

#include <interfaces/block_info.h>

class CBlock;
class CBlockIndex;

namespace kernel {

/**
 * The record of `index` (hash, previous hash, height, file position, maximum
 * time), or without an index the all-zero hash, height -1, file -1 and
 * position 0; `data` is `block` in both cases. Takes `cs_main` for the file
 * position, which that lock guards; the caller may already hold it.
 */
interfaces::BlockInfo MakeBlockInfo(const CBlockIndex* index, const CBlock* block = nullptr);

} // namespace kernel

#endif // QUENTA_KERNEL_CHAIN_H
