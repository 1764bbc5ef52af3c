// How the node names, finds and reaches other hosts:
// - network names, the set of networks the node may connect to, the ports
//   automatic outbound connections avoid, the -dns and -timeout settings;
// - name lookup through a replaceable resolver (`g_dns_resolver`), where onion
//   and I2P names become addresses without any query, and subnet parsing that
//   never uses DNS;
// - socket creation through a replaceable factory (`g_socket_factory`),
//   direct TCP connects with a timeout, the proxy table and connecting through
//   a SOCKS5 proxy with stream-isolation credentials;
// - the SOCKS5 client itself.
//
// Thread-safety: every function may run on any thread at once. The proxy
// table and `ReachableNetworks` lock their own leaf mutexes, never held while
// connecting or resolving. `g_dns_allowed`, `g_connect_timeout`,
// `g_dns_resolver` and `g_socket_factory` are written by start-up (or test
// set-up) before any network thread runs and only read afterwards. Connects,
// lookups and SOCKS5 exchanges block the calling thread; only the SOCKS5
// exchange can be interrupted (`g_proxy_interrupt`).
#ifndef QUENTA_NETBASE_H
#define QUENTA_NETBASE_H

#include <netaddress.h>
#include <sync.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

/** Default of -timeout: milliseconds a TCP connect may take. */
inline constexpr int DEFAULT_CONNECT_TIMEOUT{5000};
/** Default of -dns. */
inline constexpr bool DEFAULT_NAME_LOOKUP{true};

/** Milliseconds a TCP connect may take (-timeout; values below 1 mean the default). */
extern int g_connect_timeout;
/** Whether host names may be resolved through DNS (-dns). */
extern bool g_dns_allowed;

/** The network named by a text of either case: "ipv4", "ipv6", "onion", "i2p", "cjdns"; NET_UNROUTABLE otherwise. */
Network ParseNetworkName(std::string_view net);
/** The name of a network, "not_publicly_routable" for NET_UNROUTABLE; anything outside 0..6 stops the process. */
std::string GetNetworkDisplayName(Network net);
/** The five public network names in value order, then "not_publicly_routable" when asked. */
std::vector<std::string> GetNetworkNameList(bool append_unroutable = false);

/** Whether automatic outbound connections avoid this port (well-known services of other protocols). */
bool IsBadPort(uint16_t port);

/** Whether the text names a local socket a proxy can be reached through; this platform has none. */
bool IsLocalSocketPath(std::string_view name);

/** The networks the node may connect to; all of them until start-up narrows the set. */
class ReachableNetworks
{
public:
    void Add(Network net) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void Remove(Network net) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void RemoveAll() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    [[nodiscard]] bool Contains(Network net) const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** Whether the address's GetNetwork is in the set (so unroutable addresses ask for NET_UNROUTABLE). */
    [[nodiscard]] bool Contains(const CNetAddr& addr) const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** A copy of the set, to iterate without the lock. */
    [[nodiscard]] std::unordered_set<Network> All() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    mutable Mutex m_mutex;
    std::unordered_set<Network> m_networks GUARDED_BY(m_mutex){
        NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL};
};

extern ReachableNetworks g_reachable_networks;

/**
 * Resolves a host text to addresses; with allow_lookup false only numeric texts are decoded
 * and no name service is asked.
 */
using DNSLookupFn = std::function<std::vector<CNetAddr>(const std::string&, bool)>;

/** The system resolver (getaddrinfo, TCP, any family); empty on failure. */
std::vector<CNetAddr> GetAddrInfoResolve(const std::string& name, bool allow_lookup);

/** The resolver every lookup uses by default; tests replace it with a table. */
extern DNSLookupFn g_dns_resolver;

/**
 * The addresses a host text stands for: none for text with NUL; an onion or I2P name directly
 * (without asking the resolver); else the resolver's answer without internal addresses, at
 * most max_results of them (0: no limit).
 */
std::vector<CNetAddr> ResolveAddresses(const std::string& name, unsigned int max_results, bool allow_lookup,
                                       DNSLookupFn dns_lookup_function = g_dns_resolver);
/** Like ResolveAddresses, for a host text that may be in brackets ("[::1]"); none for "". */
std::vector<CNetAddr> LookupHostAddresses(const std::string& name, unsigned int max_results, bool allow_lookup,
                                          DNSLookupFn dns_lookup_function = g_dns_resolver);
/** The first address of LookupHostAddresses, if any. */
std::optional<CNetAddr> LookupHostAddress(const std::string& name, bool allow_lookup,
                                          DNSLookupFn dns_lookup_function = g_dns_resolver);
/**
 * Endpoints for "host", "host:port", "[ipv6]:port": the port defaults to `port_default`, and a
 * text whose port part is not a port is looked up whole as the host.
 */
std::vector<CService> LookupServices(const std::string& name, uint16_t port_default, bool allow_lookup,
                                     unsigned int max_results, DNSLookupFn dns_lookup_function = g_dns_resolver);
std::optional<CService> LookupService(const std::string& name, uint16_t port_default, bool allow_lookup,
                                      DNSLookupFn dns_lookup_function = g_dns_resolver);
