// The transactions of blocks taken off the active chain, kept until the new
// chain is in place so that those it does not confirm can go back into the
// mempool.
//
// Blocks arrive tip first and each block's transactions are appended last
// first, so the queue read from back to front is chain order: the lowest
// rewound block first, each block in its own order. The pool is bounded by a
// memory budget; over it, the front (the highest blocks, children before
// parents) is evicted first, so what survives is always a prefix of chain
// order and never a child without its parent.
//
// Thread-safety: none of its own; chain validation uses it under cs_main.
#ifndef QUENTA_KERNEL_DISCONNECTED_TRANSACTIONS_H
#define QUENTA_KERNEL_DISCONNECTED_TRANSACTIONS_H

#include <primitives/transaction.h>
#include <primitives/transaction_hashers.h>

#include <cstddef>
#include <list>
#include <unordered_map>
#include <vector>

/** The memory budget chain validation gives the pool for one rewind. */
inline constexpr size_t MAX_DISCONNECTED_TX_POOL_BYTES{20'000'000};

class DisconnectedBlockTransactions
{
public:
    explicit DisconnectedBlockTransactions(size_t max_mem_usage) : max_memory_usage{max_mem_usage} {}
    DisconnectedBlockTransactions(const DisconnectedBlockTransactions&) = delete;
    DisconnectedBlockTransactions& operator=(const DisconnectedBlockTransactions&) = delete;
    /** The pool must have been emptied (`TakeAll` or `Clear`); anything else is a caller bug and aborts. */
    ~DisconnectedBlockTransactions();

    /** Queues a rewound block's transactions (last first) and returns those
     *  evicted to respect the budget, oldest additions first; they may come
     *  from earlier blocks. A txid already queued aborts: a valid chain never
     *  repeats one. */
    [[nodiscard]] std::vector<CTransactionRef> QueueBlockTransactions(const std::vector<CTransactionRef>& vtx);

    /** Forgets every queued transaction that a newly connected block confirms. */
    void DropBlockTransactions(const std::vector<CTransactionRef>& vtx);

    /** Hands over the whole queue in queue order and leaves the pool empty. */
    [[nodiscard]] std::list<CTransactionRef> TakeAll();

    /** Empties the pool. */
    void Clear();

    /** Estimated heap bytes of the pool: the queued transactions plus one map
     *  node and one list node each, plus the map's bucket array. */
    size_t DynamicMemoryUsage() const;

private:
    /** Sum of the memory estimates of exactly the queued transactions. */
    size_t cachedInnerUsage{0};
    const size_t max_memory_usage;
    std::list<CTransactionRef> queuedTx;
    using Position = std::list<CTransactionRef>::iterator;
    /** One entry per queued transaction, pointing at its place in the queue. */
    std::unordered_map<Txid, Position, SaltedTxidHasher> iters_by_txid;

    /** Evicts from the front while the pool is over its budget. */
    std::vector<CTransactionRef> LimitMemoryUsage();
};

#endif // QUENTA_KERNEL_DISCONNECTED_TRANSACTIONS_H
