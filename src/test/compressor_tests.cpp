#include <compressor.h>
#include <hash.h>
#include <streams.h>
#include <test/util/ios_failure.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(const std::string& hex)
{
    return ParseHexBytes(hex).value();
}

CScript ScriptFromHex(const std::string& hex)
{
    const auto bytes{Bytes(hex)};
    return CScript(bytes.begin(), bytes.end());
}

std::string Hex(std::span<const unsigned char> bytes)
{
    return HexStr(bytes);
}

std::string Hex(const DataStream& s)
{
    return HexStr(std::span{s.data(), s.size()});
}

std::string WriteScript(const CScript& script)
{
    DataStream s;
    s << Using<ScriptCompression>(script);
    return Hex(s);
}

CScript ReadScript(const std::string& hex)
{
    DataStream s{Bytes(hex)};
    CScript script;
    s >> Using<ScriptCompression>(script);
    EXPECT_TRUE(s.empty()) << hex;
    return script;
}

const std::string HASH20{"000102030405060708090a0b0c0d0e0f10111213"};
// The generator's x coordinate; its y is even, that of its negation odd.
const std::string X32{"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string Y_EVEN{"483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};
const std::string Y_ODD{"b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777"};
// x = 5 is no curve point's x coordinate (5^3 + 7 is not a square modulo p).
const std::string OFF_CURVE_X{"0000000000000000000000000000000000000000000000000000000000000005"};

