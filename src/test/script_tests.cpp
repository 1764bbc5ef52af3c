#include <script/script.h>
#include <script/script_error.h>
#include <streams.h>
#include <test/util/hex.h>
#include <test/util/script.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using test::ScriptFromHex;

std::string Hex(const CScript& script)
{
    return HexStr(std::span{script.data(), script.size()});
}

TEST(ScriptTest, OpNames)
{
    const std::pair<int, const char*> cases[]{
        {0x00, "0"},
        {0x01, "OP_UNKNOWN"},
        {0x4b, "OP_UNKNOWN"},
        {0x4c, "OP_PUSHDATA1"},
        {0x4e, "OP_PUSHDATA4"},
        {0x4f, "-1"},
        {0x50, "OP_RESERVED"},
        {0x51, "1"},
        {0x5a, "10"},
        {0x60, "16"},
        {0x61, "OP_NOP"},
        {0x6a, "OP_RETURN"},
        {0x87, "OP_EQUAL"},
        {0xa9, "OP_HASH160"},
        {0xae, "OP_CHECKMULTISIG"},
        {0xb0, "OP_NOP1"},
        {0xb1, "OP_CHECKLOCKTIMEVERIFY"},
        {0xb2, "OP_CHECKSEQUENCEVERIFY"},
        {0xb9, "OP_NOP10"},
        {0xba, "OP_CHECKSIGADD"},
        {0xbb, "OP_UNKNOWN"},
        {0xfe, "OP_UNKNOWN"},
        {0xff, "OP_INVALIDOPCODE"},
    };
    for (const auto& [opcode, name] : cases) {
        EXPECT_EQ(GetOpName(static_cast<opcodetype>(opcode)), name) << opcode;
    }
    // Every opcode from OP_NOP to OP_CHECKSIGADD has its own identifier.
    std::set<std::string> names;
    for (int opcode{0x61}; opcode <= 0xba; ++opcode) {
        const std::string name{GetOpName(static_cast<opcodetype>(opcode))};
        EXPECT_EQ(name.rfind("OP_", 0), 0U) << opcode;
        EXPECT_NE(name, "OP_UNKNOWN") << opcode;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), size_t{0xba - 0x61 + 1});
}

TEST(ScriptTest, PushDataPrefixes)
{
    struct Case {
        size_t size;
        const char* prefix;
    };
    const Case cases[]{
        {0, "00"},
        {1, "01"},
        {75, "4b"},
        {76, "4c4c"},
        {255, "4cff"},
        {256, "4d0001"},
        {65535, "4dffff"},
        {65536, "4e00000100"},
    };
    for (const auto& c : cases) {
        const std::vector<unsigned char> data(c.size, 0x5a);
        CScript script;
        script.PushData(data);
        const std::string prefix_hex{c.prefix};
        ASSERT_EQ(script.size(), prefix_hex.size() / 2 + c.size) << c.size;
        EXPECT_EQ(HexStr(std::span{script.data(), prefix_hex.size() / 2}), prefix_hex) << c.size;

        // The item reads back whole, and the form chosen is the minimal one.
        CScript::const_iterator pc{script.begin()};
        opcodetype opcode;
        std::vector<unsigned char> read;
        ASSERT_TRUE(script.GetOp(pc, opcode, read)) << c.size;
        EXPECT_EQ(pc, script.end());
        EXPECT_EQ(read, data);
        EXPECT_TRUE(CheckMinimalPush(read, opcode)) << c.size;

        // The operator form pushes the same bytes.
        CScript via_operator;
        via_operator << std::span<const unsigned char>{data};
        EXPECT_EQ(via_operator, script);
    }
}

TEST(ScriptTest, PushInt64)
{
    const std::pair<int64_t, const char*> cases[]{
        {0, "00"},
        {-1, "4f"},
        {1, "51"},
        {16, "60"},
        {17, "0111"},
        {-2, "0182"},
        {127, "017f"},
        {128, "028000"},
        {-128, "028080"},
        {255, "02ff00"},
        {1000, "02e803"},
        {std::numeric_limits<int64_t>::max(), "08ffffffffffffff7f"},
        {std::numeric_limits<int64_t>::min(), "09000000000000008080"},
    };
    for (const auto& [n, hex] : cases) {
        CScript script;
        script.PushInt64(n);
        EXPECT_EQ(Hex(script), hex) << n;
        CScript via_operator;
        via_operator << n;
        EXPECT_EQ(via_operator, script) << n;
    }
}

