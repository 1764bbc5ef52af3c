#include <util/threadinterrupt.h>

bool CThreadInterrupt::IsInterrupted() const
{
    return m_flag.load(std::memory_order_acquire);
}

CThreadInterrupt::operator bool() const
{
    return IsInterrupted();
}

void CThreadInterrupt::Interrupt()
{
    {
        LOCK(m_mutex);
        m_flag.store(true, std::memory_order_release);
    }
    m_cond.notify_all();
}

void CThreadInterrupt::Reset()
{
    m_flag.store(false, std::memory_order_release);
}

bool CThreadInterrupt::SleepFor(Clock::duration rel_time)
{
    WAIT_LOCK(m_mutex, lock);
    // Setting the flag under the mutex means a sleeper cannot miss the wake-up.
    return !m_cond.wait_for(lock, rel_time, [this] { return m_flag.load(std::memory_order_acquire); });
}
