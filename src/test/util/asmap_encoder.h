// Test helper: builds AS maps from a table of address prefixes, and answers
// the same question by a plain longest-prefix match, so that the lookup can be
// compared with an oracle on any table.
//
// The encoder writes a binary trie of address bits: a JUMP where both halves
// differ, MATCH runs (at most one incomplete pattern per run) where one half
// is unmapped, a RETURN for each mapped leaf. It emits no DEFAULT; AsmapWriter
// writes single instructions for hand-made maps that need one.
#ifndef QUENTA_TEST_UTIL_ASMAP_ENCODER_H
#define QUENTA_TEST_UTIL_ASMAP_ENCODER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace test {

/** Addresses mapped to one AS: the first `bits` bits of `address` (0 to 128). */
struct AsmapPrefix {
    std::array<std::byte, 16> address{};
    int bits{0};
    uint32_t asn{0};
};

/** The 16-byte IPv4-mapped form of a.b.c.d. */
std::array<std::byte, 16> MappedIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

/** Writes the map format's bits, least significant bit of each byte first. */
class AsmapWriter
{
public:
    void Bit(bool bit);
    void Integer(uint32_t value, uint32_t minimum, std::span<const uint8_t> class_bits);
    void Return(uint32_t asn);
    void Jump(uint32_t distance);
    /** Compares the next `length` (1 to 8) address bits with the low `length` bits of `pattern`. */
    void Match(uint32_t pattern, int length);
    void Default(uint32_t asn);
    void Append(const AsmapWriter& other);
    size_t BitCount() const { return m_bits.size(); }
    /** The bytes, the last one padded with zero bits. */
    std::vector<std::byte> Finish() const;

private:
    std::vector<bool> m_bits;
};

/**
 * A valid map giving each address the AS of its longest matching prefix, 0
 * where none matches; of equal prefixes the later wins. A table that maps
 * nothing gives the empty map (no map). AS numbers run from 1 to 2^25 - 2^15.
 */
std::vector<std::byte> EncodeAsmap(std::span<const AsmapPrefix> table);

/** The oracle: the AS of the longest matching prefix, 0 where none matches. */
uint32_t LongestPrefixAs(std::span<const AsmapPrefix> table, std::span<const std::byte, 16> address);

} // namespace test

#endif // QUENTA_TEST_UTIL_ASMAP_ENCODER_H
