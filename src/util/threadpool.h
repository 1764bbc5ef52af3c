// A named pool of worker threads that run submitted tasks in submission order.
//
// Thread-safe: every member may be called from any thread, except that `Stop`
// must not be called from one of the pool's own workers. Users share the pool
// through std::shared_ptr.
//
// Handing over a task is cheap because waking a thread is not: a task wakes a
// sleeping worker only when the queue holds more tasks than there are workers
// already woken and on their way to it, and the worker woken is the one that
// fell asleep last, whose cache and CPU are the most likely to be warm. A
// task never waits behind a busy worker while another worker sleeps.
#ifndef QUENTA_UTIL_THREADPOOL_H
#define QUENTA_UTIL_THREADPOOL_H

#include <sync.h>
#include <util/check.h>
#include <util/expected.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ThreadPool
{
public:
    enum class SubmitError {
        Inactive = 0,    //!< the pool has no worker threads
        Interrupted = 1, //!< the pool is interrupted or stopping
    };
    using SubmitTaskResult = util::Expected<std::future<void>, SubmitError>;
    using SubmitTasksResult = util::Expected<std::vector<std::future<void>>, SubmitError>;

    explicit ThreadPool(std::string name);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /** Stops the workers, running what is still queued. */
    ~ThreadPool();

    /**
     * Starts `num_workers` (> 0) workers named "<name>.00", "<name>.01", … Throws
     * std::runtime_error when the pool is interrupted or stopping, or already started.
     */
    void Start(int num_workers) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /**
     * Stops accepting tasks, runs the tasks still queued on the calling thread
     * and joins the workers; afterwards the pool can be started again.
     */
    void Stop() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Stops accepting tasks and lets the workers exit once the queue is empty. */
    void Interrupt() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Queues one task for a worker; its future becomes ready when the task has run. */
    [[nodiscard]] SubmitTaskResult Submit(std::function<void()> fn) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Queues the tasks in order; the futures are in the same order. */
    [[nodiscard]] SubmitTasksResult Submit(std::vector<std::function<void()>> fns) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Tasks queued and not yet taken by a worker. */
    size_t WorkQueueSize() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex) { return WITH_LOCK(m_mutex, return m_work_queue.size()); }

    size_t WorkersCount() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex) { return WITH_LOCK(m_mutex, return m_workers.size()); }

private:
    /** Where one worker sleeps, so that a wake-up reaches exactly the worker chosen. */
    struct Sleeper {
        std::condition_variable cv;
        /** Set (under m_mutex) by whoever takes this sleeper off m_sleeping. */
        bool woken{false};
    };

    std::string WorkerName(size_t index) const;

    /** Why a submission is refused, checked in this order; nothing when it is accepted. */
    std::optional<SubmitError> RefuseReason() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    /** Appends a task and returns its future. */
    std::future<void> Enqueue(std::function<void()> fn) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    /** Removes and returns the front task, or an invalid task when the queue is empty. */
    std::packaged_task<void()> PopTask() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    std::packaged_task<void()> TakeTask() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex) { return WITH_LOCK(m_mutex, return PopTask()); }

    /** Whether some queued task has no woken worker on its way to take it. */
    bool NeedsWorker() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_work_queue.size() > m_waking; }

    /** Marks the worker that fell asleep last as woken and returns its sleeper to notify; null when none sleeps. */
    Sleeper* WakeOne() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    /** Marks every sleeping worker as woken. */
    std::vector<Sleeper*> WakeAll() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    /**
     * Wakes the workers marked by WakeOne or WakeAll. Called after unlocking, so that a woken
     * worker does not at once block on m_mutex.
     */
    static void Notify(const std::vector<Sleeper*>& sleepers);

    /** The next task for a worker, sleeping while there is none; invalid when the worker must exit. */
    std::packaged_task<void()> NextTask(Sleeper& sleeper) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    void WorkerThread(Sleeper& sleeper) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    const std::string m_name;
    Mutex m_mutex;
    std::deque<std::packaged_task<void()>> m_work_queue GUARDED_BY(m_mutex);
    bool m_interrupt GUARDED_BY(m_mutex){false};
    std::vector<std::thread> m_workers GUARDED_BY(m_mutex);
    /**
     * The sleeper of worker i at index i. Kept until the pool is destroyed, because a sleeper is
     * notified after unlocking, possibly after its worker has exited.
     */
    std::vector<std::unique_ptr<Sleeper>> m_sleepers GUARDED_BY(m_mutex);
    /** The sleepers of workers that sleep and have not been woken; the last to fall asleep at the back. */
    std::vector<Sleeper*> m_sleeping GUARDED_BY(m_mutex);
    /**
     * Workers woken and not yet back at the queue. Whenever m_mutex is free, NeedsWorker() is
     * false or m_sleeping is empty: every queued task has a worker that will look for it, unless
     * every worker is busy.
     */
    size_t m_waking GUARDED_BY(m_mutex){0};
};

/** "No active workers" or "Interrupted". */
std::string SubmitErrorString(ThreadPool::SubmitError err);

#endif // QUENTA_UTIL_THREADPOOL_H
