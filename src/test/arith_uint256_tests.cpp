#include <arith_uint256.h>

#include <uint256.h>

#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

const arith_uint256 ZERO{0};
const arith_uint256 ONE{1};
const arith_uint256 MAX{~arith_uint256{0}};

arith_uint256 Pow2(unsigned int n) { return ONE << n; }

/** The value as 64 hex digits, most significant first. */
std::string Hex(const arith_uint256& a) { return ArithToUint256(a).GetHex(); }

arith_uint256 FromHex(const std::string& hex) { return UintToArith256(*uint256::FromHexPadded(hex)); }

std::bitset<256> ToBits(const arith_uint256& a)
{
    std::bitset<256> bits;
    const uint256 blob{ArithToUint256(a)};
    for (int i = 0; i < 256; ++i) bits[i] = (blob.begin()[i / 8] >> (i % 8)) & 1;
    return bits;
}

arith_uint256 RandomValue(std::mt19937_64& rng)
{
    arith_uint256 a{rng()};
    // Vary the magnitude so that short and long operands both occur.
    const unsigned int limbs{static_cast<unsigned int>(rng() % 5)};
    for (unsigned int i = 0; i < limbs; ++i) a = (a << 64) | arith_uint256{rng()};
    return a >> static_cast<unsigned int>(rng() % 64);
}

TEST(ArithUint256Tests, ConstructionAndConversion)
{
    const arith_uint256 a{0x0123456789abcdefULL};
    EXPECT_EQ(a.GetLow64(), 0x0123456789abcdefULL);
    EXPECT_EQ(Hex(a), std::string(48, '0') + "0123456789abcdef");
    arith_uint256 b{MAX};
    b = 5;
    EXPECT_EQ(b, arith_uint256{5});

    // Byte 0 of the blob is the least significant byte; byte 31 the most significant.
    uint256 blob;
    blob.begin()[31] = 0x80;
    blob.begin()[0] = 0x01;
    EXPECT_EQ(UintToArith256(blob), Pow2(255) + ONE);
    EXPECT_EQ(ArithToUint256(Pow2(255) + ONE), blob);

    std::mt19937_64 rng{7};
    for (int i = 0; i < 50; ++i) {
        const arith_uint256 v{RandomValue(rng)};
        EXPECT_EQ(UintToArith256(ArithToUint256(v)), v);
    }
}

TEST(ArithUint256Tests, NumberOrderDiffersFromBlobOrder)
{
    uint256 first, last;
    first.begin()[0] = 1;
    last.begin()[31] = 1;
    EXPECT_TRUE(last < first);
    EXPECT_TRUE(UintToArith256(first) < UintToArith256(last));
    EXPECT_EQ(UintToArith256(first).CompareTo(UintToArith256(last)), -1);
    EXPECT_EQ(UintToArith256(last).CompareTo(UintToArith256(first)), 1);
    EXPECT_EQ(UintToArith256(last).CompareTo(UintToArith256(last)), 0);
    // The top limb decides before any lower one.
    EXPECT_TRUE(Pow2(224) > (Pow2(224) - ONE));
    EXPECT_TRUE((Pow2(224) | ONE) > Pow2(224));
    EXPECT_TRUE(ZERO <= ZERO && !(ZERO < ZERO));
}

TEST(ArithUint256Tests, ComplementAndNegation)
{
    EXPECT_EQ(Hex(MAX), std::string(64, 'f'));
    EXPECT_EQ(-ZERO, ZERO);
    EXPECT_EQ(-ONE, MAX);
    EXPECT_EQ(-Pow2(255), Pow2(255));
    EXPECT_EQ(~Pow2(32), MAX - Pow2(32));
    std::mt19937_64 rng{1};
    for (int i = 0; i < 50; ++i) {
        const arith_uint256 v{RandomValue(rng)};
        EXPECT_EQ(v + -v, ZERO);
        EXPECT_EQ(~v, MAX - v);
    }
}

