#include <util/sock.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/syserror.h>
#include <util/time.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <vector>

int LastSocketError() { return errno; }

bool IOErrorIsTransient(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS;
}

std::string SocketErrorText(int err) { return NetworkErrorText(err); }

namespace {

int64_t NowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(NodeClockNow().time_since_epoch()).count();
}

} // namespace

Sock::Sock(SOCKET s) : m_socket{s} {}

Sock::Sock(Sock&& other) noexcept : m_socket{other.m_socket} { other.m_socket = INVALID_SOCKET; }

Sock::~Sock() { Close(); }

Sock& Sock::operator=(Sock&& other) noexcept
{
    if (this != &other) {
        Close();
        m_socket = other.m_socket;
        other.m_socket = INVALID_SOCKET;
    }
    return *this;
}

void Sock::Close()
{
    if (m_socket == INVALID_SOCKET) return;
    // Never retried, also after EINTR: the descriptor is released either way on Linux, and a
    // second close could hit a descriptor another thread has opened meanwhile.
    if (close(m_socket) != 0) {
        LogWarning("Error closing socket %d: %s\n", m_socket, SocketErrorText(LastSocketError()));
    }
    m_socket = INVALID_SOCKET;
}

ssize_t Sock::Send(const void* data, size_t len, int flags) const
{
    // A peer that closed its end must give EPIPE, never a process-killing SIGPIPE.
    return send(m_socket, data, len, flags | MSG_NOSIGNAL);
}

ssize_t Sock::Recv(void* buf, size_t len, int flags) const { return recv(m_socket, buf, len, flags); }

int Sock::Connect(const sockaddr* addr, socklen_t addr_len) const { return connect(m_socket, addr, addr_len); }

int Sock::Bind(const sockaddr* addr, socklen_t addr_len) const { return bind(m_socket, addr, addr_len); }

int Sock::Listen(int backlog) const { return listen(m_socket, backlog); }

std::unique_ptr<Sock> Sock::Accept(sockaddr* addr, socklen_t* addr_len) const
{
    // Accepted sockets do not inherit non-blocking mode here: ask for it, so no peer can stall
    // the thread that serves all connections.
    const SOCKET accepted{accept4(m_socket, addr, addr_len, SOCK_NONBLOCK | SOCK_CLOEXEC)};
    if (accepted == INVALID_SOCKET) return nullptr;
    try {
        return std::make_unique<Sock>(accepted);
    } catch (const std::exception&) {
        close(accepted);
        return nullptr;
    }
}

