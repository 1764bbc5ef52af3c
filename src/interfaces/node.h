// The node as the graphical interface sees it: start-up and shutdown, state
// queries and notification subscriptions, all over one node context.
//
// Only the abstract type is defined so far: owners can hold and destroy a Node
// before its operations exist.
//
// Thread-safety: destruction needs no lock; each operation will state its own.
#ifndef QUENTA_INTERFACES_NODE_H
#define QUENTA_INTERFACES_NODE_H

#include <cstdint>
#include <optional>

namespace interfaces {

/** The tip that start-up reports to its caller, for the client model. */
struct BlockAndHeaderTipInfo {
    int32_t block_height{0};
    int64_t block_time{0};
    /** Between 0 and 1. */
    double verification_progress{0.0};
    /** Set when a best header is known. */
    std::optional<int32_t> header_height;
    std::optional<int64_t> header_time;
};

class Node
{
public:
    virtual ~Node() = default;
};

} // namespace interfaces

#endif // QUENTA_INTERFACES_NODE_H
