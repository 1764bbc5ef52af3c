// What the operating system says about the machine's own network: the
// default gateway of IPv4 or IPv6 (for port mapping) and the addresses of the
// active interfaces (for discovering the node's own addresses). Nothing is
// kept between calls.
//
// The gateway comes from a dump of the kernel's routing table over rtnetlink,
// the interface addresses from getifaddrs. Both queries go through
// replaceable functions so that tests can stand in a gateway or a set of
// interfaces; the parsers of the system's answers are exposed for fixtures.
//
// Thread-safety: the queries may run on any thread at once. The replaceable
// functions are written by start-up or test set-up before any thread uses
// them and only read afterwards.
#ifndef QUENTA_NETIF_H
#define QUENTA_NETIF_H

#include <netaddress.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

struct ifaddrs;

/**
 * The next hop of the machine's preferred default route for IPv4 or IPv6 (an
 * IPv6 one with the route's interface index as its scope id); nothing for an
 * on-link default route, without a default route, on failure (logged) and,
 * without a log entry, for any other network.
 */
std::optional<CNetAddr> QueryDefaultGateway(Network network);

/**
 * The addresses of the interfaces that are up and running, loopback left out,
 * in the order the system lists them; empty on failure (logged).
 */
std::vector<CNetAddr> GetLocalAddresses();

/** Answers QueryDefaultGateway for IPv4 and IPv6. */
using DefaultGatewayQuery = std::function<std::optional<CNetAddr>(Network)>;
/** Answers GetLocalAddresses. */
using InterfaceAddressesQuery = std::function<std::vector<CNetAddr>()>;

/** The system's answers unless tests replace them. */
extern DefaultGatewayQuery g_default_gateway_query;
extern InterfaceAddressesQuery g_interface_addresses_query;

namespace netif {

/** Where a routing-table dump stands after a datagram. */
enum class DumpStatus {
    /** More datagrams follow. */
    MORE,
    /** The dump ended. */
    DONE,
    /** The kernel reported an error or the data was malformed. */
    FAILED,
};

/**
 * Reads the datagrams of an rtnetlink route dump and keeps the preferred
 * (lowest-metric, first among equals) default route of the main table for
 * one address family.
 */
class DefaultRouteScan
{
public:
    explicit DefaultRouteScan(int family) : m_family{family} {}

    /** Reads one datagram; after DONE or FAILED further datagrams are refused. */
    DumpStatus Feed(std::span<const uint8_t> datagram);
    /** The preferred default route's gateway, if it has one. */
    std::optional<CNetAddr> Gateway() const;
    /** After FAILED: the error the kernel reported, or EPROTO for malformed data. */
    int Error() const { return m_error; }

private:
    void ReadRoute(std::span<const uint8_t> payload);

    const int m_family;
    bool m_finished{false};
    int m_error{0};
    bool m_have_route{false};
    uint32_t m_best_metric{0};
    std::optional<CNetAddr> m_best_gateway;
};

/** The addresses of a getifaddrs list that GetLocalAddresses keeps, in list order. */
std::vector<CNetAddr> UsableInterfaceAddresses(const ifaddrs* list);

} // namespace netif

#endif // QUENTA_NETIF_H
