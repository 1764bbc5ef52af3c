// Reading an integer setting from its JSON value.
//
// Settings arrive from the command line and configuration file as strings and
// from the settings file as any JSON value; these functions give the integer a
// caller asks for. Thread-safety: pure functions.
#ifndef QUENTA_JSON_SETTING_INT_H
#define QUENTA_JSON_SETTING_INT_H

#include <json/univalue.h>

#include <optional>

/**
 * The integer of a setting value: nothing for null; 1 or 0 for a bool; for a number, its plain
 * decimal text (std::runtime_error "JSON integer out of range" when it is not one or does not fit);
 * for a string, the lenient parse of its text, which never fails. An array or object throws
 * UniValue::type_error. Instantiated for int8_t … uint64_t.
 */
template <typename T>
std::optional<T> SettingValueToInt(const UniValue& value);

/** As above, giving `def` where that gives nothing. */
template <typename T>
T SettingValueToInt(const UniValue& value, T def);

#endif // QUENTA_JSON_SETTING_INT_H
