// The clock offsets that outbound peers announce in their version messages:
// their time minus ours. The median of the last samples tells whether the
// local clock is far off; if so, a node warning asks the operator to check it,
// and the warning goes away by itself once new samples bring the median back.
//
// Only outbound peers are sampled: inbound connections are cheap to open in
// numbers, so they could move the median at will.
//
// Thread-safety: every member may be called from any thread; the samples are
// guarded by the object's own mutex, which is not held while the warning
// registry is called.
#ifndef QUENTA_NODE_TIMEOFFSETS_H
#define QUENTA_NODE_TIMEOFFSETS_H

#include <sync.h>

#include <chrono>
#include <cstddef>
#include <deque>

namespace node {
class Warnings;
} // namespace node

class TimeOffsets
{
public:
    /** Most samples kept; a new one beyond this pushes out the oldest. */
    static constexpr size_t MAX_SIZE{50};
    /** Fewer samples than this give a median of 0. */
    static constexpr size_t MIN_SAMPLES{5};
    /** A median beyond this (in either direction) raises the warning. */
    static constexpr std::chrono::minutes WARN_THRESHOLD{10};

    explicit TimeOffsets(node::Warnings& warnings) : m_warnings{warnings} {}

    /** Records one peer's offset. */
    void Add(std::chrono::seconds offset) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** The median sample (the upper middle one of an even count), or 0 with fewer than MIN_SAMPLES. */
    std::chrono::seconds MedianOffset() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Raises the clock warning when the median is beyond WARN_THRESHOLD (true), else clears it (false). */
    bool WarnIfOutOfSync() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    mutable Mutex m_mutex;
    /** Oldest first. */
    std::deque<std::chrono::seconds> m_offsets GUARDED_BY(m_mutex);
    node::Warnings& m_warnings;
};

#endif // QUENTA_NODE_TIMEOFFSETS_H