int Sock::GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const
{
    return getsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const
{
    return setsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::GetSockName(sockaddr* name, socklen_t* name_len) const { return getsockname(m_socket, name, name_len); }

bool Sock::SetNonBlocking() const
{
    const int flags{fcntl(m_socket, F_GETFL, 0)};
    if (flags == -1) return false;
    return fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool Sock::IsSelectable() const { return true; }

bool Sock::Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred) const
{
    // A non-owning pointer: the map only needs to reach this object during the call.
    const std::shared_ptr<const Sock> self{std::shared_ptr<const Sock>{}, this};
    EventsPerSock events_per_sock{{self, Events{requested}}};
    if (!WaitMultiple(timeout, events_per_sock)) return false;
    if (occurred != nullptr) *occurred = events_per_sock.begin()->second.occurred;
    return true;
}

bool Sock::WaitMultiple(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const
{
    std::vector<pollfd> pfds;
    pfds.reserve(events_per_sock.size());
    for (const auto& [sock, events] : events_per_sock) {
        if (!sock->IsSelectable()) return false;
        pollfd pfd{.fd = sock->m_socket, .events = 0, .revents = 0};
        if (events.requested & RECV) pfd.events |= POLLIN;
        if (events.requested & SEND) pfd.events |= POLLOUT;
        if (pfd.events != 0) pfds.push_back(pfd);
    }

    const auto millis{std::clamp<int64_t>(timeout.count(), 0, INT_MAX)};
    if (poll(pfds.data(), pfds.size(), static_cast<int>(millis)) == SOCKET_ERROR) return false;

    size_t i{0};
    for (auto& [sock, events] : events_per_sock) {
        events.occurred = 0;
        if ((events.requested & (RECV | SEND)) == 0) continue;
        const short revents{pfds[i++].revents};
        // As with select(): a socket with an error or a hang-up counts as readable or writable,
        // so the next call reports it; ERR is reported only where RECV was asked for.
        if ((events.requested & RECV) && (revents & (POLLIN | POLLHUP | POLLERR))) events.occurred |= RECV;
        if ((events.requested & SEND) && (revents & (POLLOUT | POLLHUP | POLLERR))) events.occurred |= SEND;
        if ((events.requested & RECV) && (revents & (POLLERR | POLLNVAL | POLLPRI))) events.occurred |= ERR;
    }
    return true;
}

void Sock::SendAll(std::span<const unsigned char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const
{
    // Nothing to send: without this, send() would return 0 and a stale error code would decide.
    if (data.empty()) return;
    const int64_t deadline{NowMillis() + timeout.count()};
    size_t sent{0};
    while (true) {
        const ssize_t ret{Send(data.data() + sent, data.size() - sent, 0)};
        if (ret > 0) {
            sent += static_cast<size_t>(ret);
            if (sent == data.size()) return;
        } else {
            const int err{LastSocketError()};
            if (!IOErrorIsTransient(err)) throw std::runtime_error(strprintf("send(): %s", SocketErrorText(err)));
        }
        const int64_t now{NowMillis()};
        if (now >= deadline) {
            throw std::runtime_error(strprintf("Send timeout (sent only %u of %u bytes before that)", sent, data.size()));
        }
        if (interrupt.IsInterrupted()) {
            throw std::runtime_error(strprintf("Send interrupted (sent only %u of %u bytes before that)", sent, data.size()));
        }
        const auto wait{std::min(std::chrono::milliseconds{deadline - now}, std::chrono::milliseconds{MAX_WAIT_FOR_IO})};
        (void)Wait(wait, SEND);
    }
}

void Sock::SendAll(std::span<const char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const
{
    SendAll(std::span{reinterpret_cast<const unsigned char*>(data.data()), data.size()}, timeout, interrupt);
}

std::string Sock::RecvUntil(uint8_t terminator, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt,
                            size_t max_data) const
{
    const int64_t deadline{NowMillis() + timeout.count()};
    std::string data;
    while (true) {
        if (data.size() >= max_data) {
            throw std::runtime_error(strprintf("Received too many bytes without a terminator (%u)", data.size()));
        }
        // Peek first, so that nothing after the terminator is consumed.
        char buf[512];
        const ssize_t peek_ret{Recv(buf, std::min(sizeof(buf), max_data - data.size()), MSG_PEEK)};
        if (peek_ret == -1) {
            const int err{LastSocketError()};
            if (!IOErrorIsTransient(err)) throw std::runtime_error(strprintf("recv(): %s", SocketErrorText(err)));
        } else if (peek_ret == 0) {
            throw std::runtime_error("Connection unexpectedly closed by peer");
        } else {
            const auto peeked{static_cast<size_t>(peek_ret)};
            const char* const end{buf + peeked};
            const char* const found{std::find(static_cast<const char*>(buf), end, static_cast<char>(terminator))};
            const bool terminated{found != end};
            const size_t try_len{terminated ? static_cast<size_t>(found - buf) + 1 : peeked};
            const ssize_t read_ret{Recv(buf, try_len, 0)};
            if (read_ret < 0 || static_cast<size_t>(read_ret) != try_len) {
                throw std::runtime_error(strprintf(
                    "recv() returned %u bytes on attempt to read %u bytes but previous peek claimed %u bytes are available",
                    read_ret, try_len, peeked));
            }
            data.append(buf, terminated ? try_len - 1 : try_len);
            if (terminated) return data;
        }
        const int64_t now{NowMillis()};
        if (now >= deadline) {
            throw std::runtime_error(
                strprintf("Receive timeout (received %u bytes without terminator before that)", data.size()));
        }
        if (interrupt.IsInterrupted()) {
            throw std::runtime_error(
                strprintf("Receive interrupted (received %u bytes without terminator before that)", data.size()));
        }
        const auto wait{std::min(std::chrono::milliseconds{deadline - now}, std::chrono::milliseconds{MAX_WAIT_FOR_IO})};
        (void)Wait(wait, RECV);
    }
}

bool Sock::IsConnected(std::string& errmsg) const
{
    if (m_socket == INVALID_SOCKET) {
        errmsg = "not connected";
        return false;
    }
    char c;
    switch (Recv(&c, sizeof(c), MSG_PEEK)) {
    case -1: {
        const int err{LastSocketError()};
        if (IOErrorIsTransient(err)) return true;
        errmsg = SocketErrorText(err);
        return false;
    }
    case 0:
        errmsg = "closed";
        return false;
    default:
        return true;
    }
}
