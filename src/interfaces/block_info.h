// The block record that chain listeners (the node's chain interface and the
// indexes) receive: where a block sits in the tree and in the block files,
// and optionally the block and its undo data.
// Thread-safety: a plain value that borrows what it points to; the owner of the
// block-index entry and the block keeps them alive while the record is used.
#ifndef QUENTA_INTERFACES_BLOCK_INFO_H
#define QUENTA_INTERFACES_BLOCK_INFO_H

#include <cstdint>

class CBlock;
class CBlockUndo;
class uint256;

namespace interfaces {

struct BlockInfo {
    const uint256& hash;
    /** Null for the genesis block and for a record built without a block-index entry. */
    const uint256* prev_hash{nullptr};
    int height{-1};
    /** The block file number, -1 when unknown. */
    int file{-1};
    /** Position of the block data in its file. */
    uint32_t data_offset{0};
    const CBlock* data{nullptr};
    const CBlockUndo* undo{nullptr};
    /** The greatest block time up to and including this block. */
    uint32_t max_time{0};

    explicit BlockInfo(const uint256& hash) : hash{hash} {}
};

} // namespace interfaces

#endif // QUENTA_INTERFACES_BLOCK_INFO_H
