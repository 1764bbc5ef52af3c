#include <util/moneystr.h>

#include <tinyformat.h>
#include <util/string.h>

#include <cstdint>

std::string FormatAmountText(CAmount amount)
{
    // The magnitude in unsigned arithmetic: -INT64_MIN does not fit in CAmount.
    const bool negative{amount < 0};
    const uint64_t magnitude{negative ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount)};
    const uint64_t coin{static_cast<uint64_t>(COIN)};
    std::string text{strprintf("%d.%08d", magnitude / coin, magnitude % coin)};
    // Keep at least two decimals: "d.dd".
    size_t trailing_zeros{0};
    for (size_t i{text.size() - 1}; text[i] == '0' && text[i - 2] != '.'; --i) ++trailing_zeros;
    text.resize(text.size() - trailing_zeros);
    return negative ? "-" + text : text;
}

std::optional<CAmount> ParseAmountText(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string_view rest{TrimStringView(text)};
    if (rest.empty()) return std::nullopt;
    const size_t point{rest.find('.')};
    const std::string_view whole{rest.substr(0, point)};
    const std::string_view fraction{point == std::string_view::npos ? std::string_view{} : rest.substr(point + 1)};
    if (whole.size() > 10 || fraction.size() > 8) return std::nullopt;
    const auto digits_only = [](std::string_view s) {
        for (const char c : s) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    if (!digits_only(whole) || !digits_only(fraction)) return std::nullopt;
    // At most 10 + 8 digits: the value stays far below INT64_MAX.
    CAmount value{0};
    for (const char c : whole) value = value * 10 + (c - '0');
    value *= COIN;
    CAmount unit{COIN};
    for (const char c : fraction) {
        unit /= 10;
        value += (c - '0') * unit;
    }
    if (!MoneyRange(value)) return std::nullopt;
    return value;
}
