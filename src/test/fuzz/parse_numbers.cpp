// The number parsers on one text: the lenient ParseIntegral against a model
// of its rules, the strict Parse*Text agreeing with it where they accept,
// ParseFixedPointText consistent across decimal counts and with its own
// formatting, and ParseAmountText consistent with FormatAmountText.
#include <consensus/amount.h>
#include <json/univalue.h>
#include <test/fuzz/fuzz.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace {

/** ParseIntegral's rules: blanks trimmed, one "+", a "-" for signed types, the leading digits, saturation. */
template <typename T>
T ModelParseIntegral(std::string_view text)
{
    text = TrimStringView(text);
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return 0;
    }
    const bool negative{std::numeric_limits<T>::is_signed && text.starts_with('-')};
    if (negative) text.remove_prefix(1);
    // Past 2^64 every type has saturated: stop growing there.
    constexpr __int128 CAP{static_cast<__int128>(1) << 65};
    __int128 magnitude{0};
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        magnitude = std::min<__int128>(magnitude * 10 + (c - '0'), CAP);
    }
    const __int128 value{negative ? -magnitude : magnitude};
    return static_cast<T>(std::clamp<__int128>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

template <typename T>
void CheckInteger(std::string_view text)
{
    const T lenient{ParseIntegral<T>(text)};
    Assert(lenient == ModelParseIntegral<T>(text));
    if (const auto strict{ParseIntegerText<T>(text)}) Assert(*strict == lenient);
}

/** A fixed-point value as ParseFixedPointText reads it back: "-", the whole units, "." and every decimal. */
std::string FormatFixedPoint(int64_t value, int decimals)
{
    const uint64_t magnitude{value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value)};
    uint64_t unit{1};
    for (int i{0}; i < decimals; ++i) unit *= 10;
    std::string text{strprintf("%s%d", value < 0 ? "-" : "", magnitude / unit)};
    if (decimals > 0) text += strprintf(".%0*d", decimals, magnitude % unit);
    return text;
}

void CheckFixedPoint(std::string_view text)
{
    std::optional<int64_t> previous;
    for (int decimals{0}; decimals <= 12; ++decimals) {
        int64_t value{0};
        const bool ok{ParseFixedPointText(text, decimals, value)};
        if (ok) {
            int64_t again{0};
            Assert(ParseFixedPointText(FormatFixedPoint(value, decimals), decimals, again) && again == value);
            // The grammar is JSON's number grammar.
            UniValue number;
            Assert(number.AssignNumText(std::string{text}));
        }
        // One more decimal scales by ten, as long as the result fits in 64 bits.
        if (previous) {
            int64_t scaled;
            Assert(ok == !__builtin_mul_overflow(*previous, int64_t{10}, &scaled));
            Assert(!ok || value == scaled);
        }
        previous = ok ? std::optional{value} : std::nullopt;
    }
}

void CheckAmount(std::string_view text)
{
    const auto amount{ParseAmountText(text)};
    if (!amount) return;
    Assert(MoneyRange(*amount));
    Assert(ParseAmountText(FormatAmountText(*amount)) == amount);
    int64_t fixed{0};
    if (ParseFixedPointText(text, 8, fixed)) Assert(fixed == *amount);
}

} // namespace

FUZZ_TARGET(parse_numbers,
            .seeds = {"0", "-1", "+12", " 42 ", "+-3", "127", "-129", "65536", "18446744073709551616",
                      "-9223372036854775809", "1.5", "0.00000001", "1e3", "-2.5E-1", "20999999.99999999",
                      "21000000000.00000001", "1.", ".5", "12k", "0x10", "007"})
{
    const std::string_view text{fuzz::AsText(buffer)};
    CheckInteger<int8_t>(text);
    CheckInteger<uint8_t>(text);
    CheckInteger<int16_t>(text);
    CheckInteger<uint16_t>(text);
    CheckInteger<int32_t>(text);
    CheckInteger<uint32_t>(text);
    CheckInteger<int64_t>(text);
    CheckInteger<uint64_t>(text);
    CheckFixedPoint(text);
    CheckAmount(text);

    // Without a suffix a byte quantity is the strict number times the default multiplier.
    const auto quantity{ParseByteQuantity(text, 1)};
    if (!text.empty() && text.back() >= '0' && text.back() <= '9') Assert(quantity == ParseUInt64Text(text));
}
