#include <httpserver.h>

#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/messages.h>
#include <httphandlers.h>
#include <logging.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace {

/** The longest wait of one pass, so interrupts and timeouts are noticed promptly. */
constexpr std::chrono::milliseconds SOCKET_LOOP_WAIT{50};
/** How long shutdown waits for connections to finish their replies. */
constexpr std::chrono::seconds GRACEFUL_STOP_TIMEOUT{30};

bool SetIntSockOpt(const Sock& sock, int level, int option, int value)
{
    return sock.SetSockOpt(level, option, &value, sizeof(value)) != SOCKET_ERROR;
}

} // namespace

std::unique_ptr<HTTPServer> g_active_http_server;

HTTPServer::HTTPServer()
    : m_wakeup{std::make_shared<const WakeupEvent>()},
      m_request_dispatcher{[](std::unique_ptr<HTTPRequest> request) { MaybeDispatchRequestToWorker(std::move(request)); }}
{
}

HTTPServer::~HTTPServer()
{
    InterruptSocketThread();
    JoinSocketThread();
}

bool HTTPServer::InitHTTPAllowList()
{
    m_allow_list.clear();
    m_allow_list.emplace_back(*LookupHostAddress("127.0.0.1", /*allow_lookup=*/false), 8);
    m_allow_list.emplace_back(*LookupHostAddress("::1", /*allow_lookup=*/false));
    for (const std::string& text : g_option_registry.GetOptionValues("-rpcallowip")) {
        const CSubNet subnet{ParseSubNet(text)};
        if (!subnet.IsValid()) {
            ReportInitError(tinyformat::FormatTranslated("Invalid -rpcallowip subnet specification: %s. Valid values are a single IP (e.g. 1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.", text));
            return false;
        }
        m_allow_list.push_back(subnet);
    }
    std::string allowed;
    for (const CSubNet& subnet : m_allow_list) allowed += subnet.ToString() + " ";
    LogDebug(BCLog::HTTP, "Allowing HTTP connections from: %s\n", allowed);
    return true;
}

util::Expected<void, std::string> HTTPServer::BindAndStartListening(const CService& address)
{
    const std::string text{address.ToAddrPortString()};
    sockaddr_storage storage{};
    socklen_t length{sizeof(storage)};
    if (!address.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &length)) {
        return util::Unexpected{strprintf("Bind address family for %s not supported", text)};
    }
    std::unique_ptr<Sock> sock{g_socket_factory(storage.ss_family, SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) return util::Unexpected{strprintf("Cannot create %s listen socket: %s", text, SocketErrorText(LastSocketError()))};
    // Lets a restarted node bind over connections of its predecessor in TIME_WAIT; a second
    // live listener on the same endpoint is still refused.
    if (!SetIntSockOpt(*sock, SOL_SOCKET, SO_REUSEADDR, 1)) {
        return util::Unexpected{strprintf("Cannot set SO_REUSEADDR on %s listen socket: %s", text, SocketErrorText(LastSocketError()))};
    }
    if (address.IsIPv6() && !SetIntSockOpt(*sock, IPPROTO_IPV6, IPV6_V6ONLY, 1)) {
        LogDebug(BCLog::HTTP, "Cannot set IPV6_V6ONLY on %s listen socket: %s, continuing anyway", text, SocketErrorText(LastSocketError()));
    }
    if (sock->Bind(reinterpret_cast<const sockaddr*>(&storage), length) == SOCKET_ERROR) {
        const int error{LastSocketError()};
        if (error == EADDRINUSE) {
            return util::Unexpected{strprintf("Unable to bind to %s on this computer. %s is probably already running.", text, PACKAGE_NAME)};
        }
        return util::Unexpected{strprintf("Unable to bind to %s on this computer (bind returned error %s)", text, SocketErrorText(error))};
    }
    // The kernel caps the backlog at its own maximum.
    if (sock->Listen(std::numeric_limits<int>::max()) == SOCKET_ERROR) {
        return util::Unexpected{strprintf("Cannot listen on %s: %s", text, SocketErrorText(LastSocketError()))};
    }
    m_listen_socks.push_back(std::move(sock));
    return {};
}

