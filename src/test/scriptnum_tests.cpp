#include <script/script.h>
#include <test/util/hex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using test::Hex;

struct EncodingCase {
    int64_t value;
    const char* hex;
};

// Values and their one minimal form.
constexpr EncodingCase ENCODINGS[]{
    {0, ""},
    {1, "01"},
    {-1, "81"},
    {16, "10"},
    {127, "7f"},
    {-127, "ff"},
    {128, "8000"},
    {-128, "8080"},
    {255, "ff00"},
    {-255, "ff80"},
    {256, "0001"},
    {-256, "0081"},
    {32767, "ff7f"},
    {32768, "008000"},
    {2147483647, "ffffff7f"},
    {-2147483647, "ffffffff"},
    {2147483648, "0000008000"},
    {-2147483648, "0000008080"},
    {std::numeric_limits<int64_t>::max(), "ffffffffffffff7f"},
    {std::numeric_limits<int64_t>::min() + 1, "ffffffffffffffff"},
    {std::numeric_limits<int64_t>::min(), "000000000000008080"},
};

TEST(ScriptNumTest, SerializeGivesTheMinimalForm)
{
    for (const auto& c : ENCODINGS) {
        EXPECT_EQ(HexStr(CScriptNum::serialize(c.value)), c.hex) << c.value;
        EXPECT_EQ(HexStr(CScriptNum{c.value}.getvch()), c.hex) << c.value;
    }
}

TEST(ScriptNumTest, MinimalFormsDecodeBack)
{
    for (const auto& c : ENCODINGS) {
        const auto bytes{test::Hex(c.hex)};
        if (bytes.size() > 8) continue; // wider than any number a script decodes
        EXPECT_EQ(CScriptNum(bytes, true, 8).GetInt64(), c.value) << c.hex;
        EXPECT_EQ(CScriptNum(bytes, false, 8).GetInt64(), c.value) << c.hex;
    }
}

TEST(ScriptNumTest, NonMinimalForms)
{
    struct Case {
        const char* hex;
        int64_t lax_value; // what it decodes to when minimality is not required
    };
    const Case cases[]{
        {"00", 0},       // zero must be empty
        {"80", 0},       // negative zero
        {"0080", 0},     // negative zero, padded
        {"7f00", 127},   // padding byte not needed: 7f has no top bit
        {"0100", 1},
        {"ff0000", 255}, // one padding byte too many
        {"010080", -1},
    };
    for (const auto& c : cases) {
        const auto bytes{test::Hex(c.hex)};
        try {
            (void)CScriptNum(bytes, true);
            ADD_FAILURE() << c.hex << " was accepted as minimal";
        } catch (const scriptnum_error& e) {
            EXPECT_STREQ(e.what(), "non-minimally encoded script number") << c.hex;
        }
        EXPECT_EQ(CScriptNum(bytes, false).GetInt64(), c.lax_value) << c.hex;
    }
    // A padding byte is minimal exactly when the byte before it uses the top bit.
    EXPECT_EQ(CScriptNum(test::Hex("ff00"), true).GetInt64(), 255);
    EXPECT_EQ(CScriptNum(test::Hex("8080"), true).GetInt64(), -128);
}

TEST(ScriptNumTest, SizeLimit)
{
    // Five bytes are refused under the default limit even when trimming would make them fit.
    for (const char* hex : {"0000008000", "0100000000", "ffffffff00"}) {
        try {
            (void)CScriptNum(test::Hex(hex), false);
            ADD_FAILURE() << hex << " was accepted with 4 bytes allowed";
        } catch (const scriptnum_error& e) {
            EXPECT_STREQ(e.what(), "script number overflow") << hex;
        }
    }
    EXPECT_EQ(CScriptNum(test::Hex("0000008000"), true, 5).GetInt64(), 2147483648);
    // The length is checked before minimality.
    try {
        (void)CScriptNum(test::Hex("0000000000"), true);
        ADD_FAILURE();
    } catch (const scriptnum_error& e) {
        EXPECT_STREQ(e.what(), "script number overflow");
    }
}

TEST(ScriptNumTest, GetIntClamps)
{
    EXPECT_EQ(CScriptNum{5}.getint(), 5);
    EXPECT_EQ(CScriptNum{-5}.getint(), -5);
    EXPECT_EQ(CScriptNum{int64_t{1} << 40}.getint(), std::numeric_limits<int>::max());
    EXPECT_EQ(CScriptNum{-(int64_t{1} << 40)}.getint(), std::numeric_limits<int>::min());
    EXPECT_EQ(CScriptNum{2147483648}.getint(), 2147483647);
    EXPECT_EQ(CScriptNum{-2147483649}.getint(), -2147483648);
}

TEST(ScriptNumTest, ArithmeticAndComparisons)
{
    const CScriptNum a{2147483647};
    const CScriptNum b{-2147483647};
    // The sum of two 4-byte operands can need 5 bytes; a later 4-byte decode of it fails.
    const CScriptNum sum{a + a};
    EXPECT_EQ(sum, 4294967294);
    EXPECT_EQ(sum.getvch().size(), 5U);
    EXPECT_THROW(CScriptNum(sum.getvch(), true), scriptnum_error);
    EXPECT_EQ(a + b, 0);
    EXPECT_EQ(a - b, 4294967294);
    EXPECT_EQ(-b, a);
    EXPECT_EQ(a + int64_t{1}, 2147483648);
    EXPECT_EQ(b - int64_t{1}, -2147483648);
    EXPECT_LT(b, a);
    EXPECT_GT(a, int64_t{0});
    EXPECT_LE(b, int64_t{-2147483647});
    EXPECT_NE(a, b);
    CScriptNum c{10};
    c += CScriptNum{5};
    c -= int64_t{20};
    EXPECT_EQ(c, -5);
}

using ScriptNumDeathTest = ::testing::Test;

TEST_F(ScriptNumDeathTest, OverflowingArithmeticIsAnInternalError)
{
    const CScriptNum max{std::numeric_limits<int64_t>::max()};
    const CScriptNum min{std::numeric_limits<int64_t>::min()};
    EXPECT_DEATH((void)(max + int64_t{1}), "rhs == 0 \\|\\| \\(rhs > 0 && m_value <= std::numeric_limits<int64_t>::max\\(\\) - rhs\\)");
    EXPECT_DEATH((void)(min - int64_t{1}), "rhs == 0 \\|\\| \\(rhs > 0 && m_value >= std::numeric_limits<int64_t>::min\\(\\) \\+ rhs\\)");
    EXPECT_DEATH((void)(-min), "m_value != std::numeric_limits<int64_t>::min\\(\\)");
    // The edges themselves are fine.
    EXPECT_EQ(max - int64_t{1} + int64_t{1}, max);
    EXPECT_EQ(-max, std::numeric_limits<int64_t>::min() + 1);
}

} // namespace
