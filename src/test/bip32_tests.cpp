#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <streams.h>
#include <test/util/check_failure.h>
#include <test/util/hex.h>
#include <test/util/keys.h>
#include <test/util/vectors.h>
#include <json/univalue.h>
#include <util/strencodings.h>

#include <secp256k1.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using test::GX;
using test::Hex;

constexpr std::string_view PRIVATE_VERSION{"0488ade4"};
constexpr std::string_view PUBLIC_VERSION{"0488b21e"};

/**
 * The payload of a Base58Check text, or nothing for a bad character or
 * checksum. A test-only stand-in: the address code owns the real decoder.
 */
std::optional<Bytes> DecodeBase58Check(std::string_view text)
{
    static constexpr std::string_view ALPHABET{"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"};
    Bytes number;
    for (const char c : text) {
        const auto digit{ALPHABET.find(c)};
        if (digit == std::string_view::npos) return std::nullopt;
        unsigned int carry{static_cast<unsigned int>(digit)};
        for (auto it = number.rbegin(); it != number.rend(); ++it) {
            carry += 58 * *it;
            *it = carry & 0xFF;
            carry >>= 8;
        }
        for (; carry > 0; carry >>= 8) number.insert(number.begin(), carry & 0xFF);
    }
    const size_t zeros{text.find_first_not_of('1')};
    number.insert(number.begin(), zeros == std::string_view::npos ? text.size() : zeros, 0);
    if (number.size() < 4) return std::nullopt;
    const Bytes payload(number.begin(), number.end() - 4);
    const uint256 check{Hash(payload)};
    if (!std::equal(number.end() - 4, number.end(), check.begin())) return std::nullopt;
    return payload;
}

/** The 78-byte payload of an extended key text; fails the test when it does not decode. */
Bytes ExtKeyPayload(std::string_view text)
{
    const auto payload{DecodeBase58Check(text)};
    EXPECT_TRUE(payload && payload->size() == EXTKEY_VERSIONED_SIZE) << text;
    return payload && payload->size() == EXTKEY_VERSIONED_SIZE ? *payload : Bytes(EXTKEY_VERSIONED_SIZE);
}

std::span<const unsigned char, EXTKEY_ENCODED_SIZE> Unversioned(const Bytes& payload)
{
    return std::span{payload}.subspan<4, EXTKEY_ENCODED_SIZE>();
}

std::string Encoded(const CExtKey& key)
{
    std::array<unsigned char, EXTKEY_ENCODED_SIZE> code;
    key.Encode(code);
    return HexStr(code);
}

std::string Encoded(const CExtPubKey& key)
{
    std::array<unsigned char, EXTKEY_ENCODED_SIZE> code;
    key.Encode(code);
    return HexStr(code);
}

std::vector<std::byte> SeedBytes(std::string_view hex)
{
    const Bytes seed{Hex(hex)};
    const auto bytes{std::as_bytes(std::span{seed})};
    return {bytes.begin(), bytes.end()};
}

class Bip32Test : public test::EccTest
{
protected:
    /** The master key of the first published chain. */
    static CExtKey Master()
    {
        UniValue vectors;
        EXPECT_TRUE(vectors.Parse(test::ReadVectorFile("bip32_derivation.json")));
        CExtKey master;
        const UniValue& chain{vectors.MemberAt("chains").ElementAt(0)};
        master.Decode(Unversioned(ExtKeyPayload(chain.MemberAt("master_ext_prv").AsString())));
        EXPECT_TRUE(master.m_key.IsValid());
        return master;
    }
};

// ---------------------------------------------------------------- published chains

