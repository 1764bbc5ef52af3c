#include <coins_hasher.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

COutPoint CountingOutpoint(uint32_t n)
{
    std::array<unsigned char, 32> bytes;
    for (unsigned int i{0}; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    return COutPoint{Txid::FromUint256(uint256{bytes}), n};
}

TEST(CoinsHasherTest, KnownValues)
{
    const SaltedCoinsCacheHasher zero_keys{0, 0};
    EXPECT_EQ(zero_keys(COutPoint{Txid{}, 0}), 0x3D00712DF1FFF451u);
    EXPECT_EQ(zero_keys(CountingOutpoint(1)), 0x2A45C6983DC0636Eu);
    EXPECT_EQ((SaltedCoinsCacheHasher{1, 2}(CountingOutpoint(1))), 0x02A374E1EC36A763u);
}

TEST(CoinsHasherTest, EveryInputBitMatters)
{
    const SaltedCoinsCacheHasher hasher{0x0123456789ABCDEF, 0xFEDCBA9876543210};
    const COutPoint base{CountingOutpoint(7)};
    const uint64_t base_hash{hasher(base)};
    EXPECT_EQ(hasher(base), base_hash);
    for (int bit{0}; bit < 256; ++bit) {
        std::array<unsigned char, 32> bytes;
        std::copy(base.hash.begin(), base.hash.end(), bytes.begin());
        bytes[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
        EXPECT_NE(hasher(COutPoint{Txid::FromUint256(uint256{bytes}), base.n}), base_hash) << bit;
    }
    for (int bit{0}; bit < 32; ++bit) {
        EXPECT_NE(hasher(COutPoint{base.hash, base.n ^ (uint32_t{1} << bit)}), base_hash) << bit;
    }
}

TEST(CoinsHasherTest, FreshSaltsDiffer)
{
    const COutPoint outpoint{CountingOutpoint(0)};
    EXPECT_NE(SaltedCoinsCacheHasher{}(outpoint), SaltedCoinsCacheHasher{}(outpoint));
}

} // namespace
