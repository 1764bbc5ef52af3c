// Network groups with and without an AS map, and the AS-map lookup against a
// longest-prefix-match oracle on encoder-built maps.
#include <asmap.h>
#include <crypto/sha256.h>
#include <netgroup.h>
#include <random.h>
#include <test/util/asmap_encoder.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test::AsmapPrefix;
using test::MappedIPv4;

std::array<std::byte, 16> IPv6Bytes(const std::string& text)
{
    in6_addr v6{};
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6), 1) << text;
    std::array<std::byte, 16> out;
    std::memcpy(out.data(), &v6, 16);
    return out;
}

CNetAddr InternalAddr(std::string_view name)
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetFromInternalName(name));
    return addr;
}

std::array<uint8_t, 32> KeyStartingWith(uint8_t first)
{
    std::array<uint8_t, 32> key{};
    key.fill(0x5A);
    key[0] = first;
    return key;
}

struct GroupCase {
    const char* name;
    CNetAddr address;
    std::string group_hex;
};

TEST(NetGroupTest, PrefixGroupsWithoutMap)
{
    const NetGroupManager netgroup{{}, {}};
    const CNetAddr internal{InternalAddr("seed.example")};
    const std::vector<uint8_t> internal_bytes{internal.GetAddrBytes()};
    const std::vector<GroupCase> cases{
        {"IPv4 /16", test::NumericAddr("1.2.3.4"), "010102"},
        {"IPv6 /32", test::NumericAddr("2001:db9:1:2::"), "0220010db9"},
        {"2001:470::/32 takes 36 bits", test::NumericAddr("2001:470:abcd::"), "02200104 70af"},
        {"IPv4 local", test::NumericAddr("127.0.0.1"), "00"},
        {"IPv6 local", test::NumericAddr("::1"), "00"},
        {"private IPv4 is unroutable", test::NumericAddr("10.1.2.3"), "00"},
        {"link-local IPv6 is unroutable", test::NumericAddr("fe80::1"), "00"},
        {"6to4 groups by its IPv4", test::NumericAddr("2002:102:304::1"), "010102"},
        {"Teredo groups by its IPv4", test::NumericAddr("2001:0:0:0:0:0:fefd:fcfb"), "010102"},
        {"onion takes 4 bits", test::OnionAddr(KeyStartingWith(0x12)), "031f"},
        {"I2P takes 4 bits", test::I2PAddr(KeyStartingWith(0xA0)), "04af"},
        {"CJDNS takes 12 bits", test::CjdnsAddr("fc12:3456::1"), "05fc1f"},
        {"internal is its own group", internal, "06" + HexStr(std::span{internal_bytes}.subspan(6))},
    };
    for (const auto& c : cases) {
        std::string expected{c.group_hex};
        std::erase(expected, ' ');
        EXPECT_EQ(HexStr(netgroup.GetGroup(c.address)), expected) << c.name;
        EXPECT_EQ(netgroup.GetMappedAS(c.address), 0u) << c.name;
    }
    // Onion keys sharing their first four bits share a group.
    EXPECT_EQ(netgroup.GetGroup(test::OnionAddr(KeyStartingWith(0x10))),
              netgroup.GetGroup(test::OnionAddr(KeyStartingWith(0x1F))));
    EXPECT_NE(netgroup.GetGroup(test::OnionAddr(KeyStartingWith(0x10))),
              netgroup.GetGroup(test::OnionAddr(KeyStartingWith(0x20))));
    EXPECT_NE(netgroup.GetGroup(InternalAddr("a.example")), netgroup.GetGroup(InternalAddr("b.example")));
    EXPECT_FALSE(netgroup.UsingASMap());
    EXPECT_TRUE(netgroup.GetAsmapVersion().IsNull());
}

