// The node's HTTP/1.1 server: its listening sockets, its connections and the
// one socket thread "http" that accepts, reads, parses, hands complete
// requests to the dispatcher (see httphandlers.h), writes what replies the
// workers could not send at once and drops idle or finished connections; and
// the four entry points through which start-up and shutdown drive it.
//
// The server listens on loopback unless the operator names other addresses
// (-rpcbind together with -rpcallowip), and accepts peers only from the allow
// list (127.0.0.0/8, ::1 and each -rpcallowip subnet).
//
// Thread-safety: the entry points run on the start-up or shutdown thread. The
// client list belongs to the socket thread while it runs; other threads read
// only the atomic client count. Workers reach connections only through
// HTTPRequest::SendReply, which wakes the socket thread when it has work. Lock
// order: m_dispatch_mutex, the handler registry, a connection's send buffer,
// its socket.
#ifndef QUENTA_HTTPSERVER_H
#define QUENTA_HTTPSERVER_H

#include <httpremoteclient.h>
#include <httprequest.h>
#include <netaddress.h>
#include <sync.h>
#include <util/expected.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>
#include <util/wakeupevent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/** Defaults of -rpcservertimeout (seconds), -rpcmaxconnections, -rpcworkqueue and -rpcthreads. */
inline constexpr int64_t DEFAULT_HTTP_SERVER_TIMEOUT{30};
inline constexpr int32_t DEFAULT_HTTP_MAX_CONNECTIONS{16};
inline constexpr int32_t DEFAULT_HTTP_WORKQUEUE{64};
inline constexpr int32_t DEFAULT_HTTP_THREADS{16};

class HTTPServer
{
public:
    /** Takes sole ownership of one complete request. */
    using RequestDispatcher = std::function<void(std::unique_ptr<HTTPRequest>)>;

    /** A server with no listening socket and the default settings; dispatches to MaybeDispatchRequestToWorker. */
    HTTPServer();
    /** Stops the socket thread if it still runs. */
    virtual ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    /** Rebuilds the allow list from -rpcallowip; false (reported to the user) on an invalid value. */
    bool InitHTTPAllowList();
    /** Binds and listens on one endpoint; the error text when that fails. Before StartSocketsThreads only. */
    util::Expected<void, std::string> BindAndStartListening(const CService& address);
    /** The local endpoints of the listening sockets (ephemeral ports resolved). */
    std::vector<CService> ListeningAddresses() const;

    /** Starts the socket thread "http". */
    void StartSocketsThreads();
    /** Makes the socket thread return within one wait. */
    void InterruptSocketThread();
    void JoinSocketThread();
    /** Drops every remaining connection (after the socket thread has stopped). */
    void ClearConnectedClients();
    /** Closes the listening sockets (after the socket thread has stopped). */
    void CloseListeningSockets();

    /** Replaces the dispatcher; waits for a dispatch in progress. */
    void SetRequestDispatcher(RequestDispatcher dispatcher) EXCLUSIVE_LOCKS_REQUIRED(!m_dispatch_mutex);
    /** Whether the address is valid and inside the allow list. */
    bool ClientAllowed(const CNetAddr& address) const;
    size_t ClientCount() const { return m_client_count.load(); }

    /** Set at shutdown: no more connections are accepted. */
    std::atomic<bool> m_stop_accepting{false};
    /** Set at shutdown: connections that are not busy are dropped. */
    std::atomic<bool> m_disconnect_idle{false};

    // Settings, written before StartSocketsThreads and read by the socket thread.
    /** Idle connections are dropped after strictly more than this; 0 or less disables it (-rpcservertimeout). */
    std::chrono::seconds m_idle_timeout{30};
    /** At most this many connections; more wait in the listen backlog (-rpcmaxconnections). */
    int32_t m_max_connections{16};
    /** The networks whose peers may connect. */
    std::vector<CSubNet> m_allow_list;

private:
    /** What one pass waits on: all sockets with their events, and the connections among them. */
    struct WaitSet {
        Sock::EventsPerSock events;
        std::vector<std::pair<std::shared_ptr<HTTPRemoteClient>, std::shared_ptr<const Sock>>> clients;
    };

    void SocketLoop() EXCLUSIVE_LOCKS_REQUIRED(!m_dispatch_mutex);
    WaitSet CollectWaitSockets() const;
    void ServeConnectedClients(const WaitSet& wait_set) EXCLUSIVE_LOCKS_REQUIRED(!m_dispatch_mutex);
    void AcceptNewClients(const Sock::EventsPerSock& events);
    void DropDisconnectedClients();
    /** An accepted connection from an allowed peer, or null. */
    std::unique_ptr<Sock> AcceptConnection(const Sock& listen_sock, CService& address) const;
    void NewSockAccepted(std::unique_ptr<Sock> sock, const CService& address);
    uint64_t NextClientId() { return m_next_client_id++; }

    std::vector<std::shared_ptr<const Sock>> m_listen_socks;
    std::atomic<uint64_t> m_next_client_id{0};
    /** The connections in order of acceptance; only the socket thread touches it while it runs. */
    std::vector<std::shared_ptr<HTTPRemoteClient>> m_clients;
    std::atomic<size_t> m_client_count{0};
    const std::shared_ptr<const WakeupEvent> m_wakeup;
    CThreadInterrupt m_interrupt;
    std::thread m_socket_thread;
    Mutex m_dispatch_mutex;
    RequestDispatcher m_request_dispatcher GUARDED_BY(m_dispatch_mutex);
};

/** The server of the process, created by InitHTTPServer and kept until process exit. */
extern std::unique_ptr<HTTPServer> g_active_http_server;

/** The (host, port) pairs to bind: loopback unless -rpcbind and -rpcallowip are both given; empty on an invalid port. */
std::vector<std::pair<std::string, uint16_t>> GetBindAddresses();

/** Creates the server (replacing any previous one), builds its allow list and binds; true when an endpoint listens. */
bool InitHTTPServer();
/** Starts the workers (-rpcthreads) and the socket thread. */
void StartHTTPServer();
/** From now on every new request gets 503; queued work still runs. */
void InterruptHTTPServer();
/** Runs the queued work, waits up to 30 s for connections to finish, then closes everything. */
void StopHTTPServer();

#endif // QUENTA_HTTPSERVER_H
