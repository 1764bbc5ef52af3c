// The grammar of one printf-style conversion.
//
// Both the run-time formatter (tinyformat) and the compile-time check of
// format literals (util::ConstevalFormatString) read format texts through this
// one parser, so a literal that passes the check is read the same way when it
// is formatted.
// Thread-safety: pure constexpr functions without state.
#ifndef QUENTA_UTIL_FORMAT_CONVERSION_H
#define QUENTA_UTIL_FORMAT_CONVERSION_H

namespace util::format_conversion {

enum class ParseError {
    None,
    EndOfString, //!< the text ends before the conversion letter
    PercentN,    //!< "%n" writes to memory and is never supported
};

/** Value index of a width or precision that is written as a number, not as "*". */
inline constexpr int NO_VALUE{-2};
/** Value index of a bare "*": the next value in order. */
inline constexpr int NEXT_VALUE{-1};

/** One conversion "%[N$][flags][width][.precision][length]letter" as written in a format text. */
struct Conversion {
    const char* end{nullptr}; //!< one past the conversion letter
    int position{-1};         //!< N of a positional "%N$" (1-based as written), -1 when not positional
    bool left{false};         //!< '-'
    bool plus{false};         //!< '+'
    bool space{false};        //!< ' '
    bool alt{false};          //!< '#'
    bool zero{false};         //!< '0'
    int width{0};
    int width_value{NO_VALUE}; //!< NO_VALUE, NEXT_VALUE ("*") or N as written ("*N$")
    int precision{-1};         //!< -1 when no precision is written
    int precision_value{NO_VALUE};
    char letter{'\0'};
    ParseError error{ParseError::None};
};

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/** Reads decimal digits; saturates long before int overflow (such numbers are out of every range anyway). */
constexpr int ReadNumber(const char*& p)
{
    int n{0};
    while (IsDigit(*p)) {
        if (n < 100'000'000) n = n * 10 + (*p - '0');
        ++p;
    }
    return n;
}

/** After a '*': "N$" names a value, anything else means the next value. */
constexpr int ReadStar(const char*& p)
{
    const char* q{p};
    if (IsDigit(*q)) {
        const int n{ReadNumber(q)};
        if (*q == '$') {
            p = q + 1;
            return n;
        }
    }
    return NEXT_VALUE;
}

/** Parses the conversion whose '%' is at `p` (the caller has already handled "%%"). */
constexpr Conversion ParseConversion(const char* p)
{
    Conversion c;
    ++p; // the '%'
    if (IsDigit(*p)) {
        const char* q{p};
        const int n{ReadNumber(q)};
        if (*q == '$') {
            c.position = n;
            p = q + 1;
        }
    }
    for (;; ++p) {
        if (*p == '-') {
            c.left = true;
        } else if (*p == '+') {
            c.plus = true;
        } else if (*p == ' ') {
            c.space = true;
        } else if (*p == '#') {
            c.alt = true;
        } else if (*p == '0') {
            c.zero = true;
        } else {
            break;
        }
    }
    if (*p == '*') {
        ++p;
        c.width_value = ReadStar(p);
    } else {
        c.width = ReadNumber(p);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            c.precision_value = ReadStar(p);
        } else {
            c.precision = ReadNumber(p);
        }
    }
    // Length modifiers carry no meaning here: every value knows its own type.
    while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 't') ++p;
    if (*p == '\0') {
        c.error = ParseError::EndOfString;
        c.end = p;
        return c;
    }
    c.letter = *p;
    c.end = p + 1;
    if (c.letter == 'n') c.error = ParseError::PercentN;
    return c;
}

/**
 * Number of values a format text consumes, or -1 when the formatter would
 * reject the text whatever the values (malformed conversion, "%0$", or a
 * non-positional use after a positional one). Each bare "*" consumes a value;
 * positional conversions need as many values as their highest index.
 */
constexpr int CountFormatValues(const char* fmt)
{
    int sequential{0};
    int highest{0};
    bool positional{false};
    // Returns false when the use is invalid.
    const auto use = [&](int index) {
        if (index == NO_VALUE) return true;
        if (index == NEXT_VALUE) {
            if (positional) return false;
            ++sequential;
            return true;
        }
        if (index < 1) return false;
        positional = true;
        if (index > highest) highest = index;
        return true;
    };
    for (const char* p{fmt}; *p != '\0';) {
        if (*p != '%') {
            ++p;
            continue;
        }
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        const Conversion c{ParseConversion(p)};
        if (c.error != ParseError::None) return -1;
        if (c.position != -1 && !use(c.position)) return -1;
        if (!use(c.width_value) || !use(c.precision_value)) return -1;
        if (c.position == -1 && !use(NEXT_VALUE)) return -1;
        p = c.end;
    }
    return sequential > highest ? sequential : highest;
}

} // namespace util::format_conversion

#endif // QUENTA_UTIL_FORMAT_CONVERSION_H