TEST(CompressorTest, AmountTable)
{
    const std::pair<uint64_t, uint64_t> cases[]{
        {0, 0},
        {1, 1},
        {2, 11},
        {9, 81},
        {10, 2},
        {50, 42},
        {100, 3},
        {1'000'000, 7},
        {100'000'000, 9},
        {123'456'789, 1'111'111'101},
        {5'000'000'000, 50},
        {2'100'000'000'000'000, 21'000'000},
        {1'000'000'000, 10},
        {10'000'000'000, 100},
        {10'000'000'001, 90'000'000'001},
    };
    for (const auto& [amount, encoded] : cases) {
        EXPECT_EQ(EncodeCompactAmount(amount), encoded) << amount;
        EXPECT_EQ(DecodeCompactAmount(encoded), amount) << encoded;
    }
}

TEST(CompressorTest, AmountRoundTrip)
{
    // Every amount up to a million tovins, then round numbers and their neighbours up to
    // 2 * 10^18. (Above about 2^64 / 9 an amount that is not a multiple of 10 wraps.)
    for (uint64_t amount{0}; amount <= 1'000'000; ++amount) {
        ASSERT_EQ(DecodeCompactAmount(EncodeCompactAmount(amount)), amount) << amount;
    }
    for (uint64_t unit{1}; unit <= 1'000'000'000'000'000'000; unit *= 10) {
        for (uint64_t mult{1}; mult <= 20; ++mult) {
            if (mult * unit > 2'000'000'000'000'000'000) break;
            for (const uint64_t amount : {mult * unit - 1, mult * unit, mult * unit + 1}) {
                ASSERT_EQ(DecodeCompactAmount(EncodeCompactAmount(amount)), amount) << amount;
            }
        }
    }
    // Multiples of 10 round-trip up to MAX_MONEY.
    for (const uint64_t amount : {uint64_t{2'099'999'999'999'999'990}, uint64_t{2'100'000'000'000'000'000}}) {
        EXPECT_EQ(DecodeCompactAmount(EncodeCompactAmount(amount)), amount) << amount;
    }
    // Encodings are dense: small codes decode to distinct amounts that encode back to them.
    for (uint64_t code{0}; code <= 100'000; ++code) {
        ASSERT_EQ(EncodeCompactAmount(DecodeCompactAmount(code)), code) << code;
    }
}

TEST(CompressorTest, AmountSerialization)
{
    DataStream s;
    const int64_t amount{5'000'000'000};
    s << Using<AmountCompression>(amount);
    EXPECT_EQ(Hex(s), "32"); // VarInt of 50
    int64_t back{0};
    s >> Using<AmountCompression>(back);
    EXPECT_EQ(back, amount);
}

TEST(CompressorTest, PayloadSizes)
{
    const unsigned int expected[]{20, 20, 32, 32, 32, 32, 0, 0};
    for (unsigned int kind{0}; kind < std::size(expected); ++kind) {
        EXPECT_EQ(SpecialScriptPayloadSize(kind), expected[kind]) << kind;
    }
    EXPECT_EQ(SpecialScriptPayloadSize(0xFFFFFFFF), 0u);
}

TEST(CompressorTest, SpecialScriptsRoundTrip)
{
    const struct {
        std::string script;
        std::string compressed;
    } cases[]{
        {"76a914" + HASH20 + "88ac", "00" + HASH20},
        {"a914" + HASH20 + "87", "01" + HASH20},
        {"2102" + X32 + "ac", "02" + X32},
        {"2103" + X32 + "ac", "03" + X32},
        {"4104" + X32 + Y_EVEN + "ac", "04" + X32},
        {"4104" + X32 + Y_ODD + "ac", "05" + X32},
    };
    for (const auto& c : cases) {
        const CScript script{ScriptFromHex(c.script)};
        CompressedScript compressed;
        ASSERT_TRUE(EncodeCompactScript(script, compressed)) << c.script;
        EXPECT_EQ(Hex(compressed), c.compressed);
        EXPECT_EQ(WriteScript(script), c.compressed);
        EXPECT_EQ(ReadScript(c.compressed), script);
    }
}

TEST(CompressorTest, NearMissShapesAreStoredInFull)
{
    const std::string key_hash{"76a914" + HASH20 + "88ac"};
    // Change each fixed byte of the 25-byte shape in turn.
    for (const size_t pos : {0, 1, 2, 23, 24}) {
        CScript script{ScriptFromHex(key_hash)};
        script[pos] ^= 0x01;
        CompressedScript compressed;
        EXPECT_FALSE(EncodeCompactScript(script, compressed)) << pos;
        // Written in full with the length + 6 as prefix: 25 + 6 = 31 = 0x1f.
        EXPECT_EQ(WriteScript(script), "1f" + Hex(std::span{script.data(), script.size()}));
        EXPECT_EQ(ReadScript(WriteScript(script)), script);
    }
    const std::string not_special[]{
        "2104" + X32 + "ac",                       // 35-byte key script whose key starts with 0x04
        "2102" + X32 + "ad",                       // wrong final opcode
        "a914" + HASH20 + "88",                    // script hash with the wrong opcode
        "76a914" + HASH20 + "88ac00",              // one byte too long
        "4106" + X32 + X32 + "ac",                 // hybrid key header 0x06
        "4107" + X32 + X32 + "ac",                 // hybrid key header 0x07
        "4104" + X32 + Y_ODD.substr(0, 62) + "00ac", // not a curve point
        "4104" + OFF_CURVE_X + Y_EVEN + "ac",      // not a curve point
    };
    for (const auto& hex : not_special) {
        CompressedScript compressed;
        EXPECT_FALSE(EncodeCompactScript(ScriptFromHex(hex), compressed)) << hex;
        EXPECT_EQ(ReadScript(WriteScript(ScriptFromHex(hex))), ScriptFromHex(hex)) << hex;
    }
}

TEST(CompressorTest, FullScriptsAndSizeLimit)
{
    EXPECT_EQ(WriteScript(CScript{}), "06");
    EXPECT_EQ(ReadScript("06"), CScript{});

    // n = 10,006: a script of exactly MAX_SCRIPT_SIZE bytes is read in full.
    {
        DataStream s;
        WriteVarInt(s, uint32_t{10'006});
        const std::vector<unsigned char> body(10'000, 0x51);
        s.write(std::as_bytes(std::span{body}));
        CScript script;
        s >> Using<ScriptCompression>(script);
        EXPECT_EQ(script.size(), 10'000u);
        EXPECT_TRUE(s.empty());
    }
    // n = 10,007: one byte more becomes OP_RETURN, and the 10,001 bytes are skipped.
    {
        DataStream s;
        WriteVarInt(s, uint32_t{10'007});
        const std::vector<unsigned char> body(10'001, 0x51);
        s.write(std::as_bytes(std::span{body}));
        s << uint8_t{0xAB};
        CScript script;
        s >> Using<ScriptCompression>(script);
        EXPECT_EQ(script, CScript() << OP_RETURN);
        uint8_t after{0};
        s >> after;
        EXPECT_EQ(after, 0xAB);
    }
    // The skipped bytes still pass through a hashing layer.
    {
        DataStream src;
        WriteVarInt(src, uint32_t{10'007});
        const std::vector<unsigned char> body(10'001, 0x42);
        src.write(std::as_bytes(std::span{body}));
        const DataStream copy{src};
        HashVerifier<DataStream> verifier{src};
        CScript script;
        verifier >> Using<ScriptCompression>(script);
        HashWriter whole;
        whole.write(std::as_bytes(std::span{copy.data(), copy.size()}));
        EXPECT_EQ(verifier.GetHash(), whole.GetHash());
    }
}

TEST(CompressorTest, ReadingSpecialKinds)
{
    // n = 3: 32 payload bytes give a 35-byte key script beginning 0x21 0x03.
    const CScript script{ReadScript("03" + X32)};
    EXPECT_EQ(Hex(std::span{script.data(), script.size()}), "2103" + X32 + "ac");

    // A kind 4 or 5 whose x coordinate is not on the curve consumes its 32 bytes and fails:
    // an empty script would be spendable by anyone.
    for (const std::string kind : {"04", "05"}) {
        DataStream s{Bytes(kind + OFF_CURVE_X + "ab")};
        CScript bad;
        test::ExpectIosFailure([&] { s >> Using<ScriptCompression>(bad); }, "invalid compressed public key");
        EXPECT_EQ(s.size(), 1u);
        EXPECT_TRUE(bad.empty());
        CScript untouched{ScriptFromHex("51")};
        EXPECT_FALSE(DecodeCompactScript(untouched, 4, Bytes(OFF_CURVE_X)));
        EXPECT_EQ(untouched, ScriptFromHex("51"));
    }
    // Kinds above 5 do not decode.
    CScript other;
    EXPECT_FALSE(DecodeCompactScript(other, 6, {}));

    // A truncated payload is a read failure.
    DataStream short_payload{Bytes("00" + HASH20.substr(2))};
    CScript out;
    EXPECT_THROW(short_payload >> Using<ScriptCompression>(out), std::ios_base::failure);
}

TEST(CompressorTest, OutputSerialization)
{
    const CTxOut out{5'000'000'000, ScriptFromHex("76a914" + HASH20 + "88ac")};
    DataStream s;
    s << Using<TxOutCompression>(out);
    EXPECT_EQ(Hex(s), "32" "00" + HASH20);
    CTxOut back;
    s >> Using<TxOutCompression>(back);
    EXPECT_EQ(back, out);
}

} // namespace