/** A numeric endpoint (no name service asked); the invalid default CService on failure. */
CService LookupNumericService(const std::string& name, uint16_t port_default,
                              DNSLookupFn dns_lookup_function = g_dns_resolver);
/**
 * "addr", "addr/prefix" or "addr/mask" as a subnet; never uses DNS. fc00::/8 addresses count as
 * CJDNS while that network is reachable. An invalid subnet on failure.
 */
CSubNet ParseSubNet(const std::string& subnet_str);
/** The endpoint with an fc.. IPv6 address reclassified as CJDNS when CJDNS is reachable. */
CService MaybeConvertIPv6ToCJDNS(const CService& service);

/** Creates every socket of the node: (family, type, protocol) → a socket or null. Tests replace it. */
using SockFactory = std::function<std::unique_ptr<Sock>(int, int, int)>;

/**
 * A close-on-exec socket of the system; IP sockets are made non-blocking, TCP ones get
 * TCP_NODELAY. Null for AF_UNSPEC (onion, I2P) and on failure.
 */
std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol);

extern SockFactory g_socket_factory;

/**
 * Connects to an endpoint within `timeout`; null on failure, logged at info level for
 * manual connections and as a net debug line otherwise.
 */
std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection, std::chrono::milliseconds timeout);
/** ConnectDirectly with g_connect_timeout. */
std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection);
/** The connect step of ConnectDirectly: connect and wait for a non-blocking connect to finish. */
bool ConnectToSocket(const Sock& sock, const sockaddr* sockaddr, socklen_t len, const std::string& dest_str,
                     bool manual_connection, std::chrono::milliseconds timeout);

/** The local address a socket is bound to; the invalid default CService on failure. */
CService GetBindAddress(const Sock& sock);

/** A SOCKS5 proxy: an endpoint (or the path of a local socket, which this platform cannot use). */
class Proxy
{
public:
    Proxy() = default;
    explicit Proxy(const CService& endpoint, bool randomize_credentials = false)
        : m_endpoint{endpoint}, m_randomize_credentials{randomize_credentials} {}
    explicit Proxy(std::string local_socket_path, bool randomize_credentials = false)
        : m_local_socket_path{std::move(local_socket_path)}, m_is_local_socket{true}, m_randomize_credentials{randomize_credentials} {}

    /** A valid endpoint; a path is never valid here. */
    bool IsValid() const;
    /** The path, or "addr:port". */
    std::string ToString() const;
    /** A connection to the proxy itself (failures logged at info level); null when invalid or unreachable. */
    std::unique_ptr<Sock> Connect() const;

    CService m_endpoint;
    std::string m_local_socket_path;
    bool m_is_local_socket{false};
    /** Fresh SOCKS5 credentials for every connection, so the proxy keeps the streams apart. */
    bool m_randomize_credentials{false};
};

/** Stores the proxy for a network; false (and no change) for an invalid proxy. */
bool SetNetworkProxy(Network net, const Proxy& proxy);
/** The proxy for a network, if one is set. */
std::optional<Proxy> GetNetworkProxy(Network net);
/** Stores the proxy for destinations given by host name; false (and no change) for an invalid proxy. */
bool SetHostNameProxy(const Proxy& proxy);
std::optional<Proxy> GetHostNameProxy();
bool HasHostNameProxy();
/** Whether the address (any port) is that of a network's proxy; the host-name proxy is not consulted. */
bool IsProxyAddress(const CNetAddr& addr);

/**
 * Connects to the proxy, then asks it for `dest:port` (sent as text, never resolved here). Null
 * on failure; `proxy_connection_failed` is set to true only when the proxy itself was not
 * reached, and left alone otherwise.
 */
std::unique_ptr<Sock> ConnectViaProxy(const Proxy& proxy, const std::string& dest, uint16_t port,
                                      bool& proxy_connection_failed);

/** SOCKS5 user name and password (RFC 1929), at most 255 bytes each. */
struct ProxyCredentials {
    std::string username;
    std::string password;
};

/** How InterruptibleRecv ended. */
enum class RecvResult {
    Ok,           //!< all requested bytes were read
    Timeout,      //!< the total timeout passed first
    Disconnected, //!< the peer closed the connection
    NetworkError, //!< a permanent error, or a failed wait
    Interrupted,  //!< g_proxy_interrupt was set
};

/** Timeout of every send and every read of a SOCKS5 exchange. */
inline constexpr std::chrono::milliseconds g_socks5_io_timeout{20000};

/** Set at shutdown: every SOCKS5 exchange then fails at its next read. Never cleared. */
extern CThreadInterrupt g_proxy_interrupt;

/** Reads exactly `len` bytes within `timeout`, stopping early on close, error or g_proxy_interrupt. */
RecvResult InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock);

/**
 * Asks the proxy behind `sock` to connect to `dest:port` (CONNECT with a domain name), with
 * user name and password authentication when `auth` is given. True when the proxy reports the
 * connection made; `sock` then carries the destination's bytes. Failures are logged (never the
 * credentials) and give false.
 */
bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock);

#endif // QUENTA_NETBASE_H
