#include <tinyformat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ios>
#include <locale>

namespace tinyformat {

format_error::format_error(const std::string& what) : std::runtime_error{"tinyformat: " + what} {}

namespace {
using util::format_conversion::NEXT_VALUE;
using util::format_conversion::NO_VALUE;
using util::format_conversion::ParseError;

/** Puts the stream's formatting state back however FormatArgs is left. */
class StreamStateSaver
{
public:
    explicit StreamStateSaver(std::ostream& out)
        : m_out{out}, m_flags{out.flags()}, m_fill{out.fill()}, m_width{out.width()}, m_precision{out.precision()} {}
    ~StreamStateSaver()
    {
        m_out.flags(m_flags);
        m_out.fill(m_fill);
        m_out.width(m_width);
        m_out.precision(m_precision);
    }
    StreamStateSaver(const StreamStateSaver&) = delete;
    StreamStateSaver& operator=(const StreamStateSaver&) = delete;

private:
    std::ostream& m_out;
    const std::ios_base::fmtflags m_flags;
    const char m_fill;
    const std::streamsize m_width;
    const std::streamsize m_precision;
};

/**
 * Writes `body` padded to the conversion's width: blanks on the right with
 * '-', zeros at `zero_at` (after a sign or "0x") with '0', blanks on the left
 * otherwise. `zero_at` is npos for values that are never zero-padded.
 */
void WritePadded(std::ostream& out, const Conversion& c, std::string_view body, size_t zero_at = std::string_view::npos)
{
    const size_t width{static_cast<size_t>(std::max(c.width, 0))};
    if (body.size() >= width) {
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        return;
    }
    const std::string pad(width - body.size(), !c.left && c.zero && zero_at != std::string_view::npos ? '0' : ' ');
    std::string text;
    text.reserve(width);
    if (c.left) {
        text.append(body).append(pad);
    } else if (pad[0] == '0') {
        text.append(body.substr(0, zero_at)).append(pad).append(body.substr(zero_at));
    } else {
        text.append(pad).append(body);
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

char SignChar(const Conversion& c, bool negative)
{
    if (negative) return '-';
    if (c.plus) return '+';
    if (c.space) return ' ';
    return '\0';
}

bool IsUpperLetter(char letter) { return letter == 'X' || letter == 'E' || letter == 'F' || letter == 'G' || letter == 'A'; }

/** Raises the letters of a number's text for the upper-case conversions, whatever the process locale. */
void RaiseLetters(std::string& text)
{
    std::transform(text.begin(), text.end(), text.begin(), ToUpperAscii);
}

/** Resolves a "*" of a conversion into its number; NO_VALUE leaves `fallback`. */
int ReadStarValue(int index, int fallback, bool& positional, int& next_arg, const FormatArg* args, int count)
{
    if (index == NO_VALUE) return fallback;
    if (index == NEXT_VALUE) {
        if (positional) throw format_error("Non-positional argument used after a positional one");
        if (next_arg >= count) throw format_error("Not enough arguments to read variable width or precision");
        const FormatArg& arg{args[next_arg++]};
        return arg.m_toIntImpl(arg.m_value);
    }
    if (index < 1 || index > count) throw format_error("Positional argument out of range");
    positional = true;
    return args[index - 1].m_toIntImpl(args[index - 1].m_value);
}

/** The conversion as text with every "*" replaced by its number and without length modifiers. */
std::string CanonicalConversion(const Conversion& c)
{
    std::string text{"%"};
    if (c.left) text += '-';
    if (c.plus) text += '+';
    if (c.space) text += ' ';
    if (c.alt) text += '#';
    if (c.zero) text += '0';
    if (c.width > 0) text += std::to_string(c.width);
    if (c.precision >= 0) text.append(".").append(std::to_string(c.precision));
    text += c.letter;
    return text;
}
} // namespace

namespace detail {

void WriteInteger(std::ostream& out, const Conversion& c, bool negative, unsigned long long magnitude, unsigned long long bits)
{
    if (c.letter == 'c') {
        WriteChar(out, c, static_cast<char>(bits));
        return;
    }
    // A precision never applies to integers: "%.2f" of 7 writes "7".
    char buf[32];
    std::string body;
    size_t zero_at{0};
    switch (c.letter) {
    case 'x':
    case 'X':
    case 'p': {
        if ((c.alt || c.letter == 'p') && bits != 0) body = c.letter == 'X' ? "0X" : "0x";
        const auto res{std::to_chars(buf, buf + sizeof(buf), bits, 16)};
        std::string digits(buf, res.ptr);
        if (c.letter == 'X') RaiseLetters(digits);
        zero_at = body.size();
        body += digits;
        break;
    }
    case 'o': {
        const auto res{std::to_chars(buf, buf + sizeof(buf), bits, 8)};
        if (c.alt && bits != 0) body = "0";
        body.append(buf, res.ptr);
        break;
    }
    default: {
        if (const char sign{SignChar(c, negative)}) body += sign;
        zero_at = body.size();
        const auto res{std::to_chars(buf, buf + sizeof(buf), magnitude)};
        body.append(buf, res.ptr);
        break;
    }
    }
    WritePadded(out, c, body, zero_at);
}

void WriteDouble(std::ostream& out, const Conversion& c, double value)
{
    const char letter{ToLowerAscii(c.letter)};
    std::string body;
    if (c.alt) {
        // The alternate form (a decimal point always, trailing zeros of %g
        // kept) is what the stream's showpoint gives.
        std::ostringstream oss;
        oss.imbue(std::locale::classic());
        oss.setf(std::ios_base::showpoint);
        if (c.plus) oss.setf(std::ios_base::showpos);
        if (letter == 'f') oss.setf(std::ios_base::fixed, std::ios_base::floatfield);
        if (letter == 'e') oss.setf(std::ios_base::scientific, std::ios_base::floatfield);
        if (letter == 'a') oss.setf(std::ios_base::fixed | std::ios_base::scientific, std::ios_base::floatfield);
        oss.precision(c.precision >= 0 ? c.precision : 6);
        oss << value;
        body = oss.str();
    } else {
        std::chars_format format{std::chars_format::general};
        if (letter == 'f') format = std::chars_format::fixed;
        if (letter == 'e') format = std::chars_format::scientific;
        if (letter == 'a') format = std::chars_format::hex;
        // Fixed notation of a large double needs up to 309 digits before the point.
        std::string buf(330 + static_cast<size_t>(std::max(c.precision, 6)), '\0');
        std::to_chars_result res;
        if (letter == 'a' && c.precision < 0) {
            res = std::to_chars(buf.data(), buf.data() + buf.size(), value, format);
        } else {
            res = std::to_chars(buf.data(), buf.data() + buf.size(), value, format, c.precision >= 0 ? c.precision : 6);
        }
        const bool negative{std::signbit(value) && !std::isnan(value)};
        const char* digits{buf.data() + (buf[0] == '-' ? 1 : 0)};
        if (const char sign{SignChar(c, negative)}) body += sign;
        if (letter == 'a') body += "0x";
        body.append(digits, static_cast<size_t>(res.ptr - digits));
    }
    if (IsUpperLetter(c.letter)) RaiseLetters(body);
    // Infinity and NaN are padded with blanks, never zeros.
    size_t zero_at{std::string_view::npos};
    if (std::isfinite(value)) {
        zero_at = body.find_first_not_of("+- ");
        if (letter == 'a') zero_at += 2;
    }
    WritePadded(out, c, body, zero_at);
}

void WriteText(std::ostream& out, const Conversion& c, std::string_view text, int ntrunc)
{
    if (ntrunc >= 0 && static_cast<size_t>(ntrunc) < text.size()) text = text.substr(0, static_cast<size_t>(ntrunc));
    WritePadded(out, c, text);
}

void WriteChar(std::ostream& out, const Conversion& c, char ch)
{
    WritePadded(out, c, std::string_view{&ch, 1});
}

void WritePointer(std::ostream& out, const Conversion& c, const void* ptr)
{
    Conversion hex{c};
    hex.letter = 'p';
    const auto bits{static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(ptr))};
    WriteInteger(out, hex, false, bits, bits);
}

void WriteStreamed(std::ostream& out, const Conversion& c, int ntrunc, void (*write)(std::ostream&, const void*), const void* value)
{
    std::ostringstream oss;
    oss.imbue(out.getloc());
    if (c.plus) oss.setf(std::ios_base::showpos);
    if (c.alt) oss.setf(std::ios_base::showbase | std::ios_base::showpoint);
    if (IsUpperLetter(c.letter)) oss.setf(std::ios_base::uppercase);
    switch (c.letter) {
    case 'x':
    case 'X': oss.setf(std::ios_base::hex, std::ios_base::basefield); break;
    case 'o': oss.setf(std::ios_base::oct, std::ios_base::basefield); break;
    case 'f':
    case 'F': oss.setf(std::ios_base::fixed, std::ios_base::floatfield); break;
    case 'e':
    case 'E': oss.setf(std::ios_base::scientific, std::ios_base::floatfield); break;
    default: break;
    }
    if (c.precision >= 0) oss.precision(c.precision);
    write(oss, value);
    WriteText(out, c, oss.view(), ntrunc);
}

void ThrowNotConvertibleToInt()
{
    throw format_error("Cannot convert from argument type to integer for use as variable width or precision");
}

} // namespace detail

void FormatArgs(std::ostream& out, const char* fmt, const FormatArg* args, int count)
{
    const StreamStateSaver saver{out};
    // The values' own writers pad; the stream must not pad a second time.
    out.width(0);
    int next_arg{0};
    bool positional{false};
    const char* p{fmt};
    while (true) {
        const char* literal{p};
        while (*p != '\0' && *p != '%') ++p;
        out.write(literal, p - literal);
        if (*p == '\0') break;
        if (p[1] == '%') {
            out.put('%');
            p += 2;
            continue;
        }
        Conversion c{util::format_conversion::ParseConversion(p)};
        if (c.error == ParseError::EndOfString) throw format_error("Conversion spec incorrectly terminated by end of string");
        if (c.error == ParseError::PercentN) throw format_error("%n conversion spec not supported");
        int index{-1};
        if (c.position != -1) {
            if (c.position < 1 || c.position > count) throw format_error("Positional argument out of range");
            positional = true;
            index = c.position - 1;
        }
        const int width{ReadStarValue(c.width_value, c.width, positional, next_arg, args, count)};
        if (width < 0) c.left = true; // a negative "*" width means left adjustment, as in printf
        c.width = width < 0 ? (width == INT_MIN ? INT_MAX : -width) : width;
        c.precision = ReadStarValue(c.precision_value, c.precision, positional, next_arg, args, count);
        if (c.precision < 0) c.precision = -1; // a negative "*" precision counts as none
        if (index == -1) {
            if (positional) throw format_error("Non-positional argument used after a positional one");
            if (next_arg >= count) throw format_error("Too many conversion specifiers in format string");
            index = next_arg++;
        }
        const std::string text{CanonicalConversion(c)};
        const int ntrunc{c.letter == 's' ? c.precision : -1};
        args[index].m_formatImpl(out, text.data(), text.data() + text.size(), ntrunc, args[index].m_value);
        p = c.end;
    }
    if (!positional && next_arg < count) throw format_error("Not enough conversion specifiers in format string");
}

} // namespace tinyformat
