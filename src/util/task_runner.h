// Runners that take callables now and run them later.
//
// SerialTaskRunner is thread-safe: any thread may insert. Its callables run
// one at a time, in insertion order, as tasks of a CScheduler, so on a thread
// serving that scheduler (possibly with other scheduler tasks between two of
// them). The runner must outlive the serving of the steps it queued there.
#ifndef QUENTA_UTIL_TASK_RUNNER_H
#define QUENTA_UTIL_TASK_RUNNER_H

#include <scheduler.h>
#include <sync.h>

#include <cstddef>
#include <functional>
#include <list>

namespace util {

class TaskRunnerInterface
{
public:
    virtual ~TaskRunnerInterface() = default;

    /** Takes ownership of `func` and arranges for it to run later; never runs it on the caller's thread. */
    virtual void insert(std::function<void()> func) = 0;

    /** Runs what is queued now, on the calling thread. */
    virtual void flush() = 0;

    /** Callables queued and not yet started. */
    virtual size_t size() = 0;
};

} // namespace util

class SerialTaskRunner : public util::TaskRunnerInterface
{
public:
    explicit SerialTaskRunner(CScheduler& scheduler) : m_scheduler{scheduler} {}
    /** Drops the pending callables without running them. */
    ~SerialTaskRunner() override = default;

    void insert(std::function<void()> func) override EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /**
     * Runs the pending callables on the calling thread until none is left.
     * Requires that no thread serves the scheduler (an internal bug otherwise).
     * A callable that throws ends the flush with its exception.
     */
    void flush() override EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    size_t size() override EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    /** Queues one processing step when nothing runs and something is pending. */
    void MaybeScheduleProcessQueue() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Runs the front callable unless one is running; then queues the next step, also when it threw. */
    void ProcessQueue() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Clears the running flag and queues the next step. */
    void FinishCallback() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    CScheduler& m_scheduler;
    Mutex m_mutex;
    std::list<std::function<void()>> m_pending GUARDED_BY(m_mutex);
    bool m_running GUARDED_BY(m_mutex){false};
};

#endif // QUENTA_UTIL_TASK_RUNNER_H
