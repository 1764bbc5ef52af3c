#include <netaddress.h>

#include <crypto/sha256.h>
#include <crypto/siphash.h>
#include <util/check.h>

#include <algorithm>
#include <bit>

// The socket address conversions rely on the platform's structure sizes.
static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(sockaddr_in6) == 28);
static_assert(sizeof(sockaddr_storage) == 128);

namespace {

size_t AddressSize(Network net)
{
    switch (net) {
    case NET_IPV4: return ADDR_IPV4_SIZE;
    case NET_IPV6: return ADDR_IPV6_SIZE;
    case NET_ONION: return ADDR_TORV3_SIZE;
    case NET_I2P: return ADDR_I2P_SIZE;
    case NET_CJDNS: return ADDR_CJDNS_SIZE;
    case NET_INTERNAL: return ADDR_INTERNAL_SIZE;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return 0;
}

bool StartsWith(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix)
{
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

} // namespace

CNetAddr::CNetAddr(const in_addr& ipv4)
{
    m_net = NET_IPV4;
    const auto* bytes{reinterpret_cast<const uint8_t*>(&ipv4)};
    m_addr.assign(bytes, bytes + ADDR_IPV4_SIZE);
}

CNetAddr::CNetAddr(const in6_addr& ipv6, uint32_t scope_id)
{
    SetFromLegacyIPv6(std::span{reinterpret_cast<const uint8_t*>(&ipv6), ADDR_IPV6_SIZE});
    m_scope_id = scope_id;
}

void CNetAddr::SetDefault()
{
    m_net = NET_IPV6;
    m_addr.assign(ADDR_IPV6_SIZE, 0);
}

void CNetAddr::SetFromLegacyIPv6(std::span<const uint8_t> ipv6)
{
    Assert(ipv6.size() == ADDR_IPV6_SIZE);
    if (StartsWith(ipv6, IPV4_IN_IPV6_PREFIX)) {
        m_net = NET_IPV4;
        const auto v4{ipv6.subspan(IPV4_IN_IPV6_PREFIX.size())};
        m_addr.assign(v4.begin(), v4.end());
    } else if (StartsWith(ipv6, TORV2_IN_IPV6_PREFIX)) {
        // Onion version 2 is retired: keep the entry as the invalid "::" so it is never used.
        SetDefault();
    } else if (StartsWith(ipv6, INTERNAL_IN_IPV6_PREFIX)) {
        m_net = NET_INTERNAL;
        const auto internal{ipv6.subspan(INTERNAL_IN_IPV6_PREFIX.size())};
        m_addr.assign(internal.begin(), internal.end());
    } else {
        m_net = NET_IPV6;
        m_addr.assign(ipv6.begin(), ipv6.end());
    }
}

void CNetAddr::AssignAddress(const CNetAddr& other)
{
    Assert(other.m_addr.size() == AddressSize(other.m_net));
    m_net = other.m_net;
    m_addr = other.m_addr;
}

bool CNetAddr::SetFromInternalName(std::string_view name)
{
    if (name.empty()) return false;
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256{}.Write(reinterpret_cast<const unsigned char*>(name.data()), name.size()).Finalize(digest);
    m_net = NET_INTERNAL;
    m_addr.assign(digest, digest + ADDR_INTERNAL_SIZE);
    return true;
}

bool CNetAddr::CopyToInAddr(in_addr& out) const
{
    if (!IsIPv4()) return false;
    Assert(m_addr.size() == sizeof(out));
    std::memcpy(&out, m_addr.data(), sizeof(out));
    return true;
}

bool CNetAddr::CopyToIn6Addr(in6_addr& out) const
{
    if (!IsIPv6() && !IsCJDNS()) return false;
    Assert(m_addr.size() == sizeof(out));
    std::memcpy(&out, m_addr.data(), sizeof(out));
    return true;
}

sa_family_t CNetAddr::GetSAFamily() const
{
    switch (m_net) {
    case NET_IPV4: return AF_INET;
    case NET_IPV6:
    case NET_CJDNS: return AF_INET6;
    default: return AF_UNSPEC;
    }
}

bool CNetAddr::IsBindAny() const
{
    if (!IsIPv4() && !IsIPv6()) return false;
    return std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; });
}

