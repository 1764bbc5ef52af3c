// Network addresses as plain values: `CNetAddr` (a host on IPv4, IPv6, Tor v3,
// I2P, CJDNS, or an internal placeholder standing for a name), `CService` (an
// address with a TCP port) and `CSubNet` (an address with a mask), with their
// classification, ordering, text forms and the two byte forms: the legacy
// 16-byte form and the BIP155 form (network id, length, bytes).
//
// Invariant of every `CNetAddr`: the number of address bytes equals the size
// of its network, and the network is never `NET_UNROUTABLE` or `NET_MAX`.
// Every way of setting an address keeps this, so no outside input can break
// it; malformed serialized input throws `std::ios_base::failure` or yields the
// invalid default address "::".
//
// Thread-safety: plain values without shared state; each thread works on its
// own copies.
#ifndef QUENTA_NETADDRESS_H
#define QUENTA_NETADDRESS_H

#include <prevector.h>
#include <serialize.h>
#include <tinyformat.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/** The networks an address can belong to; also the index of per-network tables. */
enum Network {
    /** Reported for addresses that are not publicly routable; never stored in an address. */
    NET_UNROUTABLE = 0,
    NET_IPV4,
    NET_IPV6,
    /** Tor onion service, version 3: the bytes are the service's public key. */
    NET_ONION,
    /** I2P: the bytes are the 32-byte value its ".b32.i2p" name encodes. */
    NET_I2P,
    /** CJDNS: an IPv6-shaped address whose first byte is 0xFC. */
    NET_CJDNS,
    /** Placeholder for a name (a seed host), never valid or routable. */
    NET_INTERNAL,
    /** Number of values: the size of per-network tables. */
    NET_MAX,
};

inline constexpr size_t ADDR_IPV4_SIZE{4};
inline constexpr size_t ADDR_IPV6_SIZE{16};
inline constexpr size_t ADDR_TORV3_SIZE{32};
inline constexpr size_t ADDR_I2P_SIZE{32};
inline constexpr size_t ADDR_CJDNS_SIZE{16};
inline constexpr size_t ADDR_INTERNAL_SIZE{10};

/** Prefix of an IPv4 address in the legacy 16-byte form. */
inline constexpr std::array<uint8_t, 12> IPV4_IN_IPV6_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
/** Prefix of the retired onion version 2 in the legacy form; such addresses are read as "::". */
inline constexpr std::array<uint8_t, 6> TORV2_IN_IPV6_PREFIX{0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43};
/** Prefix of an internal address in the legacy form. */
inline constexpr std::array<uint8_t, 6> INTERNAL_IN_IPV6_PREFIX{0xFD, 0x6B, 0x88, 0xC0, 0x87, 0x24};

/** Largest BIP155 address length accepted on reading; longer ones fail the read. */
inline constexpr size_t MAX_ADDRV2_SIZE{512};

/** How well a partner can reach one of our addresses; higher is better. */
enum Reachability : int {
    REACH_UNREACHABLE = 0,
    REACH_DEFAULT,
    REACH_TEREDO,
    REACH_IPV6_WEAK,
    REACH_IPV4,
    REACH_IPV6_STRONG,
    REACH_PRIVATE,
};

/** The IPv6 text of 16 bytes with zero compression; IPv4 inside IPv6 stays in hex groups. */
std::string FormatIPv6(std::span<const uint8_t> bytes, uint32_t scope_id);
/** The 2-byte checksum of a Tor v3 onion address over its 32-byte public key. */
std::array<uint8_t, 2> OnionChecksum(std::span<const uint8_t, ADDR_TORV3_SIZE> pubkey);
/** The ".onion" name of a 32-byte public key, in lower case. */
std::string FormatOnionAddress(std::span<const uint8_t, ADDR_TORV3_SIZE> pubkey);

class CService;

class CNetAddr
{
public:
    /** The byte form of an address. */
    enum class Encoding {
        V1, //!< the legacy 16-byte form
        V2, //!< the BIP155 form
    };
    /** Serialization parameters of addresses: which byte form to use. */
    struct SerParams {
        Encoding enc;
        SER_PARAMS_OPFUNC
    };
    static constexpr SerParams V1{Encoding::V1};
    static constexpr SerParams V2{Encoding::V2};

