// A pool of worker threads that runs a batch of independent checks in
// parallel, leased to one user (one block's script checks) at a time.
//
// The user takes a `CheckQueueLease`, adds checks as it finds them and finally
// completes the lease: the completing thread joins the workers as the master
// until every added check has finished, then returns the first failure
// recorded, if any. Once a failure is recorded, every batch taken afterwards
// is dropped without running, so a failing block stops costing time early.
//
// A check type T is movable and callable once, returning std::optional<R>:
// empty when the check passed.
//
// Thread-safety: `m_queue_lock` guards the queue state and is held only for
// short sections; checks run outside it. `m_control_lock` is held by the one
// open lease, so a second lease blocks until the first is released. Lock order:
// `m_control_lock`, then `m_queue_lock`.
#ifndef QUENTA_CHECKQUEUE_H
#define QUENTA_CHECKQUEUE_H

#include <logging.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/thread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

template <typename T, typename R>
class CheckQueueLease;

template <typename T, typename R = std::remove_cvref_t<decltype(std::declval<T>()().value())>>
class CCheckQueue
{
public:
    /** Starts `worker_count` threads named "scriptch.%02i"; `batch_limit` bounds what one thread takes at once. */
    CCheckQueue(unsigned int batch_limit, int worker_count) : m_batch_limit{batch_limit}
    {
        LogInfo("Script verification uses %d additional threads", worker_count);
        m_threads.reserve(worker_count);
        for (int n{0}; n < worker_count; ++n) {
            m_threads.emplace_back([this, n] { util::TraceThread(strprintf("scriptch.%02i", n), [this] { Loop(false); }); });
        }
    }

    /** Stops and joins the workers. No lease may be open. */
    ~CCheckQueue()
    {
        WITH_LOCK(m_queue_lock, m_stop_requested = true);
        m_worker_wakeup.notify_all();
        for (std::thread& thread : m_threads) thread.join();
    }

    CCheckQueue(const CCheckQueue&) = delete;
    CCheckQueue& operator=(const CCheckQueue&) = delete;

    bool HasWorkers() const { return !m_threads.empty(); }

    /**
     * How many of `pending` checks one thread takes: an even share among the idle and
     * participating threads plus one, at most `limit`, at least one.
     */
    static constexpr unsigned int BatchSize(size_t pending, unsigned int idle, unsigned int takers, unsigned int limit)
    {
        const size_t share{pending / (size_t{idle} + takers + 1)};
        return static_cast<unsigned int>(std::clamp<size_t>(share, 1, limit));
    }

private:
    friend class CheckQueueLease<T, R>;

    Mutex m_queue_lock;
    std::condition_variable m_worker_wakeup;
    std::condition_variable m_master_wakeup;
    /** Checks waiting to run, taken from the end. */
    std::vector<T> m_pending GUARDED_BY(m_queue_lock);
    /** Threads waiting for work (workers and master). */
    unsigned int m_idle_count GUARDED_BY(m_queue_lock){0};
    /** Threads taking part: the workers, and the master while it completes a lease. */
    unsigned int m_worker_count GUARDED_BY(m_queue_lock){0};
    /** The first failure recorded since the last completion. */
    std::optional<R> m_first_failure GUARDED_BY(m_queue_lock);
    /** Checks added and not yet finished, including those taken out and running. */
    unsigned int m_unfinished GUARDED_BY(m_queue_lock){0};
    const unsigned int m_batch_limit;
    std::vector<std::thread> m_threads;
    bool m_stop_requested GUARDED_BY(m_queue_lock){false};
    /** Held by the open lease. */
    Mutex m_control_lock;

    void Add(std::vector<T>&& checks) EXCLUSIVE_LOCKS_REQUIRED(!m_queue_lock)
    {
        if (checks.empty()) return;
        const size_t count{checks.size()};
        {
            LOCK(m_queue_lock);
            m_pending.insert(m_pending.end(), std::make_move_iterator(checks.begin()), std::make_move_iterator(checks.end()));
            m_unfinished += count;
        }
        // Wake as many workers as there are new checks: waking all of them for a
        // transaction's two inputs makes every worker fight for the lock that the
        // adding thread needs next.
        if (count >= m_threads.size()) {
            m_worker_wakeup.notify_all();
        } else {
            for (size_t i{0}; i < count; ++i) m_worker_wakeup.notify_one();
        }
    }

    /**
     * Takes and runs batches until there is nothing left. A worker returns only when the
     * queue stops; the master returns the recorded failure once every added check finished.
     */
    std::optional<R> Loop(bool master) EXCLUSIVE_LOCKS_REQUIRED(!m_queue_lock)
    {
        std::condition_variable& wakeup{master ? m_master_wakeup : m_worker_wakeup};
        std::vector<T> batch;
        batch.reserve(m_batch_limit);
        unsigned int last_batch_size{0};
        std::optional<R> failure;
        while (true) {
            bool failure_seen;
            {
                WAIT_LOCK(m_queue_lock, lock);
                if (last_batch_size != 0) {
                    if (failure && !m_first_failure) m_first_failure = std::move(failure);
                    m_unfinished -= last_batch_size;
                    if (m_unfinished == 0 && !master) m_master_wakeup.notify_one();
                } else {
                    ++m_worker_count;
                }
                while (m_pending.empty()) {
                    if (m_stop_requested) return std::nullopt;
                    if (master && m_unfinished == 0) {
                        --m_worker_count;
                        std::optional<R> result{std::move(m_first_failure)};
                        m_first_failure.reset();
                        return result;
                    }
                    ++m_idle_count;
                    wakeup.wait(lock);
                    --m_idle_count;
                }
                if (m_stop_requested) return std::nullopt;
                last_batch_size = BatchSize(m_pending.size(), m_idle_count, m_worker_count, m_batch_limit);
                const auto first{m_pending.end() - last_batch_size};
                batch.assign(std::make_move_iterator(first), std::make_move_iterator(m_pending.end()));
                m_pending.erase(first, m_pending.end());
                failure_seen = m_first_failure.has_value();
            }
            failure.reset();
            if (!failure_seen) {
                for (T& check : batch) {
                    failure = check();
                    if (failure) break;
                }
            }
            batch.clear();
        }
    }
};

/**
 * One user's hold on a queue: taking it waits until no other lease is open. Releasing it
 * completes it first when that has not happened.
 */
template <typename T, typename R>
class SCOPED_LOCKABLE CheckQueueLease
{
public:
    explicit CheckQueueLease(CCheckQueue<T, R>& queue) EXCLUSIVE_LOCK_FUNCTION(queue.m_control_lock)
        : m_queue{queue}, m_control{queue.m_control_lock, "m_control_lock", __FILE__, __LINE__}
    {
    }

    ~CheckQueueLease() UNLOCK_FUNCTION()
    {
        if (!m_completed) (void)Complete();
    }

    CheckQueueLease(const CheckQueueLease&) = delete;
    CheckQueueLease& operator=(const CheckQueueLease&) = delete;

    /** Hands the checks to the workers; an empty list does nothing. */
    void Add(std::vector<T>&& checks) { m_queue.Add(std::move(checks)); }

    /** Runs checks with the workers until all added ones finished; the first failure recorded, if any. */
    [[nodiscard]] std::optional<R> Complete()
    {
        std::optional<R> result{m_queue.Loop(true)};
        m_completed = true;
        return result;
    }

private:
    CCheckQueue<T, R>& m_queue;
    UniqueLock<Mutex> m_control;
    bool m_completed{false};
};

#endif // QUENTA_CHECKQUEUE_H
