#include <hash.h>

#include <arith_uint256.h>
#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <crypto/sha256.h>
#include <crypto/siphash.h>
#include <json/univalue.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/hex.h>
#include <test/util/split_writes.h>
#include <test/util/temp_dir.h>
#include <test/util/vectors.h>
#include <uint256.h>
#include <util/obfuscation.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using test::Hex;

uint256 Sha256(std::span<const unsigned char> in)
{
    uint256 out;
    CSHA256().Write(in.data(), in.size()).Finalize(out.data());
    return out;
}

uint256 Sha256d(std::span<const unsigned char> in) { return Sha256(Sha256(in)); }

Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

/** A uint256 holding the hex bytes in the order written (not the reversed display order). */
uint256 Raw256(std::string_view hex) { return uint256{Hex(hex)}; }

static_assert(ByteString<Bytes>);
static_assert(ByteString<std::vector<std::byte>>);
static_assert(ByteString<std::string_view>);
static_assert(ByteString<uint256>);
static_assert(ByteString<unsigned char[4]>);
static_assert(!ByteString<char[4]>, "a string literal would hash its terminator");
static_assert(!ByteString<std::vector<uint32_t>>);

TEST(HashTests, HashAndHash160OfKnownInputs)
{
    EXPECT_EQ(HexStr(Hash(Bytes{})), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    EXPECT_EQ(HexStr(Hash160(Bytes{})), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
    // The key id of the generator point's compressed key: the witness program of BIP173's P2WPKH example.
    EXPECT_EQ(HexStr(Hash160(Hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"))),
              "751e76e8199196d454941c45d1b3a323f1433bd6");
}

TEST(HashTests, HashOfTwoPartsIsHashOfTheirConcatenation)
{
    std::mt19937 rng{7};
    for (const size_t split : {0, 1, 32, 63, 64, 65, 100}) {
        const Bytes all{RandomBytes(rng, 100)};
        const std::span<const unsigned char> whole{all};
        EXPECT_EQ(Hash(whole.first(split), whole.subspan(split)), Sha256d(whole)) << split;
        EXPECT_EQ(Hash(whole), Sha256d(whole)) << split;
    }
    // Byte strings of any one-byte element type hash alike.
    const std::string text{"abc"};
    const std::vector<std::byte> as_bytes{std::byte{'a'}, std::byte{'b'}, std::byte{'c'}};
    EXPECT_EQ(Hash(text), Hash(as_bytes));
    EXPECT_EQ(Hash(std::string_view{"ab"}, std::string_view{"c"}), Hash(text));
    EXPECT_EQ(Hash160(text), Hash160(as_bytes));
}

TEST(HashTests, HashWriterDoubleAndSingleSha256OfTheSerialization)
{
    const uint256 value{Raw256("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")};
    HashWriter writer;
    writer << uint32_t{0x04030201} << std::string{"ab"} << value;

    Bytes expected{0x01, 0x02, 0x03, 0x04, 0x02, 'a', 'b'};
    expected.insert(expected.end(), value.begin(), value.end());
    EXPECT_EQ(writer.GetSHA256(), Sha256(expected));
    EXPECT_EQ(writer.GetHash(), Sha256d(expected));
    EXPECT_EQ(writer.GetHash(), Hash(expected));

    // Reading a result does not end the stream: writing continues from the same state.
    writer << uint8_t{0xff};
    expected.push_back(0xff);
    EXPECT_EQ(writer.GetHash(), Sha256d(expected));
    // The address manager's short hash: the first 8 bytes of the hash, little-endian.
    EXPECT_EQ(writer.GetHash().GetUint64(0), ReadLE64(Sha256d(expected).data()));
}

TEST(HashTests, SHA256Uint256TurnsASingleIntoADoubleDigest)
{
    const Bytes message{test::Bytes("the signature-hash code keeps single digests")};
    HashWriter writer;
    writer.write(std::as_bytes(std::span{message}));
    EXPECT_EQ(SHA256Uint256(writer.GetSHA256()), writer.GetHash());

    const uint256 value{Raw256("ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e00")};
    EXPECT_EQ(SHA256Uint256(value), Sha256(value));
    EXPECT_EQ(HexStr(SHA256Uint256(uint256{})), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

TEST(HashTests, HashVerifierReadsBackWhatHashedFileWriterWrote)
{
    // The layout of a checksummed file: a body hashed while it is written, then its hash.
    const test::TempDir dir;
    const auto path{dir.path() / "checksummed.dat"};
    std::array<std::byte, Obfuscation::KEY_SIZE> key;
    for (size_t i{0}; i < key.size(); ++i) key[i] = std::byte(0xa0 + i);
    const Obfuscation obfuscation{key};
    const std::vector<uint64_t> records{1, 2, 0xfedcba9876543210};

    uint256 written_hash;
    {
        AutoFile file{std::fopen(path.c_str(), "wb"), obfuscation};
        HashedFileWriter writer{file};
        writer << std::string{"magic"} << records;
        written_hash = writer.GetHash();
        file << written_hash;
        ASSERT_EQ(file.fclose(), 0);
    }

    DataStream plain;
    plain << std::string{"magic"} << records;
    EXPECT_EQ(written_hash, Hash(plain)) << "the hash covers the bytes before obfuscation";

    AutoFile file{std::fopen(path.c_str(), "rb"), obfuscation};
    HashVerifier<AutoFile> verifier{file};
    std::string magic;
    verifier >> magic;
    std::vector<uint64_t> back;
    verifier >> back;
    EXPECT_EQ(magic, "magic");
    EXPECT_EQ(back, records);
    uint256 stored;
    file >> stored;
    EXPECT_EQ(verifier.GetHash(), stored);
}

TEST(HashTests, HashVerifierOverMemoryHashesSkippedAndPrefedBytes)
{
    const uint256 parent{Raw256("1111111111111111111111111111111111111111111111111111111111111111")};
    DataStream source;
    source << uint32_t{7} << std::string{"skipped part"} << uint16_t{9};
    const std::string body{source.str()};

    // The undo-file check: the parent's hash is fed first, then everything read or skipped.
    HashVerifier<DataStream> verifier{source};
    verifier << parent;
    uint32_t first;
    verifier >> first;
    verifier.ignore(13);
    uint16_t last;
    verifier >> last;
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(last, 9u);
    EXPECT_EQ(verifier.GetHash(), Hash(parent, test::Bytes(body)));
}

TEST(HashTests, TaggedHashPrefixIsTwiceTheTagDigest)
{
    const Bytes message{test::Bytes("message")};
    for (const std::string_view tag : {"", "TapLeaf", "BIP0340/challenge", "Tx Relay Salting"}) {
        const uint256 tag_hash{Sha256(test::Bytes(tag))};
        Bytes expected(tag_hash.begin(), tag_hash.end());
        expected.insert(expected.end(), tag_hash.begin(), tag_hash.end());
        expected.insert(expected.end(), message.begin(), message.end());

        HashWriter writer{TaggedHash(tag)};
        writer.write(std::as_bytes(std::span{message}));
        EXPECT_EQ(writer.GetSHA256(), Sha256(expected)) << tag;
    }
}

TEST(HashTests, SharedTaggedWriterCopiesContinueIndependently)
{
    const HashWriter shared{TaggedHash("TapBranch")};
    HashWriter first{shared};
    HashWriter second{shared};
    first << uint8_t{1};
    second << uint8_t{2};
    EXPECT_NE(first.GetSHA256(), second.GetSHA256());
    EXPECT_EQ(first.GetSHA256(), (TaggedHash("TapBranch") << uint8_t{1}).GetSHA256());
    EXPECT_EQ(shared.GetSHA256(), TaggedHash("TapBranch").GetSHA256()) << "copies leave the shared prefix alone";
}

TEST(HashTests, TaggedHashTapTweakMatchesBip341Vectors)
{
    UniValue vectors;
    ASSERT_TRUE(vectors.Parse(test::ReadVectorFile("bip341_wallet.json")));
    const HashWriter tap_tweak{TaggedHash("TapTweak")};
    size_t checked{0};
    size_t with_tree{0};
    for (const UniValue& entry : vectors.MemberAt("scriptPubKey").Values()) {
        const Bytes key{Hex(entry.MemberAt("given").MemberAt("internalPubkey").AsString())};
        const UniValue& intermediary{entry.MemberAt("intermediary")};
        HashWriter writer{tap_tweak};
        writer.write(std::as_bytes(std::span{key}));
        if (!intermediary.MemberAt("merkleRoot").IsNull()) {
            const Bytes root{Hex(intermediary.MemberAt("merkleRoot").AsString())};
            writer.write(std::as_bytes(std::span{root}));
            ++with_tree;
        }
        EXPECT_EQ(HexStr(writer.GetSHA256()), intermediary.MemberAt("tweak").AsString()) << HexStr(key);
        ++checked;
    }
    EXPECT_GT(checked, with_tree) << "the key-only case must be among the vectors";
    EXPECT_GT(with_tree, 0u);
}

TEST(HashTests, MurmurHash3PublishedValues)
{
    struct Case {
        uint32_t seed;
        std::string_view hex;
        uint32_t hash;
    };
    constexpr Case cases[]{
        {0x00000000, "", 0x00000000},
        {0x00000001, "", 0x514e28b7},
        {0xffffffff, "", 0x81f16f39},
        {0x00000000, "00000000", 0x2362f9de},
        {0x00000000, "ffffffff", 0x76293b50},
        {0x00000000, "21436587", 0xf55b516b},
        {0x5082edee, "21436587", 0x2362f9de},
        // Tails of 3, 2 and 1 bytes.
        {0x00000000, "214365", 0x7e4a8634},
        {0x00000000, "2143", 0xa0f7b07a},
        {0x00000000, "21", 0x72661cf4},
        {0x00000000, "000000", 0x85f0b427},
        {0x00000000, "0000", 0x30f4c306},
        {0x00000000, "00", 0x514e28b7},
        // "Hello, world!" and the pangram: blocks followed by a tail.
        {0x000004d2, "48656c6c6f2c20776f726c6421", 0xfaf6cdb3},
        {0x9747b28c, "48656c6c6f2c20776f726c6421", 0x24884cba},
        {0x9747b28c, "54686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67", 0x2fa826cd},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MurmurHash3(c.seed, Hex(c.hex)), c.hash) << "seed " << c.seed << ", data " << c.hex;
    }
}

TEST(HashTests, MurmurHash3KeyMatchesOneHashPerSeed)
{
    // Every length up to past the prepared limit, so that blocks, tails and the fallback for long
    // keys are all compared with the plain function (whose published values are checked above).
    std::vector<unsigned char> data;
    for (size_t len{0}; len <= MurmurHash3Key::MAX_PREPARED + 9; ++len) {
        const MurmurHash3Key key{data};
        for (const uint32_t step : {0u, 1u, 0xFBA4C795u}) {
            std::array<uint32_t, 7> hashes;
            key.Hashes(0xfffffffe, step, hashes);
            for (uint32_t i{0}; i < hashes.size(); ++i) {
                const uint32_t seed{0xfffffffe + i * step};
                EXPECT_EQ(hashes[i], MurmurHash3(seed, data)) << "length " << len << ", seed " << seed;
            }
        }
        data.push_back(static_cast<unsigned char>(len * 37 + 11));
    }
    uint32_t hash;
    MurmurHash3Key{Hex("48656c6c6f2c20776f726c6421")}.Hashes(0x9747b28c, 0, std::span{&hash, 1});
    EXPECT_EQ(hash, 0x24884cbau);
}

TEST(HashTests, Bip32ChildHashWritesTheChildNumberBigEndian)
{
    const ChainCode chain_code{Raw256("873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508")};
    std::array<unsigned char, 32> data;
    for (size_t i{0}; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);

    struct Case {
        uint32_t child;
        unsigned char header;
        std::array<unsigned char, 4> number_bytes;
    };
    for (const Case& c : {Case{1, 0x02, {0x00, 0x00, 0x00, 0x01}}, Case{0x80000000, 0x00, {0x80, 0x00, 0x00, 0x00}},
                          Case{0x01020304, 0x03, {0x01, 0x02, 0x03, 0x04}}}) {
        Bytes message{c.header};
        message.insert(message.end(), data.begin(), data.end());
        message.insert(message.end(), c.number_bytes.begin(), c.number_bytes.end());
        std::array<unsigned char, 64> expected;
        CHmacSha512(chain_code.data(), chain_code.size()).Write(message.data(), message.size()).Finalize(expected.data());

        std::array<unsigned char, 64> out;
        Bip32ChildHash(chain_code, c.child, c.header, data, out);
        EXPECT_EQ(out, expected) << c.child;
    }
}

/** The 78-byte payload of a Base58Check text; none when the text or its checksum is bad. */
std::optional<Bytes> DecodeBase58Check78(std::string_view text)
{
    constexpr std::string_view ALPHABET{"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"};
    Bytes number(82, 0); // big-endian accumulator: payload and 4 checksum bytes
    for (const char c : text) {
        const size_t digit{ALPHABET.find(c)};
        if (digit == std::string_view::npos) return std::nullopt;
        unsigned carry{static_cast<unsigned>(digit)};
        for (auto it{number.rbegin()}; it != number.rend(); ++it) {
            carry += 58u * *it;
            *it = static_cast<unsigned char>(carry);
            carry >>= 8;
        }
        if (carry != 0) return std::nullopt;
    }
    const std::span<const unsigned char> payload{std::span{number}.first(78)};
    const uint256 check{Hash(payload)};
    if (!std::equal(number.begin() + 78, number.end(), check.begin())) return std::nullopt;
    return Bytes(payload.begin(), payload.end());
}

/** A big-endian 32-byte number as arith_uint256. */
arith_uint256 FromBigEndian(std::span<const unsigned char> be)
{
    uint256 le;
    std::reverse_copy(be.begin(), be.end(), le.begin());
    return UintToArith256(le);
}

TEST(HashTests, Bip32ChildHashDerivesThePublishedHardenedChildren)
{
    // secp256k1 group order: the child secret is the parent's plus the left half, modulo it.
    const arith_uint256 order{FromBigEndian(Hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"))};
    UniValue vectors;
    ASSERT_TRUE(vectors.Parse(test::ReadVectorFile("bip32_derivation.json")));
    size_t checked{0};
    for (const UniValue& chain : vectors.MemberAt("chains").Values()) {
        std::optional<Bytes> parent{DecodeBase58Check78(chain.MemberAt("master_ext_prv").AsString())};
        ASSERT_TRUE(parent);
        for (const UniValue& step : chain.MemberAt("steps").Values()) {
            const std::vector<UniValue>& numbers{step.MemberAt("child_numbers").Values()};
            const std::optional<Bytes> child{DecodeBase58Check78(step.MemberAt("ext_prv").AsString())};
            ASSERT_TRUE(child) << step.MemberAt("path").AsString();
            if (!numbers.empty() && numbers.back().GetInteger<uint32_t>() >= 0x80000000) {
                // Payload: version 4, depth 1, fingerprint 4, child number 4, chain code 32, 0x00 and secret 32.
                const ChainCode chain_code{std::span{*parent}.subspan(13, 32)};
                const std::span<const unsigned char, 32> secret{parent->data() + 46, 32};
                std::array<unsigned char, 64> out;
                Bip32ChildHash(chain_code, numbers.back().GetInteger<uint32_t>(), 0x00, secret, out);

                EXPECT_EQ(HexStr(std::span{out}.subspan(32)), HexStr(std::span{*child}.subspan(13, 32)))
                    << step.MemberAt("path").AsString();
                const arith_uint256 k{FromBigEndian(secret)};
                arith_uint256 sum{k + FromBigEndian(std::span{out}.first(32))};
                if (sum < k || sum >= order) sum -= order; // wraps back correctly modulo 2^256
                EXPECT_EQ(sum, FromBigEndian(std::span{*child}.subspan(46, 32))) << step.MemberAt("path").AsString();
                ++checked;
            }
            parent = child;
        }
    }
    EXPECT_GE(checked, 5u);
}

TEST(HashTests, SipHashUint256FormsMatchTheSpanForms)
{
    std::mt19937 rng{42};
    for (int round{0}; round < 50; ++round) {
        const uint64_t k0{uint64_t{rng()} << 32 | rng()};
        const uint64_t k1{uint64_t{rng()} << 32 | rng()};
        const uint32_t extra{static_cast<uint32_t>(rng())};
        const Bytes raw{RandomBytes(rng, 32)};
        const uint256 value{raw};
        const std::span<const unsigned char, 32> span{raw.data(), 32};
        const PresaltedSipHasher salted{k0, k1};

        EXPECT_EQ(salted.Hash256(value), salted.Hash256(span));
        EXPECT_EQ(salted.Hash256(value), CSipHasher(k0, k1).Write(raw).Finalize());
        EXPECT_EQ(SipHashUint256Extra(salted, value, extra), SipHashUint256Extra(salted, span, extra));
        unsigned char extra_le[4];
        WriteLE32(extra_le, extra);
        EXPECT_EQ(SipHashUint256Extra(salted, value, extra), CSipHasher(k0, k1).Write(raw).Write(extra_le).Finalize());
    }
}

TEST(HashTests, SaltedSipHashersAreStableAndIndependentlyKeyed)
{
    std::mt19937 rng{3};
    std::vector<Bytes> inputs{{}, {0x00}};
    for (const size_t n : {7, 8, 9, 32, 100}) inputs.push_back(RandomBytes(rng, n));

    const ByteVectorSipHasher vector_hasher;
    const ByteVectorSipHasher other_vector_hasher;
    const SaltedSipHasher span_hasher;
    const SaltedSipHasher other_span_hasher;
    size_t vector_differences{0};
    size_t span_differences{0};
    for (const Bytes& input : inputs) {
        EXPECT_EQ(vector_hasher(input), vector_hasher(Bytes{input}));
        EXPECT_EQ(span_hasher(input), span_hasher(std::span{input}));
        EXPECT_EQ(ByteVectorSipHasher{vector_hasher}(input), vector_hasher(input)) << "a copy keeps the keys";
        vector_differences += vector_hasher(input) != other_vector_hasher(input);
        span_differences += span_hasher(input) != other_span_hasher(input);
    }
    // Fresh keys per instance: all seven agreeing would take 2^-448 odds.
    EXPECT_GT(vector_differences, 0u);
    EXPECT_GT(span_differences, 0u);
    EXPECT_NE(vector_hasher(inputs[0]), vector_hasher(inputs[1]));

    std::unordered_set<Bytes, ByteVectorSipHasher> set;
    for (const Bytes& input : inputs) set.insert(input);
    set.insert(inputs[2]);
    EXPECT_EQ(set.size(), inputs.size());
    EXPECT_TRUE(set.contains(Bytes{0x00}));
    EXPECT_FALSE(set.contains(Bytes{0x01}));
}

} // namespace