TEST(ScriptTest, OpcodesChainAndOutOfRangeThrows)
{
    CScript script;
    script << OP_DUP << OP_HASH160;
    script.PushData(std::vector<unsigned char>(20, 0x11)) << OP_EQUALVERIFY << OP_CHECKSIG;
    EXPECT_EQ(Hex(script), "76a914" + std::string(40, '1') + "88ac");

    for (const int bad : {256, -1, 0x1000}) {
        CScript before{script};
        try {
            script << static_cast<opcodetype>(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "CScript::operator<<(): invalid opcode");
        }
        EXPECT_EQ(script, before);
    }
}

TEST(ScriptTest, GetScriptOpOnTruncatedScripts)
{
    struct Case {
        const char* hex;
        bool ok;
        int opcode;
        const char* data;
        ptrdiff_t cursor; // bytes consumed
    };
    const Case cases[]{
        {"", false, 0xff, "", 0},
        {"00", true, 0x00, "", 1},
        {"4c", false, 0xff, "", 1},
        {"4c00", true, 0x4c, "", 2},
        {"4c01", false, 0xff, "", 2},
        {"4c02ab", false, 0xff, "", 2},
        {"02ab", false, 0xff, "", 1},
        {"02abcd", true, 0x02, "abcd", 3},
        {"4d01", false, 0xff, "", 1},
        {"4d0100ab", true, 0x4d, "ab", 4},
        {"4e010000", false, 0xff, "", 1},
        {"4e01000000ab", true, 0x4e, "ab", 6},
        {"4effffffff00", false, 0xff, "", 5},
        {"ac", true, 0xac, "", 1},
        {"ff", true, 0xff, "", 1},
    };
    for (const auto& c : cases) {
        const CScript script{ScriptFromHex(c.hex)};
        CScript::const_iterator pc{script.begin()};
        opcodetype opcode{OP_NOP};
        std::vector<unsigned char> data{0x99}; // cleared by every read
        EXPECT_EQ(GetScriptOp(pc, script.end(), opcode, &data), c.ok) << c.hex;
        EXPECT_EQ(opcode, c.opcode) << c.hex;
        EXPECT_EQ(HexStr(data), c.data) << c.hex;
        EXPECT_EQ(pc - script.begin(), c.cursor) << c.hex;
    }
}

TEST(ScriptTest, CheckMinimalPush)
{
    struct Case {
        std::vector<unsigned char> data;
        opcodetype opcode;
        bool minimal;
    };
    const Case cases[]{
        {{}, OP_0, true},
        {{}, OP_PUSHDATA1, false},
        {{0x05}, static_cast<opcodetype>(1), false},
        {{0x10}, static_cast<opcodetype>(1), false},
        {{0x81}, static_cast<opcodetype>(1), false},
        {{0x00}, static_cast<opcodetype>(1), true},
        {{0x11}, static_cast<opcodetype>(1), true},
        {{0x11}, OP_PUSHDATA1, false},
        {std::vector<unsigned char>(75, 1), static_cast<opcodetype>(75), true},
        {std::vector<unsigned char>(75, 1), OP_PUSHDATA1, false},
        {std::vector<unsigned char>(76, 1), OP_PUSHDATA1, true},
        {std::vector<unsigned char>(76, 1), OP_PUSHDATA2, false},
        {std::vector<unsigned char>(255, 1), OP_PUSHDATA1, true},
        {std::vector<unsigned char>(256, 1), OP_PUSHDATA1, false},
        {std::vector<unsigned char>(256, 1), OP_PUSHDATA2, true},
        {std::vector<unsigned char>(65535, 1), OP_PUSHDATA2, true},
        {std::vector<unsigned char>(65535, 1), OP_PUSHDATA4, false},
        {std::vector<unsigned char>(65536, 1), OP_PUSHDATA4, true},
        {std::vector<unsigned char>(65536, 1), OP_PUSHDATA2, true}, // beyond the table: any form is accepted
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckMinimalPush(c.data, c.opcode), c.minimal) << c.data.size() << " " << c.opcode;
    }
}

using ScriptDeathTest = ::testing::Test;

TEST_F(ScriptDeathTest, CheckMinimalPushOfANonPushOpcode)
{
    EXPECT_DEATH((void)CheckMinimalPush({}, OP_1NEGATE), "script/script.cpp.*0 <= opcode && opcode <= OP_PUSHDATA4");
}