    /** The unspecified IPv6 address "::", which is never valid. */
    CNetAddr() : m_addr(ADDR_IPV6_SIZE, 0) {}
    explicit CNetAddr(const in_addr& ipv4);
    explicit CNetAddr(const in6_addr& ipv6, uint32_t scope_id = 0);

    /** Takes exactly 16 bytes in the legacy form; the scope id is kept. */
    void SetFromLegacyIPv6(std::span<const uint8_t> ipv6);
    /** Takes network and bytes of another address, keeping this one's scope id. */
    void AssignAddress(const CNetAddr& other);
    /** An internal address from the first 10 bytes of SHA-256(name); false and no change for "". */
    bool SetFromInternalName(std::string_view name);
    /** An onion or I2P name; false and no change for anything else (or a text with NUL). */
    bool SetFromSpecialName(std::string_view name);
    bool SetFromOnionName(std::string_view name);
    bool SetFromI2PName(std::string_view name);

    /** Copies an IPv4 address out; false (and no change) for any other network. */
    bool CopyToInAddr(in_addr& out) const;
    /** Copies an IPv6 or CJDNS address out; false otherwise. */
    bool CopyToIn6Addr(in6_addr& out) const;
    /** AF_INET, AF_INET6 (IPv6 and CJDNS) or AF_UNSPEC. */
    sa_family_t GetSAFamily() const;

    bool IsIPv4() const { return m_net == NET_IPV4; }
    bool IsIPv6() const { return m_net == NET_IPV6; }
    bool IsOnion() const { return m_net == NET_ONION; }
    bool IsI2P() const { return m_net == NET_I2P; }
    bool IsCJDNS() const { return m_net == NET_CJDNS; }
    bool IsInternal() const { return m_net == NET_INTERNAL; }

    /** 0.0.0.0 or "::". */
    bool IsBindAny() const;
    bool IsRFC1918() const;       //!< 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
    bool IsRFC2544() const;       //!< 198.18.0.0/15
    bool IsRFC3927() const;       //!< 169.254.0.0/16
    bool IsRFC6598() const;       //!< 100.64.0.0/10
    bool IsRFC5737() const;       //!< 192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24
    bool IsRFC3849() const;       //!< 2001:db8::/32
    bool IsRFC9637() const;       //!< 3fff::/20
    bool IsRFC3964() const;       //!< 2002::/16 (6to4)
    bool IsRFC6052() const;       //!< 64:ff9b::/96 (NAT64)
    bool IsRFC4380() const;       //!< 2001::/32 (Teredo)
    bool IsRFC4862() const;       //!< fe80::/64
    bool IsRFC4193() const;       //!< fc00::/7 of network IPv6
    bool IsRFC6145() const;       //!< ::ffff:0:0:0/96 (IPv4-translated)
    bool IsRFC4843() const;       //!< 2001:10::/28
    bool IsRFC7343() const;       //!< 2001:20::/28
    bool IsBlock2001_470() const; //!< 2001:470::/32
    /** 0.0.0.0/8, 127.0.0.0/8 and ::1. */
    bool IsLocal() const;
    bool IsValid() const;
    bool IsRoutable() const;

    /** NET_INTERNAL, NET_UNROUTABLE when not routable, else the address's network. */
    Network GetNetwork() const;
    /** Like GetNetwork, but routable addresses that carry an IPv4 address count as NET_IPV4. */
    Network GetNetClass() const;
    /** Routable and IPv4 or one of the IPv6 forms carrying an IPv4 address. */
    bool HasLinkedIPv4() const;
    /** The carried IPv4 address, first byte most significant. Requires: HasLinkedIPv4 (or IPv4). */
    uint32_t GetLinkedIPv4() const;
    /** How well `partner` can reach this (local) address, a Reachability value. */
    int GetReachabilityFrom(const CNetAddr& partner) const;

    /** The address as text: dotted quad, IPv6 groups, ".onion", ".b32.i2p" or ".internal" name. */
    std::string ToAddrString() const;

    /** Whether the legacy 16-byte form can express the address (IPv4, IPv6, internal). */
    bool IsAddrV1Compatible() const;
    /** The legacy form where it exists, else the raw bytes; used for keys and hashing. */
    std::vector<uint8_t> GetAddrBytes() const;
    /** The legacy 16-byte form; onion, I2P and CJDNS give 16 zero bytes ("::"). */
    std::array<uint8_t, ADDR_IPV6_SIZE> SerializeV1Array() const;

