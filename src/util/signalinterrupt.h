// The process's shutdown request.
//
// Thread-safe: any thread may raise, read, wait for or reset it. Raising takes
// a mutex, so it is not async-signal-safe: a signal handler must only set an
// atomic flag that an ordinary thread then turns into a raise.
#ifndef QUENTA_UTIL_SIGNALINTERRUPT_H
#define QUENTA_UTIL_SIGNALINTERRUPT_H

#include <sync.h>

#include <atomic>
#include <condition_variable>

namespace util {

class SignalInterrupt
{
public:
    SignalInterrupt() = default;
    SignalInterrupt(const SignalInterrupt&) = delete;
    SignalInterrupt& operator=(const SignalInterrupt&) = delete;

    /** Whether the request is raised; a lock-free read that long loops may poll. */
    explicit operator bool() const;

    /** Raises the request and wakes every waiter. Returns true. */
    bool operator()() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Blocks until the request is raised; returns true. */
    [[nodiscard]] bool wait() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Lowers a raised request (a no-op otherwise). Returns false only if lowering failed. */
    [[nodiscard]] bool reset() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    std::atomic<bool> m_flag{false};
    Mutex m_mutex;
    std::condition_variable m_cv;
};

/** Reads an atomic flag such as the interrupt's; for callers that hold only the flag. */
bool AtomicFlagValue(const std::atomic<bool>& flag);

} // namespace util

#endif // QUENTA_UTIL_SIGNALINTERRUPT_H
