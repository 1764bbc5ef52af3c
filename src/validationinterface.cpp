#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <primitives/block.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/exception.h>
#include <util/task_runner.h>
#include <util/threadnames.h>

#include <atomic>
#include <exception>
#include <future>
#include <list>
#include <thread>
#include <unordered_map>
#include <utility>

namespace {
const char* BoolText(bool value) { return value ? "true" : "false"; }

std::string HashOrNull(const CBlockIndex* index) { return index ? index->GetBlockHash().ToString() : "null"; }
} // namespace

/**
 * The registry and the queue behind ValidationSignals.
 *
 * An entry's count is 1 for the registration plus one for each delivery
 * calling its listener right now; the entry leaves the list (and the hub's
 * reference to the listener is released) when the count reaches 0, so a walk
 * never steps onto an erased entry and a shared listener outlives every call.
 */
class ValidationSignalsImpl
{
public:
    struct ListenerEntry {
        std::shared_ptr<CValidationInterface> listener;
        int32_t count{1};
    };

    explicit ValidationSignalsImpl(std::unique_ptr<util::TaskRunnerInterface> task_runner)
        : m_task_runner{std::move(Assert(task_runner))} {}

    void Register(std::shared_ptr<CValidationInterface> listener) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        Assert(listener);
        CValidationInterface* const key{listener.get()};
        LOCK(m_mutex);
        auto [it, inserted]{m_map.try_emplace(key)};
        if (inserted) it->second = m_list.emplace(m_list.end());
        // A replaced pointer is released when `listener` leaves scope, after the lock.
        std::swap(it->second->listener, listener);
    }

    void Unregister(CValidationInterface* key) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::shared_ptr<CValidationInterface> released;
        LOCK(m_mutex);
        const auto it{m_map.find(key)};
        if (it == m_map.end()) return;
        released = Release(it->second);
        m_map.erase(it);
    }

    void UnregisterAll() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::vector<std::shared_ptr<CValidationInterface>> released;
        LOCK(m_mutex);
        released.reserve(m_map.size());
        for (const auto& [key, entry] : m_map) released.push_back(Release(entry));
        m_map.clear();
    }

    /**
     * Calls `func` on every listener in registration order, without the lock
     * held during a call. Entries appended meanwhile are reached by the same
     * walk; entries erased meanwhile are not visited.
     */
    template <typename F>
    void Iterate(F&& func) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::list<ListenerEntry>::iterator it;
        CValidationInterface* listener;
        {
            LOCK(m_mutex);
            if (m_list.empty()) return;
            it = m_list.begin();
            ++it->count;
            listener = it->listener.get();
        }
        while (true) {
            Call(func, *listener);
            std::shared_ptr<CValidationInterface> released;
            LOCK(m_mutex);
            const auto next{std::next(it)};
            released = Release(it);
            if (next == m_list.end()) return;
            it = next;
            ++it->count;
            listener = it->listener.get();
        }
    }

    std::unique_ptr<util::TaskRunnerInterface>& TaskRunner() { return m_task_runner; }

    /** The thread that delivered queued events last: the scheduler's, or the one that flushed. */
    std::atomic<std::thread::id> m_queue_thread{};

private:
    /**
     * Takes one count from the entry; at 0 erases it and returns the hub's
     * reference, which the caller drops after unlocking so that a listener's
     * destructor may call into the hub.
     */
    std::shared_ptr<CValidationInterface> Release(std::list<ListenerEntry>::iterator it) EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        if (--it->count > 0) return nullptr;
        std::shared_ptr<CValidationInterface> listener{std::move(it->listener)};
        m_list.erase(it);
        return listener;
    }

    /** One listener call; what it throws is reported and goes no further, so later listeners still get the event. */
    template <typename F>
    static void Call(F& func, CValidationInterface& listener)
    {
        try {
            func(listener);
        } catch (const std::exception& e) {
            PrintExceptionContinue(&e, "validation listener on thread " + GetThreadName());
        } catch (...) {
            PrintExceptionContinue(nullptr, "validation listener on thread " + GetThreadName());
        }
    }

    Mutex m_mutex;
    std::list<ListenerEntry> m_list GUARDED_BY(m_mutex);
    std::unordered_map<CValidationInterface*, std::list<ListenerEntry>::iterator> m_map GUARDED_BY(m_mutex);
    /** Declared last: destroyed first, dropping queued closures before the listeners go. */
    std::unique_ptr<util::TaskRunnerInterface> m_task_runner;
};

