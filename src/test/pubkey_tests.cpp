#include <key.h>
#include <pubkey.h>
#include <streams.h>
#include <test/util/check_failure.h>
#include <test/util/csv.h>
#include <test/util/hex.h>
#include <test/util/keys.h>
#include <test/util/vectors.h>
#include <json/univalue.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using test::GX;
using test::Hex;
using test::TestKey;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

using SigningTest = test::EccTest;

// ---------------------------------------------------------------- CPubKey form

TEST(PubKeyTest, HeaderFixesTheLength)
{
    const struct {
        unsigned char header;
        unsigned int len;
    } cases[]{{0x00, 0}, {0x01, 0}, {0x02, 33}, {0x03, 33}, {0x04, 65},
              {0x05, 0}, {0x06, 65}, {0x07, 65}, {0x08, 0}, {0xFF, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(CPubKey::GetLen(c.header), c.len) << int{c.header};
        Bytes bytes(std::max(c.len, 33u), 0x11);
        bytes[0] = c.header;
        bytes.resize(c.len == 0 ? 33 : c.len);
        const CPubKey key{bytes};
        EXPECT_EQ(key.IsValid(), c.len != 0) << int{c.header};
        EXPECT_EQ(key.size(), c.len) << int{c.header};
        EXPECT_EQ(key.IsCompressed(), c.len == 33) << int{c.header};
    }
    const CPubKey invalid;
    EXPECT_FALSE(invalid.IsValid());
    EXPECT_EQ(invalid[0], 0xFF);
}

TEST(PubKeyTest, AssignNeedsTheAnnouncedLength)
{
    const Bytes compressed{Cat({{0x02}, Hex(GX)})};
    CPubKey key{compressed};
    ASSERT_TRUE(key.IsValid());
    // A length other than the announced one makes the key invalid, also for a key that was valid.
    key.Assign(Cat({compressed, {0x00}}));
    EXPECT_FALSE(key.IsValid());
    EXPECT_EQ(key[0], 0xFF);
    key.Assign(compressed);
    key.Assign(Cat({{0x04}, Hex(GX)}));
    EXPECT_FALSE(key.IsValid());
    key.Assign({});
    EXPECT_FALSE(key.IsValid());
}

TEST(PubKeyTest, FullValidityChecksTheCurvePoint)
{
    const Bytes gx{Hex(GX)}, gy{Hex(test::GY)};
    Bytes gy_plus_one{gy};
    gy_plus_one.back() += 1;
    const struct {
        const char* name;
        Bytes bytes;
        bool fully_valid;
    } cases[]{
        {"compressed G", Cat({{0x02}, gx}), true},
        {"compressed -G", Cat({{0x03}, gx}), true},
        {"uncompressed G", Cat({{0x04}, gx, gy}), true},
        // G has an even y: only the even hybrid header matches it.
        {"hybrid G, even header", Cat({{0x06}, gx, gy}), true},
        {"hybrid G, odd header", Cat({{0x07}, gx, gy}), false},
        {"y not on the curve", Cat({{0x04}, gx, gy_plus_one}), false},
        {"x not below the field size", Cat({{0x02}, Bytes(32, 0xFF)}), false},
        {"x with no point", Cat({{0x02}, Hex("eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34")}), false},
    };
    for (const auto& c : cases) {
        const CPubKey key{c.bytes};
        EXPECT_TRUE(key.IsValid()) << c.name;
        EXPECT_EQ(key.IsFullyValid(), c.fully_valid) << c.name;
    }
}

TEST(PubKeyTest, MakeUncompressedReserializesInPlace)
{
    CPubKey key{Cat({{0x02}, Hex(GX)})};
    ASSERT_TRUE(key.MakeUncompressed());
    EXPECT_EQ(HexStr(std::span{key.data(), key.size()}), "04" + std::string{GX} + std::string{test::GY});

    CPubKey hybrid{Cat({{0x06}, Hex(GX), Hex(test::GY)})};
    ASSERT_TRUE(hybrid.MakeUncompressed());
    EXPECT_EQ(hybrid, key);

    const Bytes no_point{Cat({{0x02}, Bytes(32, 0xFF)})};
    CPubKey bad{no_point};
    EXPECT_FALSE(bad.MakeUncompressed());
    EXPECT_EQ(bad, CPubKey{no_point});
    CPubKey invalid;
    EXPECT_FALSE(invalid.MakeUncompressed());
}

TEST(PubKeyTest, OrderedByHeaderThenBytes)
{
    const CPubKey even_high{Cat({{0x02}, Bytes(32, 0xFF)})};
    const CPubKey odd_low{Cat({{0x03}, Bytes(32, 0x00)})};
    const CPubKey uncompressed_low{Cat({{0x04}, Bytes(64, 0x00)})};
    const CPubKey even_low{Cat({{0x02}, Bytes(32, 0x00)})};
    EXPECT_LT(even_low, even_high);
    EXPECT_LT(even_high, odd_low);
    EXPECT_LT(odd_low, uncompressed_low);
    EXPECT_FALSE(even_high < even_high);
    EXPECT_NE(even_low, even_high);
    // Invalid keys compare equal whatever bytes they held before.
    CPubKey a{even_high}, b{odd_low};
    a.Assign({});
    b.Assign({});
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a < b);
}

