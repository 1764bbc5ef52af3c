#include <asmap.h>

#include <crypto/sha256.h>
#include <util/check.h>

#include <bit>

namespace {

bool MapBit(std::span<const std::byte> asmap, size_t pos)
{
    return ((std::to_integer<uint8_t>(asmap[pos / 8]) >> (pos % 8)) & 1) != 0;
}

bool AddressBit(std::span<const std::byte, 16> address, size_t bit)
{
    return ((std::to_integer<uint8_t>(address[bit / 8]) >> (7 - bit % 8)) & 1) != 0;
}

} // namespace

uint32_t ReadClassedInteger(std::span<const std::byte> asmap, size_t& pos, uint32_t minimum,
                            std::span<const uint8_t> class_bits)
{
    const size_t end{asmap.size() * 8};
    uint32_t value{minimum};
    for (size_t i{0}; i < class_bits.size(); ++i) {
        const uint8_t width{class_bits[i]};
        if (i + 1 < class_bits.size()) {
            if (pos >= end) return ASMAP_INVALID;
            if (MapBit(asmap, pos++)) {
                value += uint32_t{1} << width;
                continue;
            }
        }
        for (uint8_t b{0}; b < width; ++b) {
            if (pos >= end) return ASMAP_INVALID;
            if (MapBit(asmap, pos++)) value += uint32_t{1} << (width - 1 - b);
        }
        return value;
    }
    return ASMAP_INVALID;
}

uint32_t AsmapLookup(std::span<const std::byte> asmap, std::span<const std::byte, 16> address)
{
    const size_t end{asmap.size() * 8};
    size_t pos{0};
    size_t bit{0}; // input bits consumed
    uint32_t default_asn{0};
    while (pos < end) {
        const uint32_t type{ReadClassedInteger(asmap, pos, ASMAP_TYPE_MIN, ASMAP_TYPE_BITS)};
        Assert(type <= uint32_t(AsmapInstruction::DEFAULT));
        switch (AsmapInstruction{type}) {
        case AsmapInstruction::RETURN: {
            const uint32_t asn{ReadClassedInteger(asmap, pos, ASMAP_ASN_MIN, ASMAP_ASN_BITS)};
            Assert(asn != ASMAP_INVALID);
            return asn;
        }
        case AsmapInstruction::JUMP: {
            const uint32_t distance{ReadClassedInteger(asmap, pos, ASMAP_JUMP_MIN, ASMAP_JUMP_BITS)};
            Assert(distance != ASMAP_INVALID);
            Assert(bit < 128);
            Assert(distance < end - pos);
            if (AddressBit(address, bit++)) pos += distance;
            break;
        }
        case AsmapInstruction::MATCH: {
            const uint32_t pattern{ReadClassedInteger(asmap, pos, ASMAP_MATCH_MIN, ASMAP_MATCH_BITS)};
            Assert(pattern != ASMAP_INVALID);
            const int length{static_cast<int>(std::bit_width(pattern)) - 1};
            Assert(bit + length <= 128);
            for (int i{length - 1}; i >= 0; --i) {
                if (AddressBit(address, bit++) != (((pattern >> i) & 1) != 0)) return default_asn;
            }
            break;
        }
        case AsmapInstruction::DEFAULT:
            default_asn = ReadClassedInteger(asmap, pos, ASMAP_ASN_MIN, ASMAP_ASN_BITS);
            Assert(default_asn != ASMAP_INVALID);
            break;
        }
    }
    ReportAssertionFailure(__FILE__, __LINE__, __func__, "asmap ends with a RETURN");
}

uint256 ComputeAsmapVersion(std::span<const std::byte> asmap)
{
    uint256 version;
    if (asmap.empty()) return version;
    CSHA256{}.Write(reinterpret_cast<const unsigned char*>(asmap.data()), asmap.size()).Finalize(version.data());
    return version;
}
