// Hierarchical key paths ("m/44'/0'/0'/0/5") as text and as child numbers.
//
// A child number with bit 31 set is hardened; the text marks it with a
// trailing "'" or "h".
// Thread-safety: pure functions.
#ifndef QUENTA_UTIL_BIP32_H
#define QUENTA_UTIL_BIP32_H

#include <util/result.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/** The bit that marks a hardened child number. */
inline constexpr uint32_t BIP32_HARDENED_KEY_LIMIT{0x80000000};

/** One step of a key path: the index below 2^31 and whether it is hardened. */
struct KeyPathElement {
    uint32_t value;
    bool hardened;
};

/**
 * Reads one step: decimal digits (leading zeros allowed) with an optional
 * trailing "'" or "h". The error names the step text, or the value when it is
 * 2^31 or more.
 */
util::Result<KeyPathElement> ParseKeyPathStep(std::string_view step);

/**
 * Reads a key path whose steps are separated by "/"; an "m" is allowed as the
 * first step only and is skipped. "" gives an empty path. Fails on an empty
 * or malformed step or an index of 2^31 or more.
 */
[[nodiscard]] bool ParseHDKeypath(std::string_view text, std::vector<uint32_t>& path);

/** "/" and the index for each step, with "'" (apostrophe) or "h" after a hardened one; "" for an empty path. */
std::string FormatHDKeypath(std::span<const uint32_t> path, bool apostrophe);

/** "m" followed by FormatHDKeypath. */
std::string WriteHDKeypath(std::span<const uint32_t> path, bool apostrophe);

/** True when any step is hardened. */
bool KeyPathHasHardenedStep(std::span<const uint32_t> path);

#endif // QUENTA_UTIL_BIP32_H
