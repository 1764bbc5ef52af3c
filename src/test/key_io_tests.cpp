#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <crypto/sha256.h>
#include <json/univalue.h>
#include <key_io.h>
#include <test/util/hex.h>
#include <test/util/keys.h>
#include <test/util/vectors.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using bech32::Encoding;
using test::Hex;
using Bytes = std::vector<unsigned char>;

/** Selects a network for the forms that read the selected chain; restores main afterwards. */
class KeyIoTest : public test::EccTest
{
protected:
    void SetUp() override
    {
        test::EccTest::SetUp();
        SelectChainParams(ChainType::CHAIN_MAIN);
    }
    void TearDown() override
    {
        SelectChainParams(ChainType::CHAIN_MAIN);
        test::EccTest::TearDown();
    }
};

/** The Bech32 text of a version and program, with any version, size and encoding. */
std::string WitnessText(Encoding encoding, const std::string& hrp, unsigned version, const Bytes& program)
{
    std::vector<uint8_t> values{static_cast<uint8_t>(version)};
    unsigned acc{0};
    int bits{0};
    for (const unsigned char byte : program) {
        acc = (acc << 8) | byte;
        bits += 8;
        while (bits >= 5) values.push_back((acc >> (bits -= 5)) & 31);
    }
    if (bits > 0) values.push_back((acc << (5 - bits)) & 31);
    return bech32::FormatBech32(encoding, hrp, values);
}

std::string ScriptHex(const CTxDestination& dest) { return HexStr(ScriptForDestination(dest)); }

std::string Lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(KeyIoTest, PublishedWitnessAddressesOnTheirChain)
{
    for (const char* file : {"bip173_bech32.json", "bip350_bech32m.json"}) {
        UniValue vectors;
        ASSERT_TRUE(vectors.Parse(test::ReadVectorFile(file)));
        for (const UniValue& entry : vectors.MemberAt("valid_addresses").Values()) {
            const std::string address{entry.MemberAt("address").AsString()};
            SCOPED_TRACE(address);
            SelectChainParams(entry.MemberAt("hrp").AsString() == "vnl" ? ChainType::CHAIN_MAIN : ChainType::CHAIN_TEST);
            std::string error;
            const CTxDestination dest{ParseAddressWithError(address, error)};
            EXPECT_EQ(error, "");
            ASSERT_TRUE(IsValidDestination(dest));
            EXPECT_EQ(ScriptHex(dest), entry.MemberAt("script_pub_key").AsString());
            EXPECT_EQ(FormatAddress(dest), Lower(address));
            EXPECT_TRUE(IsAddressStringValid(address));
        }
        for (const UniValue& entry : vectors.MemberAt("invalid_addresses").Values()) {
            const std::string address{entry.MemberAt("address").AsString()};
            SCOPED_TRACE(address + " (" + entry.MemberAt("reason").AsString() + ")");
            for (const ChainType chain : {ChainType::CHAIN_MAIN, ChainType::CHAIN_TEST}) {
                SelectChainParams(chain);
                std::string error;
                const CTxDestination dest{ParseAddressWithError(address, error)};
                EXPECT_EQ(dest, CTxDestination{});
                EXPECT_NE(error, "");
                EXPECT_FALSE(IsAddressStringValid(address));
            }
        }
    }
}

TEST_F(KeyIoTest, RegtestPaysTheAnyoneCanSpendWitnessScript)
{
    const auto regtest{CChainParams::MakeRegTest({})};
    const CScript op_true{CScript{} << OP_TRUE};
    const WitnessV0ScriptHash dest{op_true};
    SelectChainParams(ChainType::CHAIN_REGTEST);
    const std::string address{FormatAddress(dest)};
    EXPECT_TRUE(address.starts_with("rvnl1qft5p2")) << address;
    EXPECT_TRUE(address.ends_with("6ngsst")) << address;
    std::string error;
    EXPECT_EQ(ParseAddressWithError(address, *regtest, error), CTxDestination{dest});
}

