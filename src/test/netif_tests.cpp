// Interface discovery: the default-route scan over rtnetlink dump fixtures,
// the interface-address filter over getifaddrs fixtures, the network filter
// of the gateway query and the replaceable system queries.
#include <netbase.h>
#include <netif.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, const void* data, size_t size)
{
    const auto* bytes{static_cast<const uint8_t*>(data)};
    out.insert(out.end(), bytes, bytes + size);
    out.resize((out.size() + 3) & ~size_t{3});
}

void AppendAttribute(Bytes& out, uint16_t type, const void* data, size_t size)
{
    const rtattr attribute{.rta_len = uint16_t(sizeof(rtattr) + size), .rta_type = type};
    const size_t start{out.size()};
    out.resize(start + sizeof(rtattr));
    std::memcpy(out.data() + start, &attribute, sizeof(attribute));
    Append(out, data, size);
}

struct Route {
    uint8_t family{AF_INET};
    uint8_t dst_len{0};
    uint8_t table{RT_TABLE_MAIN};
    uint8_t type{RTN_UNICAST};
    std::optional<std::string> gateway{};
    std::optional<uint32_t> metric{};
    uint32_t interface_index{2};
    std::optional<uint32_t> table_attribute{};
};

/** One netlink message: header plus payload, padded to 4 bytes. */
Bytes Message(uint16_t type, const Bytes& payload)
{
    const nlmsghdr header{.nlmsg_len = uint32_t(sizeof(nlmsghdr) + payload.size()), .nlmsg_type = type,
                          .nlmsg_flags = NLM_F_MULTI, .nlmsg_seq = 1, .nlmsg_pid = 0};
    Bytes out;
    Append(out, &header, sizeof(header));
    Append(out, payload.data(), payload.size());
    return out;
}

Bytes RouteMessage(const Route& route)
{
    const rtmsg header{.rtm_family = route.family, .rtm_dst_len = route.dst_len, .rtm_src_len = 0, .rtm_tos = 0,
                       .rtm_table = route.table, .rtm_protocol = RTPROT_BOOT, .rtm_scope = RT_SCOPE_UNIVERSE,
                       .rtm_type = route.type, .rtm_flags = 0};
    Bytes payload;
    Append(payload, &header, sizeof(header));
    if (route.table_attribute) AppendAttribute(payload, RTA_TABLE, &*route.table_attribute, 4);
    if (route.gateway) {
        if (route.family == AF_INET) {
            in_addr address;
            EXPECT_EQ(inet_pton(AF_INET, route.gateway->c_str(), &address), 1);
            AppendAttribute(payload, RTA_GATEWAY, &address, sizeof(address));
        } else {
            in6_addr address;
            EXPECT_EQ(inet_pton(AF_INET6, route.gateway->c_str(), &address), 1);
            AppendAttribute(payload, RTA_GATEWAY, &address, sizeof(address));
        }
    }
    if (route.metric) AppendAttribute(payload, RTA_PRIORITY, &*route.metric, 4);
    AppendAttribute(payload, RTA_OIF, &route.interface_index, 4);
    return Message(RTM_NEWROUTE, payload);
}

