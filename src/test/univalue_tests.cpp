#include <json/setting_int.h>
#include <json/univalue.h>

#include <test/util/vectors.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

using namespace std::literals;

namespace {

/** Kind, stored text, keys and children all equal, recursively. */
::testing::AssertionResult SameValue(const UniValue& a, const UniValue& b)
{
    if (a.GetType() != b.GetType() || a.GetText() != b.GetText() || a.Size() != b.Size()) {
        return ::testing::AssertionFailure() << a.WriteText() << " differs from " << b.WriteText();
    }
    if (a.IsObject() && a.Keys() != b.Keys()) {
        return ::testing::AssertionFailure() << "keys differ: " << a.WriteText() << " vs " << b.WriteText();
    }
    for (size_t i{0}; i < a.Size(); ++i) {
        if (auto result{SameValue(a.ElementAt(i), b.ElementAt(i))}; !result) return result;
    }
    return ::testing::AssertionSuccess();
}

UniValue ParseOrFail(std::string_view text)
{
    UniValue value;
    EXPECT_TRUE(value.Parse(text)) << text;
    return value;
}

/** Runs `f`, expecting an exception of exactly type E (not a subclass) with that text. */
template <typename E, typename F>
void ExpectThrowText(F&& f, std::string_view text)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        if constexpr (std::is_same_v<E, std::runtime_error>) {
            EXPECT_EQ(dynamic_cast<const UniValue::type_error*>(&e), nullptr) << "a type_error, expected a plain runtime_error";
        }
        EXPECT_EQ(e.what(), text);
    }
}

void ExpectTypeError(const std::function<void()>& f, std::string_view actual, std::string_view expected)
{
    ExpectThrowText<UniValue::type_error>(
        f, "JSON value of type "s.append(actual).append(" is not of expected type ").append(expected));
}

std::string Nested(std::string_view open, std::string_view middle, std::string_view close, size_t depth)
{
    std::string text;
    for (size_t i{0}; i < depth; ++i) text += open;
    text += middle;
    for (size_t i{0}; i < depth; ++i) text += close;
    return text;
}

TEST(UniValueTests, ConstructorsGiveKindAndText)
{
    const struct {
        UniValue value;
        UniValue::VType type;
        std::string text;
    } cases[]{
        {UniValue{}, UniValue::VNULL, ""},
        {UniValue{true}, UniValue::VBOOL, "1"},
        {UniValue{false}, UniValue::VBOOL, ""},
        {UniValue{-1}, UniValue::VNUM, "-1"},
        {UniValue{std::numeric_limits<int>::min()}, UniValue::VNUM, "-2147483648"},
        {UniValue{-5L}, UniValue::VNUM, "-5"},
        {UniValue{std::numeric_limits<long long>::min()}, UniValue::VNUM, "-9223372036854775808"},
        {UniValue{4294967295U}, UniValue::VNUM, "4294967295"},
        {UniValue{std::numeric_limits<unsigned long>::max()}, UniValue::VNUM, "18446744073709551615"},
        {UniValue{std::numeric_limits<unsigned long long>::max()}, UniValue::VNUM, "18446744073709551615"},
        {UniValue{int64_t{-7}}, UniValue::VNUM, "-7"},
        {UniValue{uint16_t{65535}}, UniValue::VNUM, "65535"},
        {UniValue{int8_t{-3}}, UniValue::VNUM, "-3"},
        {UniValue{1.0}, UniValue::VNUM, "1"},
        {UniValue{"text"}, UniValue::VSTR, "text"},
        {UniValue{std::string{"a\0b", 3}}, UniValue::VSTR, std::string{"a\0b", 3}},
        {UniValue{UniValue::VNULL}, UniValue::VNULL, ""},
        {UniValue{UniValue::VOBJ}, UniValue::VOBJ, ""},
        {UniValue{UniValue::VARR}, UniValue::VARR, ""},
        {UniValue{UniValue::VSTR}, UniValue::VSTR, ""},
        {UniValue{UniValue::VNUM}, UniValue::VNUM, "0"},
        {UniValue{UniValue::VBOOL}, UniValue::VBOOL, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.GetType(), c.type) << c.text;
        EXPECT_EQ(c.value.GetText(), c.text);
        EXPECT_EQ(c.value.Size(), 0u);
        EXPECT_TRUE(c.value.Empty());
    }
    const std::string moved_from{"moved"};
    EXPECT_EQ(UniValue{std::string{moved_from}}.AsString(), "moved");
}

