#include <netgroup.h>

#include <asmap.h>
#include <logging.h>
#include <util/check.h>

#include <array>
#include <set>
#include <utility>

NetGroupManager::NetGroupManager(std::span<const std::byte> asmap, std::vector<std::byte> loaded_asmap)
    : m_asmap{asmap}, m_loaded_asmap{std::move(loaded_asmap)}, m_asmap_version{ComputeAsmapVersion(m_asmap)}
{
    // A moved vector keeps its buffer, so a view taken before the move still matches.
    Assert(m_loaded_asmap.empty() || m_asmap.data() == m_loaded_asmap.data());
}

uint32_t NetGroupManager::GetMappedAS(const CNetAddr& address) const
{
    const Network net_class{address.GetNetClass()};
    if (m_asmap.empty() || (net_class != NET_IPV4 && net_class != NET_IPV6)) return 0;

    std::array<std::byte, 16> ip_bytes{};
    if (address.HasLinkedIPv4()) {
        // The IPv4-mapped form, also for the IPv6 forms that carry an IPv4 address.
        const uint32_t ipv4{address.GetLinkedIPv4()};
        ip_bytes[10] = std::byte{0xFF};
        ip_bytes[11] = std::byte{0xFF};
        for (int i{0}; i < 4; ++i) ip_bytes[12 + i] = std::byte(ipv4 >> (24 - 8 * i));
    } else {
        Assert(address.IsIPv6());
        const std::vector<uint8_t> addr_bytes{address.GetAddrBytes()};
        Assert(addr_bytes.size() == ip_bytes.size());
        for (size_t i{0}; i < ip_bytes.size(); ++i) ip_bytes[i] = std::byte{addr_bytes[i]};
    }
    return AsmapLookup(m_asmap, ip_bytes);
}

std::vector<unsigned char> NetGroupManager::GetGroup(const CNetAddr& address) const
{
    if (const uint32_t asn{GetMappedAS(address)}; asn != 0) {
        // NET_IPV6 for both families, so that IPv4 and IPv6 addresses of one AS share a group.
        return {NET_IPV6, uint8_t(asn), uint8_t(asn >> 8), uint8_t(asn >> 16), uint8_t(asn >> 24)};
    }

    std::vector<unsigned char> group{static_cast<unsigned char>(address.GetNetClass())};
    const std::vector<uint8_t> addr_bytes{address.GetAddrBytes()};
    size_t start{0};
    size_t bits{0};
    if (address.IsLocal()) {
        // all local addresses share one group
    } else if (address.IsInternal()) {
        start = 6;
        bits = 80;
    } else if (!address.IsRoutable()) {
        // all other unroutable addresses share one group
    } else if (address.HasLinkedIPv4()) {
        const uint32_t ipv4{address.GetLinkedIPv4()};
        group.push_back(uint8_t(ipv4 >> 24));
        group.push_back(uint8_t(ipv4 >> 16));
        return group;
    } else if (address.IsOnion() || address.IsI2P()) {
        bits = 4;
    } else if (address.IsCJDNS()) {
        bits = 12;
    } else if (address.IsBlock2001_470()) {
        bits = 36;
    } else {
        bits = 32;
    }

    const size_t whole_bytes{bits / 8};
    group.insert(group.end(), addr_bytes.begin() + start, addr_bytes.begin() + start + whole_bytes);
    if (const size_t rest{bits % 8}; rest != 0) {
        Assert(start + whole_bytes < addr_bytes.size());
        group.push_back(addr_bytes[start + whole_bytes] | ((1 << (8 - rest)) - 1));
    }
    return group;
}

void NetGroupManager::ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addresses) const
{
    std::set<uint32_t> asns;
    int unmapped{0};
    for (const CNetAddr& address : clearnet_addresses) {
        if (const uint32_t asn{GetMappedAS(address)}; asn != 0) {
            asns.insert(asn);
        } else {
            ++unmapped;
        }
    }
    LogInfo("ASMap Health Check: %i clearnet peers are mapped to %i ASNs with %i peers being unmapped",
            clearnet_addresses.size(), asns.size(), unmapped);
}