TEST(NetGroupTest, AsGroupsWithMap)
{
    const std::vector<AsmapPrefix> table{
        {MappedIPv4(1, 2, 3, 0), 96 + 24, 64500},
        {IPv6Bytes("2001:db9::"), 32, 64500},
        {IPv6Bytes("2001:db8:8000::"), 33, 70000},
    };
    std::vector<std::byte> map{test::EncodeAsmap(table)};
    const std::span<const std::byte> view{map};
    const NetGroupManager netgroup{view, std::move(map)};
    ASSERT_TRUE(netgroup.UsingASMap());

    const std::vector<GroupCase> cases{
        {"mapped IPv4", test::NumericAddr("1.2.3.4"), "02f4fb0000"},
        {"IPv6 of the same AS", test::NumericAddr("2001:db9:ffff::1"), "02f4fb0000"},
        {"6to4 looked up by its IPv4", test::NumericAddr("2002:102:3fe::"), "02f4fb0000"},
        {"unmapped IPv4 falls back", test::NumericAddr("1.2.4.1"), "010102"},
        {"unmapped IPv6 falls back", test::NumericAddr("2001:dba::1"), "0220010dba"},
        {"unroutable range is never looked up", test::NumericAddr("2001:db8:8000::1"), "00"},
        {"onion is never looked up", test::OnionAddr(KeyStartingWith(0x12)), "031f"},
    };
    for (const auto& c : cases) EXPECT_EQ(HexStr(netgroup.GetGroup(c.address)), c.group_hex) << c.name;
    EXPECT_EQ(netgroup.GetMappedAS(test::NumericAddr("1.2.3.255")), 64500u);
    EXPECT_EQ(netgroup.GetMappedAS(test::NumericAddr("1.2.4.0")), 0u);

    uint256 digest;
    CSHA256{}.Write(reinterpret_cast<const unsigned char*>(view.data()), view.size()).Finalize(digest.data());
    EXPECT_EQ(netgroup.GetAsmapVersion(), digest);
}

TEST(NetGroupTest, EveryNetworkIgnoredByAMapOfEverything)
{
    // One RETURN: every IPv4 and IPv6 address is AS 7, and nothing else is looked up.
    const std::vector<AsmapPrefix> table{{{}, 0, 7}};
    std::vector<std::byte> map{test::EncodeAsmap(table)};
    EXPECT_EQ(map.size(), 3u);
    const std::span<const std::byte> view{map};
    const NetGroupManager netgroup{view, std::move(map)};
    EXPECT_EQ(netgroup.GetMappedAS(test::NumericAddr("8.8.8.8")), 7u);
    EXPECT_EQ(netgroup.GetMappedAS(test::NumericAddr("2a00::1")), 7u);
    EXPECT_EQ(netgroup.GetMappedAS(test::NumericAddr("127.0.0.1")), 0u);
    EXPECT_EQ(netgroup.GetMappedAS(test::OnionAddr(KeyStartingWith(1))), 0u);
    EXPECT_EQ(netgroup.GetMappedAS(test::I2PAddr(KeyStartingWith(1))), 0u);
    EXPECT_EQ(netgroup.GetMappedAS(test::CjdnsAddr("fc00::1")), 0u);
    EXPECT_EQ(netgroup.GetMappedAS(InternalAddr("x.example")), 0u);
}

TEST(NetGroupTest, HealthCheckCountsMappedAndUnmapped)
{
    const std::vector<AsmapPrefix> table{{MappedIPv4(1, 0, 0, 0), 96 + 8, 100}, {MappedIPv4(2, 0, 0, 0), 96 + 8, 200}};
    std::vector<std::byte> map{test::EncodeAsmap(table)};
    const std::span<const std::byte> view{map};
    const NetGroupManager netgroup{view, std::move(map)};
    test::LogCapture log;
    netgroup.ASMapHealthCheck({test::NumericAddr("1.1.1.1"), test::NumericAddr("1.2.2.2"), test::NumericAddr("2.2.2.2"),
                               test::NumericAddr("3.3.3.3")});
    EXPECT_EQ(log.LinesWith("ASMap Health Check: 4 clearnet peers are mapped to 2 ASNs with 1 peers being unmapped").size(), 1u);
}

