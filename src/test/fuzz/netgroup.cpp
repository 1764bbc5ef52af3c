// Network groups over AS maps built from a fuzzed prefix table: the lookup
// agrees with a longest-prefix match on the address's 16-byte form, and every
// group has the shape its rule gives.
#include <netaddress.h>
#include <netgroup.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/asmap_encoder.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

FUZZ_TARGET(netgroup, .seeds = {std::string("\x02\x78\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x01\x02\x03", 18) +
                                std::string(16, '\x00') + "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x01\x02\x03\x04"})
{
    fuzz::DataProvider provider{buffer};
    std::vector<test::AsmapPrefix> table(provider.ConsumeIntegralInRange<size_t>(0, 16));
    for (auto& prefix : table) {
        prefix.bits = provider.ConsumeIntegralInRange<int>(0, 128);
        prefix.asn = provider.ConsumeBool() ? 0 : provider.ConsumeIntegralInRange<uint32_t>(1, (1u << 25) - (1u << 15));
        const auto bytes{provider.ConsumeFixedBytes<16>()};
        std::memcpy(prefix.address.data(), bytes.data(), 16);
    }
    std::vector<std::byte> map{test::EncodeAsmap(table)};
    const std::span<const std::byte> view{map};
    const NetGroupManager netgroup{view, std::move(map)};

    while (provider.RemainingBytes() > 0) {
        CNetAddr address;
        address.SetFromLegacyIPv6(provider.ConsumeFixedBytes<16>());
        const Network net_class{address.GetNetClass()};
        std::array<std::byte, 16> lookup_form{};
        if (address.HasLinkedIPv4()) {
            const uint32_t ipv4{address.GetLinkedIPv4()};
            lookup_form[10] = lookup_form[11] = std::byte{0xFF};
            for (int i{0}; i < 4; ++i) lookup_form[12 + i] = std::byte(ipv4 >> (24 - 8 * i));
        } else {
            const auto bytes{address.GetAddrBytes()};
            std::memcpy(lookup_form.data(), bytes.data(), std::min<size_t>(16, bytes.size()));
        }
        const bool looked_up{netgroup.UsingASMap() && (net_class == NET_IPV4 || net_class == NET_IPV6)};
        const uint32_t asn{netgroup.GetMappedAS(address)};
        Assert(asn == (looked_up ? test::LongestPrefixAs(table, lookup_form) : 0));

        const std::vector<unsigned char> group{netgroup.GetGroup(address)};
        if (asn != 0) {
            Assert(group.size() == 5 && group[0] == NET_IPV6);
            Assert((group[1] | group[2] << 8 | group[3] << 16 | uint32_t(group[4]) << 24) == asn);
        } else {
            Assert(!group.empty() && group[0] == net_class);
            Assert(group.size() <= 11);
        }
    }
}
