// A wake-up signal for a thread that waits on sockets: any thread calls
// `Notify`, and the waiting thread, which includes `GetSock()` in its
// Sock::WaitMultiple set (asking for RECV), returns from its wait at once.
// Notifications made before the waiter calls `Drain` are merged into one.
//
// Built on an eventfd (non-blocking, close-on-exec), so a notification is one
// counter update in the kernel and never blocks or fails for lack of space.
// Thread-safety: `Notify` may be called from any thread at any time; `Drain`
// belongs to the waiting thread.
#ifndef QUENTA_UTIL_WAKEUPEVENT_H
#define QUENTA_UTIL_WAKEUPEVENT_H

#include <util/sock.h>

#include <memory>

class WakeupEvent
{
public:
    /** Throws std::runtime_error when the system refuses the descriptor. */
    WakeupEvent();
    WakeupEvent(const WakeupEvent&) = delete;
    WakeupEvent& operator=(const WakeupEvent&) = delete;

    /** Makes the next (or current) wait on GetSock() report RECV. */
    void Notify() const;

    /** Clears pending notifications, so that the next wait sleeps until the next Notify. */
    void Drain() const;

    /** The descriptor to wait on; owned by this object, never read or written through the Sock. */
    const std::shared_ptr<const Sock>& GetSock() const { return m_sock; }

private:
    const SOCKET m_fd;
    const std::shared_ptr<const Sock> m_sock;
};

#endif // QUENTA_UTIL_WAKEUPEVENT_H
