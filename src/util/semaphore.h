// A counting semaphore for connection slots, and the grant that holds one of
// its units: a thread that opens a connection takes a unit (waiting when none
// is free, or only trying), and the unit goes back when the grant is
// destroyed, which happens when the connection that owns it is deleted.
//
// Thread-safety: every CountingSemaphore operation may run on any thread at
// once. A SemaphoreGrant belongs to one owner at a time; the semaphore must
// outlive every grant made from it.
#ifndef QUENTA_UTIL_SEMAPHORE_H
#define QUENTA_UTIL_SEMAPHORE_H

#include <sync.h>

#include <condition_variable>
#include <cstdint>
#include <utility>

class CountingSemaphore
{
public:
    explicit CountingSemaphore(uint32_t initial) : m_count{initial} {}
    CountingSemaphore(const CountingSemaphore&) = delete;
    CountingSemaphore& operator=(const CountingSemaphore&) = delete;

    /** Takes one unit, waiting until one is free. */
    void Acquire() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        WAIT_LOCK(m_mutex, lock);
        m_cond.wait(lock, [this]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_count > 0; });
        --m_count;
    }
    /** Takes one unit when one is free now. */
    [[nodiscard]] bool TryAcquire() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        if (m_count == 0) return false;
        --m_count;
        return true;
    }
    void Release() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        {
            LOCK(m_mutex);
            ++m_count;
        }
        m_cond.notify_one();
    }
    uint32_t Available() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex) { return WITH_LOCK(m_mutex, return m_count); }

private:
    mutable Mutex m_mutex;
    std::condition_variable m_cond;
    uint32_t m_count GUARDED_BY(m_mutex);
};

/** At most one unit of one semaphore, released when the grant is destroyed or released. */
class SemaphoreGrant
{
public:
    SemaphoreGrant() = default;
    /** Takes a unit, waiting for one, or with `try_only` only when one is free now. */
    explicit SemaphoreGrant(CountingSemaphore& semaphore, bool try_only = false) : m_semaphore{&semaphore}
    {
        if (try_only) {
            m_have = semaphore.TryAcquire();
        } else {
            semaphore.Acquire();
            m_have = true;
        }
    }
    SemaphoreGrant(SemaphoreGrant&& other) noexcept
        : m_semaphore{std::exchange(other.m_semaphore, nullptr)}, m_have{std::exchange(other.m_have, false)} {}
    SemaphoreGrant& operator=(SemaphoreGrant&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_semaphore = std::exchange(other.m_semaphore, nullptr);
            m_have = std::exchange(other.m_have, false);
        }
        return *this;
    }
    SemaphoreGrant(const SemaphoreGrant&) = delete;
    SemaphoreGrant& operator=(const SemaphoreGrant&) = delete;
    ~SemaphoreGrant() { Release(); }

    /** Gives the unit back, if one is held. */
    void Release()
    {
        if (m_have) m_semaphore->Release();
        m_have = false;
    }
    explicit operator bool() const { return m_have; }

private:
    CountingSemaphore* m_semaphore{nullptr};
    bool m_have{false};
};

#endif // QUENTA_UTIL_SEMAPHORE_H
