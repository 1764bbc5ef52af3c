#include <tinyformat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Colour { Red, Green };
std::ostream& operator<<(std::ostream& os, Colour c) { return os << (c == Colour::Red ? "red" : "green"); }
struct Point {
    int x, y;
};
std::ostream& operator<<(std::ostream& os, const Point& p) { return os << '(' << p.x << ',' << p.y << ')'; }
enum class Level : uint8_t { Low = 3 };
enum Plain { PLAIN_SEVEN = 7 };

struct FormatCase {
    std::string name;
    std::function<std::string()> run;
    std::string expected;
};

TEST(TinyformatTests, FormatTable)
{
    const char text_array[] = "arr";
    const char* const null_text{nullptr};
    const std::string quoted_input{"a\"b&c"};
    const std::atomic<int> atomic_value{42};
    const std::vector<FormatCase> cases{
        {"bool under %s", [] { return tfm::format("%s %s", true, false); }, "true false"},
        {"bool under %d", [] { return tfm::format("%d %i %u", true, false, true); }, "1 0 1"},
        {"unsigned char under %s and %c", [] { return tfm::format("%s%c", static_cast<unsigned char>('A'), static_cast<unsigned char>('B')); }, "AB"},
        {"unsigned char under %d and %x", [] { return tfm::format("%d %x %u", static_cast<unsigned char>(200), static_cast<unsigned char>(255), static_cast<unsigned char>(7)); }, "200 ff 7"},
        {"unsigned char not truncated", [] { return tfm::format("%.0s|%3s", static_cast<unsigned char>('z'), static_cast<unsigned char>('y')); }, "z|  y"},
        {"%c of 65", [] { return tfm::format("%c", 65); }, "A"},
        {"%.2f of an int", [] { return tfm::format("%.2f", 7); }, "7"},
        {"integers alike under s d i u", [] { return tfm::format("%s %d %i %u", -5, -5, -5, 5U); }, "-5 -5 -5 5"},
        {"%08x of -1", [] { return tfm::format("%08x", int32_t{-1}); }, "ffffffff"},
        {"%x of negative int64", [] { return tfm::format("%x", int64_t{-1}); }, "ffffffffffffffff"},
        {"%016x of 2^40", [] { return tfm::format("%016x", uint64_t{1} << 40); }, "0000010000000000"},
        {"0x%08x of 2^40", [] { return tfm::format("0x%08x", uint64_t{1} << 40); }, "0x10000000000"},
        {"0x%08x of small", [] { return tfm::format("0x%08x", uint64_t{0xab}); }, "0x000000ab"},
        {"%X upper", [] { return tfm::format("%X %#x %#X", 0xabcU, 0x1f, 0x1f); }, "ABC 0x1f 0X1F"},
        {"%o", [] { return tfm::format("%o %#o", 8, 8); }, "10 010"},
        {"%u and %x of uint32 max", [] { return tfm::format("%u %x", uint32_t{0xffffffff}, uint32_t{0xffffffff}); }, "4294967295 ffffffff"},
        {"%d of int64 extremes", [] { return tfm::format("%d %d", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()); }, "-9223372036854775808 9223372036854775807"},
        {"%u of uint64 max", [] { return tfm::format("%u", std::numeric_limits<uint64_t>::max()); }, "18446744073709551615"},
        {"long, long long and unsigned forms", [] { return tfm::format("%ld %lld %lu %llu %hu %hhd", -1L, -2LL, 3UL, 4ULL, static_cast<unsigned short>(5), static_cast<signed char>(6)); }, "-1 -2 3 4 5 6"},
        {"%08d zero-pads after the sign", [] { return tfm::format("%08d|%08d", 42, -42); }, "00000042|-0000042"},
        {"flags + and space", [] { return tfm::format("%+d %+d % d % d", 5, -5, 5, -5); }, "+5 -5  5 -5"},
        {"left adjust wins over zero", [] { return tfm::format("%-05d|", 3); }, "3    |"},
        {"doubles", [] { return tfm::format("%.2f %g %f %.4f %e", 3.14159, 0.0001, 1.5, 2.0, 12345.678); }, "3.14 0.0001 1.500000 2.0000 1.234568e+04"},
        {"double under %s is %g", [] { return tfm::format("%s %s %s", 1.0, 0.1, 1e20); }, "1 0.1 1e+20"},
        {"float widened", [] { return tfm::format("%.3f", 0.5f); }, "0.500"},
        {"double flags and width", [] { return tfm::format("%+.1f|%08.2f|%-8.2f|% .1f", 1.25, -3.5, 2.0, 1.0); }, "+1.2|-0003.50|2.00    | 1.0"},
        {"double uppercase and alternate", [] { return tfm::format("%E %G %#.0f %#g", 1e-10, 1e-10, 3.0, 1.0); }, "1.000000E-10 1E-10 3. 1.00000"},
        {"hex float", [] { return tfm::format("%a %A", 1.0, 0.5); }, "0x1p+0 0X1P-1"},
        {"infinity is not zero-padded", [] { return tfm::format("%05f|%F", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()); }, "  inf|-INF"},
        {"%5.2s truncates", [] { return tfm::format("%5.2s|", "abcdef"); }, "   ab|"},
        {"precision truncates std::string and string_view", [] { return tfm::format("%.3s %.1s", std::string{"hello"}, std::string_view{"xyz"}); }, "hel x"},
        {"%*s and %-*s", [] { return tfm::format("[%*s][%-*s]", 5, "ab", 4, "c"); }, "[   ab][c   ]"},
        {"negative * width adjusts left", [] { return tfm::format("[%*d]", -4, 7); }, "[7   ]"},
        {"* precision", [] { return tfm::format("%.*f %.*s", 2, 3.14159, 1, "xyz"); }, "3.14 x"},
        {"negative * precision is none", [] { return tfm::format("%.*f", -1, 0.5); }, "0.500000"},
        {"positional", [] { return tfm::format("%2$s %1$s", "world", "hello"); }, "hello world"},
        {"positional reuse and four values", [] { return tfm::format("%1$s%2$s%3$s%4$s%1$s", 1, 2, 3, 4); }, "12341"},
        {"positional width", [] { return tfm::format("[%2$*1$d]", 4, 9); }, "[   9]"},
        {"%% without values", [] { return tfm::format("100%%"); }, "100%"},
        {"%% between conversions", [] { return tfm::format("%d%%%s", 5, "x"); }, "5%x"},
        {"%x of a text is the text", [] { return tfm::format("%x|%u|%d", "abc", std::string{"def"}, "g"); }, "abc|def|g"},
        {"%i with width pads a text", [] { return tfm::format("[%8i][%-8i]", "ab", "cd"); }, "[      ab][cd      ]"},
        {"char array up to its NUL", [text_array] { return tfm::format("%s", text_array); }, "arr"},
        {"quoted string", [&quoted_input] { return tfm::format("%s", std::quoted(quoted_input, '"', '&')); }, "\"a&\"b&&c\""},
        {"own operator<<", [] { return tfm::format("%s/%s", Colour::Red, Colour::Green); }, "red/green"},
        {"own operator<< of a record", [] { return tfm::format("%s|%-7s|", Point{1, -2}, Point{3, 4}); }, "(1,-2)|(3,4)  |"},
        {"own operator<< with width and truncation", [] { return tfm::format("[%6s][%.2s]", Colour::Green, Colour::Red); }, "[ green][re]"},
        {"enum without operator<< is its integer", [] { return tfm::format("%d %s %02x", Level::Low, PLAIN_SEVEN, Level::Low); }, "3 7 03"},
        {"atomic read once", [&atomic_value] { return tfm::format("%d", atomic_value); }, "42"},
        {"length modifiers ignored", [] { return tfm::format("%ld|%zu|%lld|%hhx", 1, size_t{2}, 3LL, 255); }, "1|2|3|ff"},
        {"null text stops the stream", [null_text] { return tfm::format("a%sb%dc", null_text, 5); }, "a"},
        {"%p of a null pointer", [] { return tfm::format("%p", static_cast<const void*>(nullptr)); }, "0"},
        {"non-positional after positional needs none", [] { return tfm::format("%s and %1$s", "x"); }, "x and x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.name;
    }
}

TEST(TinyformatTests, PointerConversion)
{
    int x{0};
    const char* text{"abc"};
    std::ostringstream expected;
    expected << static_cast<const void*>(&x);
    EXPECT_EQ(tfm::format("%p", &x), expected.str());
    EXPECT_EQ(tfm::format("%s", &x), expected.str());
    std::ostringstream text_address;
    text_address << static_cast<const void*>(text);
    EXPECT_EQ(tfm::format("%p", text), text_address.str());
}

TEST(TinyformatTests, StreamStateRestored)
{
    std::ostringstream out;
    out << std::hex << std::setfill('*') << std::setprecision(3) << std::left;
    out.width(12);
    tfm::format(out, "%d %08.2f %5s|", 255, 1.0, "x");
    EXPECT_EQ(out.str(), "255 00001.00     x|");
    EXPECT_EQ(out.flags(), std::ios_base::hex | std::ios_base::left | std::ios_base::skipws);
    EXPECT_EQ(out.fill(), '*');
    EXPECT_EQ(out.precision(), 3);
    EXPECT_EQ(out.width(), 12);
    out << 255;
    EXPECT_EQ(out.str(), "255 00001.00     x|ff**********");
}

TEST(TinyformatTests, StrprintfChecksLiteralAtCompileTime)
{
    EXPECT_EQ(strprintf("%s-%d", "a", 1), "a-1");
    EXPECT_EQ(strprintf("%*s", 3, "b"), "  b");
    EXPECT_EQ(strprintf("%2$s%1$s", "x", "y"), "yx");
    EXPECT_EQ(strprintf("no values, 100%%"), "no values, 100%");
}

// The counting rule behind util::ConstevalFormatString. A literal for which it
// disagrees with the number of values does not compile.
using util::format_conversion::CountFormatValues;
static_assert(CountFormatValues("") == 0);
static_assert(CountFormatValues("%%") == 0);
static_assert(CountFormatValues("%s %d %%") == 2);
static_assert(CountFormatValues("%*s %-*.*f") == 5);
static_assert(CountFormatValues("%2$s %1$s %2$s") == 2);
static_assert(CountFormatValues("%3$s") == 3);
static_assert(CountFormatValues("%1$*2$d") == 2);
static_assert(CountFormatValues("%ld %lld %zu") == 3);
// Texts the formatter rejects whatever the values:
static_assert(CountFormatValues("%") == -1);
static_assert(CountFormatValues("abc %5") == -1);
static_assert(CountFormatValues("%n") == -1);
static_assert(CountFormatValues("%0$s") == -1);
static_assert(CountFormatValues("%1$s %s") == -1);
static_assert(CountFormatValues("%1$*d") == -1);

static_assert(util::ConstevalFormatString<2>{"%s %s"}.fmt[0] == '%');

struct ErrorCase {
    std::string name;
    std::function<std::string()> run;
    std::string error;
};

TEST(TinyformatTests, FormatErrors)
{
    const std::vector<ErrorCase> cases{
        {"too many conversions", [] { return tfm::format("%s %s", 1); }, "tinyformat: Too many conversion specifiers in format string"},
        {"too few conversions", [] { return tfm::format("%s", 1, 2); }, "tinyformat: Not enough conversion specifiers in format string"},
        {"too few conversions, no conversion at all", [] { return tfm::format("text", 1); }, "tinyformat: Not enough conversion specifiers in format string"},
        {"text as width", [] { return tfm::format("%*s", "x", "y"); }, "tinyformat: Cannot convert from argument type to integer for use as variable width or precision"},
        {"own type as precision", [] { return tfm::format("%.*s", Point{1, 2}, "y"); }, "tinyformat: Cannot convert from argument type to integer for use as variable width or precision"},
        {"unterminated", [] { return tfm::format("abc %-5", 1); }, "tinyformat: Conversion spec incorrectly terminated by end of string"},
        {"lone percent", [] { return tfm::format("%"); }, "tinyformat: Conversion spec incorrectly terminated by end of string"},
        {"%n", [] { return tfm::format("%n", 1); }, "tinyformat: %n conversion spec not supported"},
        {"no value for *", [] { return tfm::format("%*d"); }, "tinyformat: Not enough arguments to read variable width or precision"},
        {"no value for .*", [] { return tfm::format("%*.*f", 2); }, "tinyformat: Not enough arguments to read variable width or precision"},
        {"positional too high", [] { return tfm::format("%3$s", 1, 2); }, "tinyformat: Positional argument out of range"},
        {"positional zero", [] { return tfm::format("%0$s", 1); }, "tinyformat: Positional argument out of range"},
        {"non-positional after positional", [] { return tfm::format("%1$s %s", 1, 2); }, "tinyformat: Non-positional argument used after a positional one"},
    };
    for (const auto& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const tfm::format_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.error) << c.name;
        }
    }
}

