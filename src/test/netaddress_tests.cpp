#include <netaddress.h>

#include <random.h>
#include <streams.h>
#include <test/util/alloc_counter.h>
#include <test/util/check_failure.h>
#include <test/util/hex.h>
#include <test/util/ios_failure.h>
#include <test/util/net.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using test::AddrFromBIP155;
using test::CjdnsAddr;
using test::NumericAddr;

namespace {

std::array<uint8_t, 32> Bytes32(uint8_t fill)
{
    std::array<uint8_t, 32> b;
    b.fill(fill);
    return b;
}

CNetAddr Internal(std::string_view name)
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetFromInternalName(name));
    return addr;
}

std::vector<uint8_t> SerializeV2(const CNetAddr& addr)
{
    DataStream s;
    s << CNetAddr::V2(addr);
    const auto bytes{std::as_bytes(std::span{s})};
    return {reinterpret_cast<const uint8_t*>(bytes.data()), reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()};
}

CNetAddr ReadV2(std::string_view hex)
{
    DataStream s{test::Hex(hex)};
    CNetAddr addr;
    s >> CNetAddr::V2(addr);
    EXPECT_TRUE(s.empty());
    return addr;
}

} // namespace

TEST(NetAddressTest, DefaultIsUnspecifiedIPv6)
{
    const CNetAddr addr;
    EXPECT_TRUE(addr.IsIPv6());
    EXPECT_EQ(addr.ToAddrString(), "::");
    EXPECT_FALSE(addr.IsValid());
    EXPECT_FALSE(addr.IsRoutable());
    EXPECT_TRUE(addr.IsBindAny());
    EXPECT_EQ(addr.GetNetwork(), NET_UNROUTABLE);
}