TEST(ScriptTest, PatternPredicates)
{
    const std::string h20(40, 'a');
    const std::string h32(64, 'b');
    struct Case {
        std::string hex;
        bool p2sh, p2wsh, p2tr, anchor;
    };
    const Case cases[]{
        {"a914" + h20 + "87", true, false, false, false},
        {"a914" + h20 + "88", false, false, false, false},
        {"a915" + h20 + "aa87", false, false, false, false},
        {"0020" + h32, false, true, false, false},
        {"5120" + h32, false, false, true, false},
        {"0020" + h32 + "00", false, false, false, false},
        {"51024e73", false, false, false, true},
        {"51024e74", false, false, false, false},
        {"00024e73", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        const CScript script{ScriptFromHex(c.hex)};
        EXPECT_EQ(script.IsPayToScriptHash(), c.p2sh) << c.hex;
        EXPECT_EQ(script.IsPayToWitnessScriptHash(), c.p2wsh) << c.hex;
        EXPECT_EQ(script.IsPayToTaproot(), c.p2tr) << c.hex;
        EXPECT_EQ(script.IsPayToAnchor(), c.anchor) << c.hex;
    }
    EXPECT_TRUE(CScript::IsPayToAnchor(1, test::Hex("4e73")));
    EXPECT_FALSE(CScript::IsPayToAnchor(0, test::Hex("4e73")));
    EXPECT_FALSE(CScript::IsPayToAnchor(1, test::Hex("4e7300")));
}

TEST(ScriptTest, IsWitnessProgram)
{
    struct Case {
        std::string hex;
        bool ok;
        int version;
        size_t program_size;
    };
    const Case cases[]{
        {"0014" + std::string(40, '1'), true, 0, 20},
        {"0020" + std::string(64, '2'), true, 0, 32},
        {"6028" + std::string(80, '3'), true, 16, 40},
        {"0002abcd", true, 0, 2},                       // no length rule for version 0 here
        {"0003abcdef", true, 0, 3},
        {"51024e73", true, 1, 2},
        {"510100", false, 0, 0},                        // 3 bytes
        {"4f020000", false, 0, 0},                      // OP_1NEGATE is no version
        {"50020000", false, 0, 0},                      // OP_RESERVED neither
        {"0029" + std::string(82, '4'), false, 0, 0},   // 43 bytes
        {"0014" + std::string(38, '1'), false, 0, 0},   // length byte disagrees
        {"004c14" + std::string(40, '1'), false, 0, 0}, // not a direct push
    };
    for (const auto& c : cases) {
        const CScript script{ScriptFromHex(c.hex)};
        int version{-1};
        std::vector<unsigned char> program;
        ASSERT_EQ(script.IsWitnessProgram(version, program), c.ok) << c.hex;
        if (c.ok) {
            EXPECT_EQ(version, c.version) << c.hex;
            EXPECT_EQ(program.size(), c.program_size) << c.hex;
            EXPECT_TRUE(std::equal(program.begin(), program.end(), script.begin() + 2));
        }
    }
}

TEST(ScriptTest, PushOnlyAndValidOps)
{
    struct Case {
        const char* hex;
        bool push_only;
        bool valid_ops;
    };
    const Case cases[]{
        {"", true, true},
        {"00515f60", true, true},
        {"4f50", true, true},     // OP_RESERVED is a push here, and a valid opcode
        {"0201", false, false},   // truncated
        {"0061", false, true},    // OP_NOP is no push
        {"b9", false, true},      // OP_NOP10 is the last valid opcode
        {"ba", false, false},     // OP_CHECKSIGADD is not
        {"bb", false, false},
        {"ff", false, false},
    };
    for (const auto& c : cases) {
        const CScript script{ScriptFromHex(c.hex)};
        EXPECT_EQ(script.IsPushOnly(), c.push_only) << c.hex;
        EXPECT_EQ(script.HasValidOps(), c.valid_ops) << c.hex;
    }

    // The element size limit: 520 bytes pass, 521 do not.
    CScript at_limit;
    at_limit.PushData(std::vector<unsigned char>(MAX_SCRIPT_ELEMENT_SIZE, 7));
    EXPECT_TRUE(at_limit.HasValidOps());
    CScript over_limit;
    over_limit.PushData(std::vector<unsigned char>(MAX_SCRIPT_ELEMENT_SIZE + 1, 7));
    EXPECT_FALSE(over_limit.HasValidOps());

    // Push-only from a start position, as for the data after OP_RETURN.
    const CScript nulldata{ScriptFromHex("6a0401020304")};
    EXPECT_FALSE(nulldata.IsPushOnly());
    EXPECT_TRUE(nulldata.IsPushOnly(nulldata.begin() + 1));
}

TEST(ScriptTest, IsUnspendable)
{
    EXPECT_FALSE(CScript{}.IsUnspendable());
    EXPECT_TRUE(ScriptFromHex("6a").IsUnspendable());
    EXPECT_TRUE(ScriptFromHex("6a0101").IsUnspendable());
    EXPECT_FALSE(ScriptFromHex("516a").IsUnspendable());
    const std::vector<unsigned char> big(MAX_SCRIPT_SIZE, OP_NOP);
    EXPECT_FALSE(CScript(big.begin(), big.end()).IsUnspendable());
    const std::vector<unsigned char> too_big(MAX_SCRIPT_SIZE + 1, OP_NOP);
    EXPECT_TRUE(CScript(too_big.begin(), too_big.end()).IsUnspendable());
}

TEST(ScriptTest, IsOpSuccess)
{
    std::set<int> expected{0x50, 0x62, 0x89, 0x8a, 0x8d, 0x8e};
    for (int op{0x7e}; op <= 0x81; ++op) expected.insert(op);
    for (int op{0x83}; op <= 0x86; ++op) expected.insert(op);
    for (int op{0x95}; op <= 0x99; ++op) expected.insert(op);
    for (int op{0xbb}; op <= 0xfe; ++op) expected.insert(op);
    for (int op{0}; op <= 0xff; ++op) {
        EXPECT_EQ(IsOpSuccess(static_cast<opcodetype>(op)), expected.contains(op)) << op;
    }
}

TEST(ScriptTest, SigOpCount)
{
    const std::string key(66, '2');
    struct Case {
        std::string hex;
        unsigned int accurate;
        unsigned int inaccurate;
    };
    const Case cases[]{
        {"", 0, 0},
        {"ac", 1, 1},
        {"acad", 2, 2},
        {"ae", 20, 20},                                         // no count before it
        {"5221" + key + "21" + key + "52ae", 2, 20},            // 2-of-2 multisig
        {"60af", 16, 20},
        {"00ae", 20, 20},                                       // OP_0 is no key count
        {"0152ae", 20, 20},                                     // a pushed 2 is not OP_2 either
        {"51ae52af", 3, 40},
        {"ac02ab", 1, 1},                                       // counting stops at a truncated push
        {"03abacac", 0, 0},                                     // the push swallows both opcodes
    };
    for (const auto& c : cases) {
        const CScript script{ScriptFromHex(c.hex)};
        EXPECT_EQ(script.GetSigOpCount(true), c.accurate) << c.hex;
        EXPECT_EQ(script.GetSigOpCount(false), c.inaccurate) << c.hex;
    }
}

TEST(ScriptTest, PayToScriptHashSigOpCount)
{
    const CScript redeem{ScriptFromHex("5221" + std::string(66, '2') + "21" + std::string(66, '3') + "52ae")};
    const CScript p2sh{ScriptFromHex("a914" + std::string(40, 'a') + "87")};
    ASSERT_TRUE(p2sh.IsPayToScriptHash());

    auto sig_with = [](const std::string& prefix_hex, const CScript& last_push, const std::string& suffix_hex) {
        CScript s{ScriptFromHex(prefix_hex)};
        s.PushData(std::span{last_push.data(), last_push.size()});
        const auto suffix{test::Hex(suffix_hex)};
        s.insert(s.end(), suffix.begin(), suffix.end());
        return s;
    };
    EXPECT_EQ(p2sh.GetSigOpCount(sig_with("00", redeem, "")), 2U);
    EXPECT_EQ(p2sh.GetSigOpCount(sig_with("", redeem, "61")), 0U); // OP_NOP after the push: not push-only
    EXPECT_EQ(p2sh.GetSigOpCount(sig_with("", redeem, "51")), 0U); // the last item pushes no data
    EXPECT_EQ(p2sh.GetSigOpCount(CScript{}), 0U);
    EXPECT_EQ(p2sh.GetSigOpCount(sig_with("", redeem, "02ab")), 0U); // truncated
    // A script that is not pay-to-script-hash counts itself, accurately.
    EXPECT_EQ(redeem.GetSigOpCount(sig_with("", redeem, "")), 2U);
}

TEST(ScriptTest, LastPushData)
{
    const std::pair<const char*, std::optional<const char*>> cases[]{
        {"", ""},
        {"01ab02cdef", "cdef"},
        {"01ab00", ""},      // OP_0 pushes no data
        {"01ab51", ""},      // nor do OP_1..OP_16
        {"01ab50", ""},      // OP_RESERVED counts as a push
        {"01ab61", std::nullopt},
        {"01ab02cd", std::nullopt},
    };
    for (const auto& [hex, expected] : cases) {
        const auto data{LastPushData(ScriptFromHex(hex))};
        ASSERT_EQ(data.has_value(), expected.has_value()) << hex;
        if (expected) {
            EXPECT_EQ(HexStr(*data), *expected) << hex;
        }
    }
}

TEST(ScriptTest, SmallNumberOpcodes)
{
    for (int n{0}; n <= 16; ++n) {
        const opcodetype op{CScript::EncodeOP_N(n)};
        EXPECT_EQ(CScript::DecodeOP_N(op), n);
        CScript script;
        script.PushInt64(n);
        EXPECT_EQ(script[0], op);
    }
}

TEST(ScriptTest, ScriptErrorStrings)
{
    EXPECT_EQ(ScriptErrorString(SCRIPT_ERR_OK), "No error");
    EXPECT_EQ(ScriptErrorString(SCRIPT_ERR_UNKNOWN), "unknown error");
    EXPECT_EQ(ScriptErrorString(SCRIPT_ERR_NUMBER_ENCODING), "Script number overflowed or is non-minimally encoded");
    EXPECT_EQ(ScriptErrorString(SCRIPT_ERR_PUBKEY_FORMAT), "Public key is neither compressed or uncompressed");
    EXPECT_EQ(ScriptErrorString(SCRIPT_ERR_SIG_IN_SCRIPTCODE), "Signature is found in scriptCode");
    EXPECT_EQ(static_cast<int>(SCRIPT_ERR_SIG_IN_SCRIPTCODE), 54);
    EXPECT_EQ(static_cast<int>(SCRIPT_ERR_SCHNORR_SIG_SIZE), 45);
    // Every code in the table has its own message; anything else is unknown.
    std::set<std::string> messages;
    for (int code{0}; code <= 54; ++code) messages.insert(ScriptErrorString(static_cast<ScriptError_t>(code)));
    EXPECT_EQ(messages.size(), 55U);
    for (const int code : {55, 56, 1000, -1}) {
        EXPECT_EQ(ScriptErrorString(static_cast<ScriptError_t>(code)), "unknown error") << code;
    }
}

TEST(ScriptTest, ScriptIdIsHash160OfTheBytes)
{
    // RIPEMD-160(SHA-256("")), in byte order.
    EXPECT_EQ(HexStr(ScriptId(CScript{})), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
    EXPECT_NE(ScriptId(ScriptFromHex("51")), ScriptId(ScriptFromHex("52")));
}

TEST(ScriptTest, WitnessText)
{
    CScriptWitness witness;
    EXPECT_TRUE(witness.IsNull());
    EXPECT_EQ(witness.ToString(), "CScriptWitness()");
    witness.stack = {test::Hex("00ff"), {}, test::Hex("ab")};
    EXPECT_FALSE(witness.IsNull());
    EXPECT_EQ(witness.ToString(), "CScriptWitness(00ff, , ab)");
    witness.SetNull();
    EXPECT_TRUE(witness.IsNull());
    // One empty element is not a null witness.
    witness.stack.emplace_back();
    EXPECT_FALSE(witness.IsNull());
}

TEST(ScriptTest, SerializationAndOrder)
{
    for (const size_t size : {size_t{0}, size_t{36}, size_t{37}, size_t{253}}) {
        const std::vector<unsigned char> bytes(size, 0x61);
        const CScript script(bytes.begin(), bytes.end());
        DataStream ss;
        ss << script;
        EXPECT_EQ(ss.size(), GetSizeOfCompactSize(size) + size);
        CScript back;
        ss >> back;
        EXPECT_EQ(back, script);
        EXPECT_TRUE(ss.empty());
    }
    // Shorter first, then bytewise.
    EXPECT_LT(ScriptFromHex("ff"), ScriptFromHex("0000"));
    EXPECT_LT(ScriptFromHex("0001"), ScriptFromHex("0100"));
}

} // namespace