TEST(PubKeyTest, SerializedAsLengthAndBytes)
{
    const CPubKey key{Cat({{0x04}, Hex(GX), Hex(test::GY)})};
    DataStream stream;
    stream << key;
    EXPECT_EQ(HexStr(std::span{stream.data(), stream.size()}), "4104" + std::string{GX} + std::string{test::GY});
    CPubKey read;
    stream >> read;
    EXPECT_EQ(read, key);
    EXPECT_TRUE(stream.empty());

    // Too long: the bytes are skipped and what follows them is still read.
    DataStream too_long;
    WriteCompactSize(too_long, 66);
    too_long << std::array<unsigned char, 66>{0x04} << uint8_t{0x5A};
    too_long >> read;
    EXPECT_FALSE(read.IsValid());
    uint8_t after;
    too_long >> after;
    EXPECT_EQ(after, 0x5A);

    // A length other than the header's leaves the key invalid.
    DataStream mismatch;
    WriteCompactSize(mismatch, 33);
    mismatch << Cat({{0x04}, Hex(GX)});
    read = key;
    mismatch >> read;
    EXPECT_FALSE(read.IsValid());

    DataStream short_data;
    WriteCompactSize(short_data, 100);
    short_data << uint8_t{0};
    try {
        short_data >> read;
        ADD_FAILURE() << "a missing tail must throw";
    } catch (const std::ios_base::failure& e) {
        EXPECT_PRED_FORMAT2(testing::IsSubstring, "DataStream::ignore(): end of data", e.what());
    }
}

