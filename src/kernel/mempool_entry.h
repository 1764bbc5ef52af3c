// The records the mempool hands to its listeners: what the fee estimators
// learn about a transaction that entered the pool, and about one that a
// connected block confirmed.
// Thread-safety: plain values; the transaction they share is immutable.
#ifndef QUENTA_KERNEL_MEMPOOL_ENTRY_H
#define QUENTA_KERNEL_MEMPOOL_ENTRY_H

#include <consensus/amount.h>
#include <primitives/transaction.h>

#include <cstdint>

/** What both listener records say about a pool transaction. */
struct TransactionInfo {
    CTransactionRef tx{};
    /** The base fee, without prioritisation. */
    CAmount fee{0};
    /** The virtual size the pool accounts the transaction with. */
    int32_t vsize{0};
    /** The chain height when the transaction entered the pool. */
    uint32_t height{0};
};

/** A pool transaction that a connected block confirmed. */
struct RemovedMempoolTransactionInfo {
    TransactionInfo info{};
};

/** A transaction just accepted into the pool, with how it was accepted. */
struct NewMempoolTransactionInfo {
    TransactionInfo info{};
    /** Accepted with the pool limits bypassed. */
    bool limits_bypassed{false};
    /** Accepted as part of a package submission. */
    bool submitted_in_package{false};
    /** The chainstate was current enough for fee estimation at acceptance. */
    bool chainstate_is_current{false};
    /** No input spends a pool transaction. */
    bool has_no_mempool_parents{false};
};

#endif // QUENTA_KERNEL_MEMPOOL_ENTRY_H
