// The node as the graphical interface sees it: start-up and shutdown, state
// queries and notification subscriptions, all over one node context.
//
// Only the abstract type is defined so far: owners can hold and destroy a Node
// before its operations exist.
//
// Thread-safety: destruction needs no lock; each operation will state its own.
#ifndef QUENTA_INTERFACES_NODE_H
#define QUENTA_INTERFACES_NODE_H

namespace interfaces {

class Node
{
public:
    virtual ~Node() = default;
};

} // namespace interfaces

#endif // QUENTA_INTERFACES_NODE_H
