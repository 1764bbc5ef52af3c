#include <script/interpreter.h>

#include <test/util/hex.h>
#include <test/util/script.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Stack = std::vector<Bytes>;

using test::Hex;
using test::ScriptFromHex;

Stack StackFromHex(const std::vector<std::string>& elements)
{
    Stack stack;
    for (const auto& e : elements) stack.push_back(test::Hex(e));
    return stack;
}

std::vector<std::string> StackToHex(const Stack& stack)
{
    std::vector<std::string> out;
    for (const auto& e : stack) out.push_back(HexStr(e));
    return out;
}

/** A 33-byte key shaped like a compressed key whose second byte is its tag. */
Bytes Key(unsigned char tag)
{
    Bytes key(33, 0);
    key[0] = 0x02;
    key[1] = tag;
    return key;
}

/** A signature the fake checker accepts for Key(tag): the tag and a hash-type byte. */
Bytes Sig(unsigned char tag)
{
    return {tag, 0x01};
}

/**
 * Accepts an ECDSA signature when its first byte is the key's tag, a Schnorr
 * signature of 64 bytes whose first byte equals the key's first byte, lock
 * times up to m_lock_time and sequences up to m_sequence. Records the script
 * codes it was asked about.
 */
class FakeChecker : public BaseSignatureChecker
{
public:
    int64_t m_lock_time{1000};
    int64_t m_sequence{1000};
    mutable std::vector<CScript> m_script_codes;
    mutable int m_schnorr_calls{0};

    bool CheckECDSASignature(const Bytes& sig, const Bytes& pubkey, const CScript& script_code,
                             SigVersion) const override
    {
        m_script_codes.push_back(script_code);
        return sig.size() == 2 && pubkey.size() >= 2 && sig[0] == pubkey[1];
    }
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey, SigVersion,
                               ScriptExecutionData&, ScriptError_t* serror) const override
    {
        ++m_schnorr_calls;
        if (sig.size() == 64 && sig[0] == pubkey[0]) return true;
        if (serror != nullptr) *serror = SCRIPT_ERR_SCHNORR_SIG;
        return false;
    }
    bool CheckLockTime(const CScriptNum& lock_time) const override { return lock_time <= m_lock_time; }
    bool CheckSequence(const CScriptNum& sequence) const override { return sequence <= m_sequence; }
};

CScript Repeat(opcodetype opcode, size_t n)
{
    CScript script;
    for (size_t i{0}; i < n; ++i) script << opcode;
    return script;
}

