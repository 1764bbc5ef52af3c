// A named pool of worker threads that run submitted tasks in submission order.
//
// Thread-safe: every member may be called from any thread, except that `Stop`
// must not be called from one of the pool's own workers. Users share the pool
// through std::shared_ptr.
#ifndef QUENTA_UTIL_THREADPOOL_H
#define QUENTA_UTIL_THREADPOOL_H

#include <sync.h>
#include <util/check.h>
#include <util/expected.h>
#include <util/thread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

    explicit ThreadPool(std::string name) : m_name{std::move(name)} {}
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /** Stops the workers, running what is still queued. */
    ~ThreadPool() { Stop(); }

    /**
     * Starts `num_workers` (> 0) workers named "<name>.00", "<name>.01", … Throws
     * std::runtime_error when the pool is interrupted or stopping, or already started.
     */
    void Start(int num_workers) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        Assert(num_workers > 0);
        LOCK(m_mutex);
        if (m_interrupt) throw std::runtime_error{"Thread pool has been interrupted or is stopping"};
        if (!m_workers.empty()) throw std::runtime_error{"Thread pool already started"};
        m_workers.reserve(static_cast<size_t>(num_workers));
        for (int i{0}; i < num_workers; ++i) {
            m_workers.emplace_back(&util::TraceThread, WorkerName(i), [this] { WorkerThread(); });
        }
    }

    /**
     * Stops accepting tasks, runs the tasks still queued on the calling thread
     * and joins the workers; afterwards the pool can be started again.
     */
    void Stop() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::vector<std::thread> workers;
        {
            LOCK(m_mutex);
            const auto id{std::this_thread::get_id()};
            for (const auto& worker : m_workers) Assert(worker.get_id() != id);
            m_interrupt = true;
            workers.swap(m_workers);
        }
        m_cv.notify_all();
        for (auto task{TakeTask()}; task.valid(); task = TakeTask()) task();
        for (auto& worker : workers) worker.join();
        LOCK(m_mutex);
        m_interrupt = false;
    }

    /** Stops accepting tasks and lets the workers exit once the queue is empty. */
    void Interrupt() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        WITH_LOCK(m_mutex, m_interrupt = true);
        m_cv.notify_all();
    }

    /** Queues one task for a worker; its future becomes ready when the task has run. */
    [[nodiscard]] SubmitTaskResult Submit(std::function<void()> fn)
        EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::future<void> future;
        {
            LOCK(m_mutex);
            if (const auto error{RefuseReason()}) return util::Unexpected{*error};
            std::packaged_task<void()> task{std::move(fn)};
            future = task.get_future();
            m_work_queue.push_back(std::move(task));
        }
        m_cv.notify_one();
        return future;
    }

    /** Queues the tasks in order; the futures are in the same order. */
    [[nodiscard]] SubmitTasksResult Submit(std::vector<std::function<void()>> fns)
        EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::vector<std::future<void>> futures;
        futures.reserve(fns.size());
        {
            LOCK(m_mutex);
            if (const auto error{RefuseReason()}) return util::Unexpected{*error};
            for (auto& fn : fns) {
                std::packaged_task<void()> task{std::move(fn)};
                futures.push_back(task.get_future());
                m_work_queue.push_back(std::move(task));
            }
        }
        m_cv.notify_all();
        return futures;
    }

    /** Tasks queued and not yet taken by a worker. */
    size_t WorkQueueSize() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex) { return WITH_LOCK(m_mutex, return m_work_queue.size()); }

    size_t WorkersCount() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex) { return WITH_LOCK(m_mutex, return m_workers.size()); }

private:
    std::string WorkerName(int index) const
    {
        return m_name + (index < 10 ? ".0" : ".") + std::to_string(index);
    }

    /** Why a submission is refused, checked in this order; nothing when it is accepted. */
    std::optional<SubmitError> RefuseReason() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        if (m_workers.empty()) return SubmitError::Inactive;
        if (m_interrupt) return SubmitError::Interrupted;
        return std::nullopt;
    }

    /** Removes and returns the front task, or an invalid task when the queue is empty. */
    std::packaged_task<void()> PopTask() EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        if (m_work_queue.empty()) return {};
        std::packaged_task<void()> task{std::move(m_work_queue.front())};
        m_work_queue.pop_front();
        return task;
    }

    std::packaged_task<void()> TakeTask() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex) { return WITH_LOCK(m_mutex, return PopTask()); }

    void WorkerThread() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        while (true) {
            std::packaged_task<void()> task;
            {
                WAIT_LOCK(m_mutex, lock);
                m_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_interrupt || !m_work_queue.empty(); });
                // An interrupted pool still runs what is queued.
                task = PopTask();
            }
            if (!task.valid()) return;
            task();
        }
    }

    const std::string m_name;
    Mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::packaged_task<void()>> m_work_queue GUARDED_BY(m_mutex);
    bool m_interrupt GUARDED_BY(m_mutex){false};
    std::vector<std::thread> m_workers GUARDED_BY(m_mutex);
};

/** "No active workers" or "Interrupted". */
inline std::string SubmitErrorString(ThreadPool::SubmitError err)
{
    switch (err) {
    case ThreadPool::SubmitError::Inactive: return "No active workers";
    case ThreadPool::SubmitError::Interrupted: return "Interrupted";
    }
    NONFATAL_UNREACHABLE();
}

#endif // QUENTA_UTIL_THREADPOOL_H
