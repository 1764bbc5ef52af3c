// Socket creation, direct connects, the proxy table and connecting through a proxy.
#include <netbase.h>

#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

SockFactory g_socket_factory{CreateSockOS};

namespace {

GlobalMutex g_proxy_mutex;
std::array<Proxy, NET_MAX> g_network_proxies GUARDED_BY(g_proxy_mutex);
Proxy g_host_name_proxy GUARDED_BY(g_proxy_mutex);

/** Failures of connections the user asked for go to the normal log, those of automatic attempts to net debugging. */
template <typename... Args>
void LogConnectFailure(bool manual_connection, util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    const std::string msg{tfm::format(fmt.fmt, args...)};
    if (manual_connection) {
        LogInfo("%s\n", msg);
    } else {
        LogDebug(BCLog::NET, "%s\n", msg);
    }
}

/** Stream-isolation credentials: a random per-process prefix and a counter, "<16 hex digits>-<n>". */
std::string NextProxyCredential()
{
    static const std::string prefix{[] {
        std::array<unsigned char, 8> random;
        GetRandBytes(random);
        return HexStr(random) + "-";
    }()};
    static std::atomic<int64_t> counter{0};
    return strprintf("%s%i", prefix, counter.fetch_add(1, std::memory_order_relaxed));
}

} // namespace

std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol)
{
    // Onion and I2P destinations have no address family: they are reached only through proxies.
    if (domain == AF_UNSPEC) return nullptr;
    const SOCKET s{socket(domain, type | SOCK_CLOEXEC, protocol)};
    if (s == INVALID_SOCKET) return nullptr;
    auto sock{std::make_unique<Sock>(s)};
    if (domain != AF_UNIX && domain != AF_INET && domain != AF_INET6) return sock;

    if (!sock->IsSelectable()) {
        LogInfo("Cannot create connection: non-selectable socket created (fd >= FD_SETSIZE ?)\n");
        return nullptr;
    }
    if (!sock->SetNonBlocking()) {
        LogInfo("Error setting socket to non-blocking: %s\n", SocketErrorText(LastSocketError()));
        return nullptr;
    }
    if (protocol == IPPROTO_TCP) {
        const int on{1};
        if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == SOCKET_ERROR) {
            LogDebug(BCLog::NET, "Unable to set TCP_NODELAY on a newly created socket, continuing anyway\n");
        }
    }
    return sock;
}

bool ConnectToSocket(const Sock& sock, const sockaddr* sockaddr, socklen_t len, const std::string& dest_str,
                     bool manual_connection, std::chrono::milliseconds timeout)
{
    if (sock.Connect(sockaddr, len) != SOCKET_ERROR) return true;
    const int err{LastSocketError()};
    // A non-blocking connect goes on in the background; so does one interrupted by a signal.
    if (err == EINPROGRESS || err == EINTR) {
        Sock::Event occurred;
        if (!sock.Wait(timeout, Sock::RECV | Sock::SEND, &occurred)) {
            LogInfo("wait for connect to %s failed: %s\n", dest_str, SocketErrorText(LastSocketError()));
            return false;
        }
        if (occurred == 0) {
            LogDebug(BCLog::NET, "connection attempt to %s timed out\n", dest_str);
            return false;
        }
        int pending{0};
        socklen_t pending_len{sizeof(pending)};
        if (sock.GetSockOpt(SOL_SOCKET, SO_ERROR, &pending, &pending_len) == SOCKET_ERROR) {
            LogInfo("getsockopt() for %s failed: %s\n", dest_str, SocketErrorText(LastSocketError()));
            return false;
        }
        if (pending != 0) {
            LogConnectFailure(manual_connection, "connect() to %s failed after wait: %s", dest_str, SocketErrorText(pending));
            return false;
        }
        return true;
    }
    if (err == EISCONN) return true;
    LogConnectFailure(manual_connection, "connect() to %s failed: %s", dest_str, SocketErrorText(err));
    return false;
}