TEST(NetAddressTest, Classification)
{
    struct Case {
        std::string text;
        bool valid, routable, local;
    };
    const std::vector<Case> cases{
        {"0.0.0.0", false, false, true},
        {"255.255.255.255", false, false, false},
        {"127.0.0.1", true, false, true},
        {"10.1.2.3", true, false, false},
        {"172.31.255.255", true, false, false},
        {"172.32.0.1", true, true, false},
        {"172.15.255.255", true, true, false},
        {"192.168.0.1", true, false, false},
        {"198.19.0.1", true, false, false},
        {"198.20.0.1", true, true, false},
        {"169.254.1.1", true, false, false},
        {"100.64.0.1", true, false, false},
        {"100.127.255.255", true, false, false},
        {"100.128.0.1", true, true, false},
        {"192.0.2.1", true, false, false},
        {"198.51.100.1", true, false, false},
        {"203.0.113.1", true, false, false},
        {"8.8.8.8", true, true, false},
        {"2001:db8::1", false, false, false},
        {"3fff::1", false, false, false},
        {"3fff:fff::1", false, false, false},
        {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", false, false, false},
        {"3fff:1000::", true, true, false},
        {"fe80::1", true, false, false},
        {"fe80:0:0:1::1", true, true, false},
        {"fd00::1", true, false, false},
        {"fc00::1", true, false, false},
        {"2001:10::1", true, false, false},
        {"2001:20::1", true, false, false},
        {"2001:30::1", true, true, false},
        {"::1", true, false, true},
        {"2a00:1450::1", true, true, false},
    };
    for (const auto& c : cases) {
        const CNetAddr addr{NumericAddr(c.text)};
        EXPECT_EQ(addr.IsValid(), c.valid) << c.text;
        EXPECT_EQ(addr.IsRoutable(), c.routable) << c.text;
        EXPECT_EQ(addr.IsLocal(), c.local) << c.text;
        EXPECT_EQ(addr.GetNetwork(), c.routable ? (addr.IsIPv4() ? NET_IPV4 : NET_IPV6) : NET_UNROUTABLE) << c.text;
    }
    EXPECT_TRUE(NumericAddr("0.0.0.0").IsBindAny());
    EXPECT_FALSE(NumericAddr("0.0.0.1").IsBindAny());
    EXPECT_TRUE(NumericAddr("2001:470::1").IsBlock2001_470());
    EXPECT_FALSE(NumericAddr("2001:471::1").IsBlock2001_470());
}

TEST(NetAddressTest, CjdnsIsNotIPv6PrivateRange)
{
    const CNetAddr cjdns{CjdnsAddr("fc00::1")};
    EXPECT_TRUE(cjdns.IsCJDNS());
    EXPECT_TRUE(cjdns.IsValid());
    EXPECT_TRUE(cjdns.IsRoutable());
    EXPECT_FALSE(cjdns.IsRFC4193());
    EXPECT_EQ(cjdns.GetNetwork(), NET_CJDNS);
    EXPECT_EQ(cjdns.GetSAFamily(), AF_INET6);
    // Read without error, but only 0xFC starts a CJDNS address.
    EXPECT_FALSE(CjdnsAddr("fd00::1").IsValid());
    EXPECT_TRUE(NumericAddr("fc00::1").IsRFC4193());
}

TEST(NetAddressTest, LegacyIPv6Prefixes)
{
    const CNetAddr mapped{NumericAddr("::ffff:1.2.3.4")};
    EXPECT_TRUE(mapped.IsIPv4());
    EXPECT_EQ(mapped.ToAddrString(), "1.2.3.4");
    EXPECT_EQ(mapped.GetAddrBytes(), test::Hex("00000000000000000000ffff01020304"));

    const CNetAddr torv2{NumericAddr("fd87:d87e:eb43:1234:5678:9abc:def0:1234")};
    EXPECT_EQ(torv2, CNetAddr{});
    EXPECT_FALSE(torv2.IsValid());

    const CNetAddr internal{NumericAddr("fd6b:88c0:8724:0102:0304:0506:0708:090a")};
    EXPECT_TRUE(internal.IsInternal());
    EXPECT_EQ(internal.GetAddrBytes(), test::Hex("fd6b88c08724 0102030405060708090a"));

    const CNetAddr translated{NumericAddr("::ffff:0:1.2.3.4")};
    EXPECT_TRUE(translated.IsIPv6());
    EXPECT_TRUE(translated.IsRFC6145());

    // The scope id survives a mapped address too; it is set after the bytes are taken.
    in6_addr v6;
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:1.2.3.4", &v6), 1);
    EXPECT_TRUE(CNetAddr(v6, 7).IsIPv4());

    EXPECT_TRUE(test::FailsAssertion("ipv6.size() == ADDR_IPV6_SIZE", [] {
        CNetAddr addr;
        addr.SetFromLegacyIPv6(std::vector<uint8_t>(15));
    }));
}

TEST(NetAddressTest, LinkedIPv4)
{
    const CNetAddr six_to_four{NumericAddr("2002:0102:0304::")};
    EXPECT_TRUE(six_to_four.IsRoutable());
    EXPECT_TRUE(six_to_four.HasLinkedIPv4());
    EXPECT_EQ(six_to_four.GetNetClass(), NET_IPV4);
    EXPECT_EQ(six_to_four.GetNetwork(), NET_IPV6);
    EXPECT_EQ(six_to_four.GetLinkedIPv4(), 0x01020304u);

    const CNetAddr teredo{NumericAddr("2001:0:4136:e378:8000:63bf:3fff:fdd2")};
    EXPECT_TRUE(teredo.IsRFC4380());
    EXPECT_EQ(teredo.GetLinkedIPv4(), 0xC000022Du);
    EXPECT_EQ(teredo.GetNetClass(), NET_IPV4);

    EXPECT_EQ(NumericAddr("64:ff9b::102:304").GetLinkedIPv4(), 0x01020304u);
    EXPECT_EQ(NumericAddr("::ffff:0:5.6.7.8").GetLinkedIPv4(), 0x05060708u);
    EXPECT_EQ(NumericAddr("8.8.4.4").GetLinkedIPv4(), 0x08080404u);
    EXPECT_FALSE(NumericAddr("2a00::1").HasLinkedIPv4());
    EXPECT_FALSE(NumericAddr("10.0.0.1").HasLinkedIPv4());
    EXPECT_EQ(NumericAddr("2a00::1").GetNetClass(), NET_IPV6);
    EXPECT_EQ(Internal("seed").GetNetClass(), NET_INTERNAL);
    EXPECT_TRUE(test::FailsAssertion("false", [] { (void)NumericAddr("2a00::1").GetLinkedIPv4(); }));
}

TEST(NetAddressTest, EqualityAndOrder)
{
    EXPECT_EQ(NumericAddr("fe80::1", 1), NumericAddr("fe80::1", 2));
    EXPECT_FALSE(NumericAddr("fe80::1", 1) < NumericAddr("fe80::1", 2));
    EXPECT_FALSE(NumericAddr("fe80::1", 2) < NumericAddr("fe80::1", 1));
    // By network first, whatever the bytes.
    EXPECT_LT(NumericAddr("255.255.255.255"), NumericAddr("::"));
    EXPECT_LT(NumericAddr("ffff::"), test::OnionAddr(Bytes32(0)));
    EXPECT_LT(NumericAddr("1.2.3.4"), NumericAddr("1.2.3.5"));
    EXPECT_LT(NumericAddr("1.2.3.255"), NumericAddr("1.2.4.0"));
}

TEST(NetAddressTest, InternalNames)
{
    CNetAddr addr{NumericAddr("1.2.3.4")};
    EXPECT_FALSE(addr.SetFromInternalName(""));
    EXPECT_EQ(addr, NumericAddr("1.2.3.4"));

    const CNetAddr a{Internal("seed.example")};
    EXPECT_EQ(a, Internal("seed.example"));
    EXPECT_NE(a, Internal("other.example"));
    EXPECT_FALSE(a.IsValid());
    EXPECT_FALSE(a.IsRoutable());
    EXPECT_EQ(a.GetNetwork(), NET_INTERNAL);
    // First 10 bytes of SHA-256("a"): ca978112ca1bbdcafac2...
    EXPECT_EQ(Internal("a").GetAddrBytes(), test::Hex("fd6b88c08724 ca978112ca1bbdcafac2"));
    const std::string text{a.ToAddrString()};
    ASSERT_EQ(text.size(), 16u + 9u);
    EXPECT_TRUE(text.ends_with(".internal"));
    EXPECT_TRUE(std::all_of(text.begin(), text.begin() + 16, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }));
}