CScript Concat(std::initializer_list<CScript> parts)
{
    CScript out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

CScript Push(const Bytes& data)
{
    return CScript{}.PushData(data);
}

/** A multisig script: m, the keys, n, OP_CHECKMULTISIG. */
CScript Multisig(int m, const std::vector<unsigned char>& tags)
{
    CScript script;
    script << m;
    for (const unsigned char tag : tags) script.PushData(Key(tag));
    script << static_cast<int64_t>(tags.size()) << OP_CHECKMULTISIG;
    return script;
}

/** 19 pushes of 520 bytes, their drops and 22 OP_0 OP_DROP pairs: exactly 10,000 bytes, 41 counted opcodes. */
CScript TenThousandBytes()
{
    CScript script;
    for (int i{0}; i < 19; ++i) script.PushData(Bytes(520, 0x01));
    script = Concat({script, Repeat(OP_DROP, 19)});
    for (int i{0}; i < 22; ++i) script << OP_0 << OP_DROP;
    return script;
}

struct EvalCase {
    std::string name;
    CScript script;
    script_verify_flags flags;
    SigVersion sigversion;
    std::vector<std::string> initial;
    bool result;
    ScriptError_t error;
    /** Checked when given. */
    std::optional<std::vector<std::string>> final_stack;
    /** Tapscript validation weight available. */
    int64_t weight{1000};
};

constexpr auto BASE{SigVersion::BASE};
constexpr auto V0{SigVersion::WITNESS_V0};
constexpr auto TAP{SigVersion::TAPSCRIPT};

std::vector<EvalCase> Cases()
{
    const Bytes push520(520, 0x42);
    const Bytes push521(521, 0x42);
    std::vector<EvalCase> cases{
        {"empty script leaves the stack", CScript{}, 0, BASE, {"07"}, true, SCRIPT_ERR_OK, {{"07"}}},
        {"arithmetic", CScript{} << OP_2 << OP_3 << OP_ADD << OP_7 << OP_SUB, 0, BASE, {}, true, SCRIPT_ERR_OK,
         {{"82"}}},
        {"OP_WITHIN lower bound in, upper out", CScript{} << OP_2 << OP_2 << OP_3 << OP_WITHIN << OP_3 << OP_2
                                                          << OP_3 << OP_WITHIN,
         0, BASE, {}, true, SCRIPT_ERR_OK, {{"01", ""}}},
        {"OP_NUMEQUALVERIFY false", CScript{} << OP_2 << OP_3 << OP_NUMEQUALVERIFY, 0, BASE, {}, false,
         SCRIPT_ERR_NUMEQUALVERIFY, {{""}}},
        {"OP_2DUP", CScript{} << OP_2DUP, 0, BASE, {"01", "02", "03"}, true, SCRIPT_ERR_OK,
         {{"01", "02", "03", "02", "03"}}},
        {"OP_2DUP underflow", CScript{} << OP_2DUP, 0, BASE, {"01"}, false, SCRIPT_ERR_STACK_UNDERFLOW, {}},
        {"OP_3DUP", CScript{} << OP_3DUP, 0, BASE, {"01", "02", "03"}, true, SCRIPT_ERR_OK,
         {{"01", "02", "03", "01", "02", "03"}}},
        {"OP_3DUP underflow", CScript{} << OP_3DUP, 0, BASE, {"01", "02"}, false, SCRIPT_ERR_STACK_UNDERFLOW, {}},
        {"OP_2OVER", CScript{} << OP_2OVER, 0, BASE, {"01", "02", "03", "04"}, true, SCRIPT_ERR_OK,
         {{"01", "02", "03", "04", "01", "02"}}},
        {"OP_2OVER underflow", CScript{} << OP_2OVER, 0, BASE, {"01", "02", "03"}, false, SCRIPT_ERR_STACK_UNDERFLOW, {}},
        {"OP_ROT", CScript{} << OP_ROT, 0, BASE, {"01", "02", "03"}, true, SCRIPT_ERR_OK, {{"02", "03", "01"}}},
        {"OP_2ROT", CScript{} << OP_2ROT, 0, BASE, {"01", "02", "03", "04", "05", "06"}, true, SCRIPT_ERR_OK,
         {{"03", "04", "05", "06", "01", "02"}}},
        {"OP_2SWAP", CScript{} << OP_2SWAP, 0, BASE, {"01", "02", "03", "04"}, true, SCRIPT_ERR_OK,
         {{"03", "04", "01", "02"}}},
        {"OP_TUCK", CScript{} << OP_TUCK, 0, BASE, {"01", "02"}, true, SCRIPT_ERR_OK, {{"02", "01", "02"}}},
        {"OP_ROLL 2", CScript{} << OP_2 << OP_ROLL, 0, BASE, {"01", "02", "03"}, true, SCRIPT_ERR_OK,
         {{"02", "03", "01"}}},
        {"OP_PICK past the bottom", CScript{} << OP_3 << OP_PICK, 0, BASE, {"01", "02", "03"}, false,
         SCRIPT_ERR_STACK_UNDERFLOW, std::nullopt},
        {"OP_PICK negative", CScript{} << OP_1NEGATE << OP_PICK, 0, BASE, {"01"}, false, SCRIPT_ERR_STACK_UNDERFLOW,
         std::nullopt},
        {"OP_IFDUP on negative zero", CScript{} << OP_IFDUP, 0, BASE, {"0080"}, true, SCRIPT_ERR_OK, {{"0080"}}},
        {"OP_SIZE keeps the top", CScript{} << OP_SIZE, 0, BASE, {"aabbcc"}, true, SCRIPT_ERR_OK, {{"aabbcc", "03"}}},
        {"OP_HASH160", CScript{} << OP_HASH160, 0, BASE, {""}, true, SCRIPT_ERR_OK,
         {{"b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"}}},
        {"OP_RIPEMD160", CScript{} << OP_RIPEMD160, 0, BASE, {"616263"}, true, SCRIPT_ERR_OK,
         {{"8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"}}},
        {"OP_SHA1", CScript{} << OP_SHA1, 0, BASE, {"616263"}, true, SCRIPT_ERR_OK,
         {{"a9993e364706816aba3e25717850c26c9cd0d89d"}}},
        {"OP_SHA256", CScript{} << OP_SHA256, 0, BASE, {"616263"}, true, SCRIPT_ERR_OK,
         {{"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}},
        {"OP_HASH256", CScript{} << OP_HASH256, 0, BASE, {"616263"}, true, SCRIPT_ERR_OK,
         {{"4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"}}},
        {"OP_VERIFY false keeps the top", CScript{} << OP_0 << OP_VERIFY, 0, BASE, {}, false, SCRIPT_ERR_VERIFY,
         {{""}}},
        {"OP_RETURN", CScript{} << OP_RETURN, 0, BASE, {}, false, SCRIPT_ERR_OP_RETURN, std::nullopt},
        {"OP_FROMALTSTACK empty", CScript{} << OP_FROMALTSTACK, 0, BASE, {"01"}, false,
         SCRIPT_ERR_ALTSTACK_UNDERFLOW, std::nullopt},

        // Conditionals
        {"OP_IF on an empty stack", CScript{} << OP_IF << OP_ENDIF, 0, BASE, {}, false, SCRIPT_ERR_STACK_UNDERFLOW,
         std::nullopt},
        {"OP_ELSE without OP_IF", CScript{} << OP_ELSE, 0, BASE, {}, false, SCRIPT_ERR_BAD_IF, std::nullopt},
        {"OP_ENDIF without OP_IF", CScript{} << OP_ENDIF, 0, BASE, {}, false, SCRIPT_ERR_BAD_IF, std::nullopt},
        {"OP_IF left open", CScript{} << OP_1 << OP_IF, 0, BASE, {}, false, SCRIPT_ERR_BAD_IF, std::nullopt},
        {"a false outer branch keeps an inner OP_ELSE dead",
         CScript{} << OP_0 << OP_IF << OP_1 << OP_IF << OP_RETURN << OP_ELSE << OP_RETURN << OP_ENDIF << OP_ELSE
                   << OP_1 << OP_ENDIF,
         0, BASE, {}, true, SCRIPT_ERR_OK, {{"01"}}},
        {"OP_NOTIF", CScript{} << OP_NOTIF << OP_7 << OP_ELSE << OP_8 << OP_ENDIF, 0, BASE, {""}, true,
         SCRIPT_ERR_OK, {{"07"}}},
        {"disabled opcode in a dead branch", CScript{} << OP_0 << OP_IF << OP_CAT << OP_ENDIF, 0, BASE, {}, false,
         SCRIPT_ERR_DISABLED_OPCODE, std::nullopt},
        {"disabled opcode in tapscript", CScript{} << OP_0 << OP_IF << OP_MUL << OP_ENDIF, 0, TAP, {}, false,
         SCRIPT_ERR_DISABLED_OPCODE, std::nullopt},
        {"OP_VERIF in a dead branch", CScript{} << OP_0 << OP_IF << OP_VERIF << OP_ENDIF, 0, BASE, {}, false,
         SCRIPT_ERR_BAD_OPCODE, std::nullopt},
        {"OP_RESERVED in a dead branch is skipped", CScript{} << OP_0 << OP_IF << OP_RESERVED << OP_ENDIF, 0, BASE,
         {}, true, SCRIPT_ERR_OK, {{}}},
        {"OP_RESERVED executed", CScript{} << OP_RESERVED, 0, BASE, {}, false, SCRIPT_ERR_BAD_OPCODE, std::nullopt},
        {"unassigned opcode executed", ScriptFromHex("bb"), 0, BASE, {}, false, SCRIPT_ERR_BAD_OPCODE, std::nullopt},
        {"OP_CODESEPARATOR in a dead branch with CONST_SCRIPTCODE",
         CScript{} << OP_0 << OP_IF << OP_CODESEPARATOR << OP_ENDIF, SCRIPT_VERIFY_CONST_SCRIPTCODE, BASE, {}, false,
         SCRIPT_ERR_CODESEPARATOR_NON_WITNESS, std::nullopt},
        {"OP_CODESEPARATOR with CONST_SCRIPTCODE in witness v0", CScript{} << OP_CODESEPARATOR,
         SCRIPT_VERIFY_CONST_SCRIPTCODE, V0, {}, true, SCRIPT_ERR_OK, {{}}},

        // Pushes and sizes
        {"520-byte push", Push(push520), 0, BASE, {}, true, SCRIPT_ERR_OK, std::nullopt},
        {"521-byte push in a dead branch", Concat({CScript{} << OP_0 << OP_IF, Push(push521), CScript{} << OP_ENDIF}),
         0, BASE, {}, false, SCRIPT_ERR_PUSH_SIZE, std::nullopt},
        {"521-byte push in tapscript", Push(push521), 0, TAP, {}, false, SCRIPT_ERR_PUSH_SIZE, std::nullopt},
        {"truncated push", ScriptFromHex("4c05aa"), 0, BASE, {}, false, SCRIPT_ERR_BAD_OPCODE, std::nullopt},
        {"non-minimal push with MINIMALDATA", ScriptFromHex("4c0105"), SCRIPT_VERIFY_MINIMALDATA, BASE, {}, false,
         SCRIPT_ERR_NONMINIMAL_PUSH, std::nullopt},
        {"non-minimal push without MINIMALDATA", ScriptFromHex("4c0105"), 0, BASE, {}, true, SCRIPT_ERR_OK,
         {{"05"}}},
        {"non-minimal number with MINIMALDATA", CScript{} << OP_1ADD, SCRIPT_VERIFY_MINIMALDATA, BASE, {"0100"},
         false, SCRIPT_ERR_NUMBER_ENCODING, std::nullopt},
        {"non-minimal number without MINIMALDATA", CScript{} << OP_1ADD, 0, BASE, {"0100"}, true, SCRIPT_ERR_OK,
         {{"02"}}},
        {"five-byte arithmetic operand", CScript{} << OP_1ADD, 0, BASE, {"0000000001"}, false,
         SCRIPT_ERR_NUMBER_ENCODING, std::nullopt},
        {"10,000-byte script", TenThousandBytes(), 0, BASE, {}, true, SCRIPT_ERR_OK, {{}}},
        {"10,001-byte script of the same kind", Concat({TenThousandBytes(), CScript{} << OP_NOP}), 0, BASE, {}, false,
         SCRIPT_ERR_SCRIPT_TOO_BIG, std::nullopt},
        {"10,001-byte script", Repeat(OP_NOP, 10001), 0, BASE, {}, false, SCRIPT_ERR_SCRIPT_TOO_BIG, std::nullopt},
        {"10,001-byte witness v0 script", Repeat(OP_NOP, 10001), 0, V0, {}, false, SCRIPT_ERR_SCRIPT_TOO_BIG,
         std::nullopt},
        {"10,001-byte tapscript", Repeat(OP_NOP, 10001), 0, TAP, {}, true, SCRIPT_ERR_OK, {{}}},

        // Operation count
        {"201 counted opcodes", Repeat(OP_NOP, 201), 0, BASE, {}, true, SCRIPT_ERR_OK, {{}}},
        {"202 counted opcodes", Repeat(OP_NOP, 202), 0, BASE, {}, false, SCRIPT_ERR_OP_LIMIT, std::nullopt},
        {"pushes do not count", Concat({Repeat(OP_NOP, 201), Repeat(OP_16, 300)}), 0, BASE, {}, true, SCRIPT_ERR_OK,
         std::nullopt},
        {"dead-branch opcodes count", Concat({CScript{} << OP_0 << OP_IF, Repeat(OP_NOP, 200), CScript{} << OP_ENDIF}),
         0, V0, {}, false, SCRIPT_ERR_OP_LIMIT, std::nullopt},
        {"dead-branch opcodes count up to the limit",
         Concat({CScript{} << OP_0 << OP_IF, Repeat(OP_NOP, 199), CScript{} << OP_ENDIF}), 0, V0, {}, true,
         SCRIPT_ERR_OK, {{}}},
        {"tapscript counts nothing", Repeat(OP_NOP, 202), 0, TAP, {}, true, SCRIPT_ERR_OK, {{}}},
        {"multisig adds its key count", Concat({Repeat(OP_NOP, 180), CScript{} << OP_0, Multisig(0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})}),
         0, BASE, {}, true, SCRIPT_ERR_OK, {{"01"}}},
        {"multisig key count crosses the limit", Concat({Repeat(OP_NOP, 181), CScript{} << OP_0, Multisig(0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})}),
         0, BASE, {}, false, SCRIPT_ERR_OP_LIMIT, std::nullopt},

        // Stack size
        {"1000 elements", CScript{} << OP_1, 0, BASE, std::vector<std::string>(999, ""), true, SCRIPT_ERR_OK,
         std::nullopt},
        {"1001 elements fail before a drop", CScript{} << OP_1 << OP_1 << OP_2DROP, 0, BASE,
         std::vector<std::string>(999, ""), false, SCRIPT_ERR_STACK_LIMIT, std::nullopt},
        {"the alt stack counts", CScript{} << OP_1 << OP_TOALTSTACK << OP_1, 0, BASE,
         std::vector<std::string>(999, ""), false, SCRIPT_ERR_STACK_LIMIT, std::nullopt},
        {"1001 elements in tapscript", CScript{} << OP_1 << OP_1, 0, TAP, std::vector<std::string>(999, ""), false,
         SCRIPT_ERR_STACK_LIMIT, std::nullopt},

        // Minimal OP_IF
        {"MINIMALIF rejects 0x02 in witness v0", CScript{} << OP_IF << OP_1 << OP_ENDIF, SCRIPT_VERIFY_MINIMALIF, V0,
         {"02"}, false, SCRIPT_ERR_NONMINIMAL_IF, std::nullopt},
        {"MINIMALIF accepts 0x01", CScript{} << OP_IF << OP_7 << OP_ENDIF, SCRIPT_VERIFY_MINIMALIF, V0, {"01"}, true,
         SCRIPT_ERR_OK, {{"07"}}},
        {"MINIMALIF accepts the empty element", CScript{} << OP_IF << OP_7 << OP_ENDIF, SCRIPT_VERIFY_MINIMALIF, V0,
         {""}, true, SCRIPT_ERR_OK, {{}}},
        {"MINIMALIF rejects 0x00", CScript{} << OP_NOTIF << OP_7 << OP_ENDIF, SCRIPT_VERIFY_MINIMALIF, V0, {"00"},
         false, SCRIPT_ERR_NONMINIMAL_IF, std::nullopt},
        {"MINIMALIF does not apply to legacy scripts", CScript{} << OP_IF << OP_7 << OP_ENDIF,
         SCRIPT_VERIFY_MINIMALIF, BASE, {"02"}, true, SCRIPT_ERR_OK, {{"07"}}},
        {"witness v0 without MINIMALIF", CScript{} << OP_IF << OP_7 << OP_ENDIF, 0, V0, {"02"}, true, SCRIPT_ERR_OK,
         {{"07"}}},
        {"tapscript always demands a minimal OP_IF", CScript{} << OP_IF << OP_7 << OP_ENDIF, 0, TAP, {"02"}, false,
         SCRIPT_ERR_TAPSCRIPT_MINIMALIF, std::nullopt},
        {"tapscript OP_IF on 0x01", CScript{} << OP_IF << OP_7 << OP_ENDIF, 0, TAP, {"01"}, true, SCRIPT_ERR_OK,
         {{"07"}}},

        // Lock times
        {"CLTV with a five-byte operand", Concat({Push(test::Hex("0000000001")), CScript{} << OP_CHECKLOCKTIMEVERIFY}),
         SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, BASE, {}, false, SCRIPT_ERR_LOCKTIME_UNMET, {{"0000000001"}}},
        {"CLTV with a six-byte operand", Concat({Push(test::Hex("000000000001")), CScript{} << OP_CHECKLOCKTIMEVERIFY}),
         SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, BASE, {}, false, SCRIPT_ERR_NUMBER_ENCODING, std::nullopt},
        {"CLTV satisfied keeps its operand", CScript{} << 500 << OP_CHECKLOCKTIMEVERIFY,
         SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, BASE, {}, true, SCRIPT_ERR_OK, {{"f401"}}},
        {"CLTV negative", CScript{} << OP_1NEGATE << OP_CHECKLOCKTIMEVERIFY, SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, BASE,
         {}, false, SCRIPT_ERR_NEGATIVE_LOCKTIME, std::nullopt},
        {"CLTV on an empty stack", CScript{} << OP_CHECKLOCKTIMEVERIFY, SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, BASE, {},
         false, SCRIPT_ERR_STACK_UNDERFLOW, std::nullopt},
        {"CLTV without its flag is a no-op even when NOPs are discouraged", CScript{} << OP_CHECKLOCKTIMEVERIFY,
         SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS, BASE, {}, true, SCRIPT_ERR_OK, {{}}},
        {"CSV with the disable bit passes unchecked", Concat({Push(test::Hex("0000008000")), CScript{} << OP_CHECKSEQUENCEVERIFY}),
         SCRIPT_VERIFY_CHECKSEQUENCEVERIFY, BASE, {}, true, SCRIPT_ERR_OK, {{"0000008000"}}},
        {"CSV unmet", CScript{} << 5000 << OP_CHECKSEQUENCEVERIFY, SCRIPT_VERIFY_CHECKSEQUENCEVERIFY, BASE, {}, false,
         SCRIPT_ERR_LOCKTIME_UNMET, std::nullopt},
        {"CSV negative", CScript{} << OP_1NEGATE << OP_CHECKSEQUENCEVERIFY, SCRIPT_VERIFY_CHECKSEQUENCEVERIFY, BASE, {},
         false, SCRIPT_ERR_NEGATIVE_LOCKTIME, std::nullopt},
        {"OP_NOP1 discouraged", CScript{} << OP_NOP1, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS, BASE, {}, false,
         SCRIPT_ERR_UPGRADABLE_NOP, std::nullopt},
        {"OP_NOP10 allowed", CScript{} << OP_NOP10, 0, BASE, {}, true, SCRIPT_ERR_OK, {{}}},

        // Multisig
        {"0-of-0 multisig", CScript{} << OP_0 << OP_0 << OP_0 << OP_CHECKMULTISIG, SCRIPT_VERIFY_NULLDUMMY, BASE, {},
         true, SCRIPT_ERR_OK, {{"01"}}},
        {"multisig without a dummy", CScript{} << OP_0 << OP_0 << OP_CHECKMULTISIG, 0, BASE, {}, false,
         SCRIPT_ERR_STACK_UNDERFLOW, std::nullopt},
        {"non-empty dummy under NULLDUMMY", CScript{} << OP_1 << OP_0 << OP_0 << OP_CHECKMULTISIG,
         SCRIPT_VERIFY_NULLDUMMY, BASE, {}, false, SCRIPT_ERR_DUMMY_NOT_ZERO, std::nullopt},
        {"non-empty dummy without NULLDUMMY", CScript{} << OP_1 << OP_0 << OP_0 << OP_CHECKMULTISIG, 0, BASE, {}, true,
         SCRIPT_ERR_OK, {{"01"}}},
        {"2-of-3 in key order", Concat({CScript{} << OP_0, Push(Sig(1)), Push(Sig(3)), Multisig(2, {1, 2, 3})}),
         SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_NULLFAIL, BASE, {}, true, SCRIPT_ERR_OK, {{"01"}}},
        {"2-of-3 out of key order", Concat({CScript{} << OP_0, Push(Sig(3)), Push(Sig(1)), Multisig(2, {1, 2, 3})}), 0,
         BASE, {}, true, SCRIPT_ERR_OK, {{""}}},
        {"2-of-3 out of key order under NULLFAIL",
         Concat({CScript{} << OP_0, Push(Sig(3)), Push(Sig(1)), Multisig(2, {1, 2, 3})}), SCRIPT_VERIFY_NULLFAIL, BASE,
         {}, false, SCRIPT_ERR_SIG_NOT_EMPTY, std::nullopt},
        {"failed multisig with empty signatures under NULLFAIL",
         Concat({CScript{} << OP_0 << OP_0 << OP_0, Multisig(2, {1, 2, 3})}), SCRIPT_VERIFY_NULLFAIL, BASE, {}, true,
         SCRIPT_ERR_OK, {{""}}},
        {"CHECKMULTISIGVERIFY failure",
         Concat({CScript{} << OP_0, Push(Sig(9)), CScript{} << OP_1, Push(Key(1)), CScript{} << OP_1 << OP_CHECKMULTISIGVERIFY}),
         0, BASE, {}, false, SCRIPT_ERR_CHECKMULTISIGVERIFY, {{""}}},
        {"21 keys", CScript{} << OP_0 << OP_0 << 21 << OP_CHECKMULTISIG, 0, BASE, {}, false, SCRIPT_ERR_PUBKEY_COUNT,
         std::nullopt},
        {"negative key count", CScript{} << OP_0 << OP_0 << OP_1NEGATE << OP_CHECKMULTISIG, 0, BASE, {}, false,
         SCRIPT_ERR_PUBKEY_COUNT, std::nullopt},
        {"more signatures than keys", Concat({CScript{} << OP_0 << OP_0 << OP_0, Multisig(2, {1})}), 0, BASE, {}, false,
         SCRIPT_ERR_SIG_COUNT, std::nullopt},
        {"too few elements for the keys", CScript{} << OP_2 << OP_CHECKMULTISIG, 0, BASE, {}, false,
         SCRIPT_ERR_STACK_UNDERFLOW, std::nullopt},
        {"multisig in tapscript", CScript{} << OP_0 << OP_0 << OP_0 << OP_CHECKMULTISIG, 0, TAP, {}, false,
         SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG, std::nullopt},
        {"CHECKSIG with NULLFAIL and a wrong signature", Concat({Push(Sig(2)), Push(Key(1)), CScript{} << OP_CHECKSIG}),
         SCRIPT_VERIFY_NULLFAIL, BASE, {}, false, SCRIPT_ERR_SIG_NOT_EMPTY, std::nullopt},
        {"CHECKSIGVERIFY with a wrong signature", Concat({Push(Sig(2)), Push(Key(1)), CScript{} << OP_CHECKSIGVERIFY}),
         0, BASE, {}, false, SCRIPT_ERR_CHECKSIGVERIFY, {{""}}},
        {"CHECKSIG with a right signature", Concat({Push(Sig(1)), Push(Key(1)), CScript{} << OP_CHECKSIG}),
         SCRIPT_VERIFY_NULLFAIL, V0, {}, true, SCRIPT_ERR_OK, {{"01"}}},
        {"strict key encoding", Concat({CScript{} << OP_0, Push(test::Hex("05" + std::string(64, '0'))), CScript{} << OP_CHECKSIG}),
         SCRIPT_VERIFY_STRICTENC, BASE, {}, false, SCRIPT_ERR_PUBKEY_FORMAT, std::nullopt},

        // Tapscript signatures
        {"tapscript: empty signature pushes false", CScript{} << OP_CHECKSIG, 0, TAP, {"", std::string(64, 'a')}, true,
         SCRIPT_ERR_OK, {{""}}, 0},
        {"tapscript: empty key fails, even with an empty signature", CScript{} << OP_CHECKSIG, 0, TAP, {"", ""},
         false, SCRIPT_ERR_TAPSCRIPT_EMPTY_PUBKEY, std::nullopt},
        {"tapscript: unknown key type passes unchecked", CScript{} << OP_CHECKSIG, 0, TAP, {"ff", HexStr(Key(1))}, true,
         SCRIPT_ERR_OK, {{"01"}}},
        {"tapscript: unknown key type discouraged", CScript{} << OP_CHECKSIG,
         SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, TAP, {"ff", HexStr(Key(1))}, false,
         SCRIPT_ERR_UPGRADABLE_PUBKEY_TYPE, std::nullopt},
        {"tapscript: unknown key type is still charged", CScript{} << OP_CHECKSIG, 0, TAP, {"ff", HexStr(Key(1))},
         false, SCRIPT_ERR_VALIDATION_WEIGHT, std::nullopt, 49},
        {"tapscript: budget of exactly one signature", CScript{} << OP_CHECKSIG, 0, TAP, {"ff", HexStr(Key(1))}, true,
         SCRIPT_ERR_OK, {{"01"}}, 50},
        {"tapscript: weight is charged before the key is looked at", CScript{} << OP_CHECKSIG, 0, TAP, {"ff", ""},
         false, SCRIPT_ERR_VALIDATION_WEIGHT, std::nullopt, 0},
        {"tapscript: valid signature", CScript{} << OP_CHECKSIG, 0, TAP,
         {"aa" + std::string(126, '0'), "aa" + std::string(62, '0')}, true, SCRIPT_ERR_OK, {{"01"}}},
        {"tapscript: a failing signature ends the run", CScript{} << OP_CHECKSIG, 0, TAP,
         {"bb" + std::string(126, '0'), "aa" + std::string(62, '0')}, false, SCRIPT_ERR_SCHNORR_SIG, std::nullopt},
        {"CHECKSIGADD counts", CScript{} << OP_CHECKSIGADD, 0, TAP, {"ff", "04", HexStr(Key(1))}, true, SCRIPT_ERR_OK,
         {{"05"}}},
        {"CHECKSIGADD with an empty signature", CScript{} << OP_CHECKSIGADD, 0, TAP, {"", "04", HexStr(Key(1))}, true,
         SCRIPT_ERR_OK, {{"04"}}},
        {"CHECKSIGADD outside tapscript", CScript{} << OP_CHECKSIGADD, 0, V0, {"", "04", HexStr(Key(1))}, false,
         SCRIPT_ERR_BAD_OPCODE, std::nullopt},
        {"CHECKSIGADD in a dead legacy branch", CScript{} << OP_0 << OP_IF << OP_CHECKSIGADD << OP_ENDIF, 0, BASE, {},
         true, SCRIPT_ERR_OK, {{}}},

        // Signatures inside the script code
        {"legacy: a signature in the script code is removed",
         Concat({Push(Sig(1)), CScript{} << OP_DROP, Push(Sig(1)), Push(Key(1)), CScript{} << OP_CHECKSIG}), 0, BASE, {},
         true, SCRIPT_ERR_OK, {{"01"}}},
        {"legacy: removal fails under CONST_SCRIPTCODE",
         Concat({Push(Sig(1)), CScript{} << OP_DROP, Push(Sig(1)), Push(Key(1)), CScript{} << OP_CHECKSIG}),
         SCRIPT_VERIFY_CONST_SCRIPTCODE, BASE, {}, false, SCRIPT_ERR_SIG_IN_SCRIPTCODE, std::nullopt},
        {"witness v0: nothing is removed, so nothing fails",
         Concat({Push(Sig(1)), CScript{} << OP_DROP, Push(Sig(1)), Push(Key(1)), CScript{} << OP_CHECKSIG}),
         SCRIPT_VERIFY_CONST_SCRIPTCODE, V0, {}, true, SCRIPT_ERR_OK, {{"01"}}},
        {"legacy multisig: removal fails under CONST_SCRIPTCODE",
         Concat({CScript{} << OP_0, Push(Sig(1)), Push(Sig(1)), CScript{} << OP_DROP, Multisig(1, {1})}),
         SCRIPT_VERIFY_CONST_SCRIPTCODE, BASE, {}, false, SCRIPT_ERR_SIG_IN_SCRIPTCODE, std::nullopt},
    };
    return cases;
}

TEST(ScriptInterpreterTest, EvalScriptTable)
{
    ASSERT_EQ(TenThousandBytes().size(), 10000U);
    for (const EvalCase& c : Cases()) {
        FakeChecker checker;
        Stack stack{StackFromHex(c.initial)};
        ScriptExecutionData execdata;
        execdata.m_validation_weight_left_init = true;
        execdata.m_validation_weight_left = c.weight;
        ScriptError_t error{SCRIPT_ERR_OK};
        const bool result{EvalScript(stack, c.script, c.flags, checker, c.sigversion, execdata, &error)};
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(error, c.error) << c.name << ": " << ScriptErrorString(error);
        if (c.final_stack) {
            EXPECT_EQ(StackToHex(stack), *c.final_stack) << c.name;
        }
    }
}

TEST(ScriptInterpreterTest, TapscriptWeightAndChecksOnlyForNonEmptySignatures)
{
    FakeChecker checker;
    ScriptExecutionData execdata;
    execdata.m_validation_weight_left_init = true;
    execdata.m_validation_weight_left = 120;
    const std::string key{"aa" + std::string(62, '0')};
    Stack stack{StackFromHex({"", key})};
    ASSERT_TRUE(EvalScript(stack, CScript{} << OP_CHECKSIG, 0, checker, SigVersion::TAPSCRIPT, execdata));
    EXPECT_EQ(execdata.m_validation_weight_left, 120);
    EXPECT_EQ(checker.m_schnorr_calls, 0);

    stack = StackFromHex({"aa" + std::string(126, '0'), key});
    ASSERT_TRUE(EvalScript(stack, CScript{} << OP_CHECKSIG, 0, checker, SigVersion::TAPSCRIPT, execdata));
    EXPECT_EQ(execdata.m_validation_weight_left, 70);
    EXPECT_EQ(checker.m_schnorr_calls, 1);
}

TEST(ScriptInterpreterTest, CodeSeparatorMovesTheScriptCodeAndPosition)
{
    FakeChecker checker;
    const CScript script{Concat({CScript{} << OP_NOP << OP_CODESEPARATOR << OP_NOP, Push(Key(1)),
                                 CScript{} << OP_CHECKSIG})};
    Stack stack{Sig(1)};
    ScriptExecutionData execdata;
    ASSERT_TRUE(EvalScript(stack, script, 0, checker, SigVersion::WITNESS_V0, execdata));
    ASSERT_EQ(checker.m_script_codes.size(), 1U);
    EXPECT_EQ(checker.m_script_codes[0], Concat({CScript{} << OP_NOP, Push(Key(1)), CScript{} << OP_CHECKSIG}));
    EXPECT_TRUE(execdata.m_codeseparator_pos_init);
    EXPECT_EQ(execdata.m_codeseparator_pos, 1U);

    // Without a separator the position is "none".
    stack = Stack{Sig(1)};
    ASSERT_TRUE(EvalScript(stack, Concat({Push(Key(1)), CScript{} << OP_CHECKSIG}), 0, checker, SigVersion::WITNESS_V0,
                           execdata));
    EXPECT_EQ(execdata.m_codeseparator_pos, 0xFFFFFFFFU);
}

TEST(ScriptInterpreterTest, LegacySignatureIsDeletedFromTheScriptCode)
{
    FakeChecker checker;
    const CScript script{Concat({Push(Sig(1)), CScript{} << OP_DROP, Push(Key(1)), CScript{} << OP_CHECKSIG})};
    Stack stack{Sig(1)};
    ASSERT_TRUE(EvalScript(stack, script, 0, checker, SigVersion::BASE));
    ASSERT_EQ(checker.m_script_codes.size(), 1U);
    EXPECT_EQ(checker.m_script_codes[0], Concat({CScript{} << OP_DROP, Push(Key(1)), CScript{} << OP_CHECKSIG}));
}

TEST(ScriptInterpreterTest, CastToBool)
{
    const std::pair<const char*, bool> cases[]{
        {"", false}, {"00", false}, {"0000", false}, {"80", false}, {"0080", false}, {"000080", false},
        {"01", true}, {"8000", true}, {"0001", true}, {"81", true}, {"008001", true},
    };
    for (const auto& [hex, expected] : cases) EXPECT_EQ(CastToBool(test::Hex(hex)), expected) << hex;
}

TEST(ScriptInterpreterTest, FindAndDelete)
{
    const struct {
        const char* script;
        const char* pattern;
        const char* result;
        int count;
    } cases[]{
        {"", "", "", 0},
        {"51", "", "51", 0},
        {"515151", "51", "", 3},
        // Matches only at opcode boundaries: 0x51 inside a push stays.
        {"0251515151", "51", "025151", 2},
        {"0302ff030302ff03", "0302ff03", "", 2},
        // Consecutive matches at one boundary are all removed, and a match may start mid-pattern-run.
        {"0302ff030302ff03", "02", "0302ff030302ff03", 0},
        {"0302ff030302ff03", "ff", "0302ff030302ff03", 0},
        {"0302ff0301ff03", "0302ff03", "01ff03", 1},
        // Searching continues from the first boundary after a removal, in the original parse.
        {"00000000", "0000", "", 2},
        {"000000", "0000", "00", 1},
        // A truncated push ends the walk; the tail is kept as it was.
        {"51514c", "51", "4c", 2},
        {"ab61ab", "ab", "61", 2},
    };
    for (const auto& c : cases) {
        CScript script{ScriptFromHex(c.script)};
        EXPECT_EQ(FindAndDelete(script, ScriptFromHex(c.pattern)), c.count) << c.script << " / " << c.pattern;
        EXPECT_EQ(HexStr(script), c.result) << c.script << " / " << c.pattern;
    }
}

TEST(ScriptInterpreterTest, TaprootSigversionStopsTheProgram)
{
    FakeChecker checker;
    Stack stack;
    EXPECT_DEATH((void)EvalScript(stack, CScript{}, 0, checker, SigVersion::TAPROOT),
                 "sigversion == SigVersion::BASE \\|\\| sigversion == SigVersion::WITNESS_V0 \\|\\| sigversion == "
                 "SigVersion::TAPSCRIPT");
}

/** A checker whose lock-time check runs out of memory: that is no verdict on the script. */
class OutOfMemoryChecker : public BaseSignatureChecker
{
public:
    bool CheckLockTime(const CScriptNum&) const override { throw std::bad_alloc{}; }
};

TEST(ScriptInterpreterTest, OutOfMemoryIsNotAScriptFailure)
{
    OutOfMemoryChecker checker;
    Stack stack;
    ScriptError_t error{SCRIPT_ERR_OK};
    EXPECT_THROW((void)EvalScript(stack, CScript{} << OP_1 << OP_CHECKLOCKTIMEVERIFY,
                                  SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, checker, SigVersion::BASE, &error),
                 std::bad_alloc);
}

TEST(ScriptInterpreterTest, PopstackOnEmptyStackThrows)
{
    Stack stack;
    EXPECT_THROW(popstack(stack), script_stack_error);
    try {
        popstack(stack);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "popstack(): stack empty");
    }
}

} // namespace
