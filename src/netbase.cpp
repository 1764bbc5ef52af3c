#include <netbase.h>

#include <util/check.h>
#include <util/string.h>

#include <algorithm>
#include <array>

int g_connect_timeout{DEFAULT_CONNECT_TIMEOUT};
bool g_dns_allowed{DEFAULT_NAME_LOOKUP};
ReachableNetworks g_reachable_networks;

namespace {

constexpr std::array<std::string_view, NET_MAX> NETWORK_NAMES{
    "not_publicly_routable", "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal"};

/** Sorted, for a binary search. */
constexpr std::array<uint16_t, 85> BAD_PORTS{
    1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79, 87, 95,
    101, 102, 103, 104, 109, 110, 111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161, 179,
    389, 427, 465, 512, 513, 514, 515, 526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601,
    636, 989, 990, 993, 995, 1719, 1720, 1723, 2049, 3306, 3389, 3659, 4045, 5060, 5061, 5432,
    5900, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080, 27017};
static_assert(std::ranges::is_sorted(BAD_PORTS));

} // namespace

Network ParseNetworkName(std::string_view net)
{
    const std::string lower{ToLowerCopy(net)};
    for (const Network n : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) {
        if (lower == NETWORK_NAMES[n]) return n;
    }
    return NET_UNROUTABLE;
}

std::string GetNetworkDisplayName(Network net)
{
    Assert(net >= NET_UNROUTABLE && net < NET_MAX);
    return std::string{NETWORK_NAMES[net]};
}

std::vector<std::string> GetNetworkNameList(bool append_unroutable)
{
    std::vector<std::string> names;
    for (const Network n : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) names.emplace_back(NETWORK_NAMES[n]);
    if (append_unroutable) names.emplace_back(NETWORK_NAMES[NET_UNROUTABLE]);
    return names;
}

bool IsBadPort(uint16_t port) { return std::ranges::binary_search(BAD_PORTS, port); }

bool IsLocalSocketPath(std::string_view) { return false; }

void ReachableNetworks::Add(Network net)
{
    LOCK(m_mutex);
    m_networks.insert(net);
}

void ReachableNetworks::Remove(Network net)
{
    LOCK(m_mutex);
    m_networks.erase(net);
}

void ReachableNetworks::RemoveAll()
{
    LOCK(m_mutex);
    m_networks.clear();
}

bool ReachableNetworks::Contains(Network net) const
{
    LOCK(m_mutex);
    return m_networks.contains(net);
}

bool ReachableNetworks::Contains(const CNetAddr& addr) const { return Contains(addr.GetNetwork()); }

std::unordered_set<Network> ReachableNetworks::All() const
{
    LOCK(m_mutex);
    return m_networks;
}
