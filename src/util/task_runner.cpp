#include <util/task_runner.h>

#include <util/check.h>

#include <utility>

void SerialTaskRunner::insert(std::function<void()> func)
{
    WITH_LOCK(m_mutex, m_pending.emplace_back(std::move(func)));
    MaybeScheduleProcessQueue();
}

void SerialTaskRunner::MaybeScheduleProcessQueue()
{
    LOCK(m_mutex);
    if (m_running || m_pending.empty()) return;
    // The scheduler's mutex is only ever taken after this one, never before.
    m_scheduler.Schedule([this] { ProcessQueue(); }, CScheduler::Clock::now());
}

void SerialTaskRunner::ProcessQueue()
{
    std::function<void()> callback;
    {
        LOCK(m_mutex);
        if (m_running || m_pending.empty()) return;
        m_running = true;
        callback = std::move(m_pending.front());
        m_pending.pop_front();
    }
    try {
        callback();
    } catch (...) {
        FinishCallback();
        throw;
    }
    FinishCallback();
}

void SerialTaskRunner::FinishCallback()
{
    WITH_LOCK(m_mutex, m_running = false);
    MaybeScheduleProcessQueue();
}

void SerialTaskRunner::flush()
{
    CHECK_NONFATAL(!m_scheduler.AreThreadsServicingQueue());
    while (WITH_LOCK(m_mutex, return !m_pending.empty())) ProcessQueue();
}

size_t SerialTaskRunner::size()
{
    return WITH_LOCK(m_mutex, return m_pending.size());
}
