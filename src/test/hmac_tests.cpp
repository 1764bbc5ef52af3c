#include <crypto/hkdf_sha256_32.h>
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <test/util/split_writes.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {


std::string HmacSha256Hex(std::span<const unsigned char> key, std::span<const unsigned char> msg)
{
    unsigned char out[CHMAC_SHA256::OUTPUT_SIZE];
    CHMAC_SHA256(key.data(), key.size()).Write(msg.data(), msg.size()).Finalize(out);
    return HexStr(out);
}

std::string HmacSha512Hex(std::span<const unsigned char> key, std::span<const unsigned char> msg)
{
    unsigned char out[CHmacSha512::OUTPUT_SIZE];
    CHmacSha512(key.data(), key.size()).Write(msg.data(), msg.size()).Finalize(out);
    return HexStr(out);
}

struct Rfc4231Case {
    std::string key; // hex; cases 6 and 7 use 131 bytes of 0xaa
    const char* data;
    const char* sha256;
    const char* sha512;
};

// RFC 4231 test cases 1-7 (case 5 is published truncated to 128 bits; the full MACs are compared
// here and the truncation checked against the published prefix).
const std::vector<Rfc4231Case> RFC4231{
    {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
    {"0102030405060708090a0b0c0d0e0f10111213141516171819", "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd",
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
    {"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "546573742057697468205472756e636174696f6e",
     "a3b6167473100ee06e0c796c2955552bfa6f7c0a6a8aef8b93f860aab0cd20c5",
     "415fad6271580a531d4179bc891d87a650188707922a4fbb36663a1eb16da008711c5b50ddd0fc235084eb9d3364a1454fb2ef67cd1d29fe6773068ea266e96b"},
    {std::string(262, 'a'),
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    {std::string(262, 'a'),
     "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a65206b657920616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865206b6579206e6565647320746f20626520686173686564206265666f7265206265696e6720757365642062792074686520484d414320616c676f726974686d2e",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
};

TEST(HmacTest, Rfc4231Vectors)
{
    for (size_t i = 0; i < RFC4231.size(); ++i) {
        const auto key{ParseHexBytes(RFC4231[i].key).value()}, data{ParseHexBytes(RFC4231[i].data).value()};
        EXPECT_EQ(HmacSha256Hex(key, data), RFC4231[i].sha256) << "case " << i + 1;
        EXPECT_EQ(HmacSha512Hex(key, data), RFC4231[i].sha512) << "case " << i + 1;
        // The MAC does not depend on how the message is split.
        CHMAC_SHA256 pieces(key.data(), key.size());
        test::WriteInChunks(data, {1, 0, 7}, [&](const unsigned char* p, size_t n) { pieces.Write(p, n); });
        unsigned char out[32];
        pieces.Finalize(out);
        EXPECT_EQ(HexStr(out), RFC4231[i].sha256);
    }
    // Case 5 as published: the first 128 bits.
    EXPECT_EQ(std::string{RFC4231[4].sha256}.substr(0, 32), "a3b6167473100ee06e0c796c2955552b");
    EXPECT_EQ(std::string{RFC4231[4].sha512}.substr(0, 32), "415fad6271580a531d4179bc891d87a6");
}

// HMAC from its definition, over the plain hashers: H((K' ^ opad) || H((K' ^ ipad) || m)).
template <typename Hasher, size_t BLOCK>
std::string HmacByDefinition(std::vector<unsigned char> key, std::span<const unsigned char> msg)
{
    if (key.size() > BLOCK) {
        std::vector<unsigned char> digest(Hasher::OUTPUT_SIZE);
        Hasher().Write(key.data(), key.size()).Finalize(digest.data());
        key = digest;
    }
    key.resize(BLOCK, 0);
    std::vector<unsigned char> ipad(key), opad(key);
    for (auto& b : ipad) b ^= 0x36;
    for (auto& b : opad) b ^= 0x5c;
    std::vector<unsigned char> inner(Hasher::OUTPUT_SIZE), outer(Hasher::OUTPUT_SIZE);
    Hasher().Write(ipad.data(), ipad.size()).Write(msg.data(), msg.size()).Finalize(inner.data());
    Hasher().Write(opad.data(), opad.size()).Write(inner.data(), inner.size()).Finalize(outer.data());
    return HexStr(outer);
}

TEST(HmacTest, KeysAtAndAroundTheBlockSize)
{
    const auto msg{test::Bytes("message")};
    for (const size_t len : {0, 1, 31, 32, 63, 64, 65, 127, 128, 129, 200}) {
        std::vector<unsigned char> key(len);
        for (size_t i = 0; i < len; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
        EXPECT_EQ(HmacSha256Hex(key, msg), (HmacByDefinition<CSHA256, 64>(key, msg))) << len;
        EXPECT_EQ(HmacSha512Hex(key, msg), (HmacByDefinition<CSHA512, 128>(key, msg))) << len;
    }
    // A key of exactly one block is used as is; one byte more and it is hashed first.
    std::vector<unsigned char> block(64, 0x42), longer(65, 0x42);
    unsigned char hashed[32];
    CSHA256().Write(longer.data(), longer.size()).Finalize(hashed);
    EXPECT_EQ(HmacSha256Hex(longer, msg), HmacSha256Hex(hashed, msg));
    EXPECT_NE(HmacSha256Hex(block, msg), HmacSha256Hex(longer, msg));
    // An empty key behaves as a block of zeros.
    EXPECT_EQ(HmacSha256Hex({}, msg), HmacSha256Hex(std::vector<unsigned char>(64, 0), msg));
    EXPECT_EQ(HmacSha512Hex({}, msg), HmacSha512Hex(std::vector<unsigned char>(128, 0), msg));
}

// RFC 5869 test cases 1-3 (SHA-256): IKM, salt, info and the first 32 bytes of the OKM.
TEST(HkdfTest, Rfc5869FirstBlock)
{
    struct Case {
        const char* ikm;
        const char* salt;
        const char* info;
        const char* okm;
    };
    const std::vector<Case> cases{
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto ikm{ParseHexBytes(cases[i].ikm).value()}, salt{ParseHexBytes(cases[i].salt).value()}, info{ParseHexBytes(cases[i].info).value()};
        const HkdfSha256_32 hkdf(ikm.data(), ikm.size(), std::string(salt.begin(), salt.end()));
        unsigned char out[HkdfSha256_32::OUTPUT_SIZE];
        hkdf.Expand(std::string(info.begin(), info.end()), out);
        EXPECT_EQ(HexStr(out), std::string{cases[i].okm}.substr(0, 64)) << "case " << i + 1;
        // The key does not change between expansions.
        hkdf.Expand(std::string(info.begin(), info.end()), out);
        EXPECT_EQ(HexStr(out), std::string{cases[i].okm}.substr(0, 64)) << "case " << i + 1;
    }
}

TEST(HkdfTest, InfoLengths)
{
    const std::vector<unsigned char> ikm(32, 0x11);
    const HkdfSha256_32 hkdf(ikm.data(), ikm.size(), "salt");
    unsigned char prk[32];
    CHMAC_SHA256(reinterpret_cast<const unsigned char*>("salt"), 4).Write(ikm.data(), ikm.size()).Finalize(prk);

    // An empty info gives HMAC-SHA256(PRK, 0x01).
    unsigned char out[32];
    hkdf.Expand("", out);
    EXPECT_EQ(HexStr(out), HmacSha256Hex(prk, std::vector<unsigned char>{0x01}));

    // 128 bytes of info are accepted.
    const std::string info(128, 'i');
    std::vector<unsigned char> msg(info.begin(), info.end());
    msg.push_back(0x01);
    hkdf.Expand(info, out);
    EXPECT_EQ(HexStr(out), HmacSha256Hex(prk, msg));
}

TEST(HkdfDeathTest, InfoOverLimitStops)
{
    const std::vector<unsigned char> ikm(32, 0x11);
    const HkdfSha256_32 hkdf(ikm.data(), ikm.size(), "salt");
    unsigned char out[32];
    EXPECT_DEATH(hkdf.Expand(std::string(129, 'i'), out), "Assertion `info.size\\(\\) <= 128' failed");
}

} // namespace
