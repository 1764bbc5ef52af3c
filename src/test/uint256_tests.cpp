#include <uint256.h>

#include <util/check.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace {

uint256 BlobWithByte(size_t index, uint8_t value)
{
    uint256 b;
    b.begin()[index] = value;
    return b;
}

TEST(Uint256Tests, DefaultIsNullAndSetNullClears)
{
    uint256 b;
    EXPECT_TRUE(b.IsNull());
    EXPECT_EQ(b.GetHex(), std::string(64, '0'));
    b.begin()[17] = 3;
    EXPECT_FALSE(b.IsNull());
    b.SetNull();
    EXPECT_TRUE(b.IsNull());
    EXPECT_TRUE(uint160{}.IsNull());
    EXPECT_EQ(uint256::size(), 32u);
    EXPECT_EQ(uint160::size(), 20u);
}

TEST(Uint256Tests, HexIsDisplayOrder)
{
    EXPECT_EQ(BlobWithByte(0, 0x01).GetHex(), std::string(62, '0') + "01");
    EXPECT_EQ(BlobWithByte(31, 0xab).GetHex(), "ab" + std::string(62, '0'));
    EXPECT_EQ(BlobWithByte(0, 0x01).ToString(), BlobWithByte(0, 0x01).GetHex());

    std::vector<unsigned char> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(uint160{bytes}.GetHex(), "131211100f0e0d0c0b0a09080706050403020100");
}

TEST(Uint256Tests, ConstructionFromBytesKeepsOrder)
{
    std::vector<unsigned char> bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0xa0 + i);
    const uint256 b{bytes};
    EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin(), bytes.end()));
    EXPECT_EQ(b.GetUint64(0), 0xa7a6a5a4a3a2a1a0ULL);
    EXPECT_EQ(b.GetUint64(3), 0xbfbebdbcbbbab9b8ULL);
}

TEST(Uint256Tests, WrongLengthIsAProgrammingError)
{
    g_check_failures_throw = true;
    const std::vector<unsigned char> short_bytes(31), long_bytes(33);
    EXPECT_THROW(uint256{short_bytes}, NonFatalCheckError);
    EXPECT_THROW(uint256{long_bytes}, NonFatalCheckError);
    EXPECT_THROW(uint160{std::vector<unsigned char>(32)}, NonFatalCheckError);
    try {
        uint256{short_bytes};
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("vch.size() == WIDTH"), std::string::npos) << e.what();
    }
    g_check_failures_throw = false;
}

TEST(Uint256Tests, OrderIsByteOrderFromTheFirstByte)
{
    const uint256 first{BlobWithByte(0, 1)};
    const uint256 last{BlobWithByte(31, 1)};
    // Byte 0 decides first, although as a number the second is larger.
    EXPECT_EQ(first.Compare(last), 1);
    EXPECT_EQ(last.Compare(first), -1);
    EXPECT_EQ(first.Compare(BlobWithByte(0, 1)), 0);
    EXPECT_TRUE(last < first);
    EXPECT_FALSE(first < last);
    EXPECT_FALSE(first < first);
    EXPECT_TRUE(first == BlobWithByte(0, 1));
    EXPECT_TRUE(first != last);
    // Bytes compare as unsigned values.
    EXPECT_TRUE(BlobWithByte(5, 0x7f) < BlobWithByte(5, 0x80));
}

TEST(Uint256Tests, FromHexIsStrict)
{
    const std::string zeros62(62, '0');
    struct Case {
        std::string text;
        std::optional<std::string> hex; // the value's GetHex, or no value
    };
    const std::vector<Case> cases{
        {zeros62 + "01", zeros62 + "01"},
        {"ff" + zeros62, "ff" + zeros62},
        {zeros62 + "AB", zeros62 + "ab"},
        {zeros62 + "0", std::nullopt},
        {zeros62 + "012", std::nullopt},
        {zeros62 + "0g", std::nullopt},
        {" " + zeros62 + "1", std::nullopt},
        {"0x" + zeros62, std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed{uint256::FromHex(c.text)};
        ASSERT_EQ(parsed.has_value(), c.hex.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->GetHex(), *c.hex) << c.text;
        }
    }
    const auto top{uint256::FromHex("ff" + zeros62)};
    ASSERT_TRUE(top);
    EXPECT_EQ(top->begin()[31], 0xff);
    EXPECT_EQ(top->begin()[0], 0);

    const auto key{uint160::FromHex("0123456789abcdef0123456789abcdef01234567")};
    ASSERT_TRUE(key);
    EXPECT_EQ(key->begin()[0], 0x67);
    EXPECT_FALSE(uint160::FromHex(zeros62 + "01"));
}

TEST(Uint256Tests, FromHexPaddedAcceptsShortAndPrefixedText)
{
    const std::string digits64(64, 'a');
    struct Case {
        std::string text;
        std::optional<std::string> hex;
    };
    const std::vector<Case> cases{
        {"", std::string(64, '0')},
        {"0", std::string(64, '0')},
        {"0x", std::string(64, '0')},
        {"0x1", std::string(63, '0') + "1"},
        {"1", std::string(63, '0') + "1"},
        {"x", std::nullopt},
        {"abc", std::string(61, '0') + "abc"},
        {"0X1", std::nullopt},
        {"0x" + digits64, digits64},
        {"0x" + digits64 + "a", std::nullopt},
        {digits64, digits64},
        {digits64 + "a", std::nullopt},
        {"0x0x1", std::nullopt},
        {"12 ", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed{uint256::FromHexPadded(c.text)};
        ASSERT_EQ(parsed.has_value(), c.hex.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->GetHex(), *c.hex) << c.text;
        }
    }
    const auto one{uint256::FromHexPadded("0x1")};
    ASSERT_TRUE(one);
    EXPECT_EQ(one->begin()[0], 1);
}

TEST(Uint256Tests, HexRoundTrip)
{
    std::vector<unsigned char> bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    const uint256 b{bytes};
    EXPECT_EQ(uint256::FromHex(b.GetHex()), b);
    EXPECT_EQ(uint256::FromHexPadded(b.GetHex()), b);
}

/** The smallest stream the serialization templates need. */
struct ByteStream {
    std::vector<std::byte> data;
    size_t pos{0};
    void write(std::span<const std::byte> in) { data.insert(data.end(), in.begin(), in.end()); }
    void read(std::span<std::byte> out)
    {
        std::copy_n(data.begin() + pos, out.size(), out.begin());
        pos += out.size();
    }
};

TEST(Uint256Tests, SerializesAsItsBytesWithoutPrefix)
{
    const uint256 b{BlobWithByte(0, 0x42)};
    ByteStream s;
    b.Serialize(s);
    ASSERT_EQ(s.data.size(), 32u);
    EXPECT_EQ(s.data[0], std::byte{0x42});
    uint256 back;
    back.Unserialize(s);
    EXPECT_EQ(back, b);
}

} // namespace
