#include <crypto/sha1.h>
#include <test/util/split_writes.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::Bytes;

TEST(Sha1Test, PublishedVectorsUnderEverySplit)
{
    // FIPS 180-4 examples and the customary million 'a'.
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& [message, digest] : vectors) {
        const auto msg{Bytes(message)};
        for (const auto& pattern : test::SplitPatterns()) {
            CSha1Hasher hasher;
            test::WriteInChunks(msg, pattern, [&](const unsigned char* p, size_t n) { hasher.Write(p, n); });
            unsigned char out[CSha1Hasher::OUTPUT_SIZE];
            hasher.Finalize(out);
            EXPECT_EQ(HexStr(out), digest) << message.size() << " bytes, pieces of " << pattern[0];
        }
    }
}

TEST(Sha1Test, ResetStartsAgain)
{
    CSha1Hasher hasher;
    unsigned char out[CSha1Hasher::OUTPUT_SIZE];
    hasher.Write(reinterpret_cast<const unsigned char*>("junk"), 4).Finalize(out);
    hasher.Reset().Write(reinterpret_cast<const unsigned char*>("abc"), 3).Finalize(out);
    EXPECT_EQ(HexStr(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
