#include <crypto/siphash.h>

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace {

constexpr uint64_t K0{0x0706050403020100}, K1{0x0f0e0d0c0b0a0908}; // key bytes 00..0f

// The published SipHash-2-4 reference outputs for the inputs 00, 00 01, 00 01 02, ... (entry n
// hashes the n bytes 00..n-1), as 64-bit values.
constexpr uint64_t REFERENCE[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
    0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
    0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
    0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
    0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
    0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
    0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
    0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
    0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
    0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
    0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
    0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
    0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

std::vector<unsigned char> Counting(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

TEST(SipHashTest, ReferenceVectorsForEverySplit)
{
    for (size_t n = 0; n < 64; ++n) {
        const auto msg{Counting(n)};
        // Every split point into two byte writes, and all single-byte writes.
        for (size_t split = 0; split <= n; ++split) {
            CSipHasher hasher(K0, K1);
            hasher.Write(std::span{msg}.first(split)).Write(std::span{msg}.subspan(split));
            EXPECT_EQ(hasher.Finalize(), REFERENCE[n]) << n << " bytes split at " << split;
        }
        CSipHasher bytewise(K0, K1);
        for (const unsigned char b : msg) bytewise.Write(std::span{&b, 1});
        EXPECT_EQ(bytewise.Finalize(), REFERENCE[n]) << n << " bytes one at a time";
    }
}

TEST(SipHashTest, WordWritesEqualTheirLittleEndianBytes)
{
    CSipHasher words(K0, K1);
    words.Write(uint64_t{0x0706050403020100});
    EXPECT_EQ(words.Finalize(), REFERENCE[8]);
    words.Write(uint64_t{0x0f0e0d0c0b0a0908});
    EXPECT_EQ(words.Finalize(), REFERENCE[16]);

    // Words may follow whole groups of 8 bytes written as bytes, and bytes may follow words.
    const auto msg{Counting(20)};
    CSipHasher mixed(K0, K1);
    mixed.Write(std::span{msg}.first(8)).Write(uint64_t{0x0f0e0d0c0b0a0908}).Write(std::span{msg}.subspan(16));
    EXPECT_EQ(mixed.Finalize(), REFERENCE[20]);
}

TEST(SipHashTest, FinalizeLeavesTheHasherUnchanged)
{
    const auto msg{Counting(40)};
    CSipHasher hasher(K0, K1);
    hasher.Write(std::span{msg}.first(13));
    EXPECT_EQ(hasher.Finalize(), REFERENCE[13]);
    EXPECT_EQ(hasher.Finalize(), REFERENCE[13]);
    const CSipHasher copy{hasher};
    hasher.Write(std::span{msg}.subspan(13));
    EXPECT_EQ(hasher.Finalize(), REFERENCE[40]);
    EXPECT_EQ(copy.Finalize(), REFERENCE[13]);
}

TEST(SipHashTest, OnlyTheLengthModulo256Counts)
{
    // The final word carries the length modulo 256: 0 for bytes 00..ff, 5 for 261 bytes. The
    // expected values come from the algorithm's definition with the reference key.
    auto msg{Counting(256)};
    EXPECT_EQ(CSipHasher(K0, K1).Write(msg).Finalize(), 0x999d0526d2a7bfd7u);
    msg.insert(msg.end(), {0, 1, 2, 3, 4});
    EXPECT_EQ(CSipHasher(K0, K1).Write(msg).Finalize(), 0xc46631525b2034f4u);
}

TEST(SipHashTest, PresaltedFormsEqualTheGenericHasher)
{
    std::mt19937_64 rng{7};
    for (int i = 0; i < 200; ++i) {
        const uint64_t k0{rng()}, k1{rng()};
        std::array<unsigned char, 32> value;
        for (auto& b : value) b = static_cast<unsigned char>(rng());
        const uint32_t extra{static_cast<uint32_t>(rng())};
        const PresaltedSipHasher salted(k0, k1);

        EXPECT_EQ(salted.Hash256(value), CSipHasher(k0, k1).Write(value).Finalize());
        const unsigned char extra_bytes[4]{static_cast<unsigned char>(extra), static_cast<unsigned char>(extra >> 8),
                                           static_cast<unsigned char>(extra >> 16), static_cast<unsigned char>(extra >> 24)};
        EXPECT_EQ(SipHashUint256Extra(salted, value, extra), CSipHasher(k0, k1).Write(value).Write(extra_bytes).Finalize());
    }
    // With the reference key over bytes 00..1f the 32-byte form gives reference entry 32.
    const auto counting{Counting(32)};
    EXPECT_EQ(PresaltedSipHasher(K0, K1).Hash256(std::span<const unsigned char, 32>{counting.data(), 32}), REFERENCE[32]);
}

TEST(SipHashDeathTest, WordAfterPartialWordStops)
{
    const auto msg{Counting(3)};
    CSipHasher hasher(K0, K1);
    hasher.Write(msg);
    EXPECT_DEATH(hasher.Write(uint64_t{1}), "Assertion `m_count % 8 == 0' failed");
}

} // namespace