TEST(NetAddressTest, ReachabilityMatrix)
{
    const CNetAddr onion{test::OnionAddr(Bytes32(1))};
    const CNetAddr i2p{test::I2PAddr(Bytes32(2))};
    const CNetAddr cjdns{CjdnsAddr("fc00::1")};
    const CNetAddr teredo{NumericAddr("2001:0:4136:e378:8000:63bf:3fff:fdd2")};
    // Columns: ours = IPv4, strong IPv6, tunnelled IPv6, Teredo, onion, I2P, CJDNS.
    const std::vector<CNetAddr> ours{NumericAddr("8.8.8.8"), NumericAddr("2a00::1"), NumericAddr("2002:0102:0304::"),
                                     teredo, onion, i2p, cjdns};
    struct Row {
        const char* name;
        CNetAddr partner;
        std::array<int, 7> scores;
    };
    const std::vector<Row> rows{
        {"IPv4", NumericAddr("8.8.4.4"), {4, 1, 1, 1, 1, 1, 1}},
        {"IPv6", NumericAddr("2a01::1"), {4, 5, 3, 2, 1, 1, 1}},
        {"onion", test::OnionAddr(Bytes32(3)), {4, 1, 1, 1, 6, 1, 1}},
        {"I2P", test::I2PAddr(Bytes32(4)), {1, 1, 1, 1, 1, 6, 1}},
        {"CJDNS", CjdnsAddr("fc00::2"), {1, 1, 1, 1, 1, 1, 6}},
        {"Teredo", NumericAddr("2001:0:4136:e378:8000:63bf:3fff:fdd3"), {4, 3, 3, 2, 1, 1, 1}},
        {"unroutable", NumericAddr("127.0.0.1"), {4, 3, 3, 2, 6, 1, 1}},
        {"internal", Internal("seed"), {4, 3, 3, 2, 6, 1, 1}},
    };
    for (const auto& row : rows) {
        for (size_t i{0}; i < ours.size(); ++i) {
            EXPECT_EQ(ours[i].GetReachabilityFrom(row.partner), row.scores[i]) << row.name << " column " << i;
        }
    }
    for (const CNetAddr& unreachable : {NumericAddr("127.0.0.1"), NumericAddr("10.0.0.1"), Internal("x"), CNetAddr{}}) {
        for (const auto& row : rows) EXPECT_EQ(unreachable.GetReachabilityFrom(row.partner), 0) << row.name;
    }
}

TEST(NetAddressTest, PlatformStructures)
{
    in_addr v4;
    EXPECT_TRUE(NumericAddr("1.2.3.4").CopyToInAddr(v4));
    EXPECT_EQ(ntohl(v4.s_addr), 0x01020304u);
    in6_addr v6;
    EXPECT_FALSE(NumericAddr("1.2.3.4").CopyToIn6Addr(v6));
    EXPECT_TRUE(CjdnsAddr("fc00::1").CopyToIn6Addr(v6));
    EXPECT_FALSE(test::OnionAddr(Bytes32(0)).CopyToInAddr(v4));
    EXPECT_EQ(NumericAddr("1.2.3.4").GetSAFamily(), AF_INET);
    EXPECT_EQ(test::OnionAddr(Bytes32(0)).GetSAFamily(), AF_UNSPEC);
    EXPECT_EQ(Internal("x").GetSAFamily(), AF_UNSPEC);
}

TEST(NetAddressTest, AssignAddressKeepsScope)
{
    CNetAddr addr{NumericAddr("fe80::1", 5)};
    addr.AssignAddress(NumericAddr("fe80::2", 9));
    EXPECT_EQ(addr.ToAddrString(), "fe80::2%5");
}

