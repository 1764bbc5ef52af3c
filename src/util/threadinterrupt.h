// An interruptible sleep shared between a controlling thread and its workers.
//
// Thread-safe: any thread may interrupt, reset, test or sleep at any time.
// The class is virtual so that tests can replace it.
#ifndef QUENTA_UTIL_THREADINTERRUPT_H
#define QUENTA_UTIL_THREADINTERRUPT_H

#include <sync.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

class CThreadInterrupt
{
public:
    using Clock = std::chrono::steady_clock;

    CThreadInterrupt() = default;
    CThreadInterrupt(const CThreadInterrupt&) = delete;
    CThreadInterrupt& operator=(const CThreadInterrupt&) = delete;
    virtual ~CThreadInterrupt() = default;

    /** Whether the flag is set; a lock-free read. */
    virtual bool IsInterrupted() const;
    virtual explicit operator bool() const;

    /** Sets the flag and wakes every sleeping thread. */
    virtual void Interrupt() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Clears the flag. */
    virtual void Reset();

    /**
     * Sleeps for `rel_time` or until the flag is set. Returns false when the flag
     * is or becomes set (at once if it already is), true when the time ran out.
     */
    [[nodiscard]] virtual bool SleepFor(Clock::duration rel_time) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    std::condition_variable m_cond;
    Mutex m_mutex;
    std::atomic<bool> m_flag{false};
};

#endif // QUENTA_UTIL_THREADINTERRUPT_H