std::vector<CService> HTTPServer::ListeningAddresses() const
{
    std::vector<CService> addresses;
    for (const auto& sock : m_listen_socks) addresses.push_back(GetBindAddress(*sock));
    return addresses;
}

void HTTPServer::StartSocketsThreads()
{
    m_socket_thread = std::thread{&util::TraceThread, "http", [this] { SocketLoop(); }};
}

void HTTPServer::InterruptSocketThread()
{
    m_interrupt.Interrupt();
    m_wakeup->Notify();
}

void HTTPServer::JoinSocketThread()
{
    if (m_socket_thread.joinable()) m_socket_thread.join();
}

void HTTPServer::ClearConnectedClients()
{
    if (m_clients.empty()) return;
    LogWarning("Force-disconnecting %d HTTP client(s) that did not disconnect gracefully", m_clients.size());
    m_client_count -= m_clients.size();
    m_clients.clear();
}

void HTTPServer::CloseListeningSockets() { m_listen_socks.clear(); }

void HTTPServer::SetRequestDispatcher(RequestDispatcher dispatcher)
{
    LOCK(m_dispatch_mutex);
    m_request_dispatcher = std::move(dispatcher);
}

bool HTTPServer::ClientAllowed(const CNetAddr& address) const
{
    return address.IsValid() &&
           std::ranges::any_of(m_allow_list, [&](const CSubNet& subnet) { return subnet.Match(address); });
}

void HTTPServer::SocketLoop()
{
    while (!m_interrupt) {
        WaitSet wait_set{CollectWaitSockets()};
        if (!m_wakeup->GetSock()->WaitMultiple(SOCKET_LOOP_WAIT, wait_set.events)) {
            if (!m_interrupt.SleepFor(SOCKET_LOOP_WAIT)) break;
            continue;
        }
        if (wait_set.events.at(m_wakeup->GetSock()).occurred & Sock::RECV) m_wakeup->Drain();
        ServeConnectedClients(wait_set);
        AcceptNewClients(wait_set.events);
        DropDisconnectedClients();
    }
}

HTTPServer::WaitSet HTTPServer::CollectWaitSockets() const
{
    WaitSet wait_set;
    wait_set.events.emplace(m_wakeup->GetSock(), Sock::Events{Sock::RECV});
    // At the limit, new connections wait in the listen backlog.
    if (m_client_count < static_cast<size_t>(m_max_connections)) {
        for (const auto& sock : m_listen_socks) wait_set.events.emplace(sock, Sock::Events{Sock::RECV});
    }
    wait_set.clients.reserve(m_clients.size());
    for (const auto& client : m_clients) {
        std::shared_ptr<const Sock> sock{client->GetSock()};
        // Neither read while reply bytes wait nor while requests queue behind one being handled;
        // a client asking for nothing is still visited, to parse what it has buffered.
        const Sock::Event requested{client->SendReady() ? Sock::SEND :
                                    client->WantsToReceive() ? Sock::RECV :
                                                               Sock::Event{0}};
        wait_set.events.emplace(sock, Sock::Events{requested});
        wait_set.clients.emplace_back(client, std::move(sock));
    }
    return wait_set;
}

void HTTPServer::ServeConnectedClients(const WaitSet& wait_set)
{
    for (const auto& [client, sock] : wait_set.clients) {
        if (m_interrupt) return;
        const Sock::Event occurred{wait_set.events.at(sock).occurred};
        bool read;
        if (occurred & Sock::SEND) {
            read = (client->MaybeSendBytesFromBuffer() && (occurred & Sock::RECV)) || (occurred & Sock::ERR);
        } else {
            read = occurred & (Sock::RECV | Sock::ERR);
        }
        if (read) client->Receive();
        if (std::unique_ptr<HTTPRequest> request{HTTPRemoteClient::TryReadRequest(client)}) {
            LOCK(m_dispatch_mutex);
            m_request_dispatcher(std::move(request));
        }
    }
}

