#include <pubkey.h>
#include <script/solver.h>
#include <test/util/hex.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CScript ScriptFromHex(const std::string& hex)
{
    const auto bytes{test::Hex(hex)};
    return CScript(bytes.begin(), bytes.end());
}

std::string Hex(const CScript& script)
{
    return HexStr(std::span{script.data(), script.size()});
}

std::string Repeat(const std::string& hex, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += hex;
    return out;
}

// Keys only need the right header and length here: nothing checks the curve.
const std::string KEY33{"02" + Repeat("11", 32)};
const std::string KEY33B{"03" + Repeat("22", 32)};
const std::string KEY65{"04" + Repeat("33", 64)};
const std::string HASH20{Repeat("ab", 20)};
const std::string HASH32{Repeat("cd", 32)};

struct SolverCase {
    const char* name;
    std::string script;
    OutputScriptType type;
    std::vector<std::string> solutions;
};

TEST(SolverTest, ClassifiesEveryShape)
{
    const std::string push33{"21" + KEY33};
    const std::string push33b{"21" + KEY33B};
    const std::string push65{"41" + KEY65};
    const SolverCase cases[]{
        {"empty", "", OutputScriptType::NONSTANDARD, {}},
        {"p2sh", "a914" + HASH20 + "87", OutputScriptType::SCRIPTHASH, {HASH20}},
        {"p2sh with OP_EQUALVERIFY", "a914" + HASH20 + "88", OutputScriptType::NONSTANDARD, {}},
        {"p2wpkh", "0014" + HASH20, OutputScriptType::WITNESS_V0_KEYHASH, {HASH20}},
        {"p2wsh", "0020" + HASH32, OutputScriptType::WITNESS_V0_SCRIPTHASH, {HASH32}},
        {"v0 with 21 bytes", "0015" + HASH20 + "ff", OutputScriptType::NONSTANDARD, {}},
        {"v0 with 3 bytes", "0003abcdef", OutputScriptType::NONSTANDARD, {}},
        {"taproot", "5120" + HASH32, OutputScriptType::WITNESS_V1_TAPROOT, {HASH32}},
        {"anchor", "51024e73", OutputScriptType::ANCHOR, {}},
        {"v1 two bytes, not the anchor", "51024e74", OutputScriptType::WITNESS_UNKNOWN, {"01", "4e74"}},
        {"v1 with 20 bytes", "5114" + HASH20, OutputScriptType::WITNESS_UNKNOWN, {"01", HASH20}},
        {"v2 two bytes", "5202abcd", OutputScriptType::WITNESS_UNKNOWN, {"02", "abcd"}},
        {"v16 forty bytes", "6028" + Repeat("ef", 40), OutputScriptType::WITNESS_UNKNOWN, {"10", Repeat("ef", 40)}},
        {"program of 41 bytes", "5129" + Repeat("ef", 41), OutputScriptType::NONSTANDARD, {}},
        {"OP_RETURN alone", "6a", OutputScriptType::NULLDATA, {}},
        {"OP_RETURN with pushes", "6a" "04deadbeef" "00" "51" "4c01ff", OutputScriptType::NULLDATA, {}},
        {"OP_RETURN with a large push", "6a4d1001" + Repeat("00", 272), OutputScriptType::NULLDATA, {}},
        {"OP_RETURN truncated push", "6a02ab", OutputScriptType::NONSTANDARD, {}},
        {"OP_RETURN OP_RETURN", "6a6a", OutputScriptType::NONSTANDARD, {}},
        {"OP_RETURN then OP_NOP", "6a61", OutputScriptType::NONSTANDARD, {}},
        {"p2pk compressed", push33 + "ac", OutputScriptType::PUBKEY, {KEY33}},
        {"p2pk uncompressed", push65 + "ac", OutputScriptType::PUBKEY, {KEY65}},
        {"p2pk hybrid header 0x06", "4106" + Repeat("33", 64) + "ac", OutputScriptType::PUBKEY, {"06" + Repeat("33", 64)}},
        {"35-byte p2pk with header 0x04", "2104" + Repeat("11", 32) + "ac", OutputScriptType::NONSTANDARD, {}},
        {"67-byte p2pk with header 0x02", "4102" + Repeat("11", 64) + "ac", OutputScriptType::NONSTANDARD, {}},
        {"p2pk with header 0x05", "2105" + Repeat("11", 32) + "ac", OutputScriptType::NONSTANDARD, {}},
        {"p2pk with OP_CHECKSIGVERIFY", push33 + "ad", OutputScriptType::NONSTANDARD, {}},
        {"p2pkh", "76a914" + HASH20 + "88ac", OutputScriptType::PUBKEYHASH, {HASH20}},
        {"p2pkh with OP_CHECKSIGVERIFY", "76a914" + HASH20 + "88ad", OutputScriptType::NONSTANDARD, {}},
        {"p2pkh with a 19-byte hash", "76a913" + Repeat("ab", 19) + "88ac", OutputScriptType::NONSTANDARD, {}},
        {"1-of-1", "51" + push33 + "51ae", OutputScriptType::MULTISIG, {"01", KEY33, "01"}},
        {"2-of-3 mixed key sizes", "52" + push33 + push65 + push33b + "53ae", OutputScriptType::MULTISIG,
         {"02", KEY33, KEY65, KEY33B, "03"}},
        {"key pushed with OP_PUSHDATA1", "51" "4c21" + KEY33 + "51ae", OutputScriptType::MULTISIG, {"01", KEY33, "01"}},
        {"17 keys, counts as one-byte pushes", "0111" + Repeat(push33, 17) + "0111ae", OutputScriptType::MULTISIG,
         [&] {
             std::vector<std::string> s{"11"};
             for (int i = 0; i < 17; ++i) s.push_back(KEY33);
             s.push_back("11");
             return s;
         }()},
        {"20 keys", "51" + Repeat(push33, 20) + "0114ae", OutputScriptType::MULTISIG,
         [&] {
             std::vector<std::string> s{"01"};
             for (int i = 0; i < 20; ++i) s.push_back(KEY33);
             s.push_back("14");
             return s;
         }()},
        {"21 keys", "51" + Repeat(push33, 21) + "0115ae", OutputScriptType::NONSTANDARD, {}},
        {"required OP_0", "00" + push33 + "51ae", OutputScriptType::NONSTANDARD, {}},
        {"required as non-minimal push", "0102" + push33 + push33b + "52ae", OutputScriptType::NONSTANDARD, {}},
        {"count as non-minimal push", "52" + push33 + push33b + "0102ae", OutputScriptType::NONSTANDARD, {}},
        {"required above key count", "53" + push33 + push33b + "52ae", OutputScriptType::NONSTANDARD, {}},
        {"count differs from keys", "51" + push33 + push33b + "53ae", OutputScriptType::NONSTANDARD, {}},
        {"byte between count and OP_CHECKMULTISIG", "51" + push33 + "5161ae", OutputScriptType::NONSTANDARD, {}},
        {"no keys", "51ae", OutputScriptType::NONSTANDARD, {}},
        {"key of invalid size ends the keys", "51" + push33 + "2105" + Repeat("11", 32) + "51ae",
         OutputScriptType::NONSTANDARD, {}},
        {"truncated key push", "5121" + Repeat("11", 20) + "ae", OutputScriptType::NONSTANDARD, {}},
        {"OP_CHECKMULTISIGVERIFY", "51" + push33 + "51af", OutputScriptType::NONSTANDARD, {}},
        {"OP_TRUE", "51", OutputScriptType::NONSTANDARD, {}},
    };
    for (const auto& c : cases) {
        // Leftovers from an earlier call must not survive.
        std::vector<std::vector<unsigned char>> solutions{{0xff}, {0xee}};
        EXPECT_EQ(Solver(ScriptFromHex(c.script), solutions), c.type) << c.name;
        std::vector<std::string> got;
        for (const auto& s : solutions) got.push_back(HexStr(s));
        EXPECT_EQ(got, c.solutions) << c.name;
    }
}