TEST(ArithUint256Tests, BitwiseOperationsMatchABitset)
{
    std::mt19937_64 rng{2};
    for (int i = 0; i < 50; ++i) {
        const arith_uint256 a{RandomValue(rng)}, b{RandomValue(rng)};
        EXPECT_EQ(ToBits(a & b), ToBits(a) & ToBits(b));
        EXPECT_EQ(ToBits(a | b), ToBits(a) | ToBits(b));
        EXPECT_EQ(ToBits(a ^ b), ToBits(a) ^ ToBits(b));
    }
    // The 64-bit forms touch only limbs 0 and 1.
    arith_uint256 c{MAX};
    c ^= 0xffffffffffffffffULL;
    EXPECT_EQ(c, MAX - arith_uint256{0xffffffffffffffffULL});
    arith_uint256 d{Pow2(200)};
    d |= 0x8000000000000001ULL;
    EXPECT_EQ(d, Pow2(200) + Pow2(63) + ONE);
}

TEST(ArithUint256Tests, ShiftsMatchABitset)
{
    const std::vector<unsigned int> counts{0, 1, 7, 31, 32, 33, 63, 64, 100, 224, 255, 256, 257, 300, 4096, 0xffffffffU};
    std::mt19937_64 rng{3};
    std::vector<arith_uint256> values{ONE, MAX, Pow2(255), Pow2(31) | Pow2(32)};
    for (int i = 0; i < 8; ++i) values.push_back(RandomValue(rng));
    for (const arith_uint256& v : values) {
        for (unsigned int n : counts) {
            const std::bitset<256> left{n >= 256 ? std::bitset<256>{} : ToBits(v) << n};
            const std::bitset<256> right{n >= 256 ? std::bitset<256>{} : ToBits(v) >> n};
            EXPECT_EQ(ToBits(v << n), left) << Hex(v) << " << " << n;
            EXPECT_EQ(ToBits(v >> n), right) << Hex(v) << " >> " << n;
        }
    }
    EXPECT_EQ(MAX << 255, Pow2(255));
    EXPECT_EQ(MAX >> 255, ONE);
    EXPECT_EQ(MAX << 256, ZERO);
    EXPECT_EQ(MAX >> 256, ZERO);
    EXPECT_EQ(MAX << 0, MAX);
}

TEST(ArithUint256Tests, AdditionAndSubtractionWrap)
{
    EXPECT_EQ(MAX + ONE, ZERO);
    EXPECT_EQ(ZERO - ONE, MAX);
    EXPECT_EQ(FromHex("ffffffff") + ONE, Pow2(32));
    EXPECT_EQ(Pow2(128) - ONE, FromHex(std::string(32, 'f')));
    arith_uint256 a{Pow2(100)};
    a += 5;
    a -= 6;
    EXPECT_EQ(a, Pow2(100) - ONE);
    std::mt19937_64 rng{4};
    for (int i = 0; i < 50; ++i) {
        const arith_uint256 x{RandomValue(rng)}, y{RandomValue(rng)};
        EXPECT_EQ(x + y - y, x);
        EXPECT_EQ(x + y, y + x);
    }
}

TEST(ArithUint256Tests, IncrementAndDecrementWrap)
{
    arith_uint256 a{MAX};
    EXPECT_EQ(a++, MAX);
    EXPECT_EQ(a, ZERO);
    EXPECT_EQ(a--, ZERO);
    EXPECT_EQ(a, MAX);
    EXPECT_EQ(++a, ZERO);
    EXPECT_EQ(--a, MAX);
    arith_uint256 carry{FromHex("ffffffffffffffff")};
    EXPECT_EQ(++carry, Pow2(64));
    EXPECT_EQ(--carry, FromHex("ffffffffffffffff"));
}