void HTTPServer::AcceptNewClients(const Sock::EventsPerSock& events)
{
    if (m_stop_accepting) return;
    for (const auto& listen_sock : m_listen_socks) {
        if (m_interrupt) return;
        const auto it{events.find(listen_sock)};
        if (it == events.end() || !(it->second.occurred & Sock::RECV)) continue;
        while (m_client_count < static_cast<size_t>(m_max_connections)) {
            CService address;
            std::unique_ptr<Sock> sock{AcceptConnection(*listen_sock, address)};
            if (!sock) break;
            NewSockAccepted(std::move(sock), address);
        }
    }
}

std::unique_ptr<Sock> HTTPServer::AcceptConnection(const Sock& listen_sock, CService& address) const
{
    sockaddr_storage storage{};
    socklen_t length{sizeof(storage)};
    std::unique_ptr<Sock> sock{listen_sock.Accept(reinterpret_cast<sockaddr*>(&storage), &length)};
    if (!sock) {
        const int error{LastSocketError()};
        if (!IOErrorIsTransient(error)) {
            LogDebug(BCLog::HTTP, "Cannot accept new connection: %s", SocketErrorText(error));
        }
        return nullptr;
    }
    if (!address.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage), length)) {
        LogDebug(BCLog::HTTP, "Unknown socket family");
    }
    if (ClientAllowed(address)) return sock;
    LogDebug(BCLog::HTTP, "Connection from %s rejected: Client network is not allowed HTTP access\n", address.ToAddrPortString());
    return nullptr;
}

void HTTPServer::NewSockAccepted(std::unique_ptr<Sock> sock, const CService& address)
{
    if (!sock->IsSelectable()) {
        LogDebug(BCLog::HTTP, "connection from %s dropped: non-selectable socket", address.ToAddrPortString());
        return;
    }
    if (!SetIntSockOpt(*sock, IPPROTO_TCP, TCP_NODELAY, 1)) {
        LogDebug(BCLog::HTTP, "connection from %s: unable to set TCP_NODELAY, continuing anyway", address.ToAddrPortString());
    }
    const uint64_t id{NextClientId()};
    m_clients.push_back(std::make_shared<HTTPRemoteClient>(id, address, std::shared_ptr<Sock>{std::move(sock)}, m_wakeup));
    ++m_client_count;
    LogDebug(BCLog::HTTP, "HTTP Connection accepted from %s (id=%llu)", address.ToAddrPortString(), id);
}

void HTTPServer::DropDisconnectedClients()
{
    const auto now{std::chrono::duration_cast<std::chrono::seconds>(SteadyClockNow().time_since_epoch())};
    const size_t dropped{std::erase_if(m_clients, [&](const std::shared_ptr<HTTPRemoteClient>& client) {
        return client->MaybeDisconnect(now, m_idle_timeout, m_disconnect_idle);
    })};
    m_client_count -= dropped;
}

std::vector<std::pair<std::string, uint16_t>> GetBindAddresses()
{
    const std::optional<uint16_t> rpc_port{g_option_registry.GetOptionalInt<uint16_t>("-rpcport")};
    const uint16_t default_port{rpc_port ? *rpc_port : CurrentBaseChainParams().rpc_port};
    const std::vector<std::string> allow_ips{g_option_registry.GetOptionValues("-rpcallowip")};
    const std::vector<std::string> binds{g_option_registry.GetOptionValues("-rpcbind")};

    std::vector<std::pair<std::string, uint16_t>> endpoints;
    if (!allow_ips.empty() && !binds.empty()) {
        for (const std::string& bind : binds) {
            uint16_t port{default_port};
            std::string host;
            if (!SplitHostPort(bind, port, host)) {
                LogError("%s\n", InvalidPortMessage("-rpcbind", bind).original);
                return {};
            }
            endpoints.emplace_back(std::move(host), port);
        }
        return endpoints;
    }
    endpoints.emplace_back("::1", default_port);
    endpoints.emplace_back("127.0.0.1", default_port);
    if (!allow_ips.empty()) {
        LogWarning("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense");
    }
    if (!binds.empty()) {
        LogWarning("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone to connect");
    }
    return endpoints;
}