TEST_F(KeyIoTest, LegacyAddressesRoundTrip)
{
    const uint160 hash{Hex("751e76e8199196d454941c45d1b3a323f1433bd6")};
    for (const ChainType chain : {ChainType::CHAIN_MAIN, ChainType::CHAIN_TEST, ChainType::CHAIN_REGTEST}) {
        SelectChainParams(chain);
        for (const CTxDestination& dest : {CTxDestination{PKHash{hash}}, CTxDestination{ScriptHash{hash}}}) {
            const std::string text{FormatAddress(dest)};
            std::string error{"stale"};
            EXPECT_EQ(ParseAddressWithError(text, error), dest) << text;
            EXPECT_EQ(error, "");
        }
    }
    // Main chain key hashes start with the letter of prefix 23.
    SelectChainParams(ChainType::CHAIN_MAIN);
    EXPECT_EQ(FormatAddress(PKHash{hash})[0], 'A');
}

TEST_F(KeyIoTest, AddresslessKindsFormatEmpty)
{
    const CPubKey key{Hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
    EXPECT_EQ(FormatAddress(CNoDestination{}), "");
    EXPECT_EQ(FormatAddress(PubKeyDestination{key}), "");
    EXPECT_EQ(FormatAddress(WitnessUnknown{17, Bytes(20)}), "");
    EXPECT_EQ(FormatAddress(WitnessUnknown{2, Bytes(41)}), "");
    EXPECT_EQ(FormatAddress(WitnessUnknown{2, Bytes(1)}), "");
    EXPECT_NE(FormatAddress(WitnessUnknown{2, Bytes(40)}), "");
}

TEST_F(KeyIoTest, WitnessKindsDecode)
{
    const std::string hrp{CurrentChainParams().Bech32HRP()};
    std::string error;
    // A two-byte version 1 program other than the anchor is an unknown witness program that round-trips.
    const std::string v1_short{WitnessText(Encoding::BECH32M, hrp, 1, Hex("0000"))};
    const CTxDestination unknown{ParseAddressWithError(v1_short, error)};
    EXPECT_EQ(unknown, CTxDestination(WitnessUnknown(1, Hex("0000"))));
    EXPECT_EQ(FormatAddress(unknown), v1_short);

    const CTxDestination anchor{ParseAddressWithError(WitnessText(Encoding::BECH32M, hrp, 1, Hex("4e73")), error)};
    EXPECT_TRUE(std::holds_alternative<PayToAnchor>(anchor));
    EXPECT_EQ(FormatAddress(anchor), WitnessText(Encoding::BECH32M, hrp, 1, Hex("4e73")));

    const Bytes key(32, 0x11);
    EXPECT_EQ(ParseAddressWithError(WitnessText(Encoding::BECH32M, hrp, 1, key), error), CTxDestination{WitnessV1Taproot{XOnlyPubKey{key}}});
    EXPECT_EQ(ParseAddressWithError(WitnessText(Encoding::BECH32, hrp, 0, key), error), CTxDestination{WitnessV0ScriptHash{uint256{key}}});
    EXPECT_EQ(ParseAddressWithError(WitnessText(Encoding::BECH32M, hrp, 16, Bytes(40, 1)), error), CTxDestination(WitnessUnknown(16, Bytes(40, 1))));
}

struct MessageRow {
    const char* name;
    std::string text;
    std::string message;
};

/** Every address message, built for the given chain's prefixes. */
std::vector<MessageRow> MessageRows(const CChainParams& params)
{
    const std::string hrp{params.Bech32HRP()};
    const Bytes pkh{params.Base58Prefix(CChainParams::PubkeyAddress)};
    Bytes short_pkh{pkh};
    short_pkh.resize(pkh.size() + 19, 0x42);
    Bytes unknown_prefix{0x00};
    unknown_prefix.resize(21, 0x42);
    Bytes long_payload{pkh};
    long_payload.resize(pkh.size() + 21, 0x42);
    Bytes padding_values{0};
    padding_values.resize(1 + 33, 3);
    std::string v0_substituted{WitnessText(Encoding::BECH32, hrp, 0, Bytes(20, 0x42))};
    v0_substituted[hrp.size() + 5] = v0_substituted[hrp.size() + 5] == 'q' ? 'p' : 'q';
    return {
        {"Base58, known prefix, wrong length", FormatBase58Check(short_pkh), "Invalid length for Base58 address (P2PKH or P2SH)"},
        {"Base58, unknown prefix", FormatBase58Check(unknown_prefix), "Invalid or unsupported Base58-encoded address."},
        {"Base58, 22-byte payload", FormatBase58Check(long_payload), "Invalid checksum or length of Base58 address (P2PKH or P2SH)"},
        {"neither encoding", "0OIl", "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        {"witness address of another chain", WitnessText(Encoding::BECH32, "xy", 0, Bytes(20)), "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        {"bad Bech32 checksum", v0_substituted, "Invalid Bech32 checksum"},
        {"too long", hrp + "1" + std::string(90 - hrp.size(), 'q'), "Bech32 string too long"},
        {"empty data", bech32::FormatBech32(Encoding::BECH32, hrp, {}), "Empty Bech32 data section"},
        {"longer HRP", WitnessText(Encoding::BECH32, hrp + "q", 0, Bytes(20)),
         "Invalid or unsupported prefix for Segwit (Bech32) address (expected " + hrp + ", got " + hrp + "q)."},
        {"version 0 in Bech32m", WitnessText(Encoding::BECH32M, hrp, 0, Bytes(20)), "Version 0 witness address must use Bech32 checksum"},
        {"version 1 in Bech32", WitnessText(Encoding::BECH32, hrp, 1, Bytes(32)), "Version 1+ witness address must use Bech32m checksum"},
        {"padding", bech32::FormatBech32(Encoding::BECH32, hrp, padding_values), "Invalid padding in Bech32 data section"},
        {"v0 one byte", WitnessText(Encoding::BECH32, hrp, 0, Bytes(1)), "Invalid Bech32 v0 address program size (1 byte), per BIP141"},
        {"v0 31 bytes", WitnessText(Encoding::BECH32, hrp, 0, Bytes(31)), "Invalid Bech32 v0 address program size (31 bytes), per BIP141"},
        {"version 17", WitnessText(Encoding::BECH32M, hrp, 17, Bytes(20)), "Invalid Bech32 address witness version"},
        {"program of 1 byte", WitnessText(Encoding::BECH32M, hrp, 2, Bytes(1)), "Invalid Bech32 address program size (1 byte)"},
        {"program of 41 bytes", WitnessText(Encoding::BECH32M, hrp, 2, Bytes(41)), "Invalid Bech32 address program size (41 bytes)"},
    };
}

TEST_F(KeyIoTest, EveryAddressMessageOnMainAndRegtest)
{
    std::vector<std::unique_ptr<const CChainParams>> chains;
    chains.push_back(CChainParams::MakeMainNet({}));
    chains.push_back(CChainParams::MakeRegTest({}));
    for (const auto& params : chains) {
        for (const MessageRow& row : MessageRows(*params)) {
            SCOPED_TRACE(params->Bech32HRP() + ": " + row.name + ": " + row.text);
            std::string error;
            std::vector<int> locations{-1};
            const bool located{row.message.starts_with("Invalid Bech32 checksum") || row.message == "Bech32 string too long"};
            EXPECT_EQ(ParseAddressWithError(row.text, *params, error, &locations), CTxDestination{});
            EXPECT_EQ(error, row.message);
            if (!located) {
                EXPECT_EQ(locations, std::vector<int>{-1}) << "positions are written only by the locator";
            }
        }
    }
}

TEST_F(KeyIoTest, Bech32ErrorPositionsReachTheCaller)
{
    const std::string hrp{CurrentChainParams().Bech32HRP()};
    const std::string valid{WitnessText(Encoding::BECH32, hrp, 0, Bytes(20, 0x42))};
    for (size_t i = hrp.size() + 1; i < valid.size(); ++i) {
        std::string broken{valid};
        broken[i] = broken[i] == 'q' ? 'p' : 'q';
        std::string error;
        std::vector<int> locations;
        EXPECT_EQ(ParseAddressWithError(broken, error, &locations), CTxDestination{});
        EXPECT_EQ(error, "Invalid Bech32 checksum");
        EXPECT_EQ(locations, std::vector<int>{static_cast<int>(i)});
    }
    std::string error;
    std::vector<int> locations;
    (void)ParseAddressWithError(hrp + "1" + std::string(90 - hrp.size(), 'q'), error, &locations);
    EXPECT_EQ(locations, std::vector<int>{90});
    // Upper case parses; mixed case names each letter of the other case.
    std::string upper{valid};
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(IsValidDestination(ParseAddressWithError(upper, error)));
    std::string mixed{valid};
    mixed[mixed.size() - 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed.back())));
    (void)ParseAddressWithError(mixed, error, &locations);
    EXPECT_EQ(error, "Invalid character or mixed case");
}

