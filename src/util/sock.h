// `Sock`: the one owner of a socket descriptor through which the node touches
// sockets. It closes the descriptor when destroyed, forwards the basic socket
// calls, and adds the operations the network code is built on: waiting for
// readiness of one or many sockets, sending a whole buffer and receiving up
// to a terminator byte before a deadline, and telling whether the peer is
// still connected. The operations are virtual so that a scripted socket can
// stand in for a real one; the higher-level ones go through the basic calls
// of the same object.
//
// Sockets are expected to be non-blocking: a call that would block fails at
// once with a transient error and the higher-level operations then wait. Sends
// never raise SIGPIPE. Waiting uses poll(), so any descriptor value works.
//
// Thread-safety: a Sock has no lock. Every operation except move assignment,
// Close and destruction leaves the object unchanged, so several threads may
// use one Sock as long as none closes, moves or destroys it meanwhile. The
// interrupt given to SendAll and RecvUntil may be set from any thread; they
// notice it within one wait of at most 1000 ms.
#ifndef QUENTA_UTIL_SOCK_H
#define QUENTA_UTIL_SOCK_H

#include <util/threadinterrupt.h>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

/** A socket descriptor. */
using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET{-1};
/** What the basic socket calls return on failure. */
inline constexpr int SOCKET_ERROR{-1};

/** The longest single wait inside SendAll and RecvUntil, so deadlines and interrupts are seen promptly. */
inline constexpr auto MAX_WAIT_FOR_IO{std::chrono::seconds{1}};

/** The error code of the last failed socket call of this thread. */
int LastSocketError();
/** Whether a socket error means "try again later" (EAGAIN, EWOULDBLOCK, EINTR, EINPROGRESS). */
bool IOErrorIsTransient(int err);
/** The text of a socket error code: the system's message and the code in parentheses. */
std::string SocketErrorText(int err);

class Sock
{
public:
    /** A set of readiness flags. */
    using Event = uint8_t;
    /** Data can be read, or a listening socket has a connection to accept. */
    static constexpr Event RECV{0b001};
    /** Data can be written, or a pending connect has finished. */
    static constexpr Event SEND{0b010};
    /** An error or hang-up was reported for a socket waited on for RECV. */
    static constexpr Event ERR{0b100};

    /** What one socket of a multi-socket wait asks for, and what the last successful wait reported. */
    struct Events {
        explicit Events(Event req) : requested{req} {}
        Event requested;
        Event occurred{0};
    };

    /** Keys of EventsPerSock hash and compare by descriptor: two Socks holding one descriptor share an entry. */
    struct HashSharedPtrSock {
        size_t operator()(const std::shared_ptr<const Sock>& s) const { return std::hash<SOCKET>{}(s->m_socket); }
    };
    struct EqualSharedPtrSock {
        bool operator()(const std::shared_ptr<const Sock>& a, const std::shared_ptr<const Sock>& b) const
        {
            return a->m_socket == b->m_socket;
        }
    };
    /** Sockets to wait on (never null) and their events. */
    using EventsPerSock = std::unordered_map<std::shared_ptr<const Sock>, Events, HashSharedPtrSock, EqualSharedPtrSock>;

    /** Takes ownership of the descriptor, which may be INVALID_SOCKET. */
    explicit Sock(SOCKET s);
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    Sock(Sock&& other) noexcept;
    virtual ~Sock();
    /** Closes this object's descriptor, then takes the other's. */
    virtual Sock& operator=(Sock&& other) noexcept;

    bool operator==(SOCKET s) const { return m_socket == s; }

    /** Closes the descriptor (once; never retried) and leaves INVALID_SOCKET; a failure is only logged. */
    void Close();

    /** send() with MSG_NOSIGNAL added; -1 on error. */
    [[nodiscard]] virtual ssize_t Send(const void* data, size_t len, int flags) const;
    /** recv(); 0 at orderly close, -1 on error. */
    [[nodiscard]] virtual ssize_t Recv(void* buf, size_t len, int flags) const;
    [[nodiscard]] virtual int Connect(const sockaddr* addr, socklen_t addr_len) const;
    [[nodiscard]] virtual int Bind(const sockaddr* addr, socklen_t addr_len) const;
    [[nodiscard]] virtual int Listen(int backlog) const;
    /** An accepted connection, already non-blocking and close-on-exec; null on failure. */
    [[nodiscard]] virtual std::unique_ptr<Sock> Accept(sockaddr* addr, socklen_t* addr_len) const;
    [[nodiscard]] virtual int GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const;
    [[nodiscard]] virtual int SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const;
    [[nodiscard]] virtual int GetSockName(sockaddr* name, socklen_t* name_len) const;
    [[nodiscard]] virtual bool SetNonBlocking() const;
    /** Whether the socket can be waited on; always true, as poll() takes any descriptor. */
    [[nodiscard]] virtual bool IsSelectable() const;

    /**
     * Waits up to `timeout` for the requested events; stores what occurred (0 on timeout) when
     * `occurred` is given. False when the wait itself failed.
     */
    [[nodiscard]] virtual bool Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred = nullptr) const;

    /**
     * Waits up to `timeout` (clamped to INT_MAX ms) for any entry's requested events and sets every
     * entry's `occurred`. Entries that request neither RECV nor SEND are not watched; with none
     * watched this just sleeps and returns true. False when the wait failed; `occurred` is then
     * unchanged.
     */
    [[nodiscard]] virtual bool WaitMultiple(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const;

    /**
     * Sends all of `data` before `timeout` passes. Tries once even when the interrupt is already
     * set. Throws std::runtime_error on a permanent error, the timeout or the interrupt; bytes
     * already sent stay sent.
     */
    virtual void SendAll(std::span<const unsigned char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const;
    virtual void SendAll(std::span<const char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const;

    /**
     * Receives up to and including `terminator` and returns the bytes before it; bytes after the
     * terminator stay unread. Throws std::runtime_error on a permanent error, an orderly close,
     * `max_data` bytes without a terminator (before touching the socket when max_data is 0), the
     * timeout or the interrupt; bytes received are then lost.
     */
    [[nodiscard]] virtual std::string RecvUntil(uint8_t terminator, std::chrono::milliseconds timeout,
                                                CThreadInterrupt& interrupt, size_t max_data) const;

    /** Whether the peer may still be connected; otherwise false with the reason in `errmsg`. Consumes nothing. */
    [[nodiscard]] virtual bool IsConnected(std::string& errmsg) const;

protected:
    SOCKET m_socket;
};

#endif // QUENTA_UTIL_SOCK_H