TEST(AsmapTest, HandWrittenPrograms)
{
    const auto any{MappedIPv4(9, 9, 9, 9)};
    // RETURN 1 is 17 zero bits.
    EXPECT_EQ(AsmapLookup(std::vector<std::byte>(3), any), 1u);

    // DEFAULT 5, MATCH "10": a mismatch returns the default, a match reaches RETURN 6.
    test::AsmapWriter program;
    program.Default(5);
    program.Match(0b10, 2);
    program.Return(6);
    const auto bytes{program.Finish()};
    EXPECT_EQ(AsmapLookup(bytes, IPv6Bytes("8000::")), 6u);
    EXPECT_EQ(AsmapLookup(bytes, IPv6Bytes("c000::")), 5u);
    EXPECT_EQ(AsmapLookup(bytes, IPv6Bytes("::")), 5u);

    // Without a DEFAULT a mismatch is unmapped.
    test::AsmapWriter no_default;
    no_default.Match(0b1, 1);
    no_default.Return(6);
    EXPECT_EQ(AsmapLookup(no_default.Finish(), IPv6Bytes("::")), 0u);

    // The largest AS number the format holds.
    test::AsmapWriter largest;
    largest.Return((uint32_t{1} << 25) - (uint32_t{1} << 15));
    EXPECT_EQ(AsmapLookup(largest.Finish(), any), (uint32_t{1} << 25) - (uint32_t{1} << 15));
}

TEST(AsmapTest, ClassedIntegersAndTheirEnd)
{
    // Type codes: RETURN 0, JUMP 10, MATCH 110, DEFAULT 111 (bits in map order).
    for (uint32_t type{0}; type < 4; ++type) {
        test::AsmapWriter writer;
        writer.Integer(type, ASMAP_TYPE_MIN, ASMAP_TYPE_BITS);
        const auto bytes{writer.Finish()};
        size_t pos{0};
        EXPECT_EQ(ReadClassedInteger(bytes, pos, ASMAP_TYPE_MIN, ASMAP_TYPE_BITS), type);
        EXPECT_EQ(pos, writer.BitCount());
    }
    // A jump distance at the first class boundary takes the second class.
    test::AsmapWriter writer;
    writer.Integer(17 + 32, ASMAP_JUMP_MIN, ASMAP_JUMP_BITS);
    EXPECT_EQ(writer.BitCount(), 1u + 1 + 6);
    auto bytes{writer.Finish()};
    size_t pos{0};
    EXPECT_EQ(ReadClassedInteger(bytes, pos, ASMAP_JUMP_MIN, ASMAP_JUMP_BITS), 17u + 32);
    // Running out of bits gives the invalid marker.
    pos = 0;
    const std::vector<std::byte> one_byte(1, std::byte{0xFF});
    EXPECT_EQ(ReadClassedInteger(one_byte, pos, ASMAP_ASN_MIN, ASMAP_ASN_BITS), ASMAP_INVALID);
}

TEST(AsmapTest, LookupMatchesLongestPrefixOnRandomTables)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int round{0}; round < 200; ++round) {
        std::vector<AsmapPrefix> table(rng.NextBelow(40));
        for (auto& prefix : table) {
            for (auto& b : prefix.address) b = std::byte(rng.NextBits(8));
            // Cluster the prefixes so that they nest and overlap.
            prefix.address[0] = std::byte(rng.NextBits(2));
            prefix.bits = int(rng.NextBelow(129));
            prefix.asn = (rng.NextBits(1) == 1) ? 0 : 1 + uint32_t(rng.NextBelow(100000));
        }
        const std::vector<std::byte> map{test::EncodeAsmap(table)};
        for (int probe{0}; probe < 200; ++probe) {
            std::array<std::byte, 16> address;
            // Half the probes fall inside a prefix of the table, with a random tail.
            if (!table.empty() && (rng.NextBits(1) == 1)) {
                address = table[rng.NextBelow(table.size())].address;
                for (size_t i{rng.NextBelow(17)}; i < 16; ++i) address[i] = std::byte(rng.NextBits(8));
            } else {
                for (auto& b : address) b = std::byte(rng.NextBits(8));
                address[0] = std::byte(rng.NextBits(2));
            }
            const uint32_t expected{test::LongestPrefixAs(table, address)};
            EXPECT_EQ(map.empty() ? 0 : AsmapLookup(map, address), expected) << "round " << round;
        }
    }
}

TEST(AsmapTest, VersionIsTheDigestOfTheBytes)
{
    EXPECT_TRUE(ComputeAsmapVersion({}).IsNull());
    const std::vector<std::byte> bytes{std::byte{'a'}, std::byte{'b'}, std::byte{'c'}};
    EXPECT_EQ(HexStr(ComputeAsmapVersion(bytes)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
