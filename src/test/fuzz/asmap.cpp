// Arbitrary bytes as an AS map: the validity check accepts or rejects them,
// and every map it accepts answers lookups of any address without failing an
// internal assertion.
#include <asmap.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>

#include <array>
#include <cstring>
#include <vector>

FUZZ_TARGET(asmap, .seeds = {std::string(3, '\0'), std::string("\x01\x88\x00\x00\x00\x00\x00", 7)})
{
    fuzz::DataProvider provider{buffer};
    const size_t probes{provider.ConsumeIntegralInRange<size_t>(0, 8)};
    std::vector<std::array<std::byte, 16>> addresses(probes);
    for (auto& address : addresses) {
        const auto bytes{provider.ConsumeFixedBytes<16>()};
        std::memcpy(address.data(), bytes.data(), 16);
    }
    const std::vector<uint8_t> raw{provider.ConsumeRemainingBytes()};
    const std::span<const std::byte> map{std::as_bytes(std::span{raw})};
    if (!ValidateAsmap(map, 128)) return;
    for (const auto& address : addresses) AsmapLookup(map, address);
    AsmapLookup(map, std::array<std::byte, 16>{});
}
