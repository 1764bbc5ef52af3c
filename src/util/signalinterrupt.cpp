#include <util/signalinterrupt.h>

namespace util {

SignalInterrupt::operator bool() const
{
    return m_flag.load(std::memory_order_acquire);
}

bool SignalInterrupt::operator()()
{
    {
        LOCK(m_mutex);
        m_flag.store(true, std::memory_order_release);
    }
    m_cv.notify_all();
    return true;
}

bool SignalInterrupt::wait()
{
    WAIT_LOCK(m_mutex, lock);
    m_cv.wait(lock, [this] { return m_flag.load(std::memory_order_acquire); });
    return true;
}

bool SignalInterrupt::reset()
{
    if (*this && !wait()) return false;
    m_flag.store(false, std::memory_order_release);
    return true;
}

bool AtomicFlagValue(const std::atomic<bool>& flag)
{
    return flag.load();
}

} // namespace util