TEST(PubKeyTest, KeyIdHashesExactlyTheSerializedBytes)
{
    CPubKey key{Cat({{0x04}, Hex(GX), Hex(test::GY)})};
    EXPECT_EQ(HexStr(key.GetKeyId()), "91b24bf9f5288532960ac687abb035127b1d28a5");
    // The tail of the former uncompressed key stays in the array but is not hashed.
    key.Assign(Cat({{0x02}, Hex(GX)}));
    EXPECT_EQ(HexStr(key.GetKeyId()), "751e76e8199196d454941c45d1b3a323f1433bd6");
    EXPECT_EQ(HexStr(CPubKey{}.GetKeyId()), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
}

// ---------------------------------------------------------------- ECDSA verification

/** A DER integer body: big-endian without leading zeros, with one 0x00 when the top bit is set. */
Bytes DerInteger(Bytes value)
{
    value.erase(value.begin(), std::find_if(value.begin(), value.end(), [](unsigned char b) { return b != 0; }));
    if (value.empty() || value[0] & 0x80) value.insert(value.begin(), 0x00);
    return value;
}

/** A DER integer body as a 32-byte number. */
Bytes Word(const Bytes& der_integer)
{
    Bytes out(32, 0);
    const size_t n{std::min<size_t>(32, der_integer.size())};
    std::copy(der_integer.end() - n, der_integer.end(), out.end() - n);
    return out;
}

Bytes Der(const Bytes& r, const Bytes& s)
{
    const Bytes rb{DerInteger(r)}, sb{DerInteger(s)};
    return Cat({{0x30, static_cast<unsigned char>(4 + rb.size() + sb.size()), 0x02, static_cast<unsigned char>(rb.size())},
                rb, {0x02, static_cast<unsigned char>(sb.size())}, sb});
}

/** n - s for a 32-byte s below n. */
Bytes NegateModOrder(const Bytes& s)
{
    const Bytes n{Hex(test::ORDER)};
    Bytes out(32);
    int borrow{0};
    for (int i = 31; i >= 0; --i) {
        const int d{n[i] - s[i] - borrow};
        out[i] = static_cast<unsigned char>(d & 0xFF);
        borrow = d < 0;
    }
    return out;
}

class EcdsaVerifyTest : public SigningTest
{
protected:
    void SetUp() override
    {
        SigningTest::SetUp();
        m_key = TestKey(7);
        m_pubkey = m_key.GetPubKey();
        m_hash = Hash(std::string_view{"lax signatures"});
        Bytes sig;
        ASSERT_TRUE(m_key.SignECDSA(m_hash, sig));
        // Read back R and S as 32-byte numbers from the canonical encoding.
        ASSERT_EQ(sig[0], 0x30);
        const size_t rlen{sig[3]};
        m_r = Word(Bytes(sig.begin() + 4, sig.begin() + 4 + rlen));
        m_s = Word(Bytes(sig.begin() + 6 + rlen, sig.end()));
        ASSERT_EQ(Der(m_r, m_s), sig);
    }

    CKey m_key;
    CPubKey m_pubkey;
    uint256 m_hash;
    Bytes m_r, m_s;
};

TEST_F(EcdsaVerifyTest, HighSVerifiesButIsNotLowS)
{
    const Bytes low{Der(m_r, m_s)};
    const Bytes high{Der(m_r, NegateModOrder(m_s))};
    EXPECT_TRUE(m_pubkey.Verify(m_hash, low));
    EXPECT_TRUE(CPubKey::IsLowS(low));
    EXPECT_TRUE(m_pubkey.Verify(m_hash, high));
    EXPECT_FALSE(CPubKey::IsLowS(high));
    EXPECT_FALSE(m_pubkey.Verify(Hash(std::string_view{"another message"}), high));
}

TEST_F(EcdsaVerifyTest, LaxDerCases)
{
    const Bytes r{DerInteger(m_r)}, s{DerInteger(m_s)};
    const auto len = [](size_t n) { return static_cast<unsigned char>(n); };
    const Bytes ri{Cat({{0x02, len(r.size())}, r})}, si{Cat({{0x02, len(s.size())}, s})};
    const Bytes body{Cat({ri, si})};
    const Bytes overflow_r(33, 0x01);
    // Rows: the encoding, whether it parses (seen through IsLowS, S being low), whether it verifies.
    const struct {
        const char* name;
        Bytes sig;
        bool parses;
        bool verifies;
    } cases[]{
        {"canonical", Cat({{0x30, len(body.size())}, body}), true, true},
        {"sequence length in four length bytes", Cat({{0x30, 0x84, 0, 0, 0, len(body.size())}, body}), true, true},
        {"sequence length ignored", Cat({{0x30, 0x00}, body}), true, true},
        {"padded R", Cat({{0x30, len(body.size() + 2), 0x02, len(r.size() + 2), 0, 0}, r, si}), true, true},
        {"R length in long form", Cat({{0x30, len(body.size() + 1), 0x02, 0x81, len(r.size())}, r, si}), true, true},
        {"R length with zero length bytes", Cat({{0x30, 0x00, 0x02, 0x84, 0, 0, 0, len(r.size())}, r, si}), true, true},
        {"S length in long form", Cat({{0x30, 0x00}, ri, {0x02, 0x82, 0x00, len(s.size())}, s}), true, true},
        {"trailing bytes after S", Cat({{0x30, len(body.size())}, body, {0xDE, 0xAD}}), true, true},
        {"R of 33 significant bytes", Cat({{0x30, 0x00, 0x02, 33}, overflow_r, si}), true, false},
        {"R equal to the order", Cat({{0x30, 0x00, 0x02, 33, 0x00}, Hex(test::ORDER), si}), true, false},
        {"empty R", Cat({{0x30, 0x00, 0x02, 0x00}, si}), true, false},
        {"empty input", {}, false, false},
        {"no sequence tag", Cat({{0x31, len(body.size())}, body}), false, false},
        {"sequence tag only", {0x30}, false, false},
        {"sequence length bytes missing", {0x30, 0x85, 0x00}, false, false},
        {"no R tag", Cat({{0x30, len(body.size()), 0x03}, Bytes(body.begin() + 1, body.end())}), false, false},
        {"R length of four significant bytes", Cat({{0x30, 0x00, 0x02, 0x84, 0x01, 0, 0, 0x20}, r, si}), false, false},
        {"R longer than the input", Cat({{0x30, 0x00, 0x02, len(r.size() + 1)}, r}), false, false},
        {"S missing", Cat({{0x30, 0x00}, ri}), false, false},
        {"S truncated", Cat({{0x30, 0x00}, ri, {0x02, len(s.size())}, Bytes(s.begin(), s.end() - 1)}), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CPubKey::IsLowS(c.sig), c.parses) << c.name;
        EXPECT_EQ(m_pubkey.Verify(m_hash, c.sig), c.verifies) << c.name;
    }
}

TEST_F(EcdsaVerifyTest, VerifyNeedsAParsableKey)
{
    const Bytes sig{Der(m_r, m_s)};
    CPubKey uncompressed{m_pubkey};
    ASSERT_TRUE(uncompressed.MakeUncompressed());
    EXPECT_TRUE(uncompressed.Verify(m_hash, sig));
    EXPECT_FALSE(CPubKey{}.Verify(m_hash, sig));
    EXPECT_FALSE(CPubKey{Cat({{0x02}, Bytes(32, 0xFF)})}.Verify(m_hash, sig));
    EXPECT_FALSE(TestKey(8).GetPubKey().Verify(m_hash, sig));
}

TEST_F(SigningTest, DeriveChildPreconditions)
{
    const CPubKey compressed{TestKey(1).GetPubKey()};
    const CPubKey uncompressed{TestKey(1, false).GetPubKey()};
    CPubKey child;
    ChainCode cc, child_cc;
    EXPECT_TRUE(test::FailsAssertion("IsValid()", [&] { (void)CPubKey{}.DeriveChild(child, child_cc, 0, cc); }));
    EXPECT_TRUE(test::FailsAssertion("(nChild >> 31) == 0",
                               [&] { (void)compressed.DeriveChild(child, child_cc, 0x80000000, cc); }));
    EXPECT_TRUE(test::FailsAssertion("size() == COMPRESSED_SIZE",
                               [&] { (void)uncompressed.DeriveChild(child, child_cc, 0, cc); }));
    EXPECT_TRUE(compressed.DeriveChild(child, child_cc, 0x7FFFFFFF, cc));
}

// ---------------------------------------------------------------- x-only keys

TEST(XOnlyPubKeyTest, FullKeysAndKeyIdsEvenFirst)
{
    const XOnlyPubKey key{Hex(GX)};
    const std::vector<CPubKey> full{key.BothFullKeys()};
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0], CPubKey{Cat({{0x02}, Hex(GX)})});
    EXPECT_EQ(full[1], CPubKey{Cat({{0x03}, Hex(GX)})});
    EXPECT_EQ(key.ToEvenPubKey(), full[0]);
    const std::vector<CKeyID> ids{key.GetKeyIDs()};
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(HexStr(ids[0]), "751e76e8199196d454941c45d1b3a323f1433bd6");
    EXPECT_EQ(HexStr(ids[1]), "adde4c73c7b9cee17da6c7b3e2b2eea1a0dcbe67");
    EXPECT_EQ(XOnlyPubKey{full[1]}, key);
    EXPECT_TRUE(XOnlyPubKey{}.IsNull());
    EXPECT_FALSE(key.IsNull());
}