TEST(ServiceTest, TextAndKey)
{
    EXPECT_EQ(CService(NumericAddr("1.2.3.4"), 8333).ToAddrPortString(), "1.2.3.4:8333");
    EXPECT_EQ(CService(NumericAddr("::1"), 80).ToAddrPortString(), "[::1]:80");
    EXPECT_EQ(CService(NumericAddr("fe80::1", 3), 80).ToAddrPortString(), "[fe80::1%3]:80");
    EXPECT_EQ(CService(CjdnsAddr("fc00::1"), 1).ToAddrPortString(), "[fc00::1]:1");
    const CService onion{test::OnionAddr(Bytes32(0)), 9050};
    EXPECT_EQ(onion.ToAddrPortString(), onion.ToAddrString() + ":9050");

    EXPECT_EQ(CService(NumericAddr("1.2.3.4"), 258).GetKey(), test::Hex("00000000000000000000ffff01020304 0102"));
    EXPECT_EQ(onion.GetKey().size(), 34u);
    EXPECT_EQ(CService(CjdnsAddr("fc00::1"), 1).GetKey().size(), 18u);
    EXPECT_EQ(CService(Internal("x"), 1).GetKey().size(), 18u);
}

TEST(ServiceTest, Order)
{
    const CService a{NumericAddr("1.2.3.4"), 1};
    EXPECT_LT(a, CService(NumericAddr("1.2.3.4"), 2));
    EXPECT_LT(CService(NumericAddr("1.2.3.4"), 65535), CService(NumericAddr("1.2.3.5"), 1));
    EXPECT_EQ(CService(NumericAddr("fe80::1", 1), 5), CService(NumericAddr("fe80::1", 2), 5));
    EXPECT_NE(a, CService(NumericAddr("1.2.3.4"), 2));
}