TEST_F(KeyIoTest, SecretKeysInTheImportFormat)
{
    for (const bool compressed : {true, false}) {
        const CKey key{test::TestKey(7, compressed)};
        const std::string text{FormatSecretKey(key)};
        const CKey parsed{ParseSecretKey(text)};
        ASSERT_TRUE(parsed.IsValid());
        EXPECT_EQ(parsed.IsCompressed(), compressed);
        EXPECT_TRUE(std::equal(key.begin(), key.end(), parsed.begin(), parsed.end()));
    }
    const Bytes prefix{CurrentChainParams().Base58Prefix(CChainParams::SecretKey)};
    const CKey key{test::TestKey(7)};
    auto text_of = [&](const Bytes& lead, const Bytes& secret, const Bytes& tail) {
        Bytes payload{lead};
        payload.insert(payload.end(), secret.begin(), secret.end());
        payload.insert(payload.end(), tail.begin(), tail.end());
        return FormatBase58Check(payload);
    };
    const Bytes secret(key.begin(), key.end());
    EXPECT_TRUE(ParseSecretKey(text_of(prefix, secret, {0x01})).IsValid());
    EXPECT_FALSE(ParseSecretKey(text_of(prefix, secret, {0x02})).IsValid());
    EXPECT_FALSE(ParseSecretKey(text_of(prefix, Bytes(32, 0), {0x01})).IsValid());
    EXPECT_FALSE(ParseSecretKey(text_of({0x80}, secret, {0x01})).IsValid());
    EXPECT_FALSE(ParseSecretKey(text_of(prefix, Bytes(secret.begin(), secret.end() - 1), {})).IsValid());
    EXPECT_FALSE(ParseSecretKey("not a key").IsValid());
    // A test-network key is not a main-network key.
    SelectChainParams(ChainType::CHAIN_REGTEST);
    const std::string regtest_text{FormatSecretKey(key)};
    SelectChainParams(ChainType::CHAIN_MAIN);
    EXPECT_FALSE(ParseSecretKey(regtest_text).IsValid());
}