TEST_F(Bip32Test, PublishedChainsFromTheirMasterKeys)
{
    UniValue vectors;
    ASSERT_TRUE(vectors.Parse(test::ReadVectorFile("bip32_derivation.json")));
    int steps{0};
    for (const UniValue& chain : vectors.MemberAt("chains").Values()) {
        const std::string name{chain.MemberAt("name").AsString()};
        const Bytes master_payload{ExtKeyPayload(chain.MemberAt("master_ext_prv").AsString())};
        ASSERT_EQ(HexStr(std::span{master_payload}.first(4)), PRIVATE_VERSION);
        CExtKey master;
        master.Decode(Unversioned(master_payload));
        ASSERT_TRUE(master.m_key.IsValid()) << name;

        CExtKey key{master};
        CExtPubKey xpub{master.Neuter()};
        size_t depth{0};
        for (const UniValue& step : chain.MemberAt("steps").Values()) {
            const std::string path{step.MemberAt("path").AsString()};
            std::vector<uint32_t> numbers;
            for (const UniValue& n : step.MemberAt("child_numbers").Values()) {
                numbers.push_back(n.GetInteger<uint32_t>());
            }
            // Each step extends the previous one by at most one child.
            ASSERT_LE(numbers.size(), depth + 1) << name << " " << path;
            if (numbers.size() == depth + 1) {
                const uint32_t child{numbers.back()};
                ASSERT_TRUE(key.Derive(key, child)) << path;
                if (child < 0x80000000) {
                    CExtPubKey child_xpub;
                    ASSERT_TRUE(xpub.Derive(child_xpub, child)) << path;
                    xpub = child_xpub;
                } else {
                    xpub = key.Neuter();
                }
                depth++;
            }
            const Bytes prv_payload{ExtKeyPayload(step.MemberAt("ext_prv").AsString())};
            const Bytes pub_payload{ExtKeyPayload(step.MemberAt("ext_pub").AsString())};
            EXPECT_EQ(Encoded(key), HexStr(Unversioned(prv_payload))) << name << " " << path;
            EXPECT_EQ(Encoded(key.Neuter()), HexStr(Unversioned(pub_payload))) << name << " " << path;
            EXPECT_EQ(Encoded(xpub), HexStr(Unversioned(pub_payload))) << name << " " << path << " (public derivation)";

            // The published texts decode to these keys, and the version bytes travel with the public one.
            CExtKey decoded;
            decoded.Decode(Unversioned(prv_payload));
            EXPECT_EQ(decoded.m_key, key.m_key);
            CExtPubKey decoded_pub;
            decoded_pub.DecodeWithVersion(std::span{pub_payload}.first<EXTKEY_VERSIONED_SIZE>());
            EXPECT_EQ(HexStr(decoded_pub.m_version), PUBLIC_VERSION);
            std::array<unsigned char, EXTKEY_VERSIONED_SIZE> versioned;
            decoded_pub.EncodeWithVersion(versioned);
            EXPECT_EQ(HexStr(versioned), HexStr(pub_payload));

            // The whole path at once, with its origin.
            const auto derived{DeriveExtKeyPath(master, numbers)};
            ASSERT_TRUE(derived.has_value()) << path;
            EXPECT_EQ(Encoded(derived->first), Encoded(key)) << path;
            EXPECT_EQ(derived->second.fingerprint, master.KeyFingerprint());
            EXPECT_EQ(derived->second.path, numbers);
            ++steps;
        }
    }
    EXPECT_GE(steps, 14);
}

