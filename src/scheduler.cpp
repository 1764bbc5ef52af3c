#include <scheduler.h>

#include <util/check.h>

#include <utility>

using namespace std::chrono_literals;

CScheduler::~CScheduler()
{
    Assert(!AreThreadsServicingQueue());
}

void CScheduler::Schedule(Function f, Clock::time_point t)
{
    {
        LOCK(m_mutex);
        m_task_queue.emplace(t, std::move(f));
    }
    m_new_task_scheduled.notify_one();
}

void CScheduler::ScheduleFromNow(Function f, std::chrono::milliseconds delta)
{
    Schedule(std::move(f), Clock::now() + delta);
}

namespace {
void Repeat(CScheduler& scheduler, const CScheduler::Function& f, std::chrono::milliseconds delta)
{
    f();
    scheduler.ScheduleFromNow([&scheduler, f, delta] { Repeat(scheduler, f, delta); }, delta);
}
} // namespace

void CScheduler::ScheduleEvery(Function f, std::chrono::milliseconds delta)
{
    ScheduleFromNow([this, f = std::move(f), delta] { Repeat(*this, f, delta); }, delta);
}

void CScheduler::MockForward(std::chrono::seconds delta_seconds)
{
    Assert(delta_seconds > 0s && delta_seconds <= 1h);
    {
        LOCK(m_mutex);
        std::multimap<Clock::time_point, Function> moved;
        // Inserting in the old order at the end of each equal range keeps ties in order.
        for (auto& [due, f] : m_task_queue) {
            moved.emplace_hint(moved.end(), due - delta_seconds, std::move(f));
        }
        m_task_queue = std::move(moved);
    }
    m_new_task_scheduled.notify_all();
}

void CScheduler::serviceQueue()
{
    WITH_LOCK(m_mutex, ++m_threads_servicing);
    try {
        ServiceLoop();
    } catch (...) {
        LeaveService();
        throw;
    }
    LeaveService();
}

void CScheduler::ServiceLoop()
{
    while (true) {
        Function f;
        {
            WAIT_LOCK(m_mutex, lock);
            while (!m_stop_requested) {
                if (m_task_queue.empty()) {
                    m_new_task_scheduled.wait(lock);
                    continue;
                }
                // Re-read the front after every wake-up: a new or moved task may be due sooner.
                const Clock::time_point due{m_task_queue.begin()->first};
                if (due <= Clock::now()) break;
                m_new_task_scheduled.wait_until(lock, due);
            }
            if (m_stop_requested) return;
            f = std::move(m_task_queue.begin()->second);
            m_task_queue.erase(m_task_queue.begin());
        }
        f();
    }
}

void CScheduler::LeaveService()
{
    WITH_LOCK(m_mutex, --m_threads_servicing);
}

void CScheduler::stop()
{
    WITH_LOCK(m_mutex, m_stop_requested = true);
    m_new_task_scheduled.notify_all();
    if (m_service_thread.joinable()) m_service_thread.join();
}

bool CScheduler::AreThreadsServicingQueue() const
{
    LOCK(m_mutex);
    return m_threads_servicing > 0;
}