TEST_F(KeyIoTest, PublishedExtendedKeysRoundTrip)
{
    UniValue vectors;
    ASSERT_TRUE(vectors.Parse(test::ReadVectorFile("bip32_derivation.json")));
    for (const UniValue& chain : vectors.MemberAt("chains").Values()) {
        for (const UniValue& step : chain.MemberAt("steps").Values()) {
            const std::string pub{step.MemberAt("ext_pub").AsString()};
            const std::string prv{step.MemberAt("ext_prv").AsString()};
            SCOPED_TRACE(chain.MemberAt("name").AsString() + " " + step.MemberAt("path").AsString());
            const CExtPubKey xpub{ParseExtPubKey(pub)};
            ASSERT_TRUE(xpub.m_pubkey.IsValid());
            EXPECT_EQ(FormatExtPubKey(xpub), pub);
            const CExtKey xprv{ParseExtKey(prv)};
            ASSERT_TRUE(xprv.m_key.IsValid());
            EXPECT_EQ(FormatExtKey(xprv), prv);
            EXPECT_EQ(FormatExtPubKey(xprv.Neuter()), pub);
            // Each kind is refused under the other's prefix.
            EXPECT_FALSE(ParseExtKey(pub).m_key.IsValid());
            EXPECT_FALSE(ParseExtPubKey(prv).m_pubkey.IsValid());
        }
    }
    for (const UniValue& entry : vectors.MemberAt("invalid_keys").Values()) {
        const std::string text{entry.MemberAt("key").AsString()};
        SCOPED_TRACE(entry.MemberAt("reason").AsString());
        const CExtPubKey xpub{ParseExtPubKey(text)};
        EXPECT_FALSE(xpub.m_pubkey.IsValid());
        EXPECT_TRUE(xpub.m_chain_code.IsNull());
        EXPECT_FALSE(ParseExtKey(text).m_key.IsValid());
    }
}

} // namespace
