// Small value types that several interfaces hand across: a block named by its
// hash and height.
// Thread-safety: plain values.
#ifndef QUENTA_INTERFACES_TYPES_H
#define QUENTA_INTERFACES_TYPES_H

#include <uint256.h>

#include <cstdint>

namespace interfaces {

/** A block of the block tree: its hash and its height. */
struct BlockRef {
    uint256 hash;
    int32_t height{-1};

    friend bool operator==(const BlockRef&, const BlockRef&) = default;
};

} // namespace interfaces

#endif // QUENTA_INTERFACES_TYPES_H
