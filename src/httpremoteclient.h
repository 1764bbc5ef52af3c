// One accepted HTTP connection: its socket, the bytes received and not yet
// parsed, the request being parsed, and the reply bytes not yet sent.
//
// A connection handles one request at a time: a complete request is handed out
// and later requests wait in the receive buffer until its reply is queued.
// Replies are queued from any thread and sent at once by the queuing thread
// when nothing else is waiting; what the socket does not take is sent later by
// the socket thread when the socket becomes writable.
//
// Thread-safety: the socket thread alone receives, parses and reads the
// receive buffer and the pending request. `Send` may run on any thread. The
// send buffer is guarded by m_send_mutex; m_sock_mutex serialises the socket
// calls (taken in that order, never while another lock of the server is taken
// after them); the flags are atomics because one thread writes them and
// another reads them.
#ifndef QUENTA_HTTPREMOTECLIENT_H
#define QUENTA_HTTPREMOTECLIENT_H

#include <httprequest.h>
#include <netaddress.h>
#include <sync.h>
#include <util/sock.h>
#include <util/wakeupevent.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

class HTTPRemoteClient
{
public:
    /**
     * A connection from `addr` over `sock`. `wakeup`, when given, is notified whenever the socket
     * thread has work that its waits would not show it: bytes left to send, a connection to
     * close, or buffered requests that may now be parsed.
     */
    HTTPRemoteClient(uint64_t id, const CService& addr, std::shared_ptr<Sock> sock,
                     std::shared_ptr<const WakeupEvent> wakeup);
    HTTPRemoteClient(const HTTPRemoteClient&) = delete;
    HTTPRemoteClient& operator=(const HTTPRemoteClient&) = delete;

    const CService& Address() const { return m_addr; }

    /** The socket; the reference keeps it open while the caller waits on it. */
    std::shared_ptr<const Sock> GetSock() const { return m_sock; }
    /** Whether reply bytes wait for the socket to become writable. A lock-free read, so the socket thread never waits for a worker's send. */
    bool SendReady() const { return m_send_ready.load(); }
    /** Whether the socket thread should wait for more bytes: a request is being parsed or nothing is buffered. Socket thread only. */
    bool WantsToReceive() const { return m_pending_request != nullptr || m_recv_buffer.empty(); }

    /** One non-blocking read of at most 64 KiB into the receive buffer. Socket thread only. */
    void Receive() EXCLUSIVE_LOCKS_REQUIRED(!m_sock_mutex);

    /**
     * Queues a reply (header block and body, copied) and sends at once what the socket takes
     * when nothing was queued before. After a reply that does not keep the connection, the
     * connection takes no further request and closes once the reply is sent.
     */
    void Send(const HTTPResponse& response, std::span<const std::byte> body, bool keep_alive)
        EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex, !m_sock_mutex);

    /** Sends what the socket takes; false when the connection must close (error, or a finished closing reply). */
    bool MaybeSendBytesFromBuffer() EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex, !m_sock_mutex);

    /**
     * The next complete request, or none. Parse errors are answered (413 or 400) and close the
     * connection. A request is held back while another one is being handled, while more than
     * MAX_BODY_SIZE bytes of replies wait to be sent, and after a reply that closes. Socket thread only.
     */
    static std::unique_ptr<HTTPRequest> TryReadRequest(const std::shared_ptr<HTTPRemoteClient>& client)
        EXCLUSIVE_LOCKS_REQUIRED(!client->m_send_mutex, !client->m_sock_mutex);

    /**
     * Whether to drop the connection now (`now`: steady-clock seconds): idle for strictly more than
     * `idle_timeout` seconds (when above 0) without a request being handled, marked to close, or
     * not busy while the server shuts down.
     */
    bool MaybeDisconnect(std::chrono::seconds now, std::chrono::seconds idle_timeout, bool shutting_down);

    /** Set by an error, the end of the stream or a finished closing reply; the next sweep drops the connection. */
    std::atomic<bool> m_disconnect{false};

private:
    /** Steady-clock time in whole seconds; never mocked. */
    static std::chrono::seconds SteadyNow();
    void NotifySocketThread() const;

    const uint64_t m_id;
    const CService m_addr;
    const std::string m_origin;
    const std::shared_ptr<const WakeupEvent> m_wakeup;

    // Socket thread only.
    std::string m_recv_buffer;
    uint64_t m_total_received{0};
    std::unique_ptr<HTTPRequest> m_pending_request;

    /** From handing out a complete request until its reply is queued. */
    std::atomic<bool> m_request_in_flight{false};
    /** Set by the socket thread while requests wait behind the one in flight, so the reply wakes it. */
    std::atomic<bool> m_waiting_requests{false};

    Mutex m_send_mutex;
    /** Queued reply bytes; those before m_send_offset are sent. */
    std::string m_send_buffer GUARDED_BY(m_send_mutex);
    size_t m_send_offset GUARDED_BY(m_send_mutex){0};
    /** Bytes remain and the socket thread must wait for writability; written under m_send_mutex. */
    std::atomic<bool> m_send_ready{false};

    /** Serialises receiving and sending on the socket; the pointer itself never changes. */
    Mutex m_sock_mutex;
    const std::shared_ptr<Sock> m_sock;

    /** Bytes arrived or reply bytes remain; cleared when the send buffer drains. */
    std::atomic<bool> m_busy{true};
    /** False once a reply has said the connection closes after it; never set again. */
    std::atomic<bool> m_keep_alive{true};
    /** Steady-clock seconds of the last byte received or sent. */
    std::atomic<int64_t> m_last_activity;
};

#endif // QUENTA_HTTPREMOTECLIENT_H