TEST(ArithUint256Tests, MultiplicationKeepsTheLow256Bits)
{
    EXPECT_EQ(Pow2(128) * Pow2(128), ZERO);
    EXPECT_EQ(Pow2(127) * Pow2(128), Pow2(255));
    EXPECT_EQ(MAX * MAX, ONE);
    EXPECT_EQ(MAX * arith_uint256{3}, -arith_uint256{3});
    EXPECT_EQ(FromHex("ffffffffffffffff") * FromHex("ffffffffffffffff"),
              FromHex("fffffffffffffffe0000000000000001"));
    // The 32-bit form drops the final carry.
    EXPECT_EQ(MAX * uint32_t{2}, MAX - ONE);
    EXPECT_EQ(Pow2(255) * uint32_t{2}, ZERO);
    EXPECT_EQ(FromHex("123456789abcdef") * uint32_t{0x10}, FromHex("123456789abcdef0"));
    std::mt19937_64 rng{5};
    for (int i = 0; i < 50; ++i) {
        const arith_uint256 x{RandomValue(rng)};
        const uint32_t k{static_cast<uint32_t>(rng())};
        EXPECT_EQ(x * k, x * arith_uint256{k});
    }
}

TEST(ArithUint256Tests, DivisionEdgeCases)
{
    const arith_uint256 x{FromHex("0123456789abcdef0123456789abcdef")};
    EXPECT_EQ(x / (x + ONE), ZERO);
    EXPECT_EQ(x / ONE, x);
    EXPECT_EQ(MAX / MAX, ONE);
    EXPECT_EQ(MAX / ONE, MAX);
    EXPECT_EQ(MAX / Pow2(255), ONE);
    EXPECT_EQ(Pow2(255) / Pow2(128), Pow2(127));
    EXPECT_EQ(arith_uint256{100} / arith_uint256{7}, arith_uint256{14});

    arith_uint256 y{x};
    try {
        y /= ZERO;
        FAIL() << "no exception";
    } catch (const uint_error& e) {
        EXPECT_EQ(std::string{e.what()}, "Division by zero");
    }
    EXPECT_EQ(y, ZERO);
    EXPECT_THROW(ZERO / ZERO, uint_error);
}

TEST(ArithUint256Tests, DivisionMatchesMultiplication)
{
    std::mt19937_64 rng{6};
    for (int i = 0; i < 200; ++i) {
        const arith_uint256 a{RandomValue(rng)};
        arith_uint256 b{RandomValue(rng) >> static_cast<unsigned int>(rng() % 200)};
        if (b == 0) b = 1;
        const arith_uint256 q{a / b};
        const arith_uint256 r{a - q * b};
        EXPECT_TRUE(q * b <= a) << Hex(a) << " / " << Hex(b);
        EXPECT_TRUE(r < b) << Hex(a) << " / " << Hex(b);
    }
}

TEST(ArithUint256Tests, EqualToAndBits)
{
    EXPECT_TRUE(ZERO.EqualTo(0));
    EXPECT_FALSE(ONE.EqualTo(0));
    EXPECT_FALSE(Pow2(64).EqualTo(0));
    EXPECT_TRUE(FromHex("ffffffffffffffff").EqualTo(0xffffffffffffffffULL));
    EXPECT_TRUE(arith_uint256{0x100000000ULL}.EqualTo(0x100000000ULL));
    EXPECT_FALSE(arith_uint256{0x100000000ULL}.EqualTo(1));
    // Any bit above bit 63 rules out every 64-bit value.
    EXPECT_FALSE((Pow2(64) | ONE).EqualTo(1));
    EXPECT_FALSE((Pow2(200) | ONE) == 1);
    EXPECT_TRUE(Pow2(5) == 32);

    EXPECT_EQ(ZERO.bits(), 0u);
    EXPECT_EQ(ONE.bits(), 1u);
    EXPECT_EQ(arith_uint256{2}.bits(), 2u);
    EXPECT_EQ(Pow2(32).bits(), 33u);
    EXPECT_EQ(Pow2(255).bits(), 256u);
    EXPECT_EQ(MAX.bits(), 256u);
}

TEST(ArithUint256Tests, GetDouble)
{
    EXPECT_EQ(ZERO.getdouble(), 0.0);
    EXPECT_EQ(arith_uint256{12345}.getdouble(), 12345.0);
    EXPECT_EQ(Pow2(64).getdouble(), 18446744073709551616.0);
    EXPECT_EQ(Pow2(255).getdouble(), std::ldexp(1.0, 255));
    EXPECT_EQ(MAX.getdouble(), std::ldexp(1.0, 256));
}

} // namespace
