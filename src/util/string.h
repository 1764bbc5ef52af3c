// Locale-independent string helpers and the compile-time checked format literal.
//
// Everything here treats text as bytes and only ever touches ASCII letters and
// blanks, so results never depend on the process locale.
// Thread-safety: pure functions without shared state.
#ifndef QUENTA_UTIL_STRING_H
#define QUENTA_UTIL_STRING_H

#include <util/format_conversion.h>

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {
namespace detail {
// Deliberately not constexpr: calling one of these inside the consteval
// constructor below is what turns a bad literal into a compile error that
// names the problem.
void FormatLiteralIsMalformed();
void FormatLiteralValueCountMismatch();
} // namespace detail

/**
 * A format literal whose number of conversions is checked against the number
 * of values at compile time. "%%" needs no value, each "*" needs one, and
 * positional conversions need as many as their highest index.
 */
template <unsigned num_params>
struct ConstevalFormatString {
    const char* const fmt;

    consteval ConstevalFormatString(const char* str) : fmt{str}
    {
        const int count{format_conversion::CountFormatValues(str)};
        if (count < 0) detail::FormatLiteralIsMalformed();
        if (static_cast<unsigned>(count) != num_params) detail::FormatLiteralValueCountMismatch();
    }
};
} // namespace util

/** The blanks that the parsers trim. */
inline constexpr std::string_view WHITESPACE_CHARS{" \f\n\r\t\v"};

/** Splits at every separator character; n separators give n + 1 pieces, "" gives one empty piece. */
std::vector<std::string> SplitString(std::string_view text, std::string_view separators);
std::vector<std::string> SplitString(std::string_view text, char separator);

/**
 * Like SplitString, but the pieces are views into `text`. With
 * `keep_separators` each separator stays as the last character of the piece it ends.
 */
std::vector<std::string_view> SplitStringView(std::string_view text, std::string_view separators, bool keep_separators = false);

/** Joins the elements with the separator between each two. */
template <typename Range>
std::string JoinStrings(const Range& list, std::string_view separator)
{
    std::string out;
    bool first{true};
    for (const auto& item : list) {
        if (!first) out.append(separator);
        first = false;
        out.append(std::string_view{item});
    }
    return out;
}

/** Replaces every occurrence, left to right, without re-scanning inserted text. An empty search changes nothing. */
void ReplaceAllText(std::string& text, std::string_view search, std::string_view replacement);

/** The character with ASCII A-Z lowered, or raised for ToUpperAscii; every other byte as it is. */
constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

/** A copy with ASCII A-Z lowered; all other bytes unchanged. */
std::string ToLowerCopy(std::string_view text);

/** Upper-cases the first character when it is an ASCII lower-case letter. */
std::string CapitalizeFirst(std::string text);

/** ASCII case-insensitive equality: same length and equal bytes after lowering A-Z. */
bool SpanEquals(std::string_view a, std::string_view b);

/** The text without the given characters at either end. */
std::string_view TrimStringView(std::string_view text, std::string_view pattern = WHITESPACE_CHARS);
std::string TrimString(std::string_view text, std::string_view pattern = WHITESPACE_CHARS);

/**
 * Word-wraps `text` at blanks so that no line holds more than `width`
 * characters besides its indent; every non-empty line after the first (also
 * after an explicit "\n") starts with `indent` blanks. A word longer than the width
 * stays whole on a line of its own. Blanks at a wrap point are dropped.
 */
std::string FormatParagraph(std::string_view text, size_t width = 79, size_t indent = 0);

/** Each item prefixed with "- ", joined by the separator; an empty list gives "". */
std::string FormatDetailList(const std::vector<std::string>& items, std::string_view separator);

/** Decimal text of an integer, independent of the locale. */
template <std::integral T>
std::string FormatValueToString(T value)
{
    char buf[24];
    const auto res{std::to_chars(buf, buf + sizeof(buf), value)};
    return std::string(buf, res.ptr);
}

#endif // QUENTA_UTIL_STRING_H
