// Name lookup: host, endpoint and subnet texts to addresses.
#include <netbase.h>

#include <util/check.h>
#include <util/strencodings.h>

#include <netdb.h>

#include <charconv>
#include <cstring>

DNSLookupFn g_dns_resolver{GetAddrInfoResolve};

namespace {

bool ContainsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

} // namespace

std::vector<CNetAddr> GetAddrInfoResolve(const std::string& name, bool allow_lookup)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;

    addrinfo* res{nullptr};
    int status{getaddrinfo(name.c_str(), nullptr, &hints, &res)};
    // Without any configured address (a host with loopback only) AI_ADDRCONFIG finds nothing.
    if (status != 0 && (hints.ai_flags & AI_ADDRCONFIG)) {
        hints.ai_flags &= ~AI_ADDRCONFIG;
        status = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    }
    if (status != 0) return {};

    std::vector<CNetAddr> addresses;
    for (const addrinfo* ai{res}; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in));
            sockaddr_in in4;
            std::memcpy(&in4, ai->ai_addr, sizeof(in4));
            addresses.emplace_back(in4.sin_addr);
        } else if (ai->ai_family == AF_INET6) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in6));
            sockaddr_in6 in6;
            std::memcpy(&in6, ai->ai_addr, sizeof(in6));
            addresses.emplace_back(in6.sin6_addr, in6.sin6_scope_id);
        }
    }
    freeaddrinfo(res);
    return addresses;
}

std::vector<CNetAddr> ResolveAddresses(const std::string& name, unsigned int max_results, bool allow_lookup,
                                       DNSLookupFn dns_lookup_function)
{
    if (ContainsNul(name)) return {};
    {
        CNetAddr addr;
        // Onion and I2P names are addresses in themselves: asking a name service would leak them.
        if (addr.SetFromSpecialName(name)) return {addr};
    }
    std::vector<CNetAddr> addresses;
    for (const CNetAddr& resolved : dns_lookup_function(name, allow_lookup)) {
        if (max_results != 0 && addresses.size() >= max_results) break;
        // Internal addresses stand for names inside the node; no outside answer may produce one.
        if (resolved.IsInternal()) continue;
        addresses.push_back(resolved);
    }
    return addresses;
}

std::vector<CNetAddr> LookupHostAddresses(const std::string& name, unsigned int max_results, bool allow_lookup,
                                          DNSLookupFn dns_lookup_function)
{
    if (name.empty() || ContainsNul(name)) return {};
    std::string host{name};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return ResolveAddresses(host, max_results, allow_lookup, std::move(dns_lookup_function));
}

std::optional<CNetAddr> LookupHostAddress(const std::string& name, bool allow_lookup, DNSLookupFn dns_lookup_function)
{
    const auto addresses{LookupHostAddresses(name, 1, allow_lookup, std::move(dns_lookup_function))};
    if (addresses.empty()) return std::nullopt;
    return addresses.front();
}

std::vector<CService> LookupServices(const std::string& name, uint16_t port_default, bool allow_lookup,
                                     unsigned int max_results, DNSLookupFn dns_lookup_function)
{
    if (name.empty() || ContainsNul(name)) return {};
    uint16_t port{port_default};
    std::string host;
    // An unusable port part leaves the whole text as the host, which then does not resolve.
    (void)SplitHostPort(name, port, host);
    std::vector<CService> services;
    for (const CNetAddr& addr : ResolveAddresses(host, max_results, allow_lookup, std::move(dns_lookup_function))) {
        services.emplace_back(addr, port);
    }
    return services;
}

std::optional<CService> LookupService(const std::string& name, uint16_t port_default, bool allow_lookup,
                                      DNSLookupFn dns_lookup_function)
{
    const auto services{LookupServices(name, port_default, allow_lookup, 1, std::move(dns_lookup_function))};
    if (services.empty()) return std::nullopt;
    return services.front();
}

CService LookupNumericService(const std::string& name, uint16_t port_default, DNSLookupFn dns_lookup_function)
{
    if (ContainsNul(name)) return {};
    return LookupService(name, port_default, /*allow_lookup=*/false, std::move(dns_lookup_function)).value_or(CService{});
}

CSubNet ParseSubNet(const std::string& subnet_str)
{
    CSubNet subnet;
    Assert(!subnet.IsValid());
    if (ContainsNul(subnet_str)) return subnet;

    const size_t slash{subnet_str.rfind('/')};
    const std::string addr_str{subnet_str.substr(0, slash)};
    const auto addr{LookupHostAddress(addr_str, /*allow_lookup=*/false)};
    if (!addr) return subnet;
    const CNetAddr network{MaybeConvertIPv6ToCJDNS(CService{*addr, 0})};
    if (slash == std::string::npos) return CSubNet{network};

    const std::string mask_str{subnet_str.substr(slash + 1)};
    uint8_t prefix{0};
    const auto [end, ec]{std::from_chars(mask_str.data(), mask_str.data() + mask_str.size(), prefix)};
    const bool all_digits{!mask_str.empty() && mask_str.find_first_not_of("0123456789") == std::string::npos};
    if (all_digits && ec == std::errc{} && end == mask_str.data() + mask_str.size()) return CSubNet{network, prefix};

    const auto mask{LookupHostAddress(mask_str, /*allow_lookup=*/false)};
    if (!mask) return subnet;
    return CSubNet{network, *mask};
}

CService MaybeConvertIPv6ToCJDNS(const CService& service)
{
    CService converted{service};
    if (converted.m_net == NET_IPV6 && converted.m_addr[0] == 0xFC && g_reachable_networks.Contains(NET_CJDNS)) {
        converted.m_net = NET_CJDNS;
    }
    return converted;
}
