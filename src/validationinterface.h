// The hub through which chain-state validation and the mempool announce what
// happened to any number of listeners: the tip moved, a block was connected,
// disconnected, checked or found to carry valid proof of work, a transaction
// entered or left the mempool, transactions left it for a block, the chain
// state was flushed.
//
// A listener derives from CValidationInterface and overrides what it cares
// about. ActiveTipChange, BlockChecked and NewPoWValidBlock are delivered at
// once on the producer's thread; the other events are queued on a serial task
// runner and delivered one at a time, in queue order, each to every listener
// in registration order, on the thread that serves the node's scheduler.
//
// Thread-safety: every member of ValidationSignals may be called from any
// thread. The hub's lock is never held while a listener runs, so a listener
// may register or unregister listeners (itself included), raise synchronous
// events and queue events. A listener that throws is reported in the log and
// skipped; the walk goes on with the next listener. A listener registered by
// plain pointer must stay alive until it is unregistered and no delivery can
// still be running on it; one registered by shared pointer is kept alive by
// the hub until its last running delivery returns. Listeners are released
// with the hub's lock free, so a destructor may call into the hub.
#ifndef QUENTA_VALIDATIONINTERFACE_H
#define QUENTA_VALIDATIONINTERFACE_H

#include <kernel/chainstate_role.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BlockValidationState;
class CBlock;
class CBlockIndex;
struct CBlockLocator;
class ValidationSignalsImpl;

namespace util {
class TaskRunnerInterface;
} // namespace util

/** Producers wait for the queue to drain before their next step when more callbacks than this are pending. */
inline constexpr size_t VALIDATION_QUEUE_BACKLOG_LIMIT{10};

class CValidationInterface
{
public:
    virtual ~CValidationInterface() = default;

protected:
    /** The tip moved (queued); `fork` is the fork point, null when there is none. */
    virtual void UpdatedBlockTip(const CBlockIndex* /*new_tip*/, const CBlockIndex* /*fork*/, bool /*initial_download*/) {}
    /** The tip moved (delivered at once, possibly before the queued events of the same change). */
    virtual void ActiveTipChange(const CBlockIndex& /*new_tip*/, bool /*initial_download*/) {}
    virtual void TransactionAddedToMempool(const NewMempoolTransactionInfo& /*tx*/, uint64_t /*mempool_sequence*/) {}
    virtual void TransactionRemovedFromMempool(const CTransactionRef& /*tx*/, MemPoolRemovalReason /*reason*/, uint64_t /*mempool_sequence*/) {}
    virtual void MempoolTransactionsRemovedForBlock(const std::shared_ptr<const CBlock>& /*block*/, const std::vector<RemovedMempoolTransactionInfo>& /*removed*/, unsigned int /*height*/) {}
    virtual void BlockConnected(const kernel::ChainstateRole& /*role*/, const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* /*index*/) {}
    virtual void BlockDisconnected(const std::shared_ptr<const CBlock>& /*block*/, const CBlockIndex* /*index*/) {}
    virtual void ChainStateFlushed(const kernel::ChainstateRole& /*role*/, const CBlockLocator& /*locator*/) {}
    /** The outcome of checking a block (delivered at once). */
    virtual void BlockChecked(const std::shared_ptr<const CBlock>& /*block*/, const BlockValidationState& /*state*/) {}
    /** A block with valid proof of work was accepted (delivered at once). */
    virtual void NewPoWValidBlock(const CBlockIndex* /*index*/, const std::shared_ptr<const CBlock>& /*block*/) {}

    friend class ValidationSignals;
};

class ValidationSignals
{
public:
    /** `task_runner` must not be null; the node passes a SerialTaskRunner bound to its scheduler. */
    explicit ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner);
    /** Drops the events still queued undelivered (flush first), then releases the listeners. */
    ~ValidationSignals();
    ValidationSignals(const ValidationSignals&) = delete;
    ValidationSignals& operator=(const ValidationSignals&) = delete;

    /** Adds the listener (not null) at the back; registering it again only replaces the held pointer. */
    void RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface> listener);
    /** Registers a listener the caller keeps alive. */
    void RegisterValidationInterface(CValidationInterface* listener);
    /** Removes the listener; running deliveries on it finish. Unknown listeners are ignored. */
    void UnregisterSharedValidationInterface(const std::shared_ptr<CValidationInterface>& listener);
    void UnregisterValidationInterface(CValidationInterface* listener);
    void UnregisterAllValidationInterfaces();

    /** Queues `func` behind every event queued so far. */
    void CallFunctionInValidationInterfaceQueue(std::function<void()> func);

    /**
     * Returns once everything queued before the call has been delivered.
     * Requires: not on the thread that delivers queued events and `cs_main`
     * not held, as either would wait for ever (checked, aborting).
     */
    void SyncWithValidationInterfaceQueue();

    /** Queued closures not yet started. */
    size_t CallbacksPending();

    /** Delivers every queued event on the calling thread, in order. Requires: no thread serves the scheduler any more. */
    void FlushBackgroundCallbacks();

    // Events, each delivered to the listener operation of the same name.
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download);
    void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download);
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence);
    void MempoolTransactionsRemovedForBlock(std::shared_ptr<const CBlock> block, std::vector<RemovedMempoolTransactionInfo> removed, unsigned int height);
    void BlockConnected(const kernel::ChainstateRole& role, std::shared_ptr<const CBlock> block, const CBlockIndex* index);
    void BlockDisconnected(std::shared_ptr<const CBlock> block, const CBlockIndex* index);
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator);
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state);
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block);

private:
    /** Queues one event: `message` is logged when it is delivered, then `deliver` runs. */
    template <typename Deliver>
    void Enqueue(std::string message, Deliver deliver);

    const std::unique_ptr<ValidationSignalsImpl> m_impl;
};

#endif // QUENTA_VALIDATIONINTERFACE_H
