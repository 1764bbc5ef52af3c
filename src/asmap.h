// The AS map: a compact bit program that tells, for a 128-bit address, the
// number of the autonomous system announcing it (0: not mapped).
//
// The program is a binary trie of address bits written as instructions
// (RETURN, JUMP, MATCH, DEFAULT) whose type and operands are class-coded
// integers. The lookup runs it in place on the bytes, reading only the bits on
// the path of the address, so a map is never decoded into a tree.
//
// Thread-safety: free functions over caller-owned bytes; no state.
#ifndef QUENTA_ASMAP_H
#define QUENTA_ASMAP_H

#include <uint256.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/** What a class-coded read returns when the map ends before the integer does. */
inline constexpr uint32_t ASMAP_INVALID{0xFFFFFFFF};

/** Instruction types, in their coded values. */
enum class AsmapInstruction : uint32_t {
    RETURN = 0,
    JUMP = 1,
    MATCH = 2,
    DEFAULT = 3,
};

/** Class widths and minimum of each class-coded integer of the format. */
inline constexpr uint8_t ASMAP_TYPE_BITS[]{0, 0, 1};
inline constexpr uint32_t ASMAP_TYPE_MIN{0};
inline constexpr uint8_t ASMAP_ASN_BITS[]{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
inline constexpr uint32_t ASMAP_ASN_MIN{1};
inline constexpr uint8_t ASMAP_MATCH_BITS[]{1, 2, 3, 4, 5, 6, 7, 8};
inline constexpr uint32_t ASMAP_MATCH_MIN{2};
inline constexpr uint8_t ASMAP_JUMP_BITS[]{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                           18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
inline constexpr uint32_t ASMAP_JUMP_MIN{17};

/**
 * Reads one class-coded integer at bit `pos` of `asmap` (bit i is bit i % 8,
 * least significant first, of byte i / 8) and advances `pos` past every bit
 * read. Returns ASMAP_INVALID when the map ends first.
 */
uint32_t ReadClassedInteger(std::span<const std::byte> asmap, size_t& pos, uint32_t minimum,
                            std::span<const uint8_t> class_bits);

/**
 * The AS number of a 16-byte address (an IPv4 address in its IPv4-mapped
 * form), its bits read most significant first. 0 means unmapped.
 * Requires: `asmap` passed the validity check for 128 input bits; anything
 * else may fail an internal assertion.
 */
uint32_t AsmapLookup(std::span<const std::byte> asmap, std::span<const std::byte, 16> address);

/** The map's version: SHA-256 of its bytes, or 32 zero bytes for an empty map. */
uint256 ComputeAsmapVersion(std::span<const std::byte> asmap);

/**
 * Whether the map is a well-formed program for addresses of `bits` input bits (callers pass 128):
 * every path ends in a RETURN, reads no more input bits than there are, jumps only forward into
 * instruction boundaries without crossing enclosing jumps, has no dead code, and ends in at most
 * 7 zero padding bits. One pass over the map.
 */
bool ValidateAsmap(std::span<const std::byte> asmap, int bits);

/** ValidateAsmap for 128 bits; a failure is logged as a warning. */
bool CheckStandardAsmap(std::span<const std::byte> asmap);

/** The bytes of a map file that passes CheckStandardAsmap; empty (with a warning logged) on any failure. */
std::vector<std::byte> DecodeAsmap(const fs::path& path);

#endif // QUENTA_ASMAP_H
