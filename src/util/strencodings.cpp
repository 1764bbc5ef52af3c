#include <util/strencodings.h>

#include <util/check.h>

#include <array>
#include <cstring>

namespace {

constexpr std::string_view LETTERS_AND_DIGITS{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"};

const std::array<std::string, 4> SAFE_CHARS_SETS{
    std::string{LETTERS_AND_DIGITS} + " .,;-_/:?@()",
    std::string{LETTERS_AND_DIGITS} + " .,;-_?@",
    std::string{LETTERS_AND_DIGITS} + ".-_",
    std::string{LETTERS_AND_DIGITS} + "!*'();:&=+$,/?#[]-_.~%@",
};

constexpr std::string_view HEX_DIGITS{"0123456789abcdef"};

/** Entry b (two characters at 2*b) is the lower-case hex text of byte b: rendering copies one pair per byte. */
constexpr std::array<char, 512> HEX_PAIRS{[] {
    std::array<char, 512> pairs{};
    for (size_t b{0}; b < 256; ++b) {
        pairs[2 * b] = HEX_DIGITS[b >> 4];
        pairs[2 * b + 1] = HEX_DIGITS[b & 0x0f];
    }
    return pairs;
}()};

/** The value of each hex digit by its unsigned byte value; -1 for every other byte. */
constexpr std::array<int8_t, 256> HEX_DIGIT_VALUES{[] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (int8_t v{0}; v < 10; ++v) values['0' + v] = v;
    for (int8_t v{0}; v < 6; ++v) {
        values['a' + v] = static_cast<int8_t>(10 + v);
        values['A' + v] = static_cast<int8_t>(10 + v);
    }
    return values;
}()};
constexpr std::string_view BASE64_ALPHABET{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"};
constexpr std::string_view BASE32_ALPHABET{"abcdefghijklmnopqrstuvwxyz234567"};

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

/**
 * Regroups bits: `input` holds `from_bits` bits per element, the result
 * `to_bits` per element, most significant first. With `pad` the last partial
 * group is filled up with zero bits; without it the leftover bits are dropped
 * and must be zero (else none).
 */
template <int from_bits, int to_bits, bool pad>
std::optional<std::vector<uint8_t>> ConvertBits(std::span<const uint8_t> input)
{
    std::vector<uint8_t> out;
    out.reserve(input.size() * from_bits / to_bits + 1);
    uint32_t acc{0};
    int bits{0};
    constexpr uint32_t mask{(1U << to_bits) - 1};
    for (const uint8_t value : input) {
        acc = (acc << from_bits) | value;
        bits += from_bits;
        while (bits >= to_bits) {
            bits -= to_bits;
            out.push_back(static_cast<uint8_t>((acc >> bits) & mask));
        }
    }
    if (pad) {
        if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to_bits - bits)) & mask));
    } else if ((acc & ((1U << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

std::string EncodeWithAlphabet(std::vector<uint8_t> groups, std::string_view alphabet)
{
    std::string out;
    out.reserve(groups.size());
    for (const uint8_t g : groups) out += alphabet[g];
    return out;
}

} // namespace

std::string SanitizeText(std::string_view text, int rule)
{
    Assert(rule >= 0 && rule < static_cast<int>(SAFE_CHARS_SETS.size()));
    const std::string& allowed{SAFE_CHARS_SETS[static_cast<size_t>(rule)]};
    std::string out;
    for (const char c : text) {
        if (allowed.find(c) != std::string::npos) out += c;
    }
    return out;
}

std::string HexStr(std::span<const uint8_t> bytes)
{
    std::string rv(bytes.size() * 2, '\0');
    char* it{rv.data()};
    for (const uint8_t b : bytes) {
        std::memcpy(it, &HEX_PAIRS[2 * size_t{b}], 2);
        it += 2;
    }
    Assert(it == rv.data() + rv.size());
    return rv;
}

std::string HexStr(std::span<const std::byte> bytes)
{
    return HexStr(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

int8_t HexDigit(char c)
{
    return HEX_DIGIT_VALUES[static_cast<unsigned char>(c)];
}

bool IsHexText(std::string_view text)
{
    if (text.empty() || text.size() % 2 != 0) return false;
    for (const char c : text) {
        if (HexDigit(c) < 0) return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    size_t i{0};
    while (true) {
        while (i < text.size() && WHITESPACE_CHARS.find(text[i]) != std::string_view::npos) ++i;
        if (i == text.size()) return out;
        const int high{HexDigit(text[i])};
        if (high < 0 || i + 1 == text.size()) return std::nullopt;
        const int low{HexDigit(text[i + 1])};
        if (low < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
}

std::string EncodeBase64(std::span<const uint8_t> input)
{
    std::string out{EncodeWithAlphabet(*ConvertBits<8, 6, true>(input), BASE64_ALPHABET)};
    while (out.size() % 4 != 0) out += '=';
    return out;
}

std::string EncodeBase64(std::string_view input)
{
    return EncodeBase64(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(input.data()), input.size()});
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding{0};
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // One "=" ends a group of 3 data characters, two "=" a group of 2; a group
    // of 1 data character cannot encode a whole byte.
    if (padding > 2) return std::nullopt;
    std::vector<uint8_t> values;
    values.reserve(text.size());
    for (const char c : text.substr(0, text.size() - padding)) {
        const size_t pos{BASE64_ALPHABET.find(c)};
        if (pos == std::string_view::npos) return std::nullopt;
        values.push_back(static_cast<uint8_t>(pos));
    }
    return ConvertBits<6, 8, false>(values);
}

std::string EncodeBase32(std::span<const uint8_t> input, bool pad)
{
    std::string out{EncodeWithAlphabet(*ConvertBits<8, 5, true>(input), BASE32_ALPHABET)};
    if (pad) {
        while (out.size() % 8 != 0) out += '=';
    }
    return out;
}

std::string EncodeBase32(std::string_view input, bool pad)
{
    return EncodeBase32(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(input.data()), input.size()}, pad);
}

std::optional<std::vector<uint8_t>> DecodeBase32(std::string_view text)
{
    if (text.size() % 8 != 0) return std::nullopt;
    size_t padding{0};
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // A final group of 8 characters holds 2, 4, 5, 7 or 8 data characters
    // (1 to 5 bytes); other counts leave a whole unused character.
    if (padding != 0 && padding != 1 && padding != 3 && padding != 4 && padding != 6) return std::nullopt;
    std::vector<uint8_t> values;
    values.reserve(text.size());
    for (const char c : text.substr(0, text.size() - padding)) {
        const size_t pos{BASE32_ALPHABET.find(ToLowerAscii(c))};
        if (pos == std::string_view::npos) return std::nullopt;
        values.push_back(static_cast<uint8_t>(pos));
    }
    return ConvertBits<5, 8, false>(values);
}

bool ParseFixedPointText(std::string_view text, int decimals, int64_t& out)
{
    // Magnitudes up to 2^63 (for a negative value) have at most 19 digits.
    constexpr size_t MAX_DIGITS{19};
    size_t i{0};
    const auto at = [&](size_t k) { return k < text.size() ? text[k] : '\0'; };
    const bool negative{at(i) == '-'};
    if (negative) ++i;
    // Integer part: "0" or a digit run without a leading zero.
    std::string digits;
    if (at(i) == '0') {
        ++i;
    } else if (IsDecimalDigit(at(i))) {
        while (IsDecimalDigit(at(i))) digits += text[i++];
    } else {
        return false;
    }
    int64_t exponent{decimals};
    if (at(i) == '.') {
        ++i;
        if (!IsDecimalDigit(at(i))) return false;
        while (IsDecimalDigit(at(i))) {
            digits += text[i++];
            --exponent;
        }
    }
    if (at(i) == 'e' || at(i) == 'E') {
        ++i;
        const bool exponent_negative{at(i) == '-'};
        if (at(i) == '-' || at(i) == '+') ++i;
        if (!IsDecimalDigit(at(i))) return false;
        int64_t written{0};
        while (IsDecimalDigit(at(i))) {
            // Beyond this every non-zero value is out of range or too fine; keep counting digits only.
            if (written < 1'000'000) written = written * 10 + (text[i] - '0');
            ++i;
        }
        exponent += exponent_negative ? -written : written;
    }
    if (i != text.size()) return false;

    // value = digits * 10^exponent, exactly.
    const size_t first{digits.find_first_not_of('0')};
    if (first == std::string::npos) {
        out = 0;
        return true;
    }
    digits.erase(0, first);
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (exponent < 0) return false; // finer than one unit of the last decimal
    if (static_cast<int64_t>(digits.size()) + exponent > static_cast<int64_t>(MAX_DIGITS)) return false;
    // At most 19 digits: the magnitude fits in 64 unsigned bits.
    uint64_t magnitude{0};
    for (const char c : digits) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    for (int64_t k{0}; k < exponent; ++k) magnitude *= 10;
    const uint64_t limit{negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1};
    if (magnitude > limit) return false;
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

std::optional<uint64_t> ParseByteQuantity(std::string_view text, uint64_t default_multiplier)
{
    if (text.empty()) return std::nullopt;
    constexpr std::string_view SUFFIXES{"kmgtKMGT"};
    constexpr uint64_t MULTIPLIERS[]{1000ULL, 1000ULL * 1000, 1000ULL * 1000 * 1000, 1000ULL * 1000 * 1000 * 1000,
                                     1ULL << 10, 1ULL << 20, 1ULL << 30, 1ULL << 40};
    uint64_t multiplier{default_multiplier};
    if (const size_t suffix{SUFFIXES.find(text.back())}; suffix != std::string_view::npos) {
        multiplier = MULTIPLIERS[suffix];
        text.remove_suffix(1);
    }
    const auto number{ParseUInt64Text(text)};
    if (!number) return std::nullopt;
    uint64_t product;
    if (__builtin_mul_overflow(*number, multiplier, &product)) return std::nullopt;
    return product;
}

bool SplitHostPort(std::string_view in, uint16_t& port, std::string& host)
{
    bool valid{true};
    const size_t colon{in.rfind(':')};
    const bool only_colon{colon != std::string_view::npos && in.find(':') == colon};
    const bool after_bracket{colon != std::string_view::npos && colon > 0 && in.front() == '[' && in[colon - 1] == ']'};
    if (only_colon || after_bracket) {
        if (const auto number{ParseUInt16Text(in.substr(colon + 1))}) {
            in = in.substr(0, colon);
            port = *number;
            valid = *number != 0;
        } else {
            valid = false;
        }
    }
    if (in.size() >= 2 && in.front() == '[' && in.back() == ']') in = in.substr(1, in.size() - 2);
    host = std::string{in};
    return valid;
}

std::string UrlDecodeString(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i{0}; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high{HexDigit(text[i + 1])};
            const int low{HexDigit(text[i + 2])};
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high << 4 | low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string PercentEncode(std::string_view text)
{
    constexpr std::string_view UPPER_HEX{"0123456789ABCDEF"};
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const bool unreserved{(c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDecimalDigit(c) ||
                              c == '-' || c == '.' || c == '_' || c == '~'};
        if (unreserved) {
            out += c;
        } else {
            const auto byte{static_cast<uint8_t>(c)};
            out += '%';
            out += UPPER_HEX[byte >> 4];
            out += UPPER_HEX[byte & 0x0f];
        }
    }
    return out;
}
