#include <json/setting_int.h>

#include <util/strencodings.h>

#include <cstdint>
#include <optional>

template <typename T>
std::optional<T> SettingValueToInt(const UniValue& value)
{
    switch (value.GetType()) {
    case UniValue::VNULL: return std::nullopt;
    case UniValue::VBOOL: return static_cast<T>(value.AsBool() ? 1 : 0);
    case UniValue::VNUM: return value.GetInteger<T>();
    case UniValue::VSTR: return ParseIntegral<T>(value.GetText());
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