bool CNetAddr::IsRFC1918() const
{
    return IsIPv4() && (m_addr[0] == 10 || (m_addr[0] == 172 && m_addr[1] >= 16 && m_addr[1] <= 31) ||
                        (m_addr[0] == 192 && m_addr[1] == 168));
}

bool CNetAddr::IsRFC2544() const { return IsIPv4() && m_addr[0] == 198 && (m_addr[1] == 18 || m_addr[1] == 19); }

bool CNetAddr::IsRFC3927() const { return IsIPv4() && HasPrefix(std::array<uint8_t, 2>{169, 254}); }

bool CNetAddr::IsRFC6598() const { return IsIPv4() && m_addr[0] == 100 && m_addr[1] >= 64 && m_addr[1] <= 127; }

bool CNetAddr::IsRFC5737() const
{
    return IsIPv4() && (HasPrefix(std::array<uint8_t, 3>{192, 0, 2}) || HasPrefix(std::array<uint8_t, 3>{198, 51, 100}) ||
                        HasPrefix(std::array<uint8_t, 3>{203, 0, 113}));
}

bool CNetAddr::IsRFC3849() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x0D, 0xB8}); }

bool CNetAddr::IsRFC9637() const { return IsIPv6() && m_addr[0] == 0x3F && m_addr[1] == 0xFF && m_addr[2] <= 0x0F; }

bool CNetAddr::IsRFC3964() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 2>{0x20, 0x02}); }

bool CNetAddr::IsRFC6052() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 12>{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0});
}

bool CNetAddr::IsRFC4380() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x00, 0x00}); }

bool CNetAddr::IsRFC4862() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 8>{0xFE, 0x80, 0, 0, 0, 0, 0, 0}); }

bool CNetAddr::IsRFC4193() const { return IsIPv6() && (m_addr[0] & 0xFE) == 0xFC; }

bool CNetAddr::IsRFC6145() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0});
}

bool CNetAddr::IsRFC4843() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 3>{0x20, 0x01, 0x00}) && (m_addr[3] & 0xF0) == 0x10;
}

bool CNetAddr::IsRFC7343() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 3>{0x20, 0x01, 0x00}) && (m_addr[3] & 0xF0) == 0x20;
}

bool CNetAddr::IsBlock2001_470() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x04, 0x70}); }

bool CNetAddr::IsLocal() const
{
    if (IsIPv4()) return m_addr[0] == 0 || m_addr[0] == 127;
    static constexpr std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return IsIPv6() && HasPrefix(loopback);
}

bool CNetAddr::IsValid() const
{
    if (IsIPv6() && std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; })) return false;
    if (IsCJDNS() && m_addr[0] != 0xFC) return false;
    if (IsRFC3849() || IsRFC9637()) return false;
    if (IsInternal()) return false;
    if (IsIPv4()) {
        const uint32_t v4{GetLinkedIPv4()};
        if (v4 == 0 || v4 == 0xFFFFFFFF) return false;
    }
    return true;
}

bool CNetAddr::IsRoutable() const
{
    return IsValid() && !(IsRFC1918() || IsRFC2544() || IsRFC3927() || IsRFC4862() || IsRFC6598() || IsRFC5737() ||
                          IsRFC4193() || IsRFC4843() || IsRFC7343() || IsLocal() || IsInternal());
}

Network CNetAddr::GetNetwork() const
{
    if (IsInternal()) return NET_INTERNAL;
    if (!IsRoutable()) return NET_UNROUTABLE;
    return m_net;
}

Network CNetAddr::GetNetClass() const
{
    if (IsInternal()) return NET_INTERNAL;
    if (!IsRoutable()) return NET_UNROUTABLE;
    if (HasLinkedIPv4()) return NET_IPV4;
    return m_net;
}

bool CNetAddr::HasLinkedIPv4() const
{
    return IsRoutable() && (IsIPv4() || IsRFC6145() || IsRFC6052() || IsRFC3964() || IsRFC4380());
}