TEST_F(Bip32Test, SeedToMasterUsesThisChainsKeyText)
{
    // HMAC-SHA512 keyed with "Quenta seed", computed independently (Python's hmac and hashlib).
    const struct {
        std::string_view seed;
        std::string_view hmac;
    } cases[]{
        {"000102030405060708090a0b0c0d0e0f",
         "1dba68f0e247b58c8a3ca30577cfa4db3c80aa5b7c1174e541b683c59c55b4ca"
         "5795493364caa030278e5836430dc810335c14088fe7ade401dc4a1dd8989299"},
        {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5a5754514e4b484542",
         "18f5d1405606b7b879eef6422ad9020fce73d7dd43d491fccf987b49d3d1e57a"
         "b8d25270a71dd47b7013e86f333cd8d818b726c3fbf2f3d2a50a37c767b35570"},
        {"4b381541583be4423346c643850da4b320e46a87ae3d2a4e6da11eba819cd4acba45d239319ac14f863b8d5ab5a0d0c64d2e8e1e7d1457df2e5a3c51c73235be",
         "c22de92047a10c626c863a00c7b018079883150342caf1f7fd77766dc387beba"
         "7f3c81293e3d9b2741b6e2958ffa3af481778f9004497058f1ae0defd66b7975"},
    };
    for (const auto& c : cases) {
        CExtKey master;
        master.m_depth = 9;
        master.m_child_number = 9;
        master.m_parent_fingerprint = {1, 2, 3, 4};
        master.SetSeed(SeedBytes(c.seed));
        ASSERT_TRUE(master.m_key.IsValid());
        EXPECT_TRUE(master.m_key.IsCompressed());
        EXPECT_EQ(HexStr(std::span{master.m_key.data(), master.m_key.size()}), c.hmac.substr(0, 64));
        EXPECT_EQ(HexStr(master.m_chain_code), c.hmac.substr(64));
        // A master key sits at depth 0 with no parent: bytes 0..8 of its encoding are zero.
        EXPECT_EQ(Encoded(master).substr(0, 18), std::string(18, '0'));
    }
}

TEST_F(Bip32Test, SeedLengthLimits)
{
    for (const size_t len : {16u, 64u}) {
        CExtKey master;
        master.SetSeed(std::vector<std::byte>(len, std::byte{7}));
        EXPECT_TRUE(master.m_key.IsValid());
    }
    for (const size_t len : {0u, 15u, 65u}) {
        CExtKey master;
        EXPECT_TRUE(test::FailsAssertion("16 <= seed.size() && seed.size() <= 64",
                                   [&] { master.SetSeed(std::vector<std::byte>(len)); }))
            << len;
    }
}

// ---------------------------------------------------------------- decoding

TEST_F(Bip32Test, PublishedInvalidKeysDecodeInvalid)
{
    UniValue vectors;
    ASSERT_TRUE(vectors.Parse(test::ReadVectorFile("bip32_derivation.json")));
    int checked{0};
    for (const UniValue& entry : vectors.MemberAt("invalid_keys").Values()) {
        const std::string reason{entry.MemberAt("reason").AsString()};
        // Unknown version bytes and broken checksums are refused by the text layer before these decoders.
        if (reason.find("unknown extended key version") != std::string::npos ||
            reason.find("checksum") != std::string::npos) {
            continue;
        }
        const Bytes payload{ExtKeyPayload(entry.MemberAt("key").AsString())};
        const std::string version{HexStr(std::span{payload}.first(4))};
        if (version == PRIVATE_VERSION) {
            CExtKey key;
            key.Decode(Unversioned(payload));
            EXPECT_FALSE(key.m_key.IsValid()) << reason;
        } else {
            ASSERT_EQ(version, PUBLIC_VERSION) << reason;
            CExtPubKey key;
            key.Decode(Unversioned(payload));
            EXPECT_FALSE(key.m_pubkey.IsValid()) << reason;
        }
        ++checked;
    }
    EXPECT_GE(checked, 8);
}

