// A queue of tasks that run at given times on the thread(s) serving it.
//
// Thread-safe: tasks may be scheduled from any thread. Normally one thread,
// "scheduler", runs serviceQueue(); tasks then run one at a time on it, in
// order of their due times (tasks due at the same time in scheduling order).
// The clock is the steady clock; MockForward moves the queue itself, so it
// needs no mock clock.
#ifndef QUENTA_SCHEDULER_H
#define QUENTA_SCHEDULER_H

#include <sync.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

class CScheduler
{
public:
    using Function = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    CScheduler() = default;
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;
    /** Requires that no thread serves the queue any more (call stop() first). */
    ~CScheduler();

    /** The thread that serves the queue, when the owner started one; joined by stop(). */
    std::thread m_service_thread;

    /** Queues `f` to run at `t` and wakes a serving thread. */
    void Schedule(Function f, Clock::time_point t) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Queues `f` to run once, `delta` from now. */
    void ScheduleFromNow(Function f, std::chrono::milliseconds delta) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /**
     * Runs `f` first `delta` from now, then again `delta` after each run has
     * finished, for as long as the queue is served. If `f` throws it is not
     * queued again.
     */
    void ScheduleEvery(Function f, std::chrono::milliseconds delta) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /**
     * Moves every queued task's due time `delta_seconds` earlier, keeping their
     * order, for tests that simulate the passing of time. The delta must lie in
     * (0 s, 1 h]; anything else is a programming error and aborts, so callers
     * taking it from outside check it first.
     */
    void MockForward(std::chrono::seconds delta_seconds) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /**
     * Runs due tasks on the calling thread until stop() is called. A task that
     * throws ends the loop, and the exception leaves this function.
     */
    void serviceQueue() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Ends serviceQueue() on every thread (tasks still queued do not run) and joins m_service_thread. */
    void stop() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Whether some thread is inside serviceQueue(). */
    bool AreThreadsServicingQueue() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    /** Waits for and runs tasks until stop is requested. */
    void ServiceLoop() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void LeaveService() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    mutable Mutex m_mutex;
    std::condition_variable m_new_task_scheduled;
    std::multimap<Clock::time_point, Function> m_task_queue GUARDED_BY(m_mutex);
    int m_threads_servicing GUARDED_BY(m_mutex){0};
    bool m_stop_requested GUARDED_BY(m_mutex){false};
};

#endif // QUENTA_SCHEDULER_H
