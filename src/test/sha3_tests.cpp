#include <crypto/sha3.h>
#include <test/util/split_writes.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::Bytes;

TEST(Sha3Test, PublishedVectorsUnderEverySplit)
{
    // FIPS 202 SHA3-256 digests: the empty message, "abc", the two-block example, the 1600-bit
    // message of 0xa3 bytes, and messages that end just before, at and after block boundaries
    // (135 bytes: both padding bits in one byte, 0x86; 136: padding wholly in the next block).
    const std::vector<std::pair<std::vector<unsigned char>, std::string>> vectors{
        {{}, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {Bytes("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
        {Bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
         "916f6061fe879741ca6469b43971dfdb28b1a32dc36cb3254e812be27aad1d18"},
        {std::vector<unsigned char>(135, 0xa3), "d51927265ca4bf0cc8b4453387700918c03f8894e395ad437d4573f3be4d2c34"},
        {std::vector<unsigned char>(136, 0xa3), "0adf6bfb359ae40019b67d8c49c361574b70242a6b752de6f9e0d426ca177f7a"},
        {std::vector<unsigned char>(200, 0xa3), "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
        {std::vector<unsigned char>(272, 0xa3), "c4742d97ad8ff950c0b5b078600ab1908c864c75b60f419e2d208dfc26a8ba11"},
        {Bytes(std::string(1000000, 'a')), "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    };
    for (const auto& [msg, digest] : vectors) {
        for (const auto& pattern : test::SplitPatterns()) {
            CSHA3_256 hasher;
            test::WriteInChunks(msg, pattern, [&](const unsigned char* p, size_t n) { hasher.Write({p, n}); });
            unsigned char out[CSHA3_256::OUTPUT_SIZE];
            hasher.Finalize(out);
            EXPECT_EQ(HexStr(out), digest) << msg.size() << " bytes, pieces of " << pattern[0];
        }
    }
}

TEST(Sha3Test, ResetStartsAgain)
{
    CSHA3_256 hasher;
    unsigned char out[CSHA3_256::OUTPUT_SIZE];
    hasher.Write(Bytes("some earlier message, longer than one word")).Finalize(out);
    hasher.Reset().Write(Bytes("abc")).Finalize(out);
    EXPECT_EQ(HexStr(out), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(Sha3Test, OnionAddressChecksum)
{
    // A published version-3 onion address (base32 of public key, 2-byte checksum, version 3).
    const std::string address{"duckduckgogg42xjoc72x3sjasowoarfbgcmvfimaftt6twagswzczad"};
    std::vector<unsigned char> decoded;
    uint32_t acc{0};
    int bits{0};
    for (const char ch : address) {
        const int v{ch >= 'a' && ch <= 'z' ? ch - 'a' : ch - '2' + 26};
        acc = (acc << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            decoded.push_back(static_cast<unsigned char>(acc >> bits));
        }
    }
    ASSERT_EQ(decoded.size(), 35u);
    ASSERT_EQ(decoded[34], 3);
    CSHA3_256 hasher;
    hasher.Write(Bytes(".onion checksum")).Write(std::span{decoded}.first(32)).Write(std::span{decoded}.subspan(34, 1));
    unsigned char out[CSHA3_256::OUTPUT_SIZE];
    hasher.Finalize(out);
    EXPECT_EQ(out[0], decoded[32]);
    EXPECT_EQ(out[1], decoded[33]);
}

TEST(Sha3DeathTest, OutputOfWrongSizeStops)
{
    unsigned char out[33];
    EXPECT_DEATH(CSHA3_256().Finalize(std::span{out, 31}), "Assertion `output.size\\(\\) == OUTPUT_SIZE' failed");
    EXPECT_DEATH(CSHA3_256().Finalize(std::span{out, 33}), "Assertion `output.size\\(\\) == OUTPUT_SIZE' failed");
}

} // namespace