uint32_t CNetAddr::GetLinkedIPv4() const
{
    const auto read_be32{[this](size_t offset) {
        return uint32_t{m_addr[offset]} << 24 | uint32_t{m_addr[offset + 1]} << 16 |
               uint32_t{m_addr[offset + 2]} << 8 | uint32_t{m_addr[offset + 3]};
    }};
    if (IsIPv4()) return read_be32(0);
    if (IsRFC6052() || IsRFC6145()) return read_be32(12);
    if (IsRFC3964()) return read_be32(2);
    // Teredo stores the client's address with every bit inverted.
    if (IsRFC4380()) return ~read_be32(12);
    Assert(false);
    return 0;
}

int CNetAddr::GetReachabilityFrom(const CNetAddr& partner) const
{
    if (!IsRoutable() || IsInternal()) return REACH_UNREACHABLE;

    const int our_kind{IsRFC4380() ? int{NET_MAX} : int{m_net}}; // NET_MAX stands for Teredo here
    const bool tunnelled{IsRFC3964() || IsRFC6052() || IsRFC6145()};

    if (partner.IsRFC4380()) {
        switch (our_kind) {
        case NET_IPV4: return REACH_IPV4;
        case NET_IPV6: return REACH_IPV6_WEAK;
        case NET_MAX: return REACH_TEREDO;
        default: return REACH_DEFAULT;
        }
    }
    const Network partner_net{partner.IsInternal() || !partner.IsRoutable() ? NET_UNROUTABLE : partner.m_net};
    switch (partner_net) {
    case NET_IPV4:
        return our_kind == NET_IPV4 ? REACH_IPV4 : REACH_DEFAULT;
    case NET_IPV6:
        switch (our_kind) {
        case NET_IPV4: return REACH_IPV4;
        case NET_IPV6: return tunnelled ? REACH_IPV6_WEAK : REACH_IPV6_STRONG;
        case NET_MAX: return REACH_TEREDO;
        default: return REACH_DEFAULT;
        }
    case NET_ONION:
        switch (our_kind) {
        case NET_IPV4: return REACH_IPV4;
        case NET_ONION: return REACH_PRIVATE;
        default: return REACH_DEFAULT;
        }
    case NET_I2P:
        return our_kind == NET_I2P ? REACH_PRIVATE : REACH_DEFAULT;
    case NET_CJDNS:
        return our_kind == NET_CJDNS ? REACH_PRIVATE : REACH_DEFAULT;
    default:
        switch (our_kind) {
        case NET_IPV4: return REACH_IPV4;
        case NET_IPV6: return REACH_IPV6_WEAK;
        case NET_MAX: return REACH_TEREDO;
        case NET_ONION: return REACH_PRIVATE;
        default: return REACH_DEFAULT;
        }
    }
}

