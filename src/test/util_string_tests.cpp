#include <util/string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(UtilStringTests, SplitString)
{
    struct Case {
        std::string_view text;
        std::string_view separators;
        Pieces expected;
    };
    const std::vector<Case> cases{
        {"", ",", {""}},
        {"abc", ",", {"abc"}},
        {"a,b", ",", {"a", "b"}},
        {",a,,b,", ",", {"", "a", "", "b", ""}},
        {"a-b+c", "+-", {"a", "b", "c"}},
        {"a,b", "", {"a,b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitString(c.text, c.separators), c.expected) << c.text;
    }
    EXPECT_EQ(SplitString("x;y;", ';'), (Pieces{"x", "y", ""}));
    EXPECT_EQ(SplitString(std::string_view{"a\0b", 3}, '\0'), (Pieces{"a", "b"}));
}

TEST(UtilStringTests, SplitStringViewKeepsSeparatorsWhenAsked)
{
    const std::string text{"pk(a),pk(b))"};
    const auto dropped{SplitStringView(text, ")")};
    EXPECT_EQ(dropped, (std::vector<std::string_view>{"pk(a", ",pk(b", "", ""}));
    const auto kept{SplitStringView(text, ")", true)};
    EXPECT_EQ(kept, (std::vector<std::string_view>{"pk(a)", ",pk(b)", ")", ""}));
    // Views point into the original text.
    EXPECT_EQ(kept[0].data(), text.data());
}

TEST(UtilStringTests, JoinAndReplace)
{
    EXPECT_EQ(JoinStrings(Pieces{}, ", "), "");
    EXPECT_EQ(JoinStrings(Pieces{"a"}, ", "), "a");
    EXPECT_EQ(JoinStrings(std::vector<std::string_view>{"a", "b", "c"}, ", "), "a, b, c");

    struct Case {
        std::string text;
        std::string_view search;
        std::string_view replacement;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"aaa", "a", "aa", "aaaaaa"}, // inserted text is not scanned again
        {"abcabc", "bc", "", "aa"},
        {"abc", "", "x", "abc"},
        {"%s and %s", "%s", "%w", "%w and %w"},
        {"xyz", "q", "r", "xyz"},
    };
    for (auto c : cases) {
        ReplaceAllText(c.text, c.search, c.replacement);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(UtilStringTests, AsciiCaseHelpers)
{
    EXPECT_EQ(ToLowerCopy("AbC-Z\xc3\x84@["), "abc-z\xc3\x84@[");
    EXPECT_EQ(CapitalizeFirst("hello"), "Hello");
    EXPECT_EQ(CapitalizeFirst("Hello"), "Hello");
    EXPECT_EQ(CapitalizeFirst("1abc"), "1abc");
    EXPECT_EQ(CapitalizeFirst(""), "");
    EXPECT_TRUE(SpanEquals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(SpanEquals("abc", "abcd"));
    EXPECT_FALSE(SpanEquals("[", "{")); // differ by 0x20 but are not letters
    EXPECT_TRUE(SpanEquals("", ""));
}

TEST(UtilStringTests, Trim)
{
    EXPECT_EQ(TrimStringView(" \f\n\r\t\vab c \t"), "ab c");
    EXPECT_EQ(TrimString("   "), "");
    EXPECT_EQ(TrimString(""), "");
    EXPECT_EQ(TrimString("xxaxx", "x"), "a");
}

TEST(UtilStringTests, FormatParagraph)
{
    struct Case {
        std::string_view text;
        size_t width;
        size_t indent;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"", 79, 0, ""},
        {"test", 79, 0, "test"},
        {"a b c", 5, 0, "a b c"},       // exactly the width stays on one line
        {"a b cd", 5, 0, "a b\ncd"},    // one character more wraps
        {"aaaaa bbbbb", 5, 0, "aaaaa\nbbbbb"},
        {"aaaaaa bb", 5, 0, "aaaaaa\nbb"}, // a word longer than the width stays whole
        {"aaaaaaaa", 5, 0, "aaaaaaaa"},
        {"a b c d", 3, 2, "a b\n  c d"}, // the indent is not part of the width
        {"line one\nline two", 79, 4, "line one\n    line two"},
        {"first\n\nthird", 79, 2, "first\n\n  third"}, // no trailing blanks on an empty line
        {"a   b", 79, 0, "a   b"},     // inner blanks are kept
        {"aa    bb", 3, 0, "aa\nbb"},  // blanks at a wrap point are dropped
        {"trailing   ", 8, 0, "trailing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatParagraph(c.text, c.width, c.indent), c.expected) << c.text;
    }
    // The help-text form: no line longer than indent + width.
    const std::string help{FormatParagraph("Specify data directory. The directory must exist and be writable by the "
                                           "user running the program, or the program refuses to start.",
                                           72, 7)};
    for (const auto& line : SplitString(help, '\n')) EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(help.find("\n       "), help.find('\n'));
}

TEST(UtilStringTests, FormatDetailListAndValues)
{
    EXPECT_EQ(FormatDetailList({}, "\n"), "");
    EXPECT_EQ(FormatDetailList({"one"}, "\n"), "- one");
    EXPECT_EQ(FormatDetailList({"one", "two"}, "\n"), "- one\n- two");
    EXPECT_EQ(FormatValueToString(0), "0");
    EXPECT_EQ(FormatValueToString(1234567), "1234567");
    EXPECT_EQ(FormatValueToString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(FormatValueToString(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

} // namespace
