#include <netif.h>

#include <logging.h>
#include <util/sock.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace netif {
namespace {

template <typename T>
T ReadAt(std::span<const uint8_t> bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

constexpr size_t Align4(size_t length) { return (length + 3) & ~size_t{3}; }

} // namespace

DumpStatus DefaultRouteScan::Feed(std::span<const uint8_t> datagram)
{
    if (m_finished) return m_error != 0 ? DumpStatus::FAILED : DumpStatus::DONE;
    const auto fail{[this](int error) {
        m_finished = true;
        m_error = error;
        return DumpStatus::FAILED;
    }};
    size_t offset{0};
    while (offset < datagram.size()) {
        const size_t remaining{datagram.size() - offset};
        if (remaining < sizeof(nlmsghdr)) return fail(EPROTO);
        const auto header{ReadAt<nlmsghdr>(datagram, offset)};
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > remaining) return fail(EPROTO);
        const auto payload{datagram.subspan(offset + sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr))};
        switch (header.nlmsg_type) {
        case NLMSG_DONE:
            m_finished = true;
            return DumpStatus::DONE;
        case NLMSG_ERROR: {
            if (payload.size() < sizeof(int32_t)) return fail(EPROTO);
            const auto error{ReadAt<int32_t>(payload, 0)};
            // 0 is an acknowledgement; anything else ends the dump.
            if (error > 0 || error == INT32_MIN) return fail(EPROTO);
            if (error < 0) return fail(-error);
            break;
        }
        case RTM_NEWROUTE:
            if (payload.size() < sizeof(rtmsg)) return fail(EPROTO);
            ReadRoute(payload);
            if (m_finished) return DumpStatus::FAILED;
            break;
        default:
            break;
        }
        offset += std::min(Align4(header.nlmsg_len), remaining);
    }
    return DumpStatus::MORE;
}

void DefaultRouteScan::ReadRoute(std::span<const uint8_t> payload)
{
    const auto route{ReadAt<rtmsg>(payload, 0)};
    uint32_t table{route.rtm_table};
    uint32_t metric{0};
    uint32_t interface_index{0};
    std::span<const uint8_t> gateway;
    size_t offset{Align4(sizeof(rtmsg))};
    while (offset < payload.size()) {
        const size_t remaining{payload.size() - offset};
        if (remaining < sizeof(rtattr)) break; // padding at the end of the message
        const auto attribute{ReadAt<rtattr>(payload, offset)};
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > remaining) {
            m_finished = true;
            m_error = EPROTO;
            return;
        }
        const auto data{payload.subspan(offset + sizeof(rtattr), attribute.rta_len - sizeof(rtattr))};
        const bool is_u32{data.size() == sizeof(uint32_t)};
        switch (attribute.rta_type) {
        case RTA_TABLE:
            if (is_u32) table = ReadAt<uint32_t>(data, 0);
            break;
        case RTA_PRIORITY:
            if (is_u32) metric = ReadAt<uint32_t>(data, 0);
            break;
        case RTA_OIF:
            if (is_u32) interface_index = ReadAt<uint32_t>(data, 0);
            break;
        case RTA_GATEWAY:
            gateway = data;
            break;
        default:
            break;
        }
        offset += std::min(Align4(attribute.rta_len), remaining);
    }

    if (route.rtm_family != m_family || route.rtm_dst_len != 0 || table != RT_TABLE_MAIN || route.rtm_type != RTN_UNICAST) {
        return;
    }
    if (m_have_route && metric >= m_best_metric) return;
    m_have_route = true;
    m_best_metric = metric;
    m_best_gateway.reset();
    if (m_family == AF_INET && gateway.size() == sizeof(in_addr)) {
        const auto address{ReadAt<in_addr>(gateway, 0)};
        if (address.s_addr != INADDR_ANY) m_best_gateway = CNetAddr{address};
    } else if (m_family == AF_INET6 && gateway.size() == sizeof(in6_addr)) {
        const auto address{ReadAt<in6_addr>(gateway, 0)};
        if (!IN6_IS_ADDR_UNSPECIFIED(&address)) m_best_gateway = CNetAddr{address, interface_index};
    }
}