bool CNetAddr::IsAddrV1Compatible() const
{
    switch (m_net) {
    case NET_IPV4:
    case NET_IPV6:
    case NET_INTERNAL: return true;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS: return false;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return false;
}

std::array<uint8_t, ADDR_IPV6_SIZE> CNetAddr::SerializeV1Array() const
{
    std::array<uint8_t, ADDR_IPV6_SIZE> out{};
    switch (m_net) {
    case NET_IPV4:
        Assert(m_addr.size() == ADDR_IPV4_SIZE);
        std::copy(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), out.begin());
        std::copy(m_addr.begin(), m_addr.end(), out.begin() + IPV4_IN_IPV6_PREFIX.size());
        return out;
    case NET_IPV6:
        Assert(m_addr.size() == ADDR_IPV6_SIZE);
        std::copy(m_addr.begin(), m_addr.end(), out.begin());
        return out;
    case NET_INTERNAL:
        Assert(m_addr.size() == ADDR_INTERNAL_SIZE);
        std::copy(INTERNAL_IN_IPV6_PREFIX.begin(), INTERNAL_IN_IPV6_PREFIX.end(), out.begin());
        std::copy(m_addr.begin(), m_addr.end(), out.begin() + INTERNAL_IN_IPV6_PREFIX.size());
        return out;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        // No legacy form: readers see the invalid "::" and drop the entry.
        return out;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return out;
}

std::vector<uint8_t> CNetAddr::GetAddrBytes() const
{
    if (IsAddrV1Compatible()) {
        const auto legacy{SerializeV1Array()};
        return {legacy.begin(), legacy.end()};
    }
    return {m_addr.begin(), m_addr.end()};
}

CNetAddr::BIP155Network CNetAddr::GetBIP155Network() const
{
    switch (m_net) {
    case NET_IPV4: return BIP155_IPV4;
    case NET_IPV6: return BIP155_IPV6;
    case NET_ONION: return BIP155_TORV3;
    case NET_I2P: return BIP155_I2P;
    case NET_CJDNS: return BIP155_CJDNS;
    case NET_INTERNAL:
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return BIP155_IPV4;
}

bool CNetAddr::SetNetFromBIP155Network(uint8_t possible_bip155_net, uint64_t address_size)
{
    const auto set{[&](Network net, size_t required, const char* name) {
        if (address_size != required) {
            throw std::ios_base::failure(
                strprintf("BIP155 %s address with length %u (should be %u)", name, address_size, required));
        }
        m_net = net;
        return true;
    }};
    switch (possible_bip155_net) {
    case BIP155_IPV4: return set(NET_IPV4, ADDR_IPV4_SIZE, "IPv4");
    case BIP155_IPV6: return set(NET_IPV6, ADDR_IPV6_SIZE, "IPv6");
    case BIP155_TORV3: return set(NET_ONION, ADDR_TORV3_SIZE, "TORv3");
    case BIP155_I2P: return set(NET_I2P, ADDR_I2P_SIZE, "I2P");
    case BIP155_CJDNS: return set(NET_CJDNS, ADDR_CJDNS_SIZE, "CJDNS");
    default: return false;
    }
}

void CNetAddr::FixUpIPv6FromV2()
{
    if (HasPrefix(INTERNAL_IN_IPV6_PREFIX)) {
        m_net = NET_INTERNAL;
        std::array<uint8_t, ADDR_INTERNAL_SIZE> internal;
        std::copy(m_addr.begin() + INTERNAL_IN_IPV6_PREFIX.size(), m_addr.end(), internal.begin());
        m_addr.assign(internal.begin(), internal.end());
    } else if (HasPrefix(IPV4_IN_IPV6_PREFIX) || HasPrefix(TORV2_IN_IPV6_PREFIX)) {
        // These embeddings are not allowed in BIP155 (IPv4 has its own id, onion v2 is gone):
        // the entry is kept as the invalid "::" rather than rejecting the whole message.
        SetDefault();
    }
}

CService::CService(const in6_addr& ipv6, uint16_t port) : CNetAddr{ipv6}, port{port} {}

CService::CService(const sockaddr_in& addr) : CNetAddr{addr.sin_addr}, port{ntohs(addr.sin_port)}
{
    Assert(addr.sin_family == AF_INET);
}

CService::CService(const sockaddr_in6& addr) : CNetAddr{addr.sin6_addr, addr.sin6_scope_id}, port{ntohs(addr.sin6_port)}
{
    Assert(addr.sin6_family == AF_INET6);
}

bool CService::SetSockAddr(const sockaddr* paddr, socklen_t addrlen)
{
    if (paddr->sa_family == AF_INET && addrlen == sizeof(sockaddr_in)) {
        sockaddr_in addr;
        std::memcpy(&addr, paddr, sizeof(addr));
        *this = CService{addr};
        return true;
    }
    if (paddr->sa_family == AF_INET6 && addrlen == sizeof(sockaddr_in6)) {
        sockaddr_in6 addr;
        std::memcpy(&addr, paddr, sizeof(addr));
        *this = CService{addr};
        return true;
    }
    return false;
}

bool CService::GetSockAddr(sockaddr* paddr, socklen_t* addrlen) const
{
    if (IsIPv4()) {
        if (*addrlen < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
        *addrlen = sizeof(sockaddr_in);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        Assert(CopyToInAddr(addr.sin_addr));
        addr.sin_port = htons(port);
        std::memcpy(paddr, &addr, sizeof(addr));
        return true;
    }
    if (IsIPv6() || IsCJDNS()) {
        if (*addrlen < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
        *addrlen = sizeof(sockaddr_in6);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        Assert(CopyToIn6Addr(addr.sin6_addr));
        addr.sin6_scope_id = m_scope_id;
        addr.sin6_port = htons(port);
        std::memcpy(paddr, &addr, sizeof(addr));
        return true;
    }
    return false;
}

std::vector<uint8_t> CService::GetKey() const
{
    std::vector<uint8_t> key{GetAddrBytes()};
    key.push_back(static_cast<uint8_t>(port >> 8));
    key.push_back(static_cast<uint8_t>(port & 0xFF));
    return key;
}

uint64_t CService::SaltedHash(uint64_t k0, uint64_t k1) const
{
    return CSipHasher{k0, k1}.Write(uint64_t(m_net)).Write(uint64_t{port}).Write(std::span{m_addr.data(), m_addr.size()}).Finalize();
}

std::string CService::ToAddrPortString() const
{
    const auto port_str{strprintf("%u", port)};
    if (IsIPv6() || IsCJDNS()) return "[" + ToAddrString() + "]:" + port_str;
    return ToAddrString() + ":" + port_str;
}

CSubNet::CSubNet(const CNetAddr& addr, uint8_t mask)
{
    if (!(addr.IsIPv4() && mask <= ADDR_IPV4_SIZE * 8) && !(addr.IsIPv6() && mask <= ADDR_IPV6_SIZE * 8)) return;
    network = addr;
    unsigned remaining{mask};
    for (size_t i{0}; i < network.m_addr.size(); ++i) {
        const unsigned n{std::min(remaining, 8u)};
        netmask[i] = static_cast<uint8_t>(0xFF00u >> n);
        network.m_addr[i] &= netmask[i];
        remaining -= n;
    }
    valid = true;
}

CSubNet::CSubNet(const CNetAddr& addr, const CNetAddr& mask)
{
    if (!((addr.IsIPv4() && mask.IsIPv4()) || (addr.IsIPv6() && mask.IsIPv6()))) return;
    // Leading ones only: 0xFF bytes, at most one partial byte, then zero bytes.
    bool zeros_started{false};
    for (const uint8_t b : mask.m_addr) {
        if (zeros_started) {
            if (b != 0) return;
        } else if (b != 0xFF) {
            if (b != static_cast<uint8_t>(0xFF00u >> std::countl_one(b))) return;
            zeros_started = true;
        }
    }
    network = addr;
    for (size_t i{0}; i < network.m_addr.size(); ++i) {
        netmask[i] = mask.m_addr[i];
        network.m_addr[i] &= netmask[i];
    }
    valid = true;
}

CSubNet::CSubNet(const CNetAddr& addr)
{
    if (addr.IsIPv4() || addr.IsIPv6()) {
        std::fill_n(netmask.begin(), addr.m_addr.size(), 0xFF);
    } else if (!addr.IsOnion() && !addr.IsI2P() && !addr.IsCJDNS()) {
        return; // an internal address is never banned or allowed
    }
    network = addr;
    valid = true;
}

bool CSubNet::Match(const CNetAddr& addr) const
{
    if (!valid || !addr.IsValid() || addr.m_net != network.m_net) return false;
    if (addr.IsIPv4() || addr.IsIPv6()) {
        Assert(addr.m_addr.size() == network.m_addr.size());
        for (size_t i{0}; i < addr.m_addr.size(); ++i) {
            if ((addr.m_addr[i] & netmask[i]) != network.m_addr[i]) return false;
        }
        return true;
    }
    return addr.m_addr == network.m_addr;
}

std::string CSubNet::ToString() const
{
    if (!network.IsIPv4() && !network.IsIPv6()) return network.ToAddrString();
    unsigned prefix{0};
    for (size_t i{0}; i < network.m_addr.size() && netmask[i] != 0; ++i) prefix += std::popcount(netmask[i]);
    return network.ToAddrString() + strprintf("/%u", prefix);
}
