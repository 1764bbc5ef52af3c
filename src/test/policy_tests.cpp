#include <policy/policy.h>

#include <coins.h>
#include <consensus/consensus.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <test/util/coins.h>
#include <test/util/script.h>
#include <test/util/transaction.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Stack = std::vector<Bytes>;

Bytes ToBytes(const CScript& script) { return Bytes(script.begin(), script.end()); }

/** A compressed-size key: the solver looks at sizes and header bytes only. */
Bytes Key(unsigned char fill)
{
    Bytes key(33, fill);
    key[0] = 0x02;
    return key;
}

CScript P2PKH() { return CScript{} << OP_DUP << OP_HASH160 << Bytes(20, 0x11) << OP_EQUALVERIFY << OP_CHECKSIG; }
CScript P2WPKH() { return CScript{} << OP_0 << Bytes(20, 0x22); }
CScript P2WSH() { return CScript{} << OP_0 << Bytes(32, 0x33); }
CScript P2TR() { return CScript{} << OP_1 << Bytes(32, 0x44); }
CScript Anchor() { return CScript{} << OP_1 << Bytes{0x4e, 0x73}; }

CScript P2SH(const CScript& redeem_script)
{
    const uint160 id{ScriptId(redeem_script)};
    return CScript{} << OP_HASH160 << Bytes(id.begin(), id.end()) << OP_EQUAL;
}

/** The input script of a P2SH spend that only reveals its redeem script. */
CScript RevealScript(const CScript& redeem_script) { return CScript{} << ToBytes(redeem_script); }

/** A required-of-keys bare multisig script; the solver classifies it or not, as the counts allow. */
CScript Multisig(int required, int keys)
{
    CScript script{};
    script << required;
    for (int i{0}; i < keys; ++i) script << Key(static_cast<unsigned char>(i + 1));
    return script << keys << OP_CHECKMULTISIG;
}

/** A data-carrier script of exactly `size` bytes (size >= 2): OP_RETURN and one push. */
CScript NullData(size_t size)
{
    CScript script{};
    script << OP_RETURN;
    // A direct push up to 75 bytes has a one-byte header, larger ones a PUSHDATA header.
    const size_t header{size - 1 <= 76 ? 1u : (size - 1 <= 257 ? 2u : 3u)};
    script << Bytes(size - 1 - header, 0xab);
    EXPECT_EQ(script.size(), size);
    return script;
}

CScript Repeated(opcodetype opcode, size_t count)
{
    CScript script{};
    for (size_t i{0}; i < count; ++i) script << opcode;
    return script;
}

const CFeeRate DUST_RATE{DUST_RELAY_TX_FEE};
const Txid SOME_TXID{*Txid::FromHex("0101010101010101010101010101010101010101010101010101010101010101")};

// Transaction standardness.

/** A standard transaction: version 2, one input, one output well above dust. */
CMutableTransaction StandardTx()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{SOME_TXID, 0});
    mtx.vout.emplace_back(10'000, P2WPKH());
    return mtx;
}

struct StandardCase {
    std::string name;
    std::function<void(CMutableTransaction&)> change;
    std::string reason; //!< empty: standard
    std::optional<uint32_t> datacarrier{MAX_OP_RETURN_RELAY};
    bool permit_bare_multisig{true};
};