TEST(ServiceTest, SocketAddresses)
{
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(8333);
    in4.sin_addr.s_addr = htonl(0x01020304);
    CService service{NumericAddr("9.9.9.9"), 1};
    EXPECT_FALSE(service.SetSockAddr(reinterpret_cast<const sockaddr*>(&in4), sizeof(in4) + 1));
    EXPECT_EQ(service.ToAddrPortString(), "9.9.9.9:1");
    EXPECT_TRUE(service.SetSockAddr(reinterpret_cast<const sockaddr*>(&in4), sizeof(in4)));
    EXPECT_EQ(service.ToAddrPortString(), "1.2.3.4:8333");

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(80);
    in6.sin6_scope_id = 4;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr), 1);
    EXPECT_TRUE(service.SetSockAddr(reinterpret_cast<const sockaddr*>(&in6), sizeof(in6)));
    EXPECT_EQ(service.ToAddrPortString(), "[fe80::1%4]:80");
    EXPECT_FALSE(service.SetSockAddr(reinterpret_cast<const sockaddr*>(&in6), sizeof(in4)));

    sockaddr_storage storage;
    socklen_t len{sizeof(sockaddr_in) - 1};
    EXPECT_FALSE(CService(NumericAddr("1.2.3.4"), 1).GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    len = sizeof(storage);
    EXPECT_TRUE(CService(NumericAddr("1.2.3.4"), 258).GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    EXPECT_EQ(len, sizeof(sockaddr_in));
    EXPECT_EQ(CService{*reinterpret_cast<const sockaddr_in*>(&storage)}, CService(NumericAddr("1.2.3.4"), 258));

    len = sizeof(storage);
    EXPECT_TRUE(CService(CjdnsAddr("fc00::1"), 7).GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    EXPECT_EQ(storage.ss_family, AF_INET6);
    len = sizeof(storage);
    EXPECT_TRUE(CService(NumericAddr("fe80::1", 6), 7).GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_scope_id, 6u);
    len = sizeof(storage);
    EXPECT_FALSE(CService(test::OnionAddr(Bytes32(0)), 1).GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    EXPECT_FALSE(CService(Internal("x"), 1).GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
}

TEST(SubNetTest, PrefixAndMask)
{
    struct Case {
        CSubNet subnet;
        bool valid;
        std::string text;
    };
    const std::vector<Case> cases{
        {CSubNet(NumericAddr("1.2.3.4"), uint8_t{24}), true, "1.2.3.0/24"},
        {CSubNet(NumericAddr("1.2.3.4"), uint8_t{0}), true, "0.0.0.0/0"},
        {CSubNet(NumericAddr("1.2.3.4"), uint8_t{32}), true, "1.2.3.4/32"},
        {CSubNet(NumericAddr("1.2.255.4"), uint8_t{17}), true, "1.2.128.0/17"},
        {CSubNet(NumericAddr("1.2.3.4"), uint8_t{33}), false, "::/0"},
        {CSubNet(NumericAddr("2001:db8:1::1"), uint8_t{48}), true, "2001:db8:1::/48"},
        {CSubNet(NumericAddr("::1"), uint8_t{128}), true, "::1/128"},
        {CSubNet(NumericAddr("::1"), uint8_t{129}), false, "::/0"},
        {CSubNet(NumericAddr("1.2.3.4"), NumericAddr("255.255.128.0")), true, "1.2.0.0/17"},
        {CSubNet(NumericAddr("1.2.3.4"), NumericAddr("255.255.255.255")), true, "1.2.3.4/32"},
        {CSubNet(NumericAddr("1.2.3.4"), NumericAddr("0.0.0.0")), true, "0.0.0.0/0"},
        {CSubNet(NumericAddr("1.2.3.4"), NumericAddr("255.255.0.255")), false, "::/0"},
        {CSubNet(NumericAddr("1.2.3.4"), NumericAddr("255.0.255.0")), false, "::/0"},
        {CSubNet(NumericAddr("1.2.3.4"), NumericAddr("255.255.127.0")), false, "::/0"},
        {CSubNet(NumericAddr("1.2.3.4"), NumericAddr("ffff::")), false, "::/0"},
        {CSubNet(NumericAddr("1:2:3:4:5:6:7:8"), NumericAddr("ffff:ffff:ffff:fffe::")), true, "1:2:3:4::/63"},
        {CSubNet(NumericAddr("1:2:3:4:5:6:7:8"), NumericAddr("ffff:0:ffff::")), false, "::/0"},
        {CSubNet(NumericAddr("1.2.3.4")), true, "1.2.3.4/32"},
        {CSubNet(NumericAddr("1::")), true, "1::/128"},
        {CSubNet(Internal("x")), false, "::/0"},
        {CSubNet(), false, "::/0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.subnet.IsValid(), c.valid) << c.text;
        EXPECT_EQ(c.subnet.ToString(), c.text);
    }
}

TEST(SubNetTest, Match)
{
    const CSubNet all_v4{NumericAddr("1.2.3.4"), uint8_t{0}};
    EXPECT_TRUE(all_v4.Match(NumericAddr("8.8.8.8")));
    EXPECT_TRUE(all_v4.Match(NumericAddr("127.0.0.1")));
    EXPECT_FALSE(all_v4.Match(NumericAddr("0.0.0.0")));
    EXPECT_FALSE(all_v4.Match(NumericAddr("255.255.255.255")));
    EXPECT_FALSE(all_v4.Match(NumericAddr("::ffff:0:1.2.3.4")));

    const CSubNet net24{NumericAddr("1.2.3.4"), uint8_t{24}};
    EXPECT_TRUE(net24.Match(NumericAddr("1.2.3.200")));
    EXPECT_FALSE(net24.Match(NumericAddr("1.2.4.1")));
    // Documentation addresses are not valid, so no subnet matches them.
    EXPECT_FALSE(CSubNet(NumericAddr("2001:db8:1::1"), uint8_t{48}).Match(NumericAddr("2001:db8:1:ffff::1")));
    EXPECT_TRUE(CSubNet(NumericAddr("2a00:1::1"), uint8_t{32}).Match(NumericAddr("2a00:1:ffff::1")));

    const CNetAddr onion{test::OnionAddr(Bytes32(7))};
    const CSubNet single{onion};
    EXPECT_TRUE(single.IsValid());
    EXPECT_EQ(single.ToString(), onion.ToAddrString());
    EXPECT_TRUE(single.Match(onion));
    EXPECT_FALSE(single.Match(test::OnionAddr(Bytes32(8))));
    EXPECT_FALSE(single.Match(test::I2PAddr(Bytes32(7))));

    EXPECT_FALSE(CSubNet(Internal("x")).Match(Internal("x")));
    EXPECT_FALSE(CSubNet().Match(NumericAddr("::1")));
}

TEST(SubNetTest, EqualityAndOrder)
{
    EXPECT_EQ(CSubNet(NumericAddr("1.2.3.4"), uint8_t{24}), CSubNet(NumericAddr("1.2.3.99"), NumericAddr("255.255.255.0")));
    EXPECT_NE(CSubNet(NumericAddr("1.2.3.4"), uint8_t{24}), CSubNet(NumericAddr("1.2.3.4"), uint8_t{25}));
    EXPECT_LT(CSubNet(NumericAddr("1.2.3.0"), uint8_t{24}), CSubNet(NumericAddr("1.2.3.0"), uint8_t{25}));
    EXPECT_LT(CSubNet(NumericAddr("1.2.3.0"), uint8_t{25}), CSubNet(NumericAddr("1.2.4.0"), uint8_t{24}));
}

TEST(AddressSerializationTest, V1Forms)
{
    DataStream s;
    s << CNetAddr::V1(NumericAddr("1.2.3.4")) << CNetAddr::V1(Internal("a")) << CNetAddr::V1(test::OnionAddr(Bytes32(1)))
      << CNetAddr::V1(CjdnsAddr("fc00::1"));
    EXPECT_EQ(HexStr(std::span{s}), "00000000000000000000ffff01020304"
                                    "fd6b88c08724ca978112ca1bbdcafac2"
                                    "00000000000000000000000000000000"
                                    "00000000000000000000000000000000");
    CNetAddr a, b, c;
    s >> CNetAddr::V1(a) >> CNetAddr::V1(b) >> CNetAddr::V1(c);
    EXPECT_EQ(a, NumericAddr("1.2.3.4"));
    EXPECT_EQ(b, Internal("a"));
    EXPECT_EQ(c, CNetAddr{});
    EXPECT_FALSE(c.IsValid());
}

TEST(AddressSerializationTest, V2Forms)
{
    EXPECT_EQ(HexStr(SerializeV2(NumericAddr("1.2.3.4"))), "010401020304");
    EXPECT_EQ(HexStr(SerializeV2(NumericAddr("::1"))), "021000000000000000000000000000000001");
    EXPECT_EQ(HexStr(SerializeV2(test::OnionAddr(Bytes32(0xAB)))), "0420" + HexStr(Bytes32(0xAB)));
    EXPECT_EQ(HexStr(SerializeV2(test::I2PAddr(Bytes32(0x01)))), "0520" + HexStr(Bytes32(0x01)));
    EXPECT_EQ(HexStr(SerializeV2(CjdnsAddr("fc00::1"))), "0610fc000000000000000000000000000001");
    EXPECT_EQ(HexStr(SerializeV2(Internal("a"))), "0210fd6b88c08724ca978112ca1bbdcafac2");
    EXPECT_EQ(ReadV2("0210fd6b88c08724ca978112ca1bbdcafac2"), Internal("a"));

    EXPECT_EQ(ReadV2("021000000000000000000000ffff01020304"), CNetAddr{});
    EXPECT_EQ(ReadV2("0210fd87d87eeb430102030405060708090a"), CNetAddr{});
    EXPECT_EQ(ReadV2("0210fd87d87eeb43"
                     "0102030405060708090a")
                  .IsValid(),
              false);
    EXPECT_TRUE(ReadV2("021020010db8000000000000000000000001").IsIPv6());
}

TEST(AddressSerializationTest, V2Errors)
{
    const auto read{[](std::string_view hex) {
        return [hex] {
            DataStream s{test::Hex(hex)};
            CNetAddr addr;
            s >> CNetAddr::V2(addr);
        };
    }};
    test::ExpectIosFailure(read("0110" + std::string(32, '0')), "BIP155 IPv4 address with length 16 (should be 4)");
    test::ExpectIosFailure(read("0204" "01020304"), "BIP155 IPv6 address with length 4 (should be 16)");
    test::ExpectIosFailure(read("040a" + std::string(20, '0')), "BIP155 TORv3 address with length 10 (should be 32)");
    test::ExpectIosFailure(read("0510" + std::string(32, '0')), "BIP155 I2P address with length 16 (should be 32)");
    test::ExpectIosFailure(read("0604" "fc000000"), "BIP155 CJDNS address with length 4 (should be 16)");
    test::ExpectIosFailure(read("07fd0102"), "Address too long: 513 > 512");
    test::ExpectIosFailure(read("01fd0400"), "non-canonical ReadCompactSize()");
    test::ExpectIosFailure(read("0301"), "DataStream::ignore(): end of data");
    test::ExpectIosFailure(read("0104" "010203"), "DataStream::read(): end of data");
    test::ExpectIosFailure(read(""), "DataStream::read(): end of data");

    // An unknown id of the largest length is skipped; the bytes after it are read normally.
    std::string hex{"07fd0002" + std::string(1024, 'f') + "010401020304"};
    DataStream s{test::Hex(hex)};
    CNetAddr skipped, next;
    s >> CNetAddr::V2(skipped) >> CNetAddr::V2(next);
    EXPECT_EQ(skipped, CNetAddr{});
    EXPECT_EQ(next, NumericAddr("1.2.3.4"));
}

TEST(AddressSerializationTest, ScopeIsNotSerialized)
{
    const CNetAddr scoped{NumericAddr("fe80::1", 9)};
    const CNetAddr back{ReadV2(HexStr(SerializeV2(scoped)))};
    EXPECT_EQ(back, scoped);
    EXPECT_EQ(back.ToAddrString(), "fe80::1");
}

TEST(AddressTextTest, FormatIPv6)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"0000 0000 0000 0000 0000 0000 0000 0000", "::"},
        {"0000 0000 0000 0000 0000 0000 0000 0001", "::1"},
        {"0001 0000 0000 0000 0000 0000 0000 0000", "1::"},
        {"2001 0db8 0000 0000 0000 0000 0000 0001", "2001:db8::1"},
        {"0001 0000 0000 0002 0000 0000 0003 0004", "1::2:0:0:3:4"},
        {"0001 0000 0002 0000 0003 0000 0004 0000", "1:0:2:0:3:0:4:0"},
        {"0001 0002 0000 0000 0000 0003 0000 0000", "1:2::3:0:0"},
        {"0064 ff9b 0000 0000 0000 0000 0102 0304", "64:ff9b::102:304"},
        {"0000 0000 0000 0000 0000 ffff 0102 0304", "::ffff:102:304"},
        {"ffff ffff ffff ffff ffff ffff ffff ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& [hex, text] : cases) EXPECT_EQ(FormatIPv6(test::Hex(hex), 0), text);
    EXPECT_EQ(FormatIPv6(test::Hex("fe80 0000 0000 0000 0000 0000 0000 0001"), 3), "fe80::1%3");
    EXPECT_EQ(CjdnsAddr("fc00::1").ToAddrString(), "fc00::1");
    EXPECT_TRUE(test::FailsAssertion("bytes.size() == ADDR_IPV6_SIZE", [] { (void)FormatIPv6(std::vector<uint8_t>(4), 0); }));
}

TEST(AddressTextTest, FormatIPv6MatchesInetNtop)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int i{0}; i < 20000; ++i) {
        std::array<uint8_t, 16> bytes;
        // Mostly zero groups, so that runs of every length and position appear.
        for (size_t g{0}; g < 8; ++g) {
            const uint16_t v{(rng.NextBits(1) == 1) ? uint16_t{0} : static_cast<uint16_t>(rng.NextBits(static_cast<int>(rng.NextBelow(17))))};
            bytes[2 * g] = static_cast<uint8_t>(v >> 8);
            bytes[2 * g + 1] = static_cast<uint8_t>(v);
        }
        // inet_ntop writes mapped and compatible forms as dotted quads; ours stays in hex groups.
        const bool zero10{std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; })};
        if (zero10) continue;
        char buf[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, bytes.data(), buf, sizeof(buf)), nullptr);
        EXPECT_EQ(FormatIPv6(bytes, 0), buf) << HexStr(bytes);
    }
}