ValidationSignals::ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner)
    : m_impl{std::make_unique<ValidationSignalsImpl>(std::move(task_runner))}
{
}

ValidationSignals::~ValidationSignals() = default;

void ValidationSignals::RegisterSharedValidationInterface(std::shared_ptr<CValidationInterface> listener)
{
    m_impl->Register(std::move(listener));
}

void ValidationSignals::RegisterValidationInterface(CValidationInterface* listener)
{
    // The hub never owns a listener given by plain pointer.
    m_impl->Register(std::shared_ptr<CValidationInterface>{listener, [](CValidationInterface*) {}});
}

void ValidationSignals::UnregisterSharedValidationInterface(const std::shared_ptr<CValidationInterface>& listener)
{
    m_impl->Unregister(listener.get());
}

void ValidationSignals::UnregisterValidationInterface(CValidationInterface* listener)
{
    m_impl->Unregister(listener);
}

void ValidationSignals::UnregisterAllValidationInterfaces()
{
    m_impl->UnregisterAll();
}

void ValidationSignals::CallFunctionInValidationInterfaceQueue(std::function<void()> func)
{
    m_impl->TaskRunner()->insert([impl = m_impl.get(), func = std::move(func)] {
        impl->m_queue_thread = std::this_thread::get_id();
        func();
    });
}

void ValidationSignals::SyncWithValidationInterfaceQueue()
{
    AssertLockNotHeld(::cs_main);
    // The marker would wait behind the delivery that is waiting for it.
    Assert(m_impl->m_queue_thread.load() != std::this_thread::get_id());
    std::promise<void> delivered;
    CallFunctionInValidationInterfaceQueue([&delivered] { delivered.set_value(); });
    delivered.get_future().wait();
}

size_t ValidationSignals::CallbacksPending()
{
    return m_impl->TaskRunner()->size();
}

void ValidationSignals::FlushBackgroundCallbacks()
{
    m_impl->TaskRunner()->flush();
}

template <typename Deliver>
void ValidationSignals::Enqueue(std::string message, Deliver deliver)
{
    LogDebug(BCLog::VALIDATION, "Enqueuing %s\n", message);
    // The one allocation of an event: this closure, with the message and the event's own copy of its arguments.
    m_impl->TaskRunner()->insert([impl = m_impl.get(), message = std::move(message), deliver = std::move(deliver)] {
        impl->m_queue_thread = std::this_thread::get_id();
        LogDebug(BCLog::VALIDATION, "%s\n", message);
        deliver(*impl);
    });
}

// Messages are built only while the category is enabled, so hashing headers
// and hex encoding cost nothing in normal operation.

void ValidationSignals::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
{
    std::string message;
    if (LogCategoryEnabled(BCLog::VALIDATION)) {
        message = strprintf("%s: new block hash=%s fork block hash=%s (in IBD=%s)", __func__,
                            new_tip->GetBlockHash().ToString(), HashOrNull(fork), BoolText(initial_download));
    }
    Enqueue(std::move(message), [new_tip, fork, initial_download](ValidationSignalsImpl& impl) {
        impl.Iterate([&](CValidationInterface& l) { l.UpdatedBlockTip(new_tip, fork, initial_download); });
    });
}

void ValidationSignals::ActiveTipChange(const CBlockIndex& new_tip, bool initial_download)
{
    LogDebug(BCLog::VALIDATION, "%s: new block hash=%s block height=%d\n", __func__, new_tip.GetBlockHash().ToString(), new_tip.nHeight);
    m_impl->Iterate([&](CValidationInterface& l) { l.ActiveTipChange(new_tip, initial_download); });
}