TEST(XOnlyPubKeyTest, Bip340VerificationVectors)
{
    int checked{0};
    for (const test::CsvRow& row : test::ReadCsvVectors("bip340_schnorr.csv")) {
        const std::string& name{row.at("index")};
        const Bytes msg{Hex(row.at("message"))};
        // The BIP340 key interface signs 32-byte messages only.
        if (msg.size() != 32) continue;
        const XOnlyPubKey key{Hex(row.at("public key"))};
        const Bytes sig{Hex(row.at("signature"))};
        const bool expected{row.at("verification result") == "TRUE"};
        EXPECT_EQ(key.VerifySchnorr(uint256{msg}, sig), expected) << "vector " << name;
        if (row.at("comment").find("public key") != std::string::npos) {
            EXPECT_FALSE(key.IsFullyValid()) << name;
        }
        ++checked;
    }
    EXPECT_GE(checked, 10);
}

TEST(XOnlyPubKeyTest, SchnorrSignatureMustBe64Bytes)
{
    const XOnlyPubKey key{Hex(GX)};
    EXPECT_TRUE(test::FailsAssertion("sigbytes.size() == 64", [&] { (void)key.VerifySchnorr(uint256{}, Bytes(63)); }));
    EXPECT_FALSE(key.VerifySchnorr(uint256{}, Bytes(64)));
}