TEST(UniValueTests, SettersReplaceTheWholeValue)
{
    UniValue value{UniValue::VOBJ};
    value.SetKeyValue("a", 1);
    value.AssignString("s");
    EXPECT_TRUE(value.IsStr());
    EXPECT_EQ(value.Size(), 0u);
    value.AssignInt64(std::numeric_limits<int64_t>::min());
    EXPECT_EQ(value.WriteText(), "-9223372036854775808");
    value.AssignUInt64(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(value.WriteText(), "18446744073709551615");
    value.AssignBool(true);
    EXPECT_TRUE(value.IsTrue());
    value.SetNull();
    EXPECT_TRUE(value.IsNull());
    EXPECT_EQ(value.GetText(), "");
}

TEST(UniValueTests, AssignDoubleUsesSixteenSignificantDigits)
{
    const struct {
        double value;
        std::string text;
    } cases[]{
        {1.0, "1"},
        {16307.420938523983, "16307.42093852398"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {-0.0, "-0"},
        {1e20, "1e+20"},
        {1e-7, "1e-07"},
        {123456789012345678.0, "1.234567890123457e+17"},
        {std::numeric_limits<double>::denorm_min(), "4.940656458412465e-324"},
        {std::numeric_limits<double>::max(), "1.797693134862316e+308"},
    };
    for (const auto& c : cases) {
        UniValue value;
        value.AssignDouble(c.value);
        EXPECT_EQ(value.GetText(), c.text);
        // Every text it makes is a valid JSON number.
        EXPECT_TRUE(SameValue(ParseOrFail(value.WriteText()), value));
    }
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        UniValue value{"previous"};
        value.AssignDouble(bad);
        EXPECT_TRUE(value.IsNull());
        EXPECT_EQ(value.WriteText(), "null");
    }
}

TEST(UniValueTests, AssignNumTextKeepsValidNumbersVerbatim)
{
    for (const auto text : {"0.00000001", "-0", "1E+5", "123456789012345678901234567890", "0.50", "-1.0e-0"}) {
        UniValue value;
        ASSERT_TRUE(value.AssignNumText(text)) << text;
        EXPECT_TRUE(value.IsNum());
        EXPECT_EQ(value.WriteText(), text);
    }
    for (const auto text : {"", "01", "1.", ".1", "+1", "-", "1e", "0x1", " 1", "1 ", "NaN", "inf", "1,5"}) {
        UniValue value{"kept"};
        EXPECT_FALSE(value.AssignNumText(text)) << text;
        EXPECT_EQ(value.AsString(), "kept");
    }
}

TEST(UniValueTests, CompactWriting)
{
    UniValue obj{UniValue::VOBJ};
    obj.SetKeyValue("a", 1);
    UniValue arr{UniValue::VARR};
    arr.Append(true);
    arr.Append(UniValue{});
    arr.Append("x");
    obj.SetKeyValue("b", arr);
    EXPECT_EQ(obj.WriteText(), R"({"a":1,"b":[true,null,"x"]})");
    EXPECT_EQ(UniValue{UniValue::VOBJ}.WriteText(), "{}");
    EXPECT_EQ(UniValue{UniValue::VARR}.WriteText(), "[]");
    EXPECT_EQ(UniValue{false}.WriteText(), "false");
}

TEST(UniValueTests, PrettyWriting)
{
    UniValue wallets{UniValue::VARR};
    wallets.Append("a");
    wallets.Append("b");
    UniValue settings{UniValue::VOBJ};
    settings.SetKeyValue("_warning_", "do not edit");
    settings.SetKeyValue("wallet", wallets);
    settings.SetKeyValue("empty", UniValue{UniValue::VOBJ});
    settings.SetKeyValue("none", UniValue{UniValue::VARR});
    const std::string expected{
        "{\n"
        "    \"_warning_\": \"do not edit\",\n"
        "    \"wallet\": [\n"
        "        \"a\",\n"
        "        \"b\"\n"
        "    ],\n"
        "    \"empty\": {},\n"
        "    \"none\": []\n"
        "}"};
    EXPECT_EQ(settings.WriteText(4), expected);
    EXPECT_EQ(settings.WriteText(4, 1), expected); // a level of 0 counts as 1

    // A start level L indents members by L levels and the closing bracket by L - 1.
    UniValue nested{UniValue::VOBJ};
    UniValue one{UniValue::VARR};
    one.Append(1);
    nested.SetKeyValue("a", one);
    EXPECT_EQ(nested.WriteText(2, 3), "{\n      \"a\": [\n        1\n      ]\n    }");
    EXPECT_EQ(one.WriteText(1), "[\n 1\n]");
    // Scalars look the same in both forms.
    EXPECT_EQ(UniValue{"x"}.WriteText(4), "\"x\"");
    EXPECT_EQ(UniValue{}.WriteText(4, 3), "null");
}

TEST(UniValueTests, StringEscaping)
{
    const struct {
        std::string text;
        std::string json;
    } cases[]{
        {"plain", R"("plain")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"/", R"("/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string{"\0", 1}, R"("\u0000")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x0b", R"("\u000b")"},
        {"\x7f", R"("\u007f")"},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""}, // UTF-8 passes through
        {"\x80\xff", "\"\x80\xff\""},                                 // even when not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UniValue{c.text}.WriteText(), c.json);
        UniValue obj{UniValue::VOBJ};
        obj.SetKeyValue(c.text, 0);
        EXPECT_EQ(obj.WriteText(), "{" + c.json + ":0}"); // keys are escaped alike
    }
}

TEST(UniValueTests, ParseRoundTrips)
{
    const struct {
        std::string_view text;
        std::string_view compact;
    } cases[]{
        {" null ", "null"},
        {"true", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-0", "-0"},
        {"1.5e-7", "1.5e-7"},
        {"1E5", "1E5"},
        {"-0.0E+00", "-0.0E+00"},
        {"0.00000001", "0.00000001"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {R"("")", R"("")"},
        {R"("\/\"\\\b\f\n\r\t")", R"("/\"\\\b\f\n\r\t")"},
        {R"("\u00e9\u00E9")", "\"\xc3\xa9\xc3\xa9\""},
        {R"("\u20ac")", "\"\xe2\x82\xac\""},
        {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {R"("\uDBFF\uDFFF")", "\"\xf4\x8f\xbf\xbf\""},
        {R"("\u0000")", R"("\u0000")"},
        {R"("\u001F\u007f")", R"("\u001f\u007f")"},
        {"\"\xe2\x82\xac\xf4\x8f\xbf\xbf\x7f\"", "\"\xe2\x82\xac\xf4\x8f\xbf\xbf\\u007f\""},
        {"\t\r\n[ ]\n", "[]"},
        {"{ }", "{}"},
        {R"({ "a" : 1 , "a" : [ ] })", R"({"a":1,"a":[]})"},
        {R"([1,[2,[3]],{},"x",null,true])", R"([1,[2,[3]],{},"x",null,true])"},
        {R"({"":{"":""}})", R"({"":{"":""}})"},
    };
    for (const auto& c : cases) {
        const UniValue value{ParseOrFail(c.text)};
        EXPECT_EQ(value.WriteText(), c.compact) << c.text;
        EXPECT_TRUE(SameValue(ParseOrFail(value.WriteText(4)), value)) << c.text;
    }
}

TEST(UniValueTests, ParseRejectsInvalidText)
{
    const std::string_view cases[]{
        // Structure.
        "", " ", "[", "]", "{", "}", "[1,]", R"({"a":1,})", "[,1]", "{,}", R"({"a"})", R"({"a":})", "{a:1}",
        "{1:1}", R"({"a" 1})", "[1 2]", R"({"a":1 "b":2})", "[}", "{]", R"({"a":1])", "[[]", "'a'",
        // Trailing data.
        "1 2", "{} x", "[]]", "null null", R"("a""b")", "1\0"sv, "[]\0"sv, "nullx", "truefalse",
        // Whitespace outside JSON's four characters.
        "[\f]", "[\v]", "\xc2\xa0" "1", "\xef\xbb\xbf{}",
        // Literals.
        "tru", "nul", "True", "NULL", "nan", "NaN", "Infinity", "-Infinity", "undefined",
        // Numbers.
        "01", "-01", "00", "1.", ".5", "-", "+1", "1e", "1e+", "1E-", "0x10", "1.e5", "--1", "- 1", "1.5.1",
        "1e5.5", "[01]", "[1.]", "{\"a\":-}",
        // Strings.
        R"("abc)", "\"", "\"a\nb\"", "\"\t\"", "\"\x01\"", "\"\x1f\"", "\"\0\""sv, R"("\x")", R"("\u12")",
        R"("\u12g4")", R"("\U0041")", R"("\)", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")",
        R"("\ud800x")", R"("\ud800\ud800")", R"("\udfff\ud800")", R"("\ud83d\")",
        // UTF-8: overlong, encoded surrogate, above U+10FFFF, stray or missing continuation, bytes never used.
        "\"\xc0\x80\"", "\"\xc1\xbf\"", "\"\xe0\x9f\xbf\"", "\"\xf0\x8f\xbf\xbf\"", "\"\xed\xa0\x80\"",
        "\"\xed\xbf\xbf\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\x80\"", "\"\xbf\"",
        "\"\xe2\x82\"", "\"\xe2\x82\"x", "\"\xf0\x9f\x98\"", "\"\xc3\x28\"", "\"\xff\"", "\"\xfe\"",
        "{\"\xc0\x80\":1}",
    };
    for (const auto text : cases) {
        UniValue value{UniValue::VOBJ};
        value.SetKeyValue("keep", 1);
        EXPECT_FALSE(value.Parse(text)) << '\'' << text << '\'';
        EXPECT_EQ(value.WriteText(), R"({"keep":1})") << "changed by failed parse of " << text;
    }
}

TEST(UniValueTests, ParseReplacesAnyPreviousValue)
{
    UniValue value{UniValue::VOBJ};
    value.SetKeyValue("old", 1);
    ASSERT_TRUE(value.Parse("7"));
    EXPECT_TRUE(value.IsNum());
    EXPECT_EQ(value.Size(), 0u);
    ASSERT_TRUE(value.Parse("null"));
    EXPECT_TRUE(value.IsNull());
}

TEST(UniValueTests, NestingDepthLimit)
{
    constexpr size_t MAX{UniValue::MAX_PARSE_DEPTH};
    static_assert(MAX == 512);
    for (const auto& [open, close] : {std::pair{"["sv, "]"sv}, std::pair{R"({"k":)"sv, "}"sv}}) {
        UniValue value;
        ASSERT_TRUE(value.Parse(Nested(open, "1", close, MAX)));
        // The deepest value is intact and the writer reproduces the text.
        const UniValue* inner{&value};
        for (size_t i{0}; i < MAX; ++i) inner = &inner->ElementAt(0);
        EXPECT_EQ(inner->GetText(), "1");
        EXPECT_EQ(value.WriteText(), Nested(open, "1", close, MAX));

        EXPECT_FALSE(value.Parse(Nested(open, "1", close, MAX + 1)));
        EXPECT_FALSE(value.Parse(Nested(open, "[]", close, MAX)));  // an empty container counts as a level
        EXPECT_TRUE(value.Parse(Nested(open, "[]", close, MAX - 1)));
    }
    // Depth counts open containers, not how many were seen: siblings at the limit are fine.
    const std::string deep{Nested("[", "", "]", MAX)};
    UniValue value;
    EXPECT_TRUE(value.Parse("[" + deep.substr(1, deep.size() - 2) + "," + deep.substr(1, deep.size() - 2) + "]"));
    // Hostile depth fails quickly and without exhausting the stack.
    EXPECT_FALSE(value.Parse(std::string(1'000'000, '[')));
    EXPECT_FALSE(value.Parse(Nested("[", "", "]", 200'000)));
}

TEST(UniValueTests, ObjectMembersAndDuplicateKeys)
{
    UniValue obj{UniValue::VOBJ};
    obj.SetKeyValue("a", 1);
    obj.SetKeyValue("b", 2);
    obj.SetKeyValue("a", 3); // first position, last value
    EXPECT_EQ(obj.WriteText(), R"({"a":3,"b":2})");
    obj.AppendKeyValue("b", 4); // no lookup
    EXPECT_EQ(obj.WriteText(), R"({"a":3,"b":2,"b":4})");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "b"}), obj.Keys());
    ASSERT_EQ(obj.Values().size(), 3u);
    EXPECT_EQ(obj.Values()[2].GetText(), "4");

    size_t index{99};
    EXPECT_TRUE(obj.FindKey("b", index));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(obj.LookupKey("b").GetText(), "2");
    EXPECT_EQ(obj.MemberAt("b").GetText(), "2");
    obj.SetKeyValue("b", 5); // the first of the duplicates
    EXPECT_EQ(obj.WriteText(), R"({"a":3,"b":5,"b":4})");

    // Parsed duplicates are kept in order.
    const UniValue parsed{ParseOrFail(R"({"k":1,"K":2,"k":3,"n":null})")};
    EXPECT_EQ(parsed.MemberAt("k").GetText(), "1");
    EXPECT_EQ(parsed.MemberAt("K").GetText(), "2");
    EXPECT_TRUE(parsed.FindKey("n")); // present with a null value
    index = 99;
    EXPECT_FALSE(parsed.FindKey("N", index));
    EXPECT_EQ(index, 99u);
    EXPECT_FALSE(parsed.FindKey("k\0"sv));
    EXPECT_EQ(&parsed.MemberAt("missing"), &NullUniValue);
    EXPECT_EQ(&parsed.LookupKey("missing"), &NullUniValue);
}

TEST(UniValueTests, LookupsNeverThrow)
{
    const UniValue arr{ParseOrFail(R"([10,"x"])")};
    const UniValue obj{ParseOrFail(R"({"a":10,"b":"x"})")};
    const UniValue scalar{"text"};
    EXPECT_EQ(arr.ElementAt(1).AsString(), "x");
    EXPECT_EQ(obj.ElementAt(1).AsString(), "x"); // the member value at that position
    for (const UniValue* value : {&arr, &obj, &scalar}) {
        EXPECT_EQ(&value->ElementAt(2), &NullUniValue);
        EXPECT_EQ(&value->ElementAt(std::numeric_limits<size_t>::max()), &NullUniValue);
    }
    EXPECT_EQ(&scalar.ElementAt(0), &NullUniValue);
    EXPECT_FALSE(arr.FindKey("a"));
    EXPECT_FALSE(scalar.FindKey(""));
    EXPECT_EQ(&arr.MemberAt("a"), &NullUniValue);
    EXPECT_EQ(&UniValue{}.LookupKey("a"), &NullUniValue);
    EXPECT_TRUE(NullUniValue.IsNull());
}

TEST(UniValueTests, ArraysAndCopies)
{
    UniValue arr{UniValue::VARR};
    arr.ReserveValues(8);
    arr.Append(1);
    arr.Append(std::string{"ab"}); // a string is one value, not a range of characters
    arr.Append(std::vector<UniValue>{UniValue{true}, UniValue{}});
    EXPECT_EQ(arr.WriteText(), R"([1,"ab",true,null])");
    arr.Append(arr); // appends a copy of its own earlier state
    EXPECT_EQ(arr.WriteText(), R"([1,"ab",true,null,[1,"ab",true,null]])");
    EXPECT_EQ(arr.Size(), 5u);
    EXPECT_FALSE(arr.Empty());

    UniValue copy{arr};
    UniValue inner{copy.ElementAt(4)};
    inner.Append(2);
    copy.Append(inner);
    EXPECT_EQ(arr.Size(), 5u);
    EXPECT_EQ(arr.ElementAt(4).Size(), 4u);

    UniValue obj{UniValue::VOBJ};
    obj.SetKeyValue("x", 1);
    obj.AppendAllKeyValues(ParseOrFail(R"({"x":2,"y":3})"));
    EXPECT_EQ(obj.WriteText(), R"({"x":1,"x":2,"y":3})");
    obj.AppendAllKeyValues(obj);
    EXPECT_EQ(obj.WriteText(), R"({"x":1,"x":2,"y":3,"x":1,"x":2,"y":3})");
}

TEST(UniValueTests, BuildersRequireTheirKind)
{
    ExpectTypeError([] { UniValue{"s"}.Append(1); }, "string", "array");
    ExpectTypeError([] { UniValue{UniValue::VOBJ}.Append(std::vector<UniValue>{}); }, "object", "array");
    ExpectTypeError([] { UniValue{UniValue::VARR}.SetKeyValue("k", 1); }, "array", "object");
    ExpectTypeError([] { UniValue{}.AppendKeyValue("k", 1); }, "null", "object");
    ExpectTypeError([] { UniValue{1}.AppendAllKeyValues(UniValue{UniValue::VOBJ}); }, "number", "object");
    ExpectTypeError([] { UniValue{UniValue::VOBJ}.AppendAllKeyValues(UniValue{UniValue::VARR}); }, "array", "object");
}

TEST(UniValueTests, TypedAccessorsAndTheirErrors)
{
    EXPECT_STREQ(UniValue::TypeName(UniValue::VNULL), "null");
    EXPECT_STREQ(UniValue::TypeName(UniValue::VOBJ), "object");
    EXPECT_STREQ(UniValue::TypeName(UniValue::VARR), "array");
    EXPECT_STREQ(UniValue::TypeName(UniValue::VSTR), "string");
    EXPECT_STREQ(UniValue::TypeName(UniValue::VNUM), "number");
    EXPECT_STREQ(UniValue::TypeName(UniValue::VBOOL), "bool");

    ExpectTypeError([] { (void)UniValue{}.AsString(); }, "null", "string");
    ExpectTypeError([] { (void)UniValue{1}.AsString(); }, "number", "string");
    ExpectTypeError([] { (void)UniValue{1}.AsBool(); }, "number", "bool");
    ExpectTypeError([] { (void)UniValue{"1"}.AsBool(); }, "string", "bool");
    ExpectTypeError([] { (void)UniValue{"x"}.AsArray(); }, "string", "array");
    ExpectTypeError([] { (void)UniValue{true}.AsObject(); }, "bool", "object");
    ExpectTypeError([] { (void)UniValue{"1.5"}.AsDouble(); }, "string", "number");
    ExpectTypeError([] { (void)UniValue{UniValue::VOBJ}.GetInteger<int>(); }, "object", "number");
    ExpectTypeError([] { (void)UniValue{"5"}.GetInteger<uint16_t>(); }, "string", "number");
    ExpectTypeError([] { (void)UniValue{UniValue::VARR}.Keys(); }, "array", "object");
    ExpectTypeError([] { UniValue{}.RequireType(UniValue::VBOOL); }, "null", "bool");
    EXPECT_NO_THROW(UniValue{}.RequireType(UniValue::VNULL));

    for (const UniValue& scalar : {UniValue{}, UniValue{1}, UniValue{"s"}, UniValue{false}}) {
        ExpectThrowText<std::runtime_error>([&] { (void)scalar.Values(); },
                                            "JSON value is not an object or array as expected");
    }

    const UniValue arr{ParseOrFail("[1]")};
    const UniValue obj{ParseOrFail("{}")};
    EXPECT_EQ(&arr.AsArray(), &arr);
    EXPECT_EQ(&obj.AsObject(), &obj);
    EXPECT_EQ(UniValue{"s"}.AsString(), "s");
    EXPECT_TRUE(UniValue{true}.AsBool());
    EXPECT_FALSE(UniValue{false}.AsBool());
    EXPECT_TRUE(UniValue{true}.IsTrue());
    EXPECT_FALSE(UniValue{false}.IsTrue());
    EXPECT_FALSE(UniValue{"1"}.IsTrue());
    EXPECT_FALSE(UniValue{1}.IsTrue());
}

TEST(UniValueTests, AsDouble)
{
    const struct {
        std::string_view text;
        double value;
    } cases[]{
        {"0", 0.0},
        {"-1.5", -1.5},
        {"1E3", 1000.0},
        {"16307.42093852398", 16307.42093852398},
        {"0.00000001", 1e-8},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
        {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseOrFail(c.text).AsDouble(), c.value) << c.text;
    for (const auto text : {"1e400", "-1e400", "1.8e308", "1e-400"}) {
        ExpectThrowText<std::runtime_error>([&] { (void)ParseOrFail(text).AsDouble(); }, "JSON double out of range");
    }
}

template <typename T>
void CheckGetInteger(std::string_view text, std::optional<T> expected)
{
    UniValue value;
    ASSERT_TRUE(value.AssignNumText(std::string{text})) << text;
    if (expected) {
        EXPECT_EQ(value.GetInteger<T>(), *expected) << text;
    } else {
        ExpectThrowText<std::runtime_error>([&] { (void)value.GetInteger<T>(); }, "JSON integer out of range");
    }
}

TEST(UniValueTests, GetIntegerTable)
{
    constexpr std::nullopt_t OUT{std::nullopt};
    CheckGetInteger<int32_t>("0", 0);
    CheckGetInteger<int32_t>("-0", 0);
    CheckGetInteger<int32_t>("-1", -1);
    CheckGetInteger<int32_t>("2147483647", 2147483647);
    CheckGetInteger<int32_t>("2147483648", OUT);
    CheckGetInteger<int32_t>("-2147483648", std::numeric_limits<int32_t>::min());
    CheckGetInteger<int32_t>("-2147483649", OUT);
    CheckGetInteger<int32_t>("1.0", OUT);
    CheckGetInteger<int32_t>("3.0", OUT);
    CheckGetInteger<int32_t>("1.5", OUT);
    CheckGetInteger<int32_t>("1e1", OUT);
    CheckGetInteger<int32_t>("1E+1", OUT);
    CheckGetInteger<uint32_t>("4294967295", 4294967295u);
    CheckGetInteger<uint32_t>("4294967296", OUT);
    CheckGetInteger<uint32_t>("-1", OUT);
    CheckGetInteger<uint32_t>("-0", OUT);
    CheckGetInteger<int64_t>("9223372036854775807", std::numeric_limits<int64_t>::max());
    CheckGetInteger<int64_t>("9223372036854775808", OUT);
    CheckGetInteger<int64_t>("-9223372036854775808", std::numeric_limits<int64_t>::min());
    CheckGetInteger<int64_t>("-9223372036854775809", OUT);
    CheckGetInteger<uint64_t>("18446744073709551615", std::numeric_limits<uint64_t>::max());
    CheckGetInteger<uint64_t>("18446744073709551616", OUT);
    CheckGetInteger<uint16_t>("65535", 65535);
    CheckGetInteger<uint16_t>("65536", OUT);
    CheckGetInteger<int8_t>("-128", -128);
    CheckGetInteger<int8_t>("128", OUT);
    CheckGetInteger<long long>("-5", -5);
    CheckGetInteger<unsigned long long>("5", 5);
    // A number set from a double reads as an integer when its text is one.
    EXPECT_EQ(UniValue{1.0}.GetInteger<int>(), 1);
}

TEST(UniValueTests, ObjectAsMapAndCheckMemberTypes)
{
    const UniValue obj{ParseOrFail(R"({"b":1,"a":"x","b":2,"n":null})")};
    std::map<std::string, UniValue> map{{"stale", UniValue{}}};
    obj.ObjectAsMap(map);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.begin()->first, "a");
    EXPECT_EQ(map.at("b").GetText(), "1"); // the first duplicate, as MemberAt
    ParseOrFail("[1]").ObjectAsMap(map);
    EXPECT_EQ(map.size(), 3u); // untouched

    EXPECT_TRUE(obj.CheckMemberTypes({}));
    EXPECT_TRUE(obj.CheckMemberTypes({{"a", UniValue::VSTR}, {"b", UniValue::VNUM}, {"n", UniValue::VNULL}}));
    EXPECT_FALSE(obj.CheckMemberTypes({{"a", UniValue::VSTR}, {"b", UniValue::VSTR}}));
    EXPECT_FALSE(obj.CheckMemberTypes({{"missing", UniValue::VNULL}}));
    EXPECT_FALSE(ParseOrFail("[]").CheckMemberTypes({}));
}

TEST(UniValueTests, SettingValueToInt)
{
    EXPECT_EQ(SettingValueToInt<int32_t>(UniValue{}), std::nullopt);
    EXPECT_EQ(SettingValueToInt<int32_t>(UniValue{}, 42), 42);
    EXPECT_EQ(SettingValueToInt<int32_t>(UniValue{true}), 1);
    EXPECT_EQ(SettingValueToInt<uint8_t>(UniValue{false}, 9), 0);

    // Numbers: strict, like GetInteger.
    EXPECT_EQ(SettingValueToInt<int8_t>(UniValue{-128}), -128);
    EXPECT_EQ(SettingValueToInt<uint64_t>(UniValue{std::numeric_limits<uint64_t>::max()}),
              std::numeric_limits<uint64_t>::max());
    for (const auto text : {"128", "-129", "1.5", "1e2"}) {
        ExpectThrowText<std::runtime_error>([&] { (void)SettingValueToInt<int8_t>(ParseOrFail(text)); },
                                            "JSON integer out of range");
    }
    ExpectThrowText<std::runtime_error>([] { (void)SettingValueToInt<uint32_t>(UniValue{-1}, 7u); },
                                        "JSON integer out of range");

    // Strings: lenient, never throw.
    const struct {
        std::string text;
        int64_t as_int32;
        uint64_t as_uint32;
    } strings[]{
        {"", 0, 0},
        {" \t\n12\r\v\f", 12, 12},
        {"+12", 12, 12},
        {"+-12", 0, 0},
        {"-12", -12, 0},
        {"12abc", 12, 12},
        {"1 2", 1, 1},
        {"abc", 0, 0},
        {"0x10", 0, 0},
        {"1.9", 1, 1},
        {"99999999999", std::numeric_limits<int32_t>::max(), std::numeric_limits<uint32_t>::max()},
        {"-99999999999", std::numeric_limits<int32_t>::min(), 0},
        {"-2147483648", std::numeric_limits<int32_t>::min(), 0},
        {"4294967295", std::numeric_limits<int32_t>::max(), std::numeric_limits<uint32_t>::max()},
    };
    for (const auto& s : strings) {
        EXPECT_EQ(SettingValueToInt<int32_t>(UniValue{s.text}), s.as_int32) << s.text;
        EXPECT_EQ(SettingValueToInt<uint32_t>(UniValue{s.text}), s.as_uint32) << s.text;
    }
    EXPECT_EQ(SettingValueToInt<int8_t>(UniValue{"-128"}), -128);
    EXPECT_EQ(SettingValueToInt<int8_t>(UniValue{"-129"}), -128);
    EXPECT_EQ(SettingValueToInt<uint8_t>(UniValue{"256"}), 255);
    EXPECT_EQ(SettingValueToInt<int16_t>(UniValue{"-40000"}), -32768);
    EXPECT_EQ(SettingValueToInt<uint16_t>(UniValue{"70000"}), 65535);
    EXPECT_EQ(SettingValueToInt<int64_t>(UniValue{"-9223372036854775808"}), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(SettingValueToInt<int64_t>(UniValue{"9223372036854775808"}), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(SettingValueToInt<uint64_t>(UniValue{"18446744073709551616"}), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(SettingValueToInt<uint64_t>(UniValue{"x"}, uint64_t{5}), 0u); // a string always gives a number

    ExpectTypeError([] { (void)SettingValueToInt<int32_t>(UniValue{UniValue::VARR}); }, "array", "number");
    ExpectTypeError([] { (void)SettingValueToInt<int64_t>(UniValue{UniValue::VOBJ}, 1); }, "object", "number");
}

/** Random values of every kind, with texts that exercise escaping and multi-byte UTF-8. */
class RandomJson
{
public:
    explicit RandomJson(uint64_t seed) : m_rng{seed} {}

    UniValue Value(int depth)
    {
        switch (Below(depth < 5 ? 7 : 4)) {
        case 0: return UniValue{};
        case 1: return UniValue{Below(2) == 1};
        case 2: return Number();
        case 3: return UniValue{Text()};
        case 4:
        case 5: {
            UniValue arr{UniValue::VARR};
            for (auto n{Below(6)}; n > 0; --n) arr.Append(Value(depth + 1));
            return arr;
        }
        default: {
            UniValue obj{UniValue::VOBJ};
            for (auto n{Below(6)}; n > 0; --n) obj.AppendKeyValue(Below(4) == 0 ? "dup" : Text(), Value(depth + 1));
            return obj;
        }
        }
    }

    uint64_t Below(uint64_t n) { return m_rng() % n; }

private:
    UniValue Number()
    {
        UniValue value;
        switch (Below(4)) {
        case 0: value.AssignInt64(static_cast<int64_t>(m_rng())); break;
        case 1: value.AssignUInt64(m_rng() >> Below(64)); break;
        case 2: {
            const double d{std::bit_cast<double>(m_rng())};
            value.AssignDouble(std::isfinite(d) ? d : 0.5);
            break;
        }
        default: {
            std::string text{Below(2) ? "-" : ""};
            text += Below(3) == 0 ? "0" : std::to_string(1 + Below(1'000'000));
            if (Below(2)) text += "." + std::to_string(Below(1000));
            if (Below(2)) text += std::string{"eE"[Below(2)]} + std::string{Below(2) ? "+" : "-"} + std::to_string(Below(400));
            EXPECT_TRUE(value.AssignNumText(text)) << text;
        }
        }
        return value;
    }

    std::string Text()
    {
        static constexpr std::string_view SPECIAL{"\"\\/\b\f\n\r\t\x01\x1f\x7f"};
        std::string text;
        for (auto n{Below(12)}; n > 0; --n) {
            switch (Below(4)) {
            case 0: text += SPECIAL[Below(SPECIAL.size())]; break;
            case 1: {
                // Any scalar value, so any well-formed UTF-8 sequence length.
                uint32_t cp{static_cast<uint32_t>(0x80 + Below(0x110000 - 0x80))};
                if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
                AppendUtf8(text, cp);
                break;
            }
            default: text += static_cast<char>(' ' + Below(95));
            }
        }
        return text;
    }

    static void AppendUtf8(std::string& out, uint32_t cp)
    {
        if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        }
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }

    std::mt19937_64 m_rng;
};

TEST(UniValueTests, RandomParseWriteParse)
{
    constexpr uint64_t SEED{0x51a7e0f};
    RandomJson gen{SEED};
    for (int i{0}; i < 10'000; ++i) {
        const UniValue value{gen.Value(0)};
        const std::string compact{value.WriteText()};
        const unsigned indent{static_cast<unsigned>(gen.Below(9))};
        const unsigned level{static_cast<unsigned>(gen.Below(4))};
        for (const std::string& text : {compact, value.WriteText(indent, level)}) {
            UniValue parsed;
            ASSERT_TRUE(parsed.Parse(text)) << "seed " << SEED << " round " << i << ": " << text;
            ASSERT_TRUE(SameValue(parsed, value)) << "seed " << SEED << " round " << i;
            ASSERT_EQ(parsed.WriteText(), compact);
        }
    }
}

TEST(UniValueTests, RandomlyDamagedTextNeverBreaksTheReader)
{
    // Whatever a damaged text does, a value it yields must write and read back as itself.
    constexpr std::string_view PIECES{"[]{}\",:\\u0e-.\x80\xff\x00 "sv};
    RandomJson gen{7};
    constexpr int ROUNDS{20'000};
    int accepted{0};
    for (int i{0}; i < ROUNDS; ++i) {
        std::string text{gen.Value(0).WriteText(gen.Below(2) ? 0 : 2)};
        for (auto edits{1 + gen.Below(3)}; edits > 0 && !text.empty(); --edits) {
            const size_t pos{gen.Below(text.size())};
            switch (gen.Below(3)) {
            case 0: text.erase(pos, 1); break;
            case 1: text.insert(pos, 1, PIECES[gen.Below(PIECES.size())]); break;
            default: text[pos] = static_cast<char>(gen.Below(256));
            }
        }
        UniValue parsed;
        if (!parsed.Parse(text)) continue;
        ++accepted;
        UniValue again;
        ASSERT_TRUE(again.Parse(parsed.WriteText())) << text;
        ASSERT_TRUE(SameValue(again, parsed)) << text;
    }
    // Both outcomes must occur, or the run tests nothing.
    EXPECT_GT(accepted, ROUNDS / 100);
    EXPECT_LT(accepted, ROUNDS / 2);
}

TEST(UniValueTests, PublishedDocumentsRoundTrip)
{
    for (const auto name : {"bip32_derivation.json", "bip174_psbt.json", "bip341_wallet.json", "bip327_sign_verify.json"}) {
        const std::string text{test::ReadVectorFile(name)};
        UniValue value;
        ASSERT_TRUE(value.Parse(text)) << name;
        EXPECT_TRUE(value.IsObject()) << name;
        for (const unsigned indent : {0u, 1u, 4u}) {
            UniValue again;
            ASSERT_TRUE(again.Parse(value.WriteText(indent))) << name;
            EXPECT_TRUE(SameValue(again, value)) << name;
        }
    }
}

} // namespace