Bytes Done()
{
    const int32_t zero{0};
    Bytes payload;
    Append(payload, &zero, sizeof(zero));
    return Message(NLMSG_DONE, payload);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::optional<CNetAddr> Scan(int family, const std::vector<Bytes>& datagrams)
{
    netif::DefaultRouteScan scan{family};
    for (size_t i{0}; i < datagrams.size(); ++i) {
        const auto status{scan.Feed(datagrams[i])};
        EXPECT_EQ(status, i + 1 == datagrams.size() ? netif::DumpStatus::DONE : netif::DumpStatus::MORE) << i;
    }
    return scan.Gateway();
}

TEST(DefaultRouteScanTest, PicksTheLowestMetricDefaultRouteOfTheMainTable)
{
    const Bytes dump{Concat({
        RouteMessage({.dst_len = 24, .gateway = "10.9.9.9", .metric = 0}),             // not a default route
        RouteMessage({.table = RT_TABLE_LOCAL, .gateway = "10.8.8.8", .metric = 0}),   // another table
        RouteMessage({.table = 0, .gateway = "10.7.7.7", .metric = 0, .table_attribute = 1000}),
        RouteMessage({.type = RTN_UNREACHABLE, .metric = 0}),
        RouteMessage({.family = AF_INET6, .gateway = "fe80::1", .metric = 0}),          // another family
        RouteMessage({.gateway = "192.168.1.1", .metric = 600}),
        RouteMessage({.gateway = "10.0.0.1", .metric = 100}),
        RouteMessage({.gateway = "10.0.0.2", .metric = 100}),                           // equal: the first stays
        RouteMessage({.table = 0, .gateway = "10.0.0.3", .metric = 200, .table_attribute = RT_TABLE_MAIN}),
        Done(),
    })};
    EXPECT_EQ(Scan(AF_INET, {dump}), test::NumericAddr("10.0.0.1"));
}

TEST(DefaultRouteScanTest, OnLinkOrMissingDefaultRouteGivesNoGateway)
{
    EXPECT_EQ(Scan(AF_INET, {Concat({RouteMessage({.metric = 10}), RouteMessage({.gateway = "10.0.0.1", .metric = 20}), Done()})}),
              std::nullopt)
        << "the preferred default route is on-link";
    EXPECT_EQ(Scan(AF_INET, {Concat({RouteMessage({.gateway = "0.0.0.0"}), Done()})}), std::nullopt);
    EXPECT_EQ(Scan(AF_INET, {Concat({RouteMessage({.dst_len = 8, .gateway = "10.0.0.1"}), Done()})}), std::nullopt);
    EXPECT_EQ(Scan(AF_INET, {Done()}), std::nullopt);
}

TEST(DefaultRouteScanTest, Ipv6GatewayCarriesTheInterfaceAsScope)
{
    const auto on_interface{[](uint32_t index) {
        return Scan(AF_INET6, {Concat({RouteMessage({.family = AF_INET6, .gateway = "fe80::1", .interface_index = index}), Done()})});
    }};
    // Address comparison ignores the scope; its text shows it.
    EXPECT_EQ(on_interface(3)->ToAddrString(), "fe80::1%3");
    EXPECT_EQ(on_interface(4)->ToAddrString(), "fe80::1%4") << "the same link-local gateway on another interface";
}

TEST(DefaultRouteScanTest, DumpSpreadOverDatagrams)
{
    EXPECT_EQ(Scan(AF_INET, {RouteMessage({.gateway = "10.0.0.5", .metric = 5}), RouteMessage({.gateway = "10.0.0.4", .metric = 4}), Done()}),
              test::NumericAddr("10.0.0.4"));
}

TEST(DefaultRouteScanTest, ErrorsAndMalformedDataFail)
{
    const int32_t denied{-EACCES};
    Bytes error_payload;
    Append(error_payload, &denied, sizeof(denied));
    const Bytes good{RouteMessage({.gateway = "10.0.0.1"})};
    Bytes short_length{good};
    short_length[0] = 8; // shorter than a header
    Bytes long_length{good};
    long_length[0] = uint8_t(good.size() + 4);
    Bytes bad_attribute{good};
    bad_attribute[sizeof(nlmsghdr) + sizeof(rtmsg)] = 2; // attribute length below its own header
    const Bytes no_route_header{Message(RTM_NEWROUTE, Bytes(4))};

    const struct {
        const char* name;
        Bytes datagram;
        int error;
    } cases[]{
        {"kernel error", Message(NLMSG_ERROR, error_payload), EACCES},
        {"error without code", Message(NLMSG_ERROR, {}), EPROTO},
        {"length below header", short_length, EPROTO},
        {"length past datagram", long_length, EPROTO},
        {"truncated header", Bytes(good.begin(), good.begin() + 10), EPROTO},
        {"bad attribute length", bad_attribute, EPROTO},
        {"route without its header", no_route_header, EPROTO},
    };
    for (const auto& c : cases) {
        netif::DefaultRouteScan scan{AF_INET};
        EXPECT_EQ(scan.Feed(c.datagram), netif::DumpStatus::FAILED) << c.name;
        EXPECT_EQ(scan.Error(), c.error) << c.name;
        EXPECT_EQ(scan.Feed(Done()), netif::DumpStatus::FAILED) << c.name << ": nothing is read after a failure";
    }
}

/** A getifaddrs list of entries with their own socket addresses. */
class InterfaceList
{
public:
    void Add(const char* name, unsigned int flags, const std::optional<std::string>& address, uint32_t scope_id = 0)
    {
        Entry& entry{m_entries.emplace_back()};
        entry.ifa.ifa_name = const_cast<char*>(name);
        entry.ifa.ifa_flags = flags;
        if (!address) {
            entry.ifa.ifa_addr = nullptr;
        } else if (inet_pton(AF_INET, address->c_str(), &entry.storage.v4.sin_addr) == 1) {
            entry.storage.v4.sin_family = AF_INET;
            entry.ifa.ifa_addr = &entry.storage.any;
        } else if (inet_pton(AF_INET6, address->c_str(), &entry.storage.v6.sin6_addr) == 1) {
            entry.storage.v6.sin6_family = AF_INET6;
            entry.storage.v6.sin6_scope_id = scope_id;
            entry.ifa.ifa_addr = &entry.storage.any;
        } else {
            entry.storage.any.sa_family = AF_PACKET;
            entry.ifa.ifa_addr = &entry.storage.any;
        }
    }
    const ifaddrs* Head()
    {
        for (size_t i{0}; i < m_entries.size(); ++i) m_entries[i].ifa.ifa_next = i + 1 < m_entries.size() ? &m_entries[i + 1].ifa : nullptr;
        return m_entries.empty() ? nullptr : &m_entries[0].ifa;
    }

private:
    struct Entry {
        ifaddrs ifa{};
        union {
            sockaddr any;
            sockaddr_in v4;
            sockaddr_in6 v6;
        } storage{};
    };
    std::deque<Entry> m_entries; // stable addresses
};

TEST(InterfaceAddressesTest, KeepsUpRunningNonLoopbackAddressesInOrder)
{
    constexpr unsigned int ACTIVE{IFF_UP | IFF_RUNNING};
    InterfaceList list;
    list.Add("lo", ACTIVE | IFF_LOOPBACK, "127.0.0.1");
    list.Add("lo", ACTIVE | IFF_LOOPBACK, "::1");
    list.Add("eth0", ACTIVE, "link-layer");
    list.Add("eth0", ACTIVE, "192.0.2.10");
    list.Add("eth0", ACTIVE, "fe80::10", 2);
    list.Add("eth0", ACTIVE, "2001:db8::10");
    list.Add("eth1", IFF_UP, "198.51.100.1");     // no carrier
    list.Add("eth2", IFF_RUNNING, "198.51.100.2"); // administratively down
    list.Add("tun0", ACTIVE | IFF_POINTOPOINT, std::nullopt);
    list.Add("tun0", ACTIVE | IFF_POINTOPOINT, "203.0.113.5");

    EXPECT_EQ(netif::UsableInterfaceAddresses(list.Head()),
              (std::vector<CNetAddr>{test::NumericAddr("192.0.2.10"), test::NumericAddr("fe80::10", 2),
                                     test::NumericAddr("2001:db8::10"), test::NumericAddr("203.0.113.5")}));
    EXPECT_TRUE(netif::UsableInterfaceAddresses(nullptr).empty());
}

TEST(InterfaceDiscoveryTest, GatewayOnlyForIpNetworksAndQueriesAreReplaceable)
{
    test::LogCapture log;
    std::vector<Network> asked;
    const auto saved_gateway{g_default_gateway_query};
    const auto saved_addresses{g_interface_addresses_query};
    g_default_gateway_query = [&](Network network) -> std::optional<CNetAddr> {
        asked.push_back(network);
        return test::NumericAddr(network == NET_IPV4 ? "10.0.0.1" : "fe80::1", 1);
    };
    g_interface_addresses_query = [] { return std::vector<CNetAddr>{test::NumericAddr("192.0.2.1")}; };

    for (Network network : {NET_UNROUTABLE, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}) {
        EXPECT_EQ(QueryDefaultGateway(network), std::nullopt) << GetNetworkDisplayName(network);
    }
    EXPECT_EQ(QueryDefaultGateway(NET_IPV4), test::NumericAddr("10.0.0.1"));
    EXPECT_EQ(QueryDefaultGateway(NET_IPV6), test::NumericAddr("fe80::1", 1));
    EXPECT_EQ(asked, (std::vector<Network>{NET_IPV4, NET_IPV6}));
    EXPECT_EQ(GetLocalAddresses(), std::vector<CNetAddr>{test::NumericAddr("192.0.2.1")});
    EXPECT_TRUE(log.Lines().empty());

    g_default_gateway_query = saved_gateway;
    g_interface_addresses_query = saved_addresses;
}

TEST(InterfaceDiscoveryTest, SystemQueriesAnswerWithoutErrors)
{
    // Whatever this machine's routes and interfaces are, asking for them works
    // and never yields a loopback address.
    test::LogCapture log;
    for (Network network : {NET_IPV4, NET_IPV6}) {
        if (const auto gateway{QueryDefaultGateway(network)}) {
            EXPECT_EQ(gateway->IsIPv4(), network == NET_IPV4);
        }
    }
    for (const CNetAddr& address : GetLocalAddresses()) EXPECT_FALSE(address.IsLocal()) << address.ToAddrString();
    EXPECT_TRUE(log.LinesWith("Could not").empty());
}

} // namespace
