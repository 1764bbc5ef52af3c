// Coin lookup for callers outside chain-state validation (the node interface
// the wallet uses, the raw-transaction commands): the coins a set of outpoints
// spends, as the node sees them now, the current chain's unspent outputs plus
// the outputs of the transactions waiting in the mempool.
//
// Thread-safety: takes cs_main and then the mempool's lock, and holds both for
// the whole lookup, so neither the tip nor the mempool moves while it runs.
#ifndef QUENTA_NODE_COIN_H
#define QUENTA_NODE_COIN_H

#include <coins.h>
#include <kernel/cs_main.h>
#include <primitives/transaction.h>
#include <threadsafety.h>

#include <map>

class ChainstateManager;
class CTxMemPool;

namespace node {

/**
 * Sets the value of every entry of `coins` to the unspent coin at its outpoint: a coin of the
 * current chainstate with the height of its block, an output of a mempool transaction with
 * height MEMPOOL_COIN_HEIGHT and no coinbase flag, or else a spent coin (an unknown outpoint,
 * one spent in the chain, or one beyond its mempool transaction's outputs). The current
 * chainstate must have its coins views open.
 */
void FindCoins(ChainstateManager& chainman, const CTxMemPool& mempool, std::map<COutPoint, Coin>& coins)
    LOCKS_EXCLUDED(::cs_main);

} // namespace node

#endif // QUENTA_NODE_COIN_H