TEST(TinyformatTests, TextBeforeFailureStaysInStream)
{
    std::ostringstream out;
    EXPECT_THROW(tfm::format(out, "ab%dcd%d", 1), tfm::format_error);
    EXPECT_EQ(out.str(), "ab1cd");
    const std::runtime_error& as_runtime{tfm::format_error{"x"}};
    EXPECT_EQ(std::string{as_runtime.what()}, "tinyformat: x");
}

TEST(TinyformatTests, NullTextSetsBadBit)
{
    std::ostringstream out;
    const char* null_text{nullptr};
    tfm::format(out, "x%sy", null_text);
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(out.str(), "x");
}

TEST(TinyformatTests, FormatArgsWithDescriptors)
{
    const int width{6};
    const std::string text{"abc"};
    const tfm::FormatArg args[]{tfm::FormatArg{width}, tfm::FormatArg{text}};
    EXPECT_EQ(args[0].m_toIntImpl(args[0].m_value), 6);
    EXPECT_THROW(args[1].m_toIntImpl(args[1].m_value), tfm::format_error);
    std::ostringstream out;
    tfm::FormatArgs(out, "[%*s] 50%%", args, 2);
    EXPECT_EQ(out.str(), "[   abc] 50%");
    std::ostringstream literal_only;
    tfm::FormatArgs(literal_only, "%%%%", nullptr, 0);
    EXPECT_EQ(literal_only.str(), "%%");
}

TEST(TinyformatTests, ToIntKinds)
{
    EXPECT_EQ(tfm::format("[%*d]", true, 5), "[5]");
    EXPECT_EQ(tfm::format("[%*d]", 3.9, 5), "[  5]");
    EXPECT_EQ(tfm::format("[%*d]", 2.5f, 5), "[ 5]");
    EXPECT_EQ(tfm::format("[%*d]", uint64_t{3}, 5), "[  5]");
    EXPECT_EQ(tfm::format("[%.*f]", std::numeric_limits<double>::quiet_NaN(), 0.5), "[0]");
}

} // namespace
