// The chain as wallets and indexes see it, and the clients that attach to it.
//
// Only the abstract types are defined so far: owners can hold and destroy a
// Chain or a ChainClient before their operations exist.
//
// Thread-safety: destruction needs no lock; each operation will state its own.
#ifndef QUENTA_INTERFACES_CHAIN_H
#define QUENTA_INTERFACES_CHAIN_H

namespace interfaces {

/** The node's chain, for clients that follow it. */
class Chain
{
public:
    virtual ~Chain() = default;
};

/** A component that follows the chain (the wallet loader, for one) and that the node starts and stops. */
class ChainClient
{
public:
    virtual ~ChainClient() = default;
};

} // namespace interfaces

#endif // QUENTA_INTERFACES_CHAIN_H
