// One unconfirmed transaction held by the mempool, and the records the pool
// hands to its listeners: what the fee estimators learn about a transaction
// that entered the pool, and about one that a connected block confirmed.
//
// A `CTxMemPoolEntry` is its own handle into the pool's transaction graph, so
// the graph names entries and the pool finds the entry behind every graph
// answer. Entries never move: they are built in place inside a container node
// and keep their address (and so their graph binding) until they are erased.
//
// Thread-safety: an entry is read and changed only under the pool's lock;
// the records are plain values whose shared transaction is immutable.
#ifndef QUENTA_KERNEL_MEMPOOL_ENTRY_H
#define QUENTA_KERNEL_MEMPOOL_ENTRY_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <txgraph.h>

#include <cstddef>
#include <cstdint>

class CBlockIndex;

/** Where a transaction's relative lock times were last evaluated. */
struct LockPoints {
    /** Lowest height at which the transaction may be mined. */
    int32_t height{0};
    /** Lowest median time past, in seconds, at which it may be mined. */
    int64_t time{0};
    /** The highest block holding one of its inputs; the points stay valid while it is on the active chain. Null: always valid. */
    CBlockIndex* max_input_block{nullptr};
};

class CTxMemPoolEntry : public TxGraph::Ref
{
public:
    /** The graph binding starts unbound; the change set that stages the entry binds it. */
    CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time, uint32_t entry_height, uint64_t entry_sequence,
                    bool spends_coinbase, int64_t sigop_cost, LockPoints lock_points);
    CTxMemPoolEntry(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry& operator=(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry(CTxMemPoolEntry&&) = delete;
    CTxMemPoolEntry& operator=(CTxMemPoolEntry&&) = delete;
    ~CTxMemPoolEntry() override = default;

    const CTransaction& GetTx() const { return *m_tx; }
    const CTransactionRef& GetSharedTx() const { return m_tx; }
    /** The base fee: inputs minus outputs. */
    CAmount GetFee() const { return m_fee; }
    int32_t GetTxWeight() const { return m_tx_weight; }
    /** The heap estimate of the transaction (see memusage::RecursiveDynamicUsage). */
    size_t DynamicMemoryUsage() const { return m_usage_size; }
    /** When the transaction was staged, in whole seconds of the node clock. */
    int64_t GetTime() const { return m_entry_time; }
    uint64_t GetSequence() const { return m_entry_sequence; }
    uint32_t GetHeight() const { return m_entry_height; }
    bool GetSpendsCoinbase() const { return m_spends_coinbase; }
    int64_t GetSigOpCost() const { return m_sigop_cost; }
    /** The base fee plus the prioritisation delta, saturated at the CAmount bounds. */
    CAmount GetModifiedFee() const { return m_modified_fee; }
    const LockPoints& GetLockPoints() const { return m_lock_points; }
    /**
     * The highest chain height the entry's admission rests on: its lock
     * points' block, its relative-lock height, a lock-time height that still
     * binds, and for a coinbase spend the tip height at admission (its
     * coinbase inputs were mature for the block after it); INT32_MAX when a
     * time lock is involved, since a reorganisation may lower the median
     * time past. Only a reorganisation whose new tip lies below this height,
     * or that took the lock points' block off the chain, can make the entry
     * unminable.
     */
    int32_t GetReorgHeight() const { return m_reorg_height; }
    size_t GetUnorderedIndex() const { return m_unordered_index; }

    /** max(weight, sigop cost × bytes per sigop): the entry's size inside the transaction graph. */
    int64_t GetSigopAdjustedWeight() const;
    /** The adjusted weight in virtual bytes, rounded up: the entry's size everywhere in the pool. */
    int64_t GetTxSize() const;

    // Bookkeeping the pool and chain validation change in place (under the pool lock).
    /** Adds `delta` to the modified fee, saturating at the CAmount bounds. */
    void UpdateModifiedFee(CAmount delta);
    void UpdateLockPoints(const LockPoints& lock_points);
    void SetUnorderedIndex(size_t index) { m_unordered_index = index; }

private:
    // First, so that it fills the padding at the end of the graph handle; set in the constructor's body.
    int32_t m_reorg_height;
    const CTransactionRef m_tx;
    const CAmount m_fee;
    const int32_t m_tx_weight;
    /** The height the lock time holds the transaction to: -1 when it binds no block, INT32_MAX for a time. */
    const int32_t m_lock_time_height;
    const size_t m_usage_size;
    const int64_t m_entry_time;
    const uint64_t m_entry_sequence;
    const uint32_t m_entry_height;
    const bool m_spends_coinbase;
    const int64_t m_sigop_cost;
    CAmount m_modified_fee;
    LockPoints m_lock_points;
    size_t m_unordered_index{0};
};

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