TEST_F(Bip32Test, DecodeRefusalTable)
{
    const CExtKey master{Master()};
    CExtKey child;
    ASSERT_TRUE(master.Derive(child, 5));
    std::array<unsigned char, EXTKEY_ENCODED_SIZE> prv, pub;
    child.Encode(prv);
    child.Neuter().Encode(pub);

    const struct {
        const char* name;
        std::function<void(std::array<unsigned char, EXTKEY_ENCODED_SIZE>&)> change;
        bool private_valid;
        bool public_valid;
    } cases[]{
        {"as encoded", [](auto&) {}, true, true},
        {"depth 0 with a fingerprint", [](auto& c) { c[0] = 0; }, false, false},
        {"depth 0 with a child number", [](auto& c) { c[0] = 0; std::fill_n(c.begin() + 1, 4, 0); }, false, false},
        {"depth 0, no fingerprint, no number", [](auto& c) { std::fill_n(c.begin(), 9, 0); }, true, true},
        {"depth 255", [](auto& c) { c[0] = 255; }, true, true},
        {"byte 41 is 0x04", [](auto& c) { c[41] = 0x04; }, false, false},
        {"byte 41 is 0x01", [](auto& c) { c[41] = 0x01; }, false, false},
        {"secret or x of all ones", [](auto& c) { std::fill(c.begin() + 42, c.end(), 0xFF); }, false, false},
    };
    for (const auto& c : cases) {
        auto prv_code{prv};
        c.change(prv_code);
        CExtKey key;
        key.Decode(prv_code);
        EXPECT_EQ(key.m_key.IsValid(), c.private_valid) << c.name;
        if (key.m_key.IsValid()) {
            EXPECT_EQ(Encoded(key), HexStr(prv_code)) << c.name;
        }

        auto pub_code{pub};
        c.change(pub_code);
        CExtPubKey xpub;
        xpub.Decode(pub_code);
        EXPECT_EQ(xpub.m_pubkey.IsValid(), c.public_valid) << c.name;
        if (xpub.m_pubkey.IsValid()) {
            EXPECT_EQ(Encoded(xpub), HexStr(pub_code)) << c.name;
        }
    }
}

TEST_F(Bip32Test, EncodingNeedsAUsableKey)
{
    EXPECT_TRUE(test::FailsAssertion("key.size() == 32", [] { (void)Encoded(CExtKey{}); }));
    CExtPubKey xpub{Master().Neuter()};
    ASSERT_TRUE(xpub.m_pubkey.MakeUncompressed());
    EXPECT_TRUE(test::FailsAssertion("pubkey.size() == CPubKey::COMPRESSED_SIZE", [&] { (void)Encoded(xpub); }));
}

// ---------------------------------------------------------------- derivation

TEST_F(Bip32Test, NeuteringAndDerivingCommute)
{
    const CExtKey master{Master()};
    const CExtPubKey master_pub{master.Neuter()};
    for (const uint32_t n : {0u, 1u, 42u, 0x7FFFFFFFu}) {
        CExtKey child;
        ASSERT_TRUE(master.Derive(child, n));
        CExtPubKey child_pub;
        uint256 tweak;
        ASSERT_TRUE(master_pub.Derive(child_pub, n, &tweak));
        EXPECT_EQ(Encoded(child_pub), Encoded(child.Neuter())) << n;
        EXPECT_EQ(child_pub.m_parent_fingerprint, master.KeyFingerprint());
        EXPECT_EQ(child.m_parent_fingerprint, master.KeyFingerprint());
        EXPECT_EQ(child.m_depth, 1);
        EXPECT_EQ(child.m_child_number, n);
        // The tweak is the scalar the child key adds to the parent's.
        std::array<unsigned char, 32> secret;
        std::copy(master.m_key.begin(), master.m_key.end(), secret.begin());
        ASSERT_TRUE(secp256k1_ec_seckey_tweak_add(secp256k1_context_static, secret.data(), tweak.data()));
        EXPECT_EQ(HexStr(secret), HexStr(std::span{child.m_key.data(), child.m_key.size()})) << n;
    }
}

TEST_F(Bip32Test, HardenedChildrenNeedThePrivateKey)
{
    const CExtKey master{Master()};
    CExtKey child;
    EXPECT_TRUE(master.Derive(child, 0x80000000));
    CExtPubKey child_pub;
    EXPECT_TRUE(test::FailsAssertion("(nChild >> 31) == 0", [&] { (void)master.Neuter().Derive(child_pub, 0x80000000); }));
}