void ValidationSignals::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence)
{
    std::string message;
    if (LogCategoryEnabled(BCLog::VALIDATION)) {
        message = strprintf("%s: txid=%s wtxid=%s", __func__, tx.info.tx->GetHash().ToString(), tx.info.tx->GetWitnessHash().ToString());
    }
    Enqueue(std::move(message), [tx, mempool_sequence](ValidationSignalsImpl& impl) {
        impl.Iterate([&](CValidationInterface& l) { l.TransactionAddedToMempool(tx, mempool_sequence); });
    });
}

void ValidationSignals::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence)
{
    std::string message;
    if (LogCategoryEnabled(BCLog::VALIDATION)) {
        message = strprintf("%s: txid=%s wtxid=%s reason=%s", __func__, tx->GetHash().ToString(), tx->GetWitnessHash().ToString(),
                            MemPoolRemovalReasonName(reason));
    }
    Enqueue(std::move(message), [tx, reason, mempool_sequence](ValidationSignalsImpl& impl) {
        impl.Iterate([&](CValidationInterface& l) { l.TransactionRemovedFromMempool(tx, reason, mempool_sequence); });
    });
}

void ValidationSignals::MempoolTransactionsRemovedForBlock(std::shared_ptr<const CBlock> block, std::vector<RemovedMempoolTransactionInfo> removed, unsigned int height)
{
    std::string message;
    if (LogCategoryEnabled(BCLog::VALIDATION)) {
        message = strprintf("%s: block hash=%s block height=%s txs removed=%s block txs=%s", __func__,
                            block->GetHash().ToString(), height, removed.size(), block->vtx.size());
    }
    Enqueue(std::move(message), [block = std::move(block), removed = std::move(removed), height](ValidationSignalsImpl& impl) {
        impl.Iterate([&](CValidationInterface& l) { l.MempoolTransactionsRemovedForBlock(block, removed, height); });
    });
}

void ValidationSignals::BlockConnected(const kernel::ChainstateRole& role, std::shared_ptr<const CBlock> block, const CBlockIndex* index)
{
    std::string message;
    if (LogCategoryEnabled(BCLog::VALIDATION)) {
        message = strprintf("%s: block hash=%s block height=%d", __func__, block->GetHash().ToString(), index->nHeight);
    }
    Enqueue(std::move(message), [role, block = std::move(block), index](ValidationSignalsImpl& impl) {
        impl.Iterate([&](CValidationInterface& l) { l.BlockConnected(role, block, index); });
    });
}

void ValidationSignals::BlockDisconnected(std::shared_ptr<const CBlock> block, const CBlockIndex* index)
{
    std::string message;
    if (LogCategoryEnabled(BCLog::VALIDATION)) {
        message = strprintf("%s: block hash=%s block height=%d", __func__, block->GetHash().ToString(), index->nHeight);
    }
    Enqueue(std::move(message), [block = std::move(block), index](ValidationSignalsImpl& impl) {
        impl.Iterate([&](CValidationInterface& l) { l.BlockDisconnected(block, index); });
    });
}

void ValidationSignals::ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
{
    std::string message;
    if (LogCategoryEnabled(BCLog::VALIDATION)) {
        message = strprintf("%s: block hash=%s", __func__, locator.m_hashes.empty() ? "null" : locator.m_hashes.front().ToString());
    }
    Enqueue(std::move(message), [role, locator](ValidationSignalsImpl& impl) {
        impl.Iterate([&](CValidationInterface& l) { l.ChainStateFlushed(role, locator); });
    });
}

void ValidationSignals::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
{
    LogDebug(BCLog::VALIDATION, "%s: block hash=%s state=%s\n", __func__, block->GetHash().ToString(), state.ToString());
    m_impl->Iterate([&](CValidationInterface& l) { l.BlockChecked(block, state); });
}

void ValidationSignals::NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block)
{
    LogDebug(BCLog::VALIDATION, "%s: block hash=%s\n", __func__, block->GetHash().ToString());
    m_impl->Iterate([&](CValidationInterface& l) { l.NewPoWValidBlock(index, block); });
}
