// Text encodings of bytes (hex, Base64, Base32, percent-encoding), number
// parsing, and the filters applied to text from outside.
//
// Nothing here depends on the locale, and nothing throws: malformed input
// gives an empty optional or false.
// Thread-safety: pure functions without shared state.
#ifndef QUENTA_UTIL_STRENCODINGS_H
#define QUENTA_UTIL_STRENCODINGS_H

#include <util/string.h>

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

/** Character sets of SanitizeText. */
enum SafeChars : int {
    SAFE_CHARS_DEFAULT = 0,    //!< letters, digits, blank and .,;-_/:?@()
    SAFE_CHARS_UA_COMMENT = 1, //!< letters, digits, blank and .,;-_?@ (no "/": it ends a user agent part)
    SAFE_CHARS_FILENAME = 2,   //!< letters, digits and .-_
    SAFE_CHARS_URI = 3,        //!< letters, digits and !*'();:&=+$,/?#[]-_.~%@
};

/**
 * The text with every character outside the rule's set removed. Sets 0 and 1
 * never hold quotes, backslash, backtick, "$" or control characters: their
 * results are put into shell commands and log lines.
 */
std::string SanitizeText(std::string_view text, int rule = SAFE_CHARS_DEFAULT);

/** Lower-case hex, two digits per byte, first byte first. */
std::string HexStr(std::span<const uint8_t> bytes);
std::string HexStr(std::span<const std::byte> bytes);

/** 0..15 for "0"-"9", "a"-"f", "A"-"F"; -1 for any other character (a single table lookup). */
int8_t HexDigit(char c);

/** Not empty, even length, and only hex digits of either case. */
bool IsHexText(std::string_view text);

/**
 * Bytes of a hex text, high digit first. Blanks (" \t\n\v\f\r") may stand
 * before each byte, not inside one. An odd digit count or any other character
 * gives none; "" gives no bytes.
 */
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text);

/** RFC 4648 Base64 with "=" padding. */
std::string EncodeBase64(std::span<const uint8_t> input);
std::string EncodeBase64(std::string_view input);

/**
 * Strict Base64: length a multiple of 4, at most two "=" and only at the end,
 * no other character outside the alphabet, and no stray bits in the last
 * character. Anything else gives none.
 */
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);

/** RFC 4648 Base32 in the lower-case alphabet, padded with "=" to a multiple of 8 when `pad` is set. */
std::string EncodeBase32(std::span<const uint8_t> input, bool pad = true);
std::string EncodeBase32(std::string_view input, bool pad = true);

/**
 * Strict Base32 of either case: length a multiple of 8, "=" only at the end
 * and only as many as a real encoding has, no stray bits. Anything else gives none.
 */
std::optional<std::vector<uint8_t>> DecodeBase32(std::string_view text);

/**
 * Lenient decimal: trims blanks, skips one "+" ("+-" gives 0), reads the
 * longest run of digits (after a "-" for signed types) and ignores the rest.
 * No digit gives 0; a value out of range saturates at the end of the range
 * that its sign points to. Never fails.
 */
template <std::integral T>
T ParseIntegral(std::string_view text)
{
    static_assert(!std::is_same_v<T, bool>);
    text = TrimStringView(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return 0;
    }
    bool negative{false};
    if constexpr (std::is_signed_v<T>) {
        if (!text.empty() && text.front() == '-') {
            negative = true;
            text.remove_prefix(1);
        }
    }
    constexpr T max{std::numeric_limits<T>::max()};
    constexpr T min{std::numeric_limits<T>::min()};
    T value{0};
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        const int digit{c - '0'};
        if (negative) {
            // C++ division truncates towards zero, which is the ceiling for a negative quotient.
            if (value < (min + digit) / 10) return min;
            value = static_cast<T>(value * 10 - digit);
        } else {
            if (value > (max - digit) / 10) return max;
            value = static_cast<T>(value * 10 + digit);
        }
    }
    return value;
}

/** Strict decimal: the whole text is digits, with one leading "-" for signed types, and in range. */
template <std::integral T>
std::optional<T> ParseIntegerText(std::string_view text)
{
    static_assert(!std::is_same_v<T, bool>);
    T value{0};
    const auto res{std::from_chars(text.data(), text.data() + text.size(), value)};
    if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

inline std::optional<int32_t> ParseInt32Text(std::string_view text) { return ParseIntegerText<int32_t>(text); }
inline std::optional<int64_t> ParseInt64Text(std::string_view text) { return ParseIntegerText<int64_t>(text); }
inline std::optional<uint8_t> ParseUInt8Text(std::string_view text) { return ParseIntegerText<uint8_t>(text); }
inline std::optional<uint16_t> ParseUInt16Text(std::string_view text) { return ParseIntegerText<uint16_t>(text); }
inline std::optional<uint32_t> ParseUInt32Text(std::string_view text) { return ParseIntegerText<uint32_t>(text); }
inline std::optional<uint64_t> ParseUInt64Text(std::string_view text) { return ParseIntegerText<uint64_t>(text); }

/**
 * A JSON-style number ("-"? (0 | [1-9][0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?)
 * scaled by 10^decimals. False on bad syntax, on a value finer than one unit
 * of the last decimal, or when the scaled value does not fit in 64 bits
 * (the whole money range, 21 billion coins in base units, does).
 */
[[nodiscard]] bool ParseFixedPointText(std::string_view text, int decimals, int64_t& out);

/**
 * An unsigned decimal count of bytes with an optional suffix: k, m, g, t for
 * powers of 1000, K, M, G, T for powers of 1024; without a suffix the
 * default multiplier applies. None on empty text, other characters or overflow.
 */
std::optional<uint64_t> ParseByteQuantity(std::string_view text, uint64_t default_multiplier);

/**
 * Splits "host", "host:port", "[ipv6]" or "[ipv6]:port". The last ":" starts a
 * port only when it is the only colon or follows "]" in a text that starts
 * with "[" (a bare IPv6 address is all host). With a port that is a decimal
 * number of 16 bits the port is set and the host is the text before; the
 * result is false for port 0. With any other port text the port is unchanged,
 * the host is the whole text and the result is false. Brackets around the
 * host are removed.
 */
[[nodiscard]] bool SplitHostPort(std::string_view in, uint16_t& port, std::string& host);

/**
 * Percent-decoding: "%" and two hex digits become that byte (also NUL for
 * "%00"); everything else is copied. Callers that use the result as a name or
 * path must check it themselves.
 */
std::string UrlDecodeString(std::string_view text);

/** Every byte outside A-Z a-z 0-9 and "-._~" as "%" and two upper-case hex digits. */
std::string PercentEncode(std::string_view text);

#endif // QUENTA_UTIL_STRENCODINGS_H
