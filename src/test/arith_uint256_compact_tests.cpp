#include <arith_uint256.h>

#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace {

arith_uint256 FromHex(const std::string& hex) { return UintToArith256(*uint256::FromHexPadded(hex)); }

struct CompactCase {
    uint32_t compact;
    std::string value_hex;
    bool negative;
    bool overflow;
    std::optional<uint32_t> reencoded; //!< absent for overflowing forms, which no encoder produces
};

TEST(ArithUint256CompactTests, DecodeAndReencodeTable)
{
    const CompactCase cases[]{
        {0x00000000, "0", false, false, 0x00000000},
        {0x00123456, "0", false, false, 0x00000000},
        {0x01003456, "0", false, false, 0x00000000},
        {0x01123456, "12", false, false, 0x01120000},
        {0x02123456, "1234", false, false, 0x02123400},
        {0x03123456, "123456", false, false, 0x03123456},
        {0x04123456, "12345600", false, false, 0x04123456},
        {0x04923456, "12345600", true, false, 0x04923456},
        {0x05009234, "92340000", false, false, 0x05009234},
        {0x1d00ffff, "ffff" + std::string(52, '0'), false, false, 0x1d00ffff},
        {0x22000001, "1" + std::string(62, '0'), false, false, 0x20010000},
        {0x23000001, "0", false, true, std::nullopt},
        {0x21010000, "0", false, true, std::nullopt},
        {0xff123456, "0", false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "compact 0x" << c.compact);
        bool negative{!c.negative};
        bool overflow{!c.overflow};
        arith_uint256 value;
        value.SetCompact(c.compact, &negative, &overflow);
        EXPECT_EQ(negative, c.negative);
        EXPECT_EQ(overflow, c.overflow);
        // Bits shifted past the 256th are lost, so overflowing forms decode to zero here.
        EXPECT_EQ(value, FromHex(c.value_hex));
        if (c.reencoded) {
            EXPECT_EQ(value.GetCompact(negative), *c.reencoded);
        }
    }
}

TEST(ArithUint256CompactTests, ReportsAreOptional)
{
    arith_uint256 value;
    EXPECT_EQ(value.SetCompact(0x04923456), FromHex("12345600"));
    bool overflow{true};
    value.SetCompact(0x03123456, nullptr, &overflow);
    EXPECT_FALSE(overflow);
    bool negative{false};
    value.SetCompact(0x04923456, &negative, nullptr);
    EXPECT_TRUE(negative);
}

TEST(ArithUint256CompactTests, SignRuleAndZeroMantissa)
{
    // 0x80 would put its top bit into the sign position, so the mantissa moves up a byte.
    EXPECT_EQ(arith_uint256{0x80}.GetCompact(), 0x02008000U);
    // A sign bit over a zero mantissa is not a negative number, in either direction.
    for (const uint32_t compact : {0x01800000U, 0x00800000U, 0x04800000U, 0x03800000U}) {
        bool negative{true};
        arith_uint256 value;
        value.SetCompact(compact, &negative);
        EXPECT_FALSE(negative) << std::hex << compact;
        EXPECT_EQ(value, arith_uint256{0});
    }
    EXPECT_EQ(arith_uint256{0}.GetCompact(true), 0x00000000U);
    // Sizes of 256 bytes and beyond the shift range decode to zero instead of wrapping.
    arith_uint256 value{1};
    value.SetCompact(0xff000001);
    EXPECT_EQ(value, arith_uint256{0});
}

TEST(ArithUint256CompactTests, ProofOfWorkLimitsOfTheNetworks)
{
    EXPECT_EQ(FromHex("000fffff" + std::string(56, '0')).GetCompact(), 0x1f0fffffU);
    EXPECT_EQ(FromHex("003fffff" + std::string(56, '0')).GetCompact(), 0x1f3fffffU);
    EXPECT_EQ(FromHex("7f" + std::string(62, 'f')).GetCompact(), 0x207fffffU);
    EXPECT_EQ(~arith_uint256{0} >> 1, FromHex("7f" + std::string(62, 'f')));
}

TEST(ArithUint256CompactTests, RandomRoundTrip)
{
    std::mt19937_64 rng{20261123};
    for (int i = 0; i < 2000; ++i) {
        arith_uint256 value{rng()};
        for (int limb = 0; limb < 3; ++limb) value = (value << 64) | arith_uint256{rng()};
        value >>= static_cast<unsigned int>(rng() % 256);
        const bool want_negative{(rng() & 1) != 0};

        const uint32_t compact{value.GetCompact(want_negative)};
        bool negative, overflow;
        arith_uint256 decoded;
        decoded.SetCompact(compact, &negative, &overflow);
        SCOPED_TRACE(testing::Message() << ArithToUint256(value).GetHex() << std::hex << " -> 0x" << compact);
        EXPECT_FALSE(overflow);
        EXPECT_EQ(negative, want_negative && decoded != arith_uint256{0});
        // Encoding keeps the leading bytes and clears the rest.
        const unsigned int size{compact >> 24};
        const unsigned int dropped{size > 3 ? 8 * (size - 3) : 0};
        EXPECT_EQ(decoded, (value >> dropped) << dropped);
        EXPECT_LE(decoded, value);
        // The canonical form is a fixed point.
        EXPECT_EQ(decoded.GetCompact(negative), compact);
    }
}

TEST(ArithUint256CompactTests, BlobConversionRoundTrip)
{
    std::mt19937_64 rng{5};
    for (int i = 0; i < 200; ++i) {
        uint256 blob;
        for (auto& b : blob) b = static_cast<unsigned char>(rng());
        EXPECT_EQ(ArithToUint256(UintToArith256(blob)), blob);
    }
}

} // namespace
