#include <crypto/ripemd160.h>
#include <test/util/split_writes.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::Bytes;

TEST(Ripemd160Test, ReferenceVectorsUnderEverySplit)
{
    // The designers' reference set.
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
        {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
        {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
        {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
    };
    for (const auto& [message, digest] : vectors) {
        const auto msg{Bytes(message)};
        for (const auto& pattern : test::SplitPatterns()) {
            CRIPEMD160 hasher;
            test::WriteInChunks(msg, pattern, [&](const unsigned char* p, size_t n) { hasher.Write(p, n); });
            unsigned char out[CRIPEMD160::OUTPUT_SIZE];
            hasher.Finalize(out);
            EXPECT_EQ(HexStr(out), digest) << message.size() << " bytes, pieces of " << pattern[0];
        }
    }
}

TEST(Ripemd160Test, ResetStartsAgain)
{
    CRIPEMD160 hasher;
    unsigned char out[CRIPEMD160::OUTPUT_SIZE];
    hasher.Write(reinterpret_cast<const unsigned char*>("junk"), 4).Finalize(out);
    hasher.Reset().Write(reinterpret_cast<const unsigned char*>("abc"), 3).Finalize(out);
    EXPECT_EQ(HexStr(out), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

} // namespace