TEST_F(Bip32Test, DepthStopsAt255)
{
    CExtKey key{Master()};
    key.m_depth = 254;
    CExtKey child;
    ASSERT_TRUE(key.Derive(child, 1));
    EXPECT_EQ(child.m_depth, 255);
    CExtKey grandchild;
    EXPECT_FALSE(child.Derive(grandchild, 1));
    CExtPubKey child_pub{child.Neuter()}, grandchild_pub;
    EXPECT_FALSE(child_pub.Derive(grandchild_pub, 1));

    const std::vector<uint32_t> one{0}, two{0, 1};
    EXPECT_TRUE(DeriveExtKeyPath(key, one).has_value());
    EXPECT_FALSE(DeriveExtKeyPath(key, two).has_value());
}

TEST_F(Bip32Test, EmptyPathGivesTheRoot)
{
    const CExtKey master{Master()};
    const auto derived{DeriveExtKeyPath(master, {})};
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(Encoded(derived->first), Encoded(master));
    EXPECT_EQ(derived->second.fingerprint, master.KeyFingerprint());
    EXPECT_TRUE(derived->second.path.empty());
}

TEST_F(Bip32Test, ExtendedKeyFromPublicPositionAndPrivateKey)
{
    const CExtKey master{Master()};
    CExtKey child;
    ASSERT_TRUE(master.Derive(child, 0x80000003));
    const CExtKey rebuilt{child.Neuter(), child.m_key};
    EXPECT_EQ(Encoded(rebuilt), Encoded(child));
}

TEST_F(Bip32Test, BareKeyDerivationInPlace)
{
    const CExtKey master{Master()};
    CExtKey expected;
    ASSERT_TRUE(master.Derive(expected, 0x80000001));
    CKey key{master.m_key};
    ChainCode cc{master.m_chain_code};
    ASSERT_TRUE(key.DeriveChild(key, cc, 0x80000001, cc));
    EXPECT_EQ(key, expected.m_key);
    EXPECT_EQ(cc, expected.m_chain_code);
    CKey uncompressed;
    uncompressed.Assign(std::span{master.m_key.data(), master.m_key.size()}, false);
    EXPECT_TRUE(test::FailsAssertion("IsCompressed()", [&] { (void)uncompressed.DeriveChild(key, cc, 0, cc); }));
}

// ---------------------------------------------------------------- key origins

TEST(KeyOriginTest, DerivationRecordsInMapOrder)
{
    const CPubKey odd{Hex("03" + std::string{GX})}, even{Hex("02" + std::string{GX})};
    std::map<CPubKey, KeyOriginRecord> map;
    map[odd] = KeyOriginRecord{{0xDE, 0xAD, 0xBE, 0xEF}, {}};
    map[even] = KeyOriginRecord{{0x01, 0x02, 0x03, 0x04}, {0x80000000, 1}};
    DataStream stream;
    WriteHDKeypathMap(stream, map, 6);
    EXPECT_EQ(HexStr(std::span{stream.data(), stream.size()}),
              // even key first: key part of 1 + 33 bytes, value of 4 + 2 * 4 bytes
              "22" "06" "02" + std::string{GX} + "0c" "01020304" "00000080" "01000000"
              // an empty path is the fingerprint alone
              "22" "06" "03" + std::string{GX} + "04" "deadbeef");
}

TEST(KeyOriginTest, InvalidKeyStopsBeforeItsEntry)
{
    std::map<CPubKey, KeyOriginRecord> map;
    map[CPubKey{Hex("02" + std::string{GX})}] = KeyOriginRecord{{1, 2, 3, 4}, {7}};
    map[CPubKey{}] = KeyOriginRecord{{5, 6, 7, 8}, {}};
    DataStream stream;
    try {
        WriteHDKeypathMap(stream, map, 2);
        ADD_FAILURE() << "an invalid key must not be written";
    } catch (const std::ios_base::failure& e) {
        EXPECT_PRED_FORMAT2(testing::IsSubstring, "Invalid CPubKey being serialized", e.what());
    }
    EXPECT_EQ(HexStr(std::span{stream.data(), stream.size()}), "22" "02" "02" + std::string{GX} + "08" "01020304" "07000000");
}

} // namespace