TEST(XOnlyPubKeyTest, Bip341TweakVectors)
{
    UniValue vectors;
    ASSERT_TRUE(vectors.Parse(test::ReadVectorFile("bip341_wallet.json")));
    int with_root{0};
    for (const UniValue& entry : vectors.MemberAt("scriptPubKey").Values()) {
        const XOnlyPubKey internal{Hex(entry.MemberAt("given").MemberAt("internalPubkey").AsString())};
        const UniValue& intermediary{entry.MemberAt("intermediary")};
        const UniValue& root_value{intermediary.MemberAt("merkleRoot")};
        const std::optional<uint256> root{root_value.IsNull() ? std::nullopt
                                                              : std::optional{test::U256(root_value.AsString())}};
        const uint256* root_ptr{root ? &*root : nullptr};

        EXPECT_EQ(HexStr(internal.TapTweakHash(root_ptr)), intermediary.MemberAt("tweak").AsString());
        const auto tweaked{internal.ApplyTapTweak(root_ptr)};
        ASSERT_TRUE(tweaked.has_value());
        const std::string expected_key{intermediary.MemberAt("tweakedPubkey").AsString()};
        EXPECT_EQ(HexStr(tweaked->first), expected_key);
        EXPECT_EQ("5120" + expected_key, entry.MemberAt("expected").MemberAt("scriptPubKey").AsString());
        if (!root) continue;

        // The control blocks carry the output key's parity in their first byte.
        for (const UniValue& block : entry.MemberAt("expected").MemberAt("scriptPathControlBlocks").Values()) {
            EXPECT_EQ(Hex(block.AsString())[0] & 1, tweaked->second ? 1 : 0);
        }
        EXPECT_TRUE(tweaked->first.CheckTapTweak(internal, *root, tweaked->second));
        EXPECT_FALSE(tweaked->first.CheckTapTweak(internal, *root, !tweaked->second));
        EXPECT_FALSE(tweaked->first.CheckTapTweak(internal, uint256{}, tweaked->second));
        EXPECT_FALSE(internal.CheckTapTweak(tweaked->first, *root, tweaked->second));
        ++with_root;
    }
    EXPECT_GE(with_root, 3);
}

TEST(XOnlyPubKeyTest, TweakNeedsAPoint)
{
    const XOnlyPubKey no_point{Hex("eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34")};
    EXPECT_FALSE(no_point.IsFullyValid());
    EXPECT_FALSE(no_point.ApplyTapTweak(nullptr).has_value());
    const XOnlyPubKey internal{Hex(GX)};
    const uint256 root{test::U256("0101010101010101010101010101010101010101010101010101010101010101")};
    const auto tweaked{internal.ApplyTapTweak(&root)};
    ASSERT_TRUE(tweaked.has_value());
    EXPECT_FALSE(tweaked->first.CheckTapTweak(no_point, root, tweaked->second));
}

// ---------------------------------------------------------------- ElligatorSwift

TEST(EllSwiftKeyTest, DecodeVectors)
{
    int rows{0};
    for (const test::CsvRow& row : test::ReadCsvVectors("bip324_ellswift_decode.csv")) {
        const Bytes encoding{Hex(row.at("ellswift"))};
        ASSERT_EQ(encoding.size(), EllSwiftKey::SIZE);
        const CPubKey key{EllSwiftKey{std::as_bytes(std::span{encoding})}.Decode()};
        EXPECT_TRUE(key.IsFullyValid()) << row.at("ellswift");
        EXPECT_TRUE(key.IsCompressed());
        EXPECT_EQ(HexStr(XOnlyPubKey{key}), row.at("x")) << row.at("comment");
        ++rows;
    }
    EXPECT_GT(rows, 50);
}

TEST(EllSwiftKeyTest, ZeroEncodingDecodesToAKeyAndSizeIsFixed)
{
    EXPECT_TRUE(EllSwiftKey{}.Decode().IsFullyValid());
    const std::vector<std::byte> short_encoding(63);
    EXPECT_TRUE(test::FailsAssertion("ellswift.size() == SIZE", [&] { EllSwiftKey{short_encoding}; }));
}

} // namespace
