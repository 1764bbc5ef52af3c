#include <crypto/sha512.h>
#include <test/util/split_writes.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::Bytes;

std::string Sha512Hex(std::span<const unsigned char> msg)
{
    unsigned char out[CSHA512::OUTPUT_SIZE];
    CSHA512().Write(msg.data(), msg.size()).Finalize(out);
    return HexStr(out);
}

TEST(Sha512Test, PublishedVectorsUnderEverySplit)
{
    // FIPS 180-4 examples and the customary million 'a'.
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {std::string(1000000, 'a'),
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto& [message, digest] : vectors) {
        const auto msg{Bytes(message)};
        for (const auto& pattern : test::SplitPatterns()) {
            CSHA512 hasher;
            test::WriteInChunks(msg, pattern, [&](const unsigned char* p, size_t n) { hasher.Write(p, n); });
            unsigned char out[CSHA512::OUTPUT_SIZE];
            hasher.Finalize(out);
            EXPECT_EQ(HexStr(out), digest) << message.size() << " bytes, pieces of " << pattern[0];
        }
    }
}

TEST(Sha512Test, PaddingAndByteCount)
{
    // With 111 bytes buffered Finalize adds one padding byte, with 112 a whole extra block.
    for (const auto& [length, total] : std::vector<std::pair<size_t, uint64_t>>{{0, 128}, {111, 128}, {112, 256}, {127, 256}, {128, 256}, {239, 256}, {240, 384}}) {
        const std::vector<unsigned char> msg(length, 'q');
        CSHA512 hasher;
        hasher.Write(msg.data(), msg.size());
        EXPECT_EQ(hasher.BytesWritten(), length);
        unsigned char out[CSHA512::OUTPUT_SIZE];
        hasher.Finalize(out);
        EXPECT_EQ(hasher.BytesWritten(), total) << length << " bytes";
    }
}

TEST(Sha512Test, CopyAndResetContinueCorrectly)
{
    const auto msg{Bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu")};
    CSHA512 hasher;
    hasher.Write(msg.data(), 50);
    CSHA512 copy{hasher};
    hasher.Write(msg.data() + 50, msg.size() - 50);
    copy.Write(msg.data() + 50, msg.size() - 50);
    unsigned char a[64], b[64];
    hasher.Finalize(a);
    copy.Finalize(b);
    EXPECT_EQ(HexStr(a), HexStr(b));
    EXPECT_EQ(HexStr(a), Sha512Hex(msg));

    // Iterated hashing reuses one hasher with Reset before each round.
    hasher.Reset().Write(a, sizeof(a)).Finalize(b);
    EXPECT_EQ(HexStr(b), Sha512Hex(a));
}

} // namespace
