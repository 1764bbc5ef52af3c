#include <json/setting_int.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace {

/**
 * Lenient integer parse of a setting text: surrounding blanks are trimmed, one "+" is skipped
 * ("+-" gives 0), then the longest run of digits (with a "-" first for signed T) is read and the
 * rest ignored. No digit gives 0; a value out of range saturates by its sign. Never fails.
 */
// Stand-in until the shared number parsing of the text utilities exists; the two must agree.
template <typename T>
T ParseIntegralLenient(std::string_view text)
{
    constexpr std::string_view BLANKS{" \f\n\r\t\v"};
    const size_t first{text.find_first_not_of(BLANKS)};
    if (first == std::string_view::npos) return 0;
    text = text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return 0;
    }
    bool negative{false};
    if (std::is_signed_v<T> && text.starts_with('-')) { // unsigned T: no digit, so 0
        negative = true;
        text.remove_prefix(1);
    }
    // Accumulate towards the sign so that the minimum of T is reachable.
    T result{0};
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        const T digit{static_cast<T>(c - '0')};
        if (negative) {
            if (result < (std::numeric_limits<T>::min() + digit) / 10) return std::numeric_limits<T>::min();
            result = static_cast<T>(result * 10 - digit);
        } else {
            if (result > (std::numeric_limits<T>::max() - digit) / 10) return std::numeric_limits<T>::max();
            result = static_cast<T>(result * 10 + digit);
        }
    }
    return result;
}

} // namespace

template <typename T>
std::optional<T> SettingValueToInt(const UniValue& value)
{
    switch (value.GetType()) {
    case UniValue::VNULL: return std::nullopt;
    case UniValue::VBOOL: return static_cast<T>(value.AsBool() ? 1 : 0);
    case UniValue::VNUM: return value.GetInteger<T>();
    case UniValue::VSTR: return ParseIntegralLenient<T>(value.GetText());
    case UniValue::VOBJ:
    case UniValue::VARR: break;
    }
    value.RequireType(UniValue::VNUM);
    return std::nullopt; // not reached: RequireType threw
}

template <typename T>
T SettingValueToInt(const UniValue& value, T def)
{
    return SettingValueToInt<T>(value).value_or(def);
}

#define INSTANTIATE_SETTING_VALUE_TO_INT(T)                              \
    template std::optional<T> SettingValueToInt<T>(const UniValue&); \
    template T SettingValueToInt<T>(const UniValue&, T);

INSTANTIATE_SETTING_VALUE_TO_INT(int8_t)
INSTANTIATE_SETTING_VALUE_TO_INT(uint8_t)
INSTANTIATE_SETTING_VALUE_TO_INT(int16_t)
INSTANTIATE_SETTING_VALUE_TO_INT(uint16_t)
INSTANTIATE_SETTING_VALUE_TO_INT(int32_t)
INSTANTIATE_SETTING_VALUE_TO_INT(uint32_t)
INSTANTIATE_SETTING_VALUE_TO_INT(int64_t)
INSTANTIATE_SETTING_VALUE_TO_INT(uint64_t)