TEST(SolverTest, TypeNames)
{
    const std::pair<OutputScriptType, const char*> names[]{
        {OutputScriptType::NONSTANDARD, "nonstandard"},
        {OutputScriptType::ANCHOR, "anchor"},
        {OutputScriptType::PUBKEY, "pubkey"},
        {OutputScriptType::PUBKEYHASH, "pubkeyhash"},
        {OutputScriptType::SCRIPTHASH, "scripthash"},
        {OutputScriptType::MULTISIG, "multisig"},
        {OutputScriptType::NULLDATA, "nulldata"},
        {OutputScriptType::WITNESS_V0_SCRIPTHASH, "witness_v0_scripthash"},
        {OutputScriptType::WITNESS_V0_KEYHASH, "witness_v0_keyhash"},
        {OutputScriptType::WITNESS_V1_TAPROOT, "witness_v1_taproot"},
        {OutputScriptType::WITNESS_UNKNOWN, "witness_unknown"},
    };
    for (const auto& [type, name] : names) EXPECT_EQ(GetTxnOutputType(type), name);
    EXPECT_DEATH(GetTxnOutputType(static_cast<OutputScriptType>(11)), "Assertion `false' failed");
}

TEST(SolverTest, KeyScriptBuilders)
{
    const CPubKey key{test::Hex(KEY33)};
    const CPubKey key_b{test::Hex(KEY33B)};
    const CPubKey key_65{test::Hex(KEY65)};
    EXPECT_EQ(Hex(GetScriptForRawPubKey(key)), "21" + KEY33 + "ac");
    EXPECT_EQ(Hex(GetScriptForRawPubKey(key_65)), "41" + KEY65 + "ac");
    EXPECT_EQ(Hex(GetScriptForRawPubKey(CPubKey{})), "00ac");

    const CScript multisig{GetScriptForMultisig(2, {key, key_b, key})};
    EXPECT_EQ(Hex(multisig), "52" "21" + KEY33 + "21" + KEY33B + "21" + KEY33 + "53ae");
    std::vector<std::vector<unsigned char>> solutions;
    EXPECT_EQ(Solver(multisig, solutions), OutputScriptType::MULTISIG);
    EXPECT_EQ(Solver(GetScriptForRawPubKey(key_65), solutions), OutputScriptType::PUBKEY);

    // Counts are written as numbers, not checked: 17 becomes a one-byte push.
    EXPECT_EQ(Hex(GetScriptForMultisig(17, {key})), "0111" "21" + KEY33 + "51ae");
    EXPECT_EQ(Hex(GetScriptForMultisig(0, {})), "0000ae");
}