std::optional<CNetAddr> DefaultRouteScan::Gateway() const { return m_best_gateway; }

std::vector<CNetAddr> UsableInterfaceAddresses(const ifaddrs* list)
{
    std::vector<CNetAddr> addresses;
    for (const ifaddrs* entry{list}; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const int family{entry->ifa_addr->sa_family};
        const socklen_t length{family == AF_INET ? socklen_t{sizeof(sockaddr_in)} :
                               family == AF_INET6 ? socklen_t{sizeof(sockaddr_in6)} : socklen_t{0}};
        CService endpoint;
        if (length != 0 && endpoint.SetSockAddr(entry->ifa_addr, length)) addresses.push_back(endpoint);
    }
    return addresses;
}

} // namespace netif

namespace {

/** Asks the kernel for its routing table of the family and picks the default route's gateway. */
std::optional<CNetAddr> QueryDefaultGatewayImpl(int family)
{
    const int fd{socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (fd < 0) {
        LogError("Could not get best interface for default route: %s\n", SocketErrorText(errno));
        return std::nullopt;
    }
    Sock sock{fd};
    // The kernel answers at once; the timeout only guards against a lost answer.
    const timeval timeout{.tv_sec = 2, .tv_usec = 0};
    (void)sock.SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    constexpr uint32_t SEQUENCE{1};
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = SEQUENCE;
    request.route.rtm_family = uint8_t(family);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        LogError("Could not get best interface for default route: %s\n", SocketErrorText(errno));
        return std::nullopt;
    }

    netif::DefaultRouteScan scan{family};
    std::vector<uint8_t> buffer(65536);
    while (true) {
        sockaddr_nl sender{};
        socklen_t sender_length{sizeof(sender)};
        const ssize_t received{recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&sender), &sender_length)};
        if (received < 0) {
            if (errno == EINTR) continue;
            LogError("Could not get best interface for default route: %s\n", SocketErrorText(errno));
            return std::nullopt;
        }
        // Only the kernel's answers count; a datagram cut short is unreadable.
        if (sender.nl_pid != 0) continue;
        const std::span<const uint8_t> datagram{buffer.data(), std::min(size_t(received), buffer.size())};
        const auto status{size_t(received) > buffer.size() ? netif::DumpStatus::FAILED : scan.Feed(datagram)};
        if (status == netif::DumpStatus::DONE) return scan.Gateway();
        if (status == netif::DumpStatus::FAILED) {
            LogError("Could not get best interface for default route: %s\n", SocketErrorText(scan.Error() ? scan.Error() : EMSGSIZE));
            return std::nullopt;
        }
    }
}

std::vector<CNetAddr> GetLocalAddressesImpl()
{
    ifaddrs* list{nullptr};
    if (getifaddrs(&list) != 0) {
        LogError("Could not get local adapter addresses: %s\n", SocketErrorText(errno));
        return {};
    }
    std::vector<CNetAddr> addresses{netif::UsableInterfaceAddresses(list)};
    freeifaddrs(list);
    return addresses;
}

} // namespace

DefaultGatewayQuery g_default_gateway_query{
    [](Network network) { return QueryDefaultGatewayImpl(network == NET_IPV4 ? AF_INET : AF_INET6); }};
InterfaceAddressesQuery g_interface_addresses_query{GetLocalAddressesImpl};

std::optional<CNetAddr> QueryDefaultGateway(Network network)
{
    if (network != NET_IPV4 && network != NET_IPV6) return std::nullopt;
    return g_default_gateway_query(network);
}

std::vector<CNetAddr> GetLocalAddresses() { return g_interface_addresses_query(); }