TEST(AddressTextTest, PublishedOnionAddresses)
{
    // Public version 3 onion services.
    for (const std::string name : {"duckduckgogg42xjoc72x3sjasowoarfbgcmvfimaftt6twagswzczad.onion",
                                   "2gzyxa5ihm7nsggfxnu52rck2vv4rvmdlkiu3zzui5du4xyclen53wid.onion",
                                   "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"}) {
        CNetAddr addr;
        ASSERT_TRUE(addr.SetFromSpecialName(name)) << name;
        EXPECT_TRUE(addr.IsOnion());
        EXPECT_TRUE(addr.IsValid());
        EXPECT_TRUE(addr.IsRoutable());
        EXPECT_EQ(addr.ToAddrString(), name);

        // Every changed character breaks the checksum, the version or the base32 form.
        for (size_t i{0}; i < 56; ++i) {
            std::string flipped{name};
            flipped[i] = flipped[i] == 'a' ? 'b' : 'a';
            CNetAddr other{NumericAddr("1.2.3.4")};
            EXPECT_FALSE(other.SetFromSpecialName(flipped)) << flipped;
            EXPECT_EQ(other, NumericAddr("1.2.3.4"));
        }
    }
}

TEST(AddressTextTest, OnionNameRules)
{
    const std::string name{test::OnionAddr(Bytes32(0x5A)).ToAddrString()};
    ASSERT_EQ(name.size(), 62u);
    const std::string body{name.substr(0, 56)};
    std::string upper{body};
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });

    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases{
        {name, true},
        {upper + ".onion", true},
        {body + ".ONION", false},
        {body + ".Onion", false},
        {body.substr(1) + ".onion", false},
        {body + "a.onion", false},
        {"example.onion", false},
        {".onion", false},
        {"onion", false},
        {std::string{"abc.onion\0x", 11}, false},
        {name + std::string{"\0", 1}, false},
    };
    for (const auto& c : cases) {
        CNetAddr addr;
        EXPECT_EQ(addr.SetFromSpecialName(c.text), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(addr, CNetAddr{});
        }
    }

    // 35 bytes with a wrong version byte, and with a wrong checksum.
    std::vector<uint8_t> raw(35, 0x5A);
    const auto checksum{OnionChecksum(Bytes32(0x5A))};
    raw[32] = checksum[0];
    raw[33] = checksum[1];
    raw[34] = 4;
    CNetAddr addr;
    EXPECT_FALSE(addr.SetFromOnionName(EncodeBase32(raw) + ".onion"));
    raw[34] = 3;
    EXPECT_TRUE(addr.SetFromOnionName(EncodeBase32(raw) + ".onion"));
    raw[33] ^= 1;
    EXPECT_FALSE(addr.SetFromOnionName(EncodeBase32(raw) + ".onion"));
}

