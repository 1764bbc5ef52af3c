#include <util/wakeupevent.h>

#include <util/syserror.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace {

SOCKET CreateEventFd()
{
    const int fd{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    if (fd < 0) throw std::runtime_error{"Cannot create wake-up event: " + SysErrorText(errno)};
    return fd;
}

} // namespace

WakeupEvent::WakeupEvent() : m_fd{CreateEventFd()}, m_sock{std::make_shared<const Sock>(m_fd)} {}

void WakeupEvent::Notify() const
{
    const uint64_t one{1};
    // Fails only when the counter would overflow, in which case a wake-up is pending anyway.
    [[maybe_unused]] const ssize_t written{write(m_fd, &one, sizeof(one))};
}

void WakeupEvent::Drain() const
{
    uint64_t count;
    // One read resets the counter; EAGAIN means nothing was pending.
    [[maybe_unused]] const ssize_t read_bytes{read(m_fd, &count, sizeof(count))};
}
