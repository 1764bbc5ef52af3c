// The wallets as the node and the graphical interface see them.
//
// Only the loader's abstract type is defined so far: the node can own one
// (through its chain clients) before its operations exist.
//
// Thread-safety: destruction needs no lock; each operation will state its own.
#ifndef QUENTA_INTERFACES_WALLET_H
#define QUENTA_INTERFACES_WALLET_H

#include <interfaces/chain.h>

namespace interfaces {

/** Creates, loads and lists the wallets; the node starts and stops it as one of its chain clients. */
class WalletLoader : public ChainClient
{
};

} // namespace interfaces

#endif // QUENTA_INTERFACES_WALLET_H
