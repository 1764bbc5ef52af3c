#include <test/util/scripted_sock.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace test {

ScriptedSock::ScriptedSock(std::deque<std::string> chunks, bool eof_at_end)
    : Sock{INVALID_SOCKET}, m_chunks{std::move(chunks)}, m_eof_at_end{eof_at_end}
{
}

ssize_t ScriptedSock::Send(const void* data, size_t len, int) const
{
    if (m_send_error != 0) {
        errno = m_send_error;
        return -1;
    }
    const size_t n{std::min(len, m_max_send)};
    if (n == 0 && len > 0) {
        errno = EAGAIN;
        return -1;
    }
    std::lock_guard lock{m_sent_mutex};
    m_sent.append(static_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
}

ssize_t ScriptedSock::Recv(void* buf, size_t len, int flags) const
{
    ++m_recv_calls;
    if (m_chunks.empty()) {
        if (m_eof_at_end) return 0;
        errno = EAGAIN;
        return -1;
    }
    std::string& front{m_chunks.front()};
    if (front.empty()) {
        // A pause in the peer's data: one call sees nothing, the next goes on.
        m_chunks.pop_front();
        errno = EAGAIN;
        return -1;
    }
    const size_t n{std::min(len, front.size())};
    std::memcpy(buf, front.data(), n);
    if ((flags & MSG_PEEK) == 0) {
        front.erase(0, n);
        if (front.empty()) m_chunks.pop_front();
    }
    return static_cast<ssize_t>(n);
}

int ScriptedSock::Connect(const sockaddr*, socklen_t) const
{
    if (m_connect_error == 0) return 0;
    errno = m_connect_error;
    return SOCKET_ERROR;
}

int ScriptedSock::GetSockOpt(int, int, void* opt_val, socklen_t* opt_len) const
{
    std::memset(opt_val, 0, *opt_len);
    return 0;
}

bool ScriptedSock::Wait(std::chrono::milliseconds, Event requested, Event* occurred) const
{
    if (occurred != nullptr) *occurred = m_ready ? requested : Event{0};
    return true;
}

bool ScriptedSock::WaitMultiple(std::chrono::milliseconds, EventsPerSock& events_per_sock) const
{
    for (auto& [sock, events] : events_per_sock) events.occurred = m_ready ? events.requested : Event{0};
    return true;
}

std::string ScriptedSock::Sent() const
{
    std::lock_guard lock{m_sent_mutex};
    return m_sent;
}

} // namespace test