TEST(Standardness, CheckStandardTxRulesInTestingOrder)
{
    const auto version{[](uint32_t v) { return [v](CMutableTransaction& mtx) { mtx.version = v; }; }};
    const auto script_sig{[](CScript s) { return [s](CMutableTransaction& mtx) { mtx.vin[0].scriptSig = s; }; }};
    const auto outputs{[](std::vector<CScript> scripts, CAmount value = 10'000) {
        return [scripts, value](CMutableTransaction& mtx) {
            mtx.vout.clear();
            for (const auto& s : scripts) mtx.vout.emplace_back(value, s);
        };
    }};
    const Bytes push_1647(1647, 0x01); // PUSHDATA2 header (3 bytes) + 1647 = 1650

    const std::vector<StandardCase> cases{
        {"the base transaction", [](CMutableTransaction&) {}, ""},
        {"version 1", version(1), ""},
        {"version 3", version(3), ""},
        {"version 0", version(0), "version"},
        {"version 4", version(4), "version"},
        {"version -1", version(0xffffffff), "version"},
        {"weight 400000", [](CMutableTransaction& mtx) { ASSERT_TRUE(test::PadWitnessToWeight(mtx, 400'000)); }, ""},
        {"weight 400001", [](CMutableTransaction& mtx) { ASSERT_TRUE(test::PadWitnessToWeight(mtx, 400'001)); }, "tx-size"},
        {"a bad version is found before the weight",
         [](CMutableTransaction& mtx) { ASSERT_TRUE(test::PadWitnessToWeight(mtx, 400'001)); mtx.version = 0; }, "version"},
        {"scriptSig of 1650 bytes", script_sig(CScript{} << push_1647), ""},
        {"scriptSig of 1651 bytes", script_sig(CScript{} << Bytes(1648, 0x01)), "scriptsig-size"},
        {"size is tested before push-only", script_sig(Repeated(OP_NOP, 1651)), "scriptsig-size"},
        {"OP_NOP", script_sig(CScript{} << OP_1 << OP_NOP), "scriptsig-not-pushonly"},
        {"a push that runs past the end", script_sig(CScript{} << OP_PUSHDATA1), "scriptsig-not-pushonly"},
        {"small-number pushes", script_sig(CScript{} << OP_0 << OP_1NEGATE << OP_1 << OP_16), ""},
        {"the second input is looked at too",
         [](CMutableTransaction& mtx) {
             mtx.vin.emplace_back(COutPoint{SOME_TXID, 1}, CScript{} << OP_NOP);
         },
         "scriptsig-not-pushonly"},
        {"an unknown output script", outputs({CScript{} << OP_NOP}), "scriptpubkey"},
        {"input scripts are tested before outputs",
         [](CMutableTransaction& mtx) {
             mtx.vin[0].scriptSig = CScript{} << OP_NOP;
             mtx.vout[0].scriptPubKey = CScript{} << OP_NOP;
         },
         "scriptsig-not-pushonly"},
        {"one 100-byte data script in a budget of 100", outputs({NullData(100)}, 0), "", 100},
        {"one 101-byte data script in a budget of 100", outputs({NullData(101)}, 0), "datacarrier", 100},
        {"two 51-byte data scripts in a budget of 100", outputs({NullData(51), NullData(51)}, 0), "datacarrier", 100},
        {"two 50-byte data scripts in a budget of 100", outputs({NullData(50), NullData(50)}, 0), "", 100},
        {"a bare OP_RETURN without a budget", outputs({CScript{} << OP_RETURN}, 0), "datacarrier", std::nullopt},
        {"a bare OP_RETURN in a budget of 0", outputs({CScript{} << OP_RETURN}, 0), "datacarrier", 0},
        {"1-of-3 bare multisig, permitted", outputs({Multisig(1, 3)}), ""},
        {"1-of-3 bare multisig, not permitted", outputs({Multisig(1, 3)}), "bare-multisig", MAX_OP_RETURN_RELAY, false},
        {"3-of-3 bare multisig", outputs({Multisig(3, 3)}), ""},
        {"1-of-4 bare multisig", outputs({Multisig(1, 4)}), "scriptpubkey"},
        {"1-of-4 bare multisig, not permitted", outputs({Multisig(1, 4)}), "scriptpubkey", MAX_OP_RETURN_RELAY, false},
        {"0-of-1 bare multisig", outputs({Multisig(0, 1)}), "scriptpubkey"},
        {"anchors and unknown witness versions", outputs({Anchor(), CScript{} << OP_2 << Bytes(32, 0x01)}), ""},
        {"one dust output",
         [](CMutableTransaction& mtx) {
             mtx.vout = {CTxOut{293, P2WPKH()}, CTxOut{546, P2PKH()}};
         },
         ""},
        {"two dust outputs", outputs({P2PKH(), P2PKH()}, 545), "dust"},
        {"two outputs just above dust", outputs({P2PKH(), P2PKH()}, 546), ""},
        {"output rules come before dust", outputs({P2PKH(), P2PKH(), CScript{} << OP_NOP}, 1), "scriptpubkey"},
    };

    for (const auto& c : cases) {
        CMutableTransaction mtx{StandardTx()};
        c.change(mtx);
        std::string reason{"untouched"};
        const bool standard{CheckStandardTx(CTransaction{mtx}, c.datacarrier, c.permit_bare_multisig, DUST_RATE, reason)};
        if (c.reason.empty()) {
            EXPECT_TRUE(standard) << c.name << ": " << reason;
            EXPECT_EQ(reason, "untouched") << c.name;
        } else {
            EXPECT_FALSE(standard) << c.name;
            EXPECT_EQ(reason, c.reason) << c.name;
        }
    }
}

TEST(Standardness, OutputScriptTypeIsAlwaysReported)
{
    OutputScriptType type{OutputScriptType::ANCHOR};
    EXPECT_FALSE(IsStandardOutputScript(CScript{} << OP_NOP, type));
    EXPECT_EQ(type, OutputScriptType::NONSTANDARD);
    EXPECT_FALSE(IsStandardOutputScript(Multisig(1, 4), type));
    EXPECT_EQ(type, OutputScriptType::MULTISIG);
    EXPECT_TRUE(IsStandardOutputScript(NullData(80), type));
    EXPECT_EQ(type, OutputScriptType::NULLDATA);
    EXPECT_TRUE(IsStandardOutputScript(CScript{} << OP_16 << Bytes(40, 0x01), type));
    EXPECT_EQ(type, OutputScriptType::WITNESS_UNKNOWN);
}

// Dust.

TEST(Standardness, DustThresholds)
{
    struct Case {
        std::string name;
        CScript script;
        CAmount rate;
        CAmount threshold;
    };
    const std::vector<Case> cases{
        {"P2WPKH: 31 + 67 vB", P2WPKH(), 3000, 294},
        {"P2PKH: 34 + 148 vB", P2PKH(), 3000, 546},
        {"P2TR: 43 + 67 vB", P2TR(), 3000, 330},
        {"anchor: 13 + 67 vB", Anchor(), 3000, 240},
        {"empty script: 9 + 148 vB", CScript{}, 3000, 471},
        {"rounded up: 182 vB at 1 per kvB", P2PKH(), 1, 1},
        {"a zero rate", P2PKH(), 0, 0},
        {"OP_RETURN", CScript{} << OP_RETURN << Bytes(10, 0x01), 3000, 0},
        {"a script starting with OP_RETURN but not data", CScript{} << OP_RETURN << OP_NOP, 3000, 0},
        {"10000 bytes: still spendable", test::FilledScript(10'000, OP_NOP), 1000, 10'159},
        {"10001 bytes: unspendable", test::FilledScript(10'001, OP_NOP), 3000, 0},
        {"a 253-byte script has a 3-byte length", test::FilledScript(253, OP_NOP), 1000, 412},
    };
    for (const auto& c : cases) {
        const CFeeRate rate{c.rate};
        const CTxOut out{c.threshold, c.script};
        EXPECT_EQ(DustThreshold(out, rate), c.threshold) << c.name;
        EXPECT_FALSE(IsDust(out, rate)) << c.name;
        if (c.threshold > 0) {
            EXPECT_TRUE(IsDust(CTxOut{c.threshold - 1, c.script}, rate)) << c.name;
        }
    }
    // A zero-value data output is not dust.
    EXPECT_FALSE(IsDust(CTxOut{0, CScript{} << OP_RETURN}, DUST_RATE));
}

TEST(Standardness, FindDustOutputsListsIndicesInOrder)
{
    CMutableTransaction mtx;
    for (const CAmount value : {CAmount{100}, CAmount{10'000}, CAmount{0}, CAmount{545}, CAmount{546}}) {
        mtx.vout.emplace_back(value, P2PKH());
    }
    mtx.vout.emplace_back(0, CScript{} << OP_RETURN);
    EXPECT_EQ(FindDustOutputs(CTransaction{mtx}, DUST_RATE), (std::vector<uint32_t>{0, 2, 3}));
    EXPECT_TRUE(FindDustOutputs(CTransaction{mtx}, CFeeRate{0}).empty());
}

// Virtual sizes.

TEST(Standardness, VirtualSizes)
{
    EXPECT_EQ(VirtualSizeFromWeight(401, 0, 0), 101);
    EXPECT_EQ(VirtualSizeFromWeight(400, 0, 0), 100);
    EXPECT_EQ(VirtualSizeFromWeight(0, 0, 0), 0);
    EXPECT_EQ(SigOpAdjustedWeight(400, 100, 20), 2000);
    EXPECT_EQ(VirtualSizeFromWeight(400, 100, 20), 500);
    EXPECT_EQ(SigOpAdjustedWeight(2001, 100, 20), 2001);
    // The product is formed in 64 bits: a large bytes-per-sigop value does not wrap.
    EXPECT_EQ(SigOpAdjustedWeight(0, 4, 0xffffffff), 4 * int64_t{0xffffffff});

    const CTransaction tx{StandardTx()};
    EXPECT_EQ(TransactionVirtualSize(tx, 0, 20), (GetTransactionWeight(tx) + 3) / 4);
    EXPECT_EQ(TransactionVirtualSize(tx, 1000, 20), 5000);

    // 41 bytes of input and the empty stack's count byte; with a 72-byte signature and a 33-byte key, 108 witness bytes.
    CTxIn txin{COutPoint{SOME_TXID, 0}};
    EXPECT_EQ(InputVirtualSize(txin, 0, 20), 42);
    txin.scriptWitness.stack = {Bytes(72, 0x30), Bytes(33, 0x02)};
    EXPECT_EQ(InputVirtualSize(txin, 0, 20), 68);
    txin.scriptSig = CScript{} << Bytes(300, 0x01); // 303 bytes, with a 3-byte length
    EXPECT_EQ(InputVirtualSize(txin, 0, 20), (4 * (36 + 3 + 303 + 4) + 108 + 3) / 4);
    EXPECT_EQ(InputVirtualSize(txin, 1000, 20), 5000);
}

// Spent outputs: input and witness standardness.

/** One input: the output it spends, its script and its witness. */
struct Spend {
    CScript prev_script;
    CScript script_sig{};
    Stack witness{};
};

class SpendTest : public testing::Test
{
protected:
    /** A transaction spending one new coin per entry, in order. */
    CTransaction Spending(const std::vector<Spend>& spends)
    {
        CMutableTransaction mtx;
        for (const Spend& spend : spends) {
            const COutPoint outpoint{test::RandomOutpoint(m_rng)};
            m_view.AddCoin(outpoint, Coin{CTxOut{10'000, spend.prev_script}, 1, false}, false);
            mtx.vin.emplace_back(outpoint, spend.script_sig);
            mtx.vin.back().scriptWitness.stack = spend.witness;
        }
        mtx.vout.emplace_back(1000, P2WPKH());
        return CTransaction{mtx};
    }

    /** The debug message of CheckInputsStandard, or "" when the inputs are standard. */
    std::string InputsError(const std::vector<Spend>& spends)
    {
        const TxValidationState state{CheckInputsStandard(Spending(spends), m_view)};
        if (state.IsValid()) return "";
        EXPECT_TRUE(state.IsInvalid());
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_INPUTS_NONSTANDARD);
        EXPECT_EQ(state.RejectReason(), "bad-txns-nonstandard-inputs");
        return state.DebugMessage();
    }

    bool WitnessStandard(const std::vector<Spend>& spends) { return CheckWitnessStandard(Spending(spends), m_view); }
    bool NonAnchorWitness(const std::vector<Spend>& spends) { return SpendsNonAnchorWitness(Spending(spends), m_view); }

    static CTransaction Coinbase()
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{});
        mtx.vin[0].scriptSig = CScript{} << OP_NOP;
        mtx.vin[0].scriptWitness.stack = {Bytes(32, 0)};
        mtx.vout.emplace_back(1000, CScript{} << OP_NOP);
        return CTransaction{mtx};
    }

    FastRandomContext m_rng{/*deterministic=*/true};
    CCoinsViewCache m_view{&CoinsViewEmpty::Get()};
};

TEST_F(SpendTest, LegacySigopsAreCountedAcrossInputsBeforeAnythingElse)
{
    // The spent script is unknown, so a count within the limit goes on to the per-input rules.
    EXPECT_EQ(InputsError({{Repeated(OP_CHECKSIG, 2500)}}), "input 0 script unknown");
    EXPECT_EQ(InputsError({{Repeated(OP_CHECKSIG, 2501)}}), "non-witness sigops exceed bip54 limit");
    EXPECT_EQ(InputsError({{P2WPKH()}, {Repeated(OP_CHECKSIG, 1250)}, {Repeated(OP_CHECKSIG, 1251)}}),
              "non-witness sigops exceed bip54 limit");
    // Input scripts count too, whatever they spend.
    EXPECT_EQ(InputsError({{P2WPKH(), Repeated(OP_CHECKSIG, 2501)}}), "non-witness sigops exceed bip54 limit");

    // 250 P2SH spends of 10 signature operations each are exactly the limit; one more is over.
    const CScript redeem_script{Repeated(OP_CHECKSIG, 10)};
    std::vector<Spend> spends(250, Spend{P2SH(redeem_script), RevealScript(redeem_script)});
    EXPECT_EQ(InputsError(spends), "");
    spends.push_back(spends.front());
    EXPECT_EQ(InputsError(spends), "non-witness sigops exceed bip54 limit");

    // Multisig counts its key count (accurately), not 20.
    const CScript multisig{Multisig(1, 3)};
    EXPECT_EQ(InputsError(std::vector<Spend>(833, Spend{multisig})), "");
    EXPECT_EQ(InputsError(std::vector<Spend>(834, Spend{multisig})), "non-witness sigops exceed bip54 limit");
}

TEST_F(SpendTest, InputRulesNameTheInput)
{
    const CScript sigops_15{Repeated(OP_CHECKSIG, 15)};
    const CScript sigops_16{Repeated(OP_CHECKSIG, 16)};
    // Counted accurately, a multisig weighs the key count pushed before it.
    const CScript multisig_15{CScript{} << OP_1 << Key(1) << OP_15 << OP_CHECKMULTISIG};
    const CScript multisig_16{CScript{} << OP_1 << Key(1) << OP_16 << OP_CHECKMULTISIG};
    const std::string malformed{std::string{"p2sh scriptsig malformed (input 1: "} + ScriptErrorString(SCRIPT_ERR_OP_RETURN) + ")"};

    struct Case {
        std::string name;
        Spend spend; //!< spent as the second input, after a standard one
        std::string error;
    };
    const std::vector<Case> cases{
        {"P2PKH", {P2PKH()}, ""},
        {"P2WPKH", {P2WPKH()}, ""},
        {"P2WSH", {P2WSH()}, ""},
        {"P2TR", {P2TR()}, ""},
        {"anchor", {Anchor()}, ""},
        {"bare multisig", {Multisig(1, 3)}, ""},
        {"an unknown script", {CScript{} << OP_NOP}, "input 1 script unknown"},
        {"an undefined witness program", {CScript{} << OP_2 << Bytes(32, 0x01)}, "input 1 witness program is undefined"},
        {"P2SH with 15 sigops", {P2SH(sigops_15), RevealScript(sigops_15)}, ""},
        {"P2SH with 16 sigops", {P2SH(sigops_16), RevealScript(sigops_16)}, "p2sh redeemscript sigops exceed limit (input 1: 16 > 15)"},
        {"P2SH multisig counting 16 keys", {P2SH(multisig_16), RevealScript(multisig_16)}, "p2sh redeemscript sigops exceed limit (input 1: 16 > 15)"},
        {"P2SH multisig counting 15 keys", {P2SH(multisig_15), RevealScript(multisig_15)}, ""},
        {"P2SH whose input script fails", {P2SH(sigops_15), CScript{} << OP_RETURN}, malformed},
        {"P2SH with an empty input script", {P2SH(sigops_15)}, "input 1 P2SH redeemscript missing"},
        {"P2SH whose input script leaves nothing", {P2SH(sigops_15), CScript{} << OP_1 << OP_DROP}, "input 1 P2SH redeemscript missing"},
        // The top of the stack is the redeem script, whatever it hashes to: the hash is consensus's concern.
        {"P2SH whose revealed script does not match", {P2SH(sigops_15), RevealScript(sigops_16)}, "p2sh redeemscript sigops exceed limit (input 1: 16 > 15)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InputsError({{P2WPKH()}, c.spend}), c.error) << c.name;
    }

    // The first failing input decides.
    EXPECT_EQ(InputsError({{P2WPKH()}, {CScript{} << OP_NOP}, {CScript{} << OP_3 << Bytes(20, 0x01)}}), "input 1 script unknown");
    EXPECT_TRUE(CheckInputsStandard(Coinbase(), m_view).IsValid());
}

TEST_F(SpendTest, WitnessLimits)
{
    const Bytes script_3600(3600, OP_NOP);
    const Stack p2wsh_limits{[&] {
        Stack stack(100, Bytes(80, 0x01));
        stack.push_back(script_3600);
        return stack;
    }()};
    const auto with{[](Stack stack, const std::function<void(Stack&)>& change) {
        change(stack);
        return stack;
    }};
    const Bytes tapscript_control{[] {
        Bytes control(33, 0x01);
        control[0] = TAPROOT_LEAF_TAPSCRIPT | 1;
        return control;
    }()};
    const Bytes other_leaf_control{[] {
        Bytes control(33, 0x01);
        control[0] = 0xc2;
        return control;
    }()};
    const CScript wrapped_p2wsh{P2WSH()};
    const CScript wrapped_taproot{P2TR()};

    struct Case {
        std::string name;
        Spend spend;
        bool standard;
    };
    const std::vector<Case> cases{
        {"no witness on a legacy output", {P2PKH()}, true},
        {"a witness on a legacy output", {P2PKH(), {}, {Bytes{1}}}, false},
        {"P2WPKH", {P2WPKH(), {}, {Bytes(72, 1), Bytes(33, 2)}}, true},
        {"P2WSH at every limit", {P2WSH(), {}, p2wsh_limits}, true},
        {"P2WSH with 101 items", {P2WSH(), {}, with(p2wsh_limits, [](Stack& s) { s.insert(s.begin(), Bytes{}); })}, false},
        {"P2WSH with an 81-byte item", {P2WSH(), {}, with(p2wsh_limits, [](Stack& s) { s[7].push_back(0); })}, false},
        {"P2WSH with a 3601-byte script", {P2WSH(), {}, with(p2wsh_limits, [](Stack& s) { s.back().push_back(0); })}, false},
        {"P2SH-P2WSH at every limit", {P2SH(wrapped_p2wsh), RevealScript(wrapped_p2wsh), p2wsh_limits}, true},
        {"P2SH-P2WSH with 101 items",
         {P2SH(wrapped_p2wsh), RevealScript(wrapped_p2wsh), with(p2wsh_limits, [](Stack& s) { s.insert(s.begin(), Bytes{}); })},
         false},
        {"P2SH whose input script fails", {P2SH(wrapped_p2wsh), CScript{} << OP_RETURN, {Bytes{1}}}, false},
        {"P2SH with an empty input script", {P2SH(wrapped_p2wsh), {}, {Bytes{1}}}, false},
        {"P2SH revealing a legacy script", {P2SH(P2PKH()), RevealScript(P2PKH()), {Bytes{1}}}, false},
        {"taproot key path", {P2TR(), {}, {Bytes(64, 1)}}, true},
        {"taproot key path with an annex", {P2TR(), {}, {Bytes(64, 1), Bytes{ANNEX_TAG, 0x00}}}, false},
        {"taproot with an empty last item", {P2TR(), {}, {Bytes(64, 1), Bytes{}}}, false},
        {"tapscript items of 80 bytes", {P2TR(), {}, {Bytes(80, 1), Bytes(80, 1), Bytes(500, OP_NOP), tapscript_control}}, true},
        {"tapscript with an 81-byte item", {P2TR(), {}, {Bytes(80, 1), Bytes(81, 1), Bytes(500, OP_NOP), tapscript_control}}, false},
        {"another leaf version has no item limit", {P2TR(), {}, {Bytes(81, 1), Bytes(500, OP_NOP), other_leaf_control}}, true},
        {"P2SH-wrapped version 1 program gets no taproot limits",
         {P2SH(wrapped_taproot), RevealScript(wrapped_taproot), {Bytes(64, 1), Bytes{ANNEX_TAG}}}, true},
        {"an anchor with a witness", {Anchor(), {}, {Bytes{}}}, false},
        {"an anchor without a witness", {Anchor()}, true},
        {"an unknown witness version", {CScript{} << OP_2 << Bytes(32, 0x01), {}, {Bytes(1000, 1)}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WitnessStandard({{P2WPKH(), {}, {Bytes(72, 1), Bytes(33, 2)}}, c.spend}), c.standard) << c.name;
    }
    EXPECT_TRUE(CheckWitnessStandard(Coinbase(), m_view));
}

TEST_F(SpendTest, SpendsNonAnchorWitness)
{
    const CScript anchor{Anchor()};
    const CScript p2wpkh{P2WPKH()};
    EXPECT_FALSE(NonAnchorWitness({{P2PKH()}}));
    EXPECT_FALSE(NonAnchorWitness({{anchor}}));
    EXPECT_TRUE(NonAnchorWitness({{p2wpkh}}));
    EXPECT_TRUE(NonAnchorWitness({{anchor}, {P2PKH()}, {P2TR()}}));
    EXPECT_TRUE(NonAnchorWitness({{CScript{} << OP_2 << Bytes(2, 0x01)}}));
    EXPECT_TRUE(NonAnchorWitness({{P2SH(p2wpkh), RevealScript(p2wpkh)}}));
    // Wrapped, the anchor program counts.
    EXPECT_TRUE(NonAnchorWitness({{P2SH(anchor), RevealScript(anchor)}}));
    EXPECT_FALSE(NonAnchorWitness({{P2SH(P2PKH()), RevealScript(P2PKH())}}));
    // An input script that fails or leaves nothing moves on to the next input.
    EXPECT_FALSE(NonAnchorWitness({{P2SH(p2wpkh), CScript{} << OP_RETURN}, {P2SH(p2wpkh)}}));
    EXPECT_TRUE(NonAnchorWitness({{P2SH(p2wpkh), CScript{} << OP_RETURN}, {p2wpkh}}));
    EXPECT_FALSE(SpendsNonAnchorWitness(Coinbase(), m_view));
}

} // namespace
