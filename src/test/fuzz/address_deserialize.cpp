// Addresses read from arbitrary bytes, in each layout a peer or a file can
// present: reading either fails with a stream error or gives entries whose
// canonical encoding reads back to the same values.
#include <netaddress.h>
#include <protocol.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <array>
#include <ios>
#include <string>

namespace {

template <typename Params, typename T>
void CheckRoundTrip(const Params& params, const T& value)
{
    DataStream canonical;
    canonical << params(value);
    T again;
    canonical >> params(again);
    Assert(canonical.empty());
    Assert(again == value);
}

} // namespace

FUZZ_TARGET(caddress, .seeds = {std::string("\x00", 1) + std::string("\x00\xe1\xf5\x05\x01\x01\x04\x01\x02\x03\x04\x20\x8d", 13),
                                std::string("\x03\x60\x5b\x03\x20\x00\xe1\xf5\x05\x01\x07\x02\xaa\xbb\x20\x8d", 16),
                                std::string("\x02\x60\x5b\x03\x00", 5) + std::string(30, '\x01')})
{
    if (buffer.empty()) return;
    static constexpr std::array<CAddress::SerParams, 4> PARAMS{CAddress::V1_NETWORK, CAddress::V2_NETWORK,
                                                               CAddress::V1_DISK, CAddress::V2_DISK};
    const auto& params{PARAMS[buffer[0] % PARAMS.size()]};
    DataStream stream{buffer.subspan(1)};
    while (!stream.empty()) {
        CAddress addr;
        try {
            stream >> params(addr);
        } catch (const std::ios_base::failure&) {
            return;
        }
        // A V1 disk entry may be read with V2 parameters; V2 writes it back in its own layout.
        CheckRoundTrip(params, addr);
    }
}

FUZZ_TARGET(netaddr_v2, .seeds = {std::string("\x04\x20", 2) + std::string(32, '\x42'), std::string("\x02\x10\xfd\x6b\x88\xc0\x87\x24", 8) + std::string(10, 'a'),
                                  std::string("\x09\xfd\x00\x02", 4)})
{
    SpanReader stream{fuzz::AsBytes(buffer)};
    while (!stream.empty()) {
        CNetAddr addr;
        try {
            addr.UnserializeV2(stream);
        } catch (const std::ios_base::failure&) {
            return;
        }
        CheckRoundTrip(CNetAddr::V2, addr);
        (void)addr.ToAddrString();
        (void)addr.GetNetClass();
        if (addr.IsAddrV1Compatible()) CheckRoundTrip(CNetAddr::V1, addr);
    }
}