TEST(AddressTextTest, I2PNameRules)
{
    const CNetAddr i2p{test::I2PAddr(Bytes32(0x3C))};
    const std::string name{i2p.ToAddrString()};
    ASSERT_EQ(name.size(), 60u);
    const std::string body{name.substr(0, 52)};
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases{
        {name, true},
        {body + ".B32.I2P", true},
        {body + ".b32.I2p", true},
        {body.substr(1) + ".b32.i2p", false},
        {body + "a.b32.i2p", false},
        {body.substr(0, 51) + "1.b32.i2p", false},
        {body + ".b32.i2q", false},
        {body.substr(0, 51) + std::string{"\0", 1} + ".b32.i2p", false},
    };
    for (const auto& c : cases) {
        CNetAddr addr;
        EXPECT_EQ(addr.SetFromSpecialName(c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(addr, i2p);
        }
    }
}

TEST(AddressRoundTripTest, RandomAddressesOfEveryNetwork)
{
    FastRandomContext rng{/*deterministic=*/true};
    const auto random_bytes{[&](size_t n) {
        std::vector<uint8_t> b(n);
        rng.FillBytes(std::span{b});
        return b;
    }};
    for (int i{0}; i < 3000; ++i) {
        const int kind{static_cast<int>(rng.NextBelow(6))};
        CNetAddr addr;
        switch (kind) {
        case 0: addr = AddrFromBIP155(1, random_bytes(4)); break;
        case 1: addr = AddrFromBIP155(2, random_bytes(16)); break;
        case 2: addr = AddrFromBIP155(4, random_bytes(32)); break;
        case 3: addr = AddrFromBIP155(5, random_bytes(32)); break;
        case 4: {
            auto b{random_bytes(16)};
            b[0] = 0xFC;
            addr = AddrFromBIP155(6, b);
            break;
        }
        default: addr.SetFromInternalName(HexStr(random_bytes(8))); break;
        }

        // V2 keeps every network.
        EXPECT_EQ(ReadV2(HexStr(SerializeV2(addr))), addr);

        // V1 keeps IPv4, IPv6 and internal; the others become "::".
        DataStream s;
        s << CNetAddr::V1(addr);
        CNetAddr v1;
        s >> CNetAddr::V1(v1);
        EXPECT_EQ(v1, addr.IsAddrV1Compatible() ? addr : CNetAddr{});

        // Text: numeric forms and special names parse back; internal names are one-way.
        const std::string text{addr.ToAddrString()};
        if (addr.IsOnion() || addr.IsI2P()) {
            CNetAddr parsed;
            EXPECT_TRUE(parsed.SetFromSpecialName(text));
            EXPECT_EQ(parsed, addr);
        } else if (addr.IsIPv4() || addr.IsIPv6()) {
            EXPECT_EQ(NumericAddr(text), addr) << text;
        } else if (addr.IsCJDNS()) {
            EXPECT_EQ(CjdnsAddr(text), addr) << text;
        }
    }
}

TEST(AddressAllocationTest, InlineNetworksNeverAllocate)
{
    const std::vector<CNetAddr> addrs{NumericAddr("1.2.3.4"), NumericAddr("2a00::1"), CjdnsAddr("fc00::1"), Internal("x")};
    std::vector<CNetAddr> copies;
    copies.reserve(addrs.size() * 2);
    DataStream s;
    s.reserve(1000);
    std::array<uint8_t, 16> v1;
    test::AllocationCounter counter;
    for (const CNetAddr& addr : addrs) {
        copies.push_back(addr);
        CNetAddr assigned;
        assigned = addr;
        copies.push_back(std::move(assigned));
        EXPECT_FALSE(addr < copies.back());
        EXPECT_TRUE(addr == copies.back());
        (void)addr.IsRoutable();
        (void)addr.GetNetClass();
        (void)addr.GetReachabilityFrom(addrs[0]);
        v1 = addr.SerializeV1Array();
        s << CNetAddr::V1(addr);
        if (!addr.IsInternal()) s << CNetAddr::V2(addr);
    }
    CNetAddr back;
    s >> CNetAddr::V1(back);
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_EQ(v1[0], 0xFD);
}