TEST(SolverTest, ScriptNumbers)
{
    struct Case {
        opcodetype opcode;
        std::string data;
        int min, max;
        std::optional<int> expected;
    };
    const Case cases[]{
        {OP_1, "", 1, 20, 1},
        {OP_16, "", 1, 20, 16},
        {OP_16, "", 1, 15, std::nullopt},
        {OP_0, "", 0, 20, std::nullopt},
        {OP_1NEGATE, "", -1, 20, std::nullopt},
        {OP_NOP, "", 0, 20, std::nullopt},
        {static_cast<opcodetype>(0x01), "11", 1, 20, 17},
        {static_cast<opcodetype>(0x01), "02", 1, 20, std::nullopt},      // should be OP_2
        {static_cast<opcodetype>(0x02), "1100", 1, 20, std::nullopt},    // non-minimal number
        {OP_PUSHDATA1, "11", 1, 20, std::nullopt},                       // non-minimal push
        {static_cast<opcodetype>(0x02), "e803", 1, 1000, 1000},
        {static_cast<opcodetype>(0x04), "ffffff7f", 1, 0x7fffffff, 0x7fffffff},
        {static_cast<opcodetype>(0x05), "ffffffff00", 0, 0x7fffffff, std::nullopt}, // 5 bytes
        {static_cast<opcodetype>(0x01), "81", -1, 20, std::nullopt},     // should be OP_1NEGATE
        {static_cast<opcodetype>(0x01), "91", -20, 20, -17},
        {static_cast<opcodetype>(0x01), "91", 0, 20, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetScriptNumber(c.opcode, test::Hex(c.data), c.min, c.max), c.expected)
            << GetOpName(c.opcode) << " " << c.data;
    }
}

std::string MultiAScript(int keys, const std::string& threshold, const std::string& second_op = "ba")
{
    std::string hex;
    for (int i = 0; i < keys; ++i) {
        hex += "20" + Repeat(strprintf("%02x", i % 255 + 1), 32);
        hex += i == 0 ? "ac" : (i == 1 ? second_op : "ba");
    }
    return hex + threshold + "9c";
}

TEST(SolverTest, MatchMultiA)
{
    struct Case {
        const char* name;
        std::string script;
        std::optional<int> threshold;
        size_t keys;
    };
    const Case cases[]{
        {"one key, threshold 1", MultiAScript(1, "51"), 1, 1},
        {"three keys, threshold 2", MultiAScript(3, "52"), 2, 3},
        {"threshold 17 as a push", MultiAScript(17, "0111"), 17, 17},
        {"threshold 17 of 16 keys", MultiAScript(16, "0111"), std::nullopt, 0},
        {"threshold 0", MultiAScript(2, "00"), std::nullopt, 0},
        {"threshold above keys", MultiAScript(2, "53"), std::nullopt, 0},
        {"second key with OP_CHECKSIG", MultiAScript(3, "52", "ac"), std::nullopt, 0},
        {"first key with OP_CHECKSIGADD", "20" + Repeat("01", 32) + "ba519c", std::nullopt, 0},
        {"empty", "", std::nullopt, 0},
        {"no OP_NUMEQUAL", MultiAScript(1, "51").substr(0, 2 * 35) + "5187", std::nullopt, 0},
        {"byte after OP_NUMEQUAL", MultiAScript(1, "51") + "9c", std::nullopt, 0},
        {"no threshold", "20" + Repeat("01", 32) + "ac9c", std::nullopt, 0},
        {"threshold as non-minimal push", MultiAScript(2, "0102"), std::nullopt, 0},
        {"31-byte key", "1f" + Repeat("01", 31) + "ac519c", std::nullopt, 0},
        {"999 keys", MultiAScript(999, "51"), 1, 999},
        {"1000 keys", MultiAScript(1000, "51"), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const CScript script{ScriptFromHex(c.script)};
        const auto match{MatchMultiA(script)};
        ASSERT_EQ(match.has_value(), c.threshold.has_value()) << c.name;
        if (!match) continue;
        EXPECT_EQ(match->first, *c.threshold) << c.name;
        ASSERT_EQ(match->second.size(), c.keys) << c.name;
        // The keys are views into the script itself, in order.
        for (size_t i = 0; i < c.keys; ++i) {
            EXPECT_EQ(match->second[i].data(), script.data() + 1 + 34 * i) << c.name;
            EXPECT_EQ(match->second[i].size(), 32U);
        }
    }
}

} // namespace
