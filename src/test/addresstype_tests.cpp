#include <addresstype.h>
#include <hash.h>
#include <script/solver.h>
#include <test/util/hex.h>
#include <test/util/keys.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using test::Hex;

CScript ScriptOf(std::string_view hex)
{
    const std::vector<unsigned char> bytes{Hex(hex)};
    return CScript(bytes.begin(), bytes.end());
}

std::string HexOf(const CScript& script) { return HexStr(script); }

const std::string H20{"751e76e8199196d454941c45d1b3a323f1433bd6"};
const std::string H32{"1863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262"};
const std::string KEY33{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
const std::string KEY65{"0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                        "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};

struct ClassifyRow {
    const char* name;
    std::string script;
    OutputScriptType solver_kind;
    size_t dest_kind;
    bool valid;
};

// Every solver kind, and that the standard script of the destination is the script itself.
TEST(DestinationTests, EverySolverKindClassifiesAndRebuilds)
{
    const std::vector<ClassifyRow> rows{
        {"nonstandard", "6a6a", OutputScriptType::NONSTANDARD, 0, false},
        {"empty", "", OutputScriptType::NONSTANDARD, 0, false},
        {"anchor", "51024e73", OutputScriptType::ANCHOR, 7, true},
        {"pubkey compressed", "21" + KEY33 + "ac", OutputScriptType::PUBKEY, 1, false},
        {"pubkey uncompressed", "41" + KEY65 + "ac", OutputScriptType::PUBKEY, 1, false},
        {"pubkeyhash", "76a914" + H20 + "88ac", OutputScriptType::PUBKEYHASH, 2, true},
        {"scripthash", "a914" + H20 + "87", OutputScriptType::SCRIPTHASH, 3, true},
        {"multisig", "5121" + KEY33 + "51ae", OutputScriptType::MULTISIG, 0, false},
        {"nulldata", "6a04deadbeef", OutputScriptType::NULLDATA, 0, false},
        {"witness v0 scripthash", "0020" + H32, OutputScriptType::WITNESS_V0_SCRIPTHASH, 4, true},
        {"witness v0 keyhash", "0014" + H20, OutputScriptType::WITNESS_V0_KEYHASH, 5, true},
        {"witness v1 taproot", "5120" + H32, OutputScriptType::WITNESS_V1_TAPROOT, 6, true},
        {"witness v2, 2 bytes", "52020000", OutputScriptType::WITNESS_UNKNOWN, 8, true},
        {"witness v16, 40 bytes", "6028" + H20 + H20, OutputScriptType::WITNESS_UNKNOWN, 8, true},
        {"witness v1, 20 bytes", "5114" + H20, OutputScriptType::WITNESS_UNKNOWN, 8, true},
    };
    for (const ClassifyRow& row : rows) {
        SCOPED_TRACE(row.name);
        const CScript script{ScriptOf(row.script)};
        std::vector<std::vector<unsigned char>> solutions;
        ASSERT_EQ(Solver(script, solutions), row.solver_kind);
        CTxDestination dest{PKHash{}};
        EXPECT_EQ(DestinationFromScript(script, dest), row.valid);
        EXPECT_EQ(dest.index(), row.dest_kind);
        EXPECT_EQ(IsValidDestination(dest), row.valid);
        EXPECT_EQ(HexOf(ScriptForDestination(dest)), row.script);
    }
}

TEST(DestinationTests, ContentsOfClassifiedDestinations)
{
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(ScriptOf("52020000"), dest));
    const auto& unknown{std::get<WitnessUnknown>(dest)};
    EXPECT_EQ(unknown.GetWitnessVersion(), 2u);
    EXPECT_EQ(HexStr(unknown.GetWitnessProgram()), "0000");

    ASSERT_TRUE(DestinationFromScript(ScriptOf("51024e73"), dest));
    EXPECT_EQ(std::get<PayToAnchor>(dest).GetWitnessVersion(), 1u);
    EXPECT_EQ(HexStr(std::get<PayToAnchor>(dest).GetWitnessProgram()), "4e73");

    ASSERT_TRUE(DestinationFromScript(ScriptOf("76a914" + H20 + "88ac"), dest));
    EXPECT_EQ(HexStr(std::get<PKHash>(dest)), H20);

    // A push of 33 bytes whose header says 65 is no key: the script is kept instead.
    const std::string bad_key{"04" + KEY33.substr(2)};
    const CScript bad{ScriptOf("21" + bad_key + "ac")};
    EXPECT_FALSE(DestinationFromScript(bad, dest));
    ASSERT_TRUE(std::holds_alternative<CNoDestination>(dest));
    EXPECT_EQ(std::get<CNoDestination>(dest).GetScript(), bad);
}

