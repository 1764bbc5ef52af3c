// Process-wide network vocabulary and settings: the names of the networks,
// the set of networks the node may connect to, the ports automatic outbound
// connections avoid, whether names may be resolved through DNS and the TCP
// connect timeout.
//
// Thread-safety: `ReachableNetworks` locks its own leaf mutex in every call.
// `g_dns_allowed` and `g_connect_timeout` are written by start-up before any
// network thread runs and only read afterwards.
#ifndef QUENTA_NETBASE_H
#define QUENTA_NETBASE_H

#include <netaddress.h>
#include <sync.h>

#include <cstdint>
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

#endif // QUENTA_NETBASE_H