    friend bool operator==(const CNetAddr& a, const CNetAddr& b)
    {
        return a.m_net == b.m_net && a.m_addr == b.m_addr;
    }
    /** By network, then length, then bytes; the scope id takes no part. */
    friend std::strong_ordering operator<=>(const CNetAddr& a, const CNetAddr& b)
    {
        if (a.m_net != b.m_net) return a.m_net <=> b.m_net;
        if (a.m_addr.size() != b.m_addr.size()) return a.m_addr.size() <=> b.m_addr.size();
        return std::memcmp(a.m_addr.data(), b.m_addr.data(), a.m_addr.size()) <=> 0;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        if (s.template GetParams<SerParams>().enc == Encoding::V2) {
            SerializeV2Stream(s);
        } else {
            SerializeV1Stream(s);
        }
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (s.template GetParams<SerParams>().enc == Encoding::V2) {
            UnserializeV2(s);
        } else {
            UnserializeV1(s);
        }
    }

    template <typename Stream>
    void SerializeV1Stream(Stream& s) const
    {
        const auto bytes{SerializeV1Array()};
        s.write(std::as_bytes(std::span{bytes}));
    }
    template <typename Stream>
    void SerializeV2Stream(Stream& s) const
    {
        if (IsInternal()) {
            // BIP155 has no internal network: keep it through the IPv6 id with its legacy prefix,
            // so the recorded source of seed-learned addresses survives a save and load.
            ser_writedata8(s, BIP155_IPV6);
            WriteCompactSize(s, ADDR_IPV6_SIZE);
            SerializeV1Stream(s);
            return;
        }
        ser_writedata8(s, GetBIP155Network());
        WriteCompactSize(s, m_addr.size());
        s.write(std::as_bytes(std::span{m_addr.data(), m_addr.size()}));
    }
    template <typename Stream>
    void UnserializeV1(Stream& s)
    {
        std::array<uint8_t, ADDR_IPV6_SIZE> bytes;
        s.read(std::as_writable_bytes(std::span{bytes}));
        SetFromLegacyIPv6(bytes);
    }
    /**
     * Reads the BIP155 form. Unknown network ids are skipped and forbidden IPv6 embeddings
     * give "::", so reading goes on; a wrong length for a known id, or a length above 512,
     * throws std::ios_base::failure.
     */
    template <typename Stream>
    void UnserializeV2(Stream& s)
    {
        const uint8_t bip155_net{ser_readdata8(s)};
        const uint64_t size{ReadCompactSize(s)};
        if (size > MAX_ADDRV2_SIZE) {
            throw std::ios_base::failure(strprintf("Address too long: %u > %u", size, MAX_ADDRV2_SIZE));
        }
        m_scope_id = 0;
        if (SetNetFromBIP155Network(bip155_net, size)) {
            m_addr.resize(size);
            s.read(std::as_writable_bytes(std::span{m_addr.data(), m_addr.size()}));
            if (m_net == NET_IPV6) FixUpIPv6FromV2();
            return;
        }
        s.ignore(size);
        SetDefault();
    }

protected:
    /** BIP155 network ids; 3 (onion version 2) is retired and read as unknown. */
    enum BIP155Network : uint8_t {
        BIP155_IPV4 = 1,
        BIP155_IPV6 = 2,
        BIP155_TORV3 = 4,
        BIP155_I2P = 5,
        BIP155_CJDNS = 6,
    };
    /** The BIP155 id; internal addresses (which have none) stop the process. */
    BIP155Network GetBIP155Network() const;
    /**
     * Sets the network for a known id and returns true; false for an unknown id.
     * Throws std::ios_base::failure for a known id with the wrong length.
     */
    bool SetNetFromBIP155Network(uint8_t possible_bip155_net, uint64_t address_size);

    /** Address bytes: inline for every network but onion and I2P. */
    prevector<ADDR_IPV6_SIZE, uint8_t> m_addr;
    Network m_net{NET_IPV6};
    /** IPv6 scope; printed and written to socket addresses, ignored by comparison and keys. */
    uint32_t m_scope_id{0};

private:
    friend class CSubNet;
    /** Name lookup reclassifies fc00::/8 results; only it may change the network of an address in place. */
    friend CService MaybeConvertIPv6ToCJDNS(const CService& service);