TEST(DestinationTests, DefaultIsTheEmptyNoDestination)
{
    const CTxDestination dest;
    ASSERT_TRUE(std::holds_alternative<CNoDestination>(dest));
    EXPECT_TRUE(ScriptForDestination(dest).empty());
    EXPECT_FALSE(IsValidDestination(dest));
}

TEST(DestinationTests, ConstructorsHashTheRightBytes)
{
    const CPubKey key{Hex(KEY33)};
    EXPECT_EQ(PKHash{key}, PKHash{Hash160(Hex(KEY33))});
    CPubKey invalid;
    EXPECT_EQ(PKHash{invalid}, PKHash{Hash160(std::vector<unsigned char>{})});
    // A bare key with an invalid header pushes nothing: the single byte 0x00, then OP_CHECKSIG.
    EXPECT_EQ(HexOf(ScriptForDestination(PubKeyDestination{invalid})), "00ac");

    const CScript script{ScriptOf("51")};
    EXPECT_EQ(ScriptHash{script}, ScriptHash{Hash160(Hex("51"))});
    EXPECT_EQ(HexStr(WitnessV0ScriptHash{script}), "4ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc33260");
    EXPECT_EQ(KeyIdFromPKHash(PKHashFromKeyId(key.GetKeyId())), key.GetKeyId());
    EXPECT_EQ(KeyIdFromWitnessV0KeyHash(WitnessV0KeyHash{key.GetKeyId()}), key.GetKeyId());
    EXPECT_EQ(ScriptIdFromScriptHash(ScriptHash{script}), CScriptID{script});
}

TEST(DestinationTests, WitnessProgramsPushWithTheVersionOpcode)
{
    EXPECT_EQ(HexOf(ScriptForDestination(WitnessUnknown{16, Hex("0000")})), "60020000");
    EXPECT_EQ(HexOf(ScriptForDestination(WitnessUnknown{0, Hex("0000")})), "00020000");
    EXPECT_EQ(HexOf(ScriptForDestination(PayToAnchor{})), "51024e73");
}

TEST(DestinationTests, TotalOrderKindFirstThenContents)
{
    // Listed in ascending order.
    const std::vector<CTxDestination> ascending{
        CNoDestination{},
        CNoDestination{ScriptOf("01ff")},
        CNoDestination{ScriptOf("000000")},
        PubKeyDestination{CPubKey{Hex("02" + H32)}},
        PubKeyDestination{CPubKey{Hex("03" + std::string(64, '0'))}},
        PubKeyDestination{CPubKey{Hex(KEY65)}},
        PKHash{uint160{Hex("ff" + std::string(38, 'f'))}},
        ScriptHash{uint160{Hex(std::string(40, '0'))}},
        ScriptHash{uint160{Hex("80" + std::string(38, '0'))}},
        WitnessV0ScriptHash{uint256{Hex(H32)}},
        WitnessV0KeyHash{uint160{Hex(H20)}},
        WitnessV1Taproot{XOnlyPubKey{Hex(H32)}},
        PayToAnchor{},
        WitnessUnknown{1, Hex("ffff")},
        WitnessUnknown{2, Hex("00")},
        WitnessUnknown{2, Hex("0000")},
        WitnessUnknown{2, Hex("01")},
    };
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(testing::Message() << i << " vs " << j);
            EXPECT_EQ(ascending[i] < ascending[j], i < j);
            EXPECT_EQ(ascending[i] == ascending[j], i == j);
        }
    }
    const std::set<CTxDestination> set(ascending.rbegin(), ascending.rend());
    EXPECT_TRUE(std::equal(set.begin(), set.end(), ascending.begin()));
}

} // namespace