std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection, std::chrono::milliseconds timeout)
{
    auto sock{g_socket_factory(dest.GetSAFamily(), SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        LogError("Cannot create a socket for connecting to %s\n", dest.ToAddrPortString());
        return nullptr;
    }
    sockaddr_storage storage;
    socklen_t len{sizeof(storage)};
    if (!dest.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
        LogInfo("Cannot get sockaddr for %s: unsupported network\n", dest.ToAddrPortString());
        return nullptr;
    }
    if (!ConnectToSocket(*sock, reinterpret_cast<const sockaddr*>(&storage), len, dest.ToAddrPortString(),
                         manual_connection, timeout)) {
        return nullptr;
    }
    return sock;
}

std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection)
{
    return ConnectDirectly(dest, manual_connection, std::chrono::milliseconds{g_connect_timeout});
}

CService GetBindAddress(const Sock& sock)
{
    CService addr_bind;
    sockaddr_storage storage;
    socklen_t len{sizeof(storage)};
    if (sock.GetSockName(reinterpret_cast<sockaddr*>(&storage), &len) == SOCKET_ERROR) {
        LogWarning("getsockname failed\n");
        return addr_bind;
    }
    (void)addr_bind.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage), len);
    return addr_bind;
}

bool Proxy::IsValid() const
{
    if (m_is_local_socket) return IsLocalSocketPath(m_local_socket_path);
    return m_endpoint.IsValid();
}

std::string Proxy::ToString() const
{
    if (m_is_local_socket) return m_local_socket_path;
    return m_endpoint.ToAddrPortString();
}

std::unique_ptr<Sock> Proxy::Connect() const
{
    // A local-socket proxy is never valid on this platform, so no path is ever opened.
    if (!IsValid() || m_is_local_socket) return nullptr;
    return ConnectDirectly(m_endpoint, /*manual_connection=*/true);
}

bool SetNetworkProxy(Network net, const Proxy& proxy)
{
    Assert(net >= 0 && net < NET_MAX);
    if (!proxy.IsValid()) return false;
    LOCK(g_proxy_mutex);
    g_network_proxies[net] = proxy;
    return true;
}

std::optional<Proxy> GetNetworkProxy(Network net)
{
    Assert(net >= 0 && net < NET_MAX);
    LOCK(g_proxy_mutex);
    if (!g_network_proxies[net].IsValid()) return std::nullopt;
    return g_network_proxies[net];
}

bool SetHostNameProxy(const Proxy& proxy)
{
    if (!proxy.IsValid()) return false;
    LOCK(g_proxy_mutex);
    g_host_name_proxy = proxy;
    return true;
}

std::optional<Proxy> GetHostNameProxy()
{
    LOCK(g_proxy_mutex);
    if (!g_host_name_proxy.IsValid()) return std::nullopt;
    return g_host_name_proxy;
}

bool HasHostNameProxy()
{
    LOCK(g_proxy_mutex);
    return g_host_name_proxy.IsValid();
}

bool IsProxyAddress(const CNetAddr& addr)
{
    LOCK(g_proxy_mutex);
    return std::any_of(g_network_proxies.begin(), g_network_proxies.end(),
                       [&](const Proxy& proxy) { return CNetAddr{proxy.m_endpoint} == addr; });
}

std::unique_ptr<Sock> ConnectViaProxy(const Proxy& proxy, const std::string& dest, uint16_t port,
                                      bool& proxy_connection_failed)
{
    auto sock{proxy.Connect()};
    if (!sock) {
        proxy_connection_failed = true;
        return nullptr;
    }
    if (proxy.m_randomize_credentials) {
        const std::string credential{NextProxyCredential()};
        const ProxyCredentials auth{.username = credential, .password = credential};
        if (!Socks5(dest, port, &auth, *sock)) return nullptr;
    } else if (!Socks5(dest, port, nullptr, *sock)) {
        return nullptr;
    }
    return sock;
}