    void SetDefault();
    /** IPv6 bytes from a BIP155 entry: internal prefix → internal; IPv4 or onion v2 prefix → "::". */
    void FixUpIPv6FromV2();
    bool HasPrefix(std::span<const uint8_t> prefix) const
    {
        return m_addr.size() >= prefix.size() && std::memcmp(m_addr.data(), prefix.data(), prefix.size()) == 0;
    }
};

/** An endpoint: an address with a TCP port (host order). */
class CService : public CNetAddr
{
public:
    CService() = default;
    CService(const CNetAddr& ip, uint16_t port) : CNetAddr{ip}, port{port} {}
    CService(const in_addr& ipv4, uint16_t port) : CNetAddr{ipv4}, port{port} {}
    CService(const in6_addr& ipv6, uint16_t port);
    explicit CService(const sockaddr_in& addr);
    explicit CService(const sockaddr_in6& addr);

    /** Takes an AF_INET address of exactly 16 bytes or AF_INET6 of exactly 28; false and no change otherwise. */
    bool SetSockAddr(const sockaddr* paddr, socklen_t addrlen);
    /**
     * Fills a socket address (IPv4; IPv6 and CJDNS with the scope id) when *addrlen is large
     * enough, setting *addrlen to the size used. False for a short buffer and for onion, I2P
     * and internal endpoints, which are reached only through proxies.
     */
    bool GetSockAddr(sockaddr* paddr, socklen_t* addrlen) const;

    uint16_t GetPort() const { return port; }
    /** GetAddrBytes followed by the port, most significant byte first (18 or 34 bytes). */
    std::vector<uint8_t> GetKey() const;
    /** "addr:port", or "[addr]:port" for IPv6 and CJDNS. */
    std::string ToAddrPortString() const;
    /** SipHash-2-4 under (k0, k1) of the network code and the port, each as a 64-bit word, then the raw address bytes. */
    uint64_t SaltedHash(uint64_t k0, uint64_t k1) const;

    friend bool operator==(const CService& a, const CService& b)
    {
        return static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.port == b.port;
    }
    friend std::strong_ordering operator<=>(const CService& a, const CService& b)
    {
        if (const auto c{static_cast<const CNetAddr&>(a) <=> static_cast<const CNetAddr&>(b)}; c != 0) return c;
        return a.port <=> b.port;
    }

    /** The address in the stream's encoding, then the port big-endian. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        CNetAddr::Serialize(s);
        SerializePort(s);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        CNetAddr::Unserialize(s);
        UnserializePort(s);
    }

protected:
    template <typename Stream>
    void SerializePort(Stream& s) const
    {
        CustomUintFormatter<2, true>::Ser(s, port);
    }
    template <typename Stream>
    void UnserializePort(Stream& s)
    {
        CustomUintFormatter<2, true>::Unser(s, port);
    }

    uint16_t port{0};
};

/** An IPv4 or IPv6 address with a prefix mask, or a single onion, I2P or CJDNS address. */
class CSubNet
{
public:
    /** An invalid subnet that matches nothing. */
    CSubNet() = default;
    /** The first `mask` bits of an IPv4 (mask <= 32) or IPv6 (mask <= 128) address; invalid otherwise. */
    CSubNet(const CNetAddr& addr, uint8_t mask);
    /** An address with a mask address of the same network made of leading ones only; invalid otherwise. */
    CSubNet(const CNetAddr& addr, const CNetAddr& mask);
    /** Just this address; invalid for an internal address. */
    explicit CSubNet(const CNetAddr& addr);

    bool Match(const CNetAddr& addr) const;
    bool IsValid() const { return valid; }
    /** "network/prefix" for IPv4 and IPv6, the address alone otherwise; "::/0" when invalid. */
    std::string ToString() const;

    friend bool operator==(const CSubNet& a, const CSubNet& b)
    {
        return a.valid == b.valid && a.network == b.network && a.netmask == b.netmask;
    }
    /** By network, then mask bytes; the ban list's order. */
    friend bool operator<(const CSubNet& a, const CSubNet& b)
    {
        if (a.network != b.network) return a.network < b.network;
        return a.netmask < b.netmask;
    }

private:
    /** The address with the bits outside the mask cleared. */
    CNetAddr network;
    /** 4 used bytes for IPv4, 16 for IPv6, none for the single-address networks. */
    std::array<uint8_t, 16> netmask{};
    bool valid{false};
};

#endif // QUENTA_NETADDRESS_H