bool InitHTTPServer()
{
    g_active_http_server.reset();
    g_active_http_server = std::make_unique<HTTPServer>();
    HTTPServer& server{*g_active_http_server};
    if (!server.InitHTTPAllowList()) return false;
    server.m_idle_timeout = std::chrono::seconds{g_option_registry.GetIntOption<int64_t>("-rpcservertimeout", DEFAULT_HTTP_SERVER_TIMEOUT)};
    server.m_max_connections = std::max(1, g_option_registry.GetIntOption<int32_t>("-rpcmaxconnections", DEFAULT_HTTP_MAX_CONNECTIONS));

    bool bound{false};
    for (const auto& [host, port] : GetBindAddresses()) {
        LogInfo("Binding RPC on address %s port %i", host, port);
        const std::optional<CService> address{LookupService(host, port, /*allow_lookup=*/false)};
        if (!address) {
            LogWarning("Could not bind RPC on address %s port %i: Address lookup failed.", host, port);
            continue;
        }
        if (address->IsBindAny()) {
            LogWarning("The RPC server is not safe to expose to untrusted networks such as the public internet");
        }
        if (const auto result{server.BindAndStartListening(*address)}; !result) {
            LogWarning("Binding RPC on address %s failed: %s", address->ToAddrPortString(), result.error());
        } else {
            bound = true;
        }
    }
    if (!bound) {
        LogError("Unable to bind any endpoint for RPC server");
        return false;
    }
    LogDebug(BCLog::HTTP, "Initialized HTTP server");
    g_work_queue_depth = std::max(1, g_option_registry.GetIntOption<int32_t>("-rpcworkqueue", DEFAULT_HTTP_WORKQUEUE));
    LogDebug(BCLog::HTTP, "set work queue of depth %d\n", g_work_queue_depth.load());
    return true;
}

void StartHTTPServer()
{
    const int32_t threads{std::max(1, g_option_registry.GetIntOption<int32_t>("-rpcthreads", DEFAULT_HTTP_THREADS))};
    LogInfo("Starting HTTP server with %d worker threads", threads);
    g_http_worker_pool.Start(threads);
    if (g_active_http_server) g_active_http_server->StartSocketsThreads();
}

void InterruptHTTPServer()
{
    LogDebug(BCLog::HTTP, "Interrupting HTTP server");
    if (g_active_http_server) g_active_http_server->SetRequestDispatcher(RejectRequest);
    g_http_worker_pool.Interrupt();
}

void StopHTTPServer()
{
    LogDebug(BCLog::HTTP, "Stopping HTTP server");
    LogDebug(BCLog::HTTP, "Waiting for HTTP worker threads to exit\n");
    g_http_worker_pool.Stop();
    if (g_active_http_server) {
        HTTPServer& server{*g_active_http_server};
        server.m_stop_accepting = true;
        server.m_disconnect_idle = true;
        LogDebug(BCLog::HTTP, "Waiting for HTTP clients to disconnect gracefully");
        const auto deadline{SteadyClockNow() + GRACEFUL_STOP_TIMEOUT};
        while (server.ClientCount() > 0) {
            if (SteadyClockNow() >= deadline) {
                LogWarning("Timeout waiting for HTTP clients to disconnect gracefully, continuing shutdown");
                break;
            }
            std::this_thread::sleep_for(SOCKET_LOOP_WAIT);
        }
        server.InterruptSocketThread();
        server.JoinSocketThread();
        server.ClearConnectedClients();
        server.CloseListeningSockets();
    }
    LogDebug(BCLog::HTTP, "Stopped HTTP server");
}
