// The printf-style formatter.
//
// `tinyformat::format` writes a format text with its values into a stream or
// a new string. Every value type brings two routines (how to write it under a
// conversion, and how to read it as an int for a "*" width or precision); the
// format text itself is parsed once, left to right, by `FormatArgs`. Output
// never depends on the locale: numbers are written by std::to_chars.
//
// `strprintf` is the form for literal format texts: the number of conversions
// is checked against the number of values at compile time.
//
// Thread-safety: stateless; concurrent calls on different streams are safe.
#ifndef QUENTA_TINYFORMAT_H
#define QUENTA_TINYFORMAT_H

#include <util/format_conversion.h>
#include <util/string.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tinyformat {

/** Failure of a format text; what() always begins with "tinyformat: ". */
class format_error : public std::runtime_error
{
public:
    explicit format_error(const std::string& what);
};

using Conversion = util::format_conversion::Conversion;

namespace detail {
// Writers shared by the value routines (tinyformat.cpp). `c` is the conversion
// with every "*" already resolved into numbers.
void WriteInteger(std::ostream& out, const Conversion& c, bool negative, unsigned long long magnitude, unsigned long long bits);
void WriteDouble(std::ostream& out, const Conversion& c, double value);
void WriteText(std::ostream& out, const Conversion& c, std::string_view text, int ntrunc);
void WriteChar(std::ostream& out, const Conversion& c, char ch);
void WritePointer(std::ostream& out, const Conversion& c, const void* ptr);
void WriteStreamed(std::ostream& out, const Conversion& c, int ntrunc, void (*write)(std::ostream&, const void*), const void* value);
[[noreturn]] void ThrowNotConvertibleToInt();

constexpr bool IsIntegerLetter(char letter)
{
    return letter == 'd' || letter == 'i' || letter == 'u' || letter == 'o' || letter == 'x' || letter == 'X';
}

template <typename T>
inline constexpr bool is_char_kind{std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>};

template <typename T>
struct is_atomic : std::false_type {
};
template <typename T>
struct is_atomic<std::atomic<T>> : std::true_type {
};

template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <typename T>
constexpr bool IsScopedEnum()
{
    if constexpr (std::is_enum_v<T>) {
        return !std::is_convertible_v<T, std::underlying_type_t<T>>;
    } else {
        return false;
    }
}

template <typename T>
inline constexpr bool always_false{false};

template <typename T>
void WriteIntegral(std::ostream& out, const Conversion& c, T value)
{
    using U = std::make_unsigned_t<T>;
    const auto bits{static_cast<unsigned long long>(static_cast<U>(value))};
    if constexpr (std::is_signed_v<T>) {
        const bool negative{value < 0};
        WriteInteger(out, c, negative, negative ? 0ULL - static_cast<unsigned long long>(value) : bits, bits);
    } else {
        WriteInteger(out, c, false, bits, bits);
    }
}

template <typename T>
void FormatValue(std::ostream& out, const Conversion& c, int ntrunc, const T& value)
{
    if constexpr (std::is_same_v<T, bool>) {
        if (IsIntegerLetter(c.letter) || c.letter == 'c') {
            WriteInteger(out, c, false, value ? 1 : 0, value ? 1 : 0);
        } else {
            WriteText(out, c, value ? "true" : "false", ntrunc);
        }
    } else if constexpr (is_char_kind<T>) {
        // A number only under the integer conversions; a character otherwise, never truncated.
        if (IsIntegerLetter(c.letter)) {
            WriteIntegral(out, c, value);
        } else {
            WriteChar(out, c, static_cast<char>(value));
        }
    } else if constexpr (std::is_integral_v<T>) {
        WriteIntegral(out, c, value);
    } else if constexpr (std::is_floating_point_v<T>) {
        WriteDouble(out, c, static_cast<double>(value));
    } else if constexpr (std::is_array_v<T>) {
        static_assert(is_char_kind<std::remove_cv_t<std::remove_extent_t<T>>>, "tinyformat: only character arrays can be formatted");
        const auto* text{reinterpret_cast<const char*>(value)};
        if (c.letter == 'p') {
            WritePointer(out, c, text);
        } else {
            WriteText(out, c, std::string_view{text, ::strnlen(text, std::extent_v<T>)}, ntrunc);
        }
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
        if (c.letter == 'p') {
            WritePointer(out, c, value);
        } else if (value == nullptr) {
            // A null text stops the stream: nothing more is written to it.
            out.setstate(std::ios_base::badbit);
        } else {
            WriteText(out, c, value, ntrunc);
        }
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        WriteText(out, c, std::string_view{value}, ntrunc);
    } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
        WritePointer(out, c, static_cast<const void*>(value));
    } else if constexpr (is_atomic<T>::value) {
        FormatValue(out, c, ntrunc, value.load());
    } else if constexpr (std::is_enum_v<T> && !(IsScopedEnum<T>() && Streamable<T>)) {
        // An enumeration without its own text output is the integer it holds.
        WriteIntegral(out, c, static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (Streamable<T>) {
        WriteStreamed(out, c, ntrunc, [](std::ostream& os, const void* v) { os << *static_cast<const T*>(v); }, &value);
    } else {
        static_assert(always_false<T>, "tinyformat: the type has no text output");
    }
}

template <typename T>
int ToInt(const T& value)
{
    if constexpr (std::is_integral_v<T>) {
        return static_cast<int>(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        // Converting an out-of-range double to int is undefined: clamp first (NaN counts as 0).
        if (std::isnan(value)) return 0;
        return static_cast<int>(std::clamp<double>(value, INT_MIN, INT_MAX));
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<int>(value);
    } else if constexpr (is_atomic<T>::value) {
        return ToInt(value.load());
    } else {
        ThrowNotConvertibleToInt();
    }
}
} // namespace detail

/**
 * Describes one value for FormatArgs: its address and the two routines of its type.
 * The conversion text given to m_formatImpl is one conversion with every "*" resolved.
 */
struct FormatArg {
    const void* m_value;
    void (*m_formatImpl)(std::ostream& out, const char* conv_begin, const char* conv_end, int ntrunc, const void* value);
    int (*m_toIntImpl)(const void* value);

    template <typename T>
    explicit FormatArg(const T& value)
        : m_value{static_cast<const void*>(&value)},
          m_formatImpl{[](std::ostream& out, const char* conv_begin, const char*, int ntrunc, const void* v) {
              detail::FormatValue(out, util::format_conversion::ParseConversion(conv_begin), ntrunc, *static_cast<const T*>(v));
          }},
          m_toIntImpl{[](const void* v) { return detail::ToInt(*static_cast<const T*>(v)); }}
    {
    }
};

/**
 * Writes `fmt` with `count` values into `out`. The stream's fill, width,
 * precision and flags are as before afterwards. Throws format_error for a
 * malformed text or a mismatch with the values; text written before the
 * failure stays in the stream.
 */
void FormatArgs(std::ostream& out, const char* fmt, const FormatArg* args, int count);

template <typename... Args>
void format(std::ostream& out, const char* fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        FormatArgs(out, fmt, nullptr, 0);
    } else {
        const FormatArg list[]{FormatArg{args}...};
        FormatArgs(out, fmt, list, static_cast<int>(sizeof...(Args)));
    }
}

template <typename... Args>
std::string format(const char* fmt, const Args&... args)
{
    std::ostringstream oss;
    format(oss, fmt, args...);
    return oss.str();
}

/** For format texts that are not literals (a translation, say); the caller must expect format_error. */
template <typename... Args>
std::string format(const std::string& fmt, const Args&... args)
{
    return format(fmt.c_str(), args...);
}

} // namespace tinyformat

namespace tfm = tinyformat;

/** Formats a literal whose conversion count is checked against the values at compile time. */
template <typename... Args>
std::string strprintf(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    return tinyformat::format(fmt.fmt, args...);
}

#endif // QUENTA_TINYFORMAT_H
