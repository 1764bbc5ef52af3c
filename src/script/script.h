// Scripts: the opcode set, script numbers, the script container with its
// push encodings and item parser, the shape predicates for standard output
// scripts, signature-operation counting and the witness stack of an input.
//
// A script is any byte string; it need not parse. Every operation here copes
// with a script that ends inside a push: parsing reports false and walks stop
// at the first unreadable item. Nothing here throws except building with an
// out-of-range opcode and decoding a malformed script number.
// Thread-safety: plain values; concurrent reads of one value are safe.
#ifndef QUENTA_SCRIPT_SCRIPT_H
#define QUENTA_SCRIPT_SCRIPT_H

#include <prevector.h>
#include <serialize.h>
#include <uint256.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

/** Largest element a script may push (bytes). */
inline constexpr unsigned int MAX_SCRIPT_ELEMENT_SIZE{520};

/** Signature operations charged for a multisig opcode whose key count is unknown. */
inline constexpr int MAX_PUBKEYS_PER_MULTISIG{20};

/** Largest script that can be spent (bytes); a longer output script is unspendable. */
inline constexpr int MAX_SCRIPT_SIZE{10000};

/** Lock times below this are block heights, at or above it UNIX times in seconds. */
inline constexpr unsigned int LOCKTIME_THRESHOLD{500'000'000};

/** Script opcodes. The underlying type is wide enough to hold out-of-range values that building rejects. */
enum opcodetype : int {
    // pushes
    OP_0 = 0x00,
    OP_FALSE = OP_0,
    OP_PUSHDATA1 = 0x4c,
    OP_PUSHDATA2 = 0x4d,
    OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f,
    OP_RESERVED = 0x50,
    OP_1 = 0x51,
    OP_TRUE = OP_1,
    OP_2 = 0x52,
    OP_3 = 0x53,
    OP_4 = 0x54,
    OP_5 = 0x55,
    OP_6 = 0x56,
    OP_7 = 0x57,
    OP_8 = 0x58,
    OP_9 = 0x59,
    OP_10 = 0x5a,
    OP_11 = 0x5b,
    OP_12 = 0x5c,
    OP_13 = 0x5d,
    OP_14 = 0x5e,
    OP_15 = 0x5f,
    OP_16 = 0x60,

    // control
    OP_NOP = 0x61,
    OP_VER = 0x62,
    OP_IF = 0x63,
    OP_NOTIF = 0x64,
    OP_VERIF = 0x65,
    OP_VERNOTIF = 0x66,
    OP_ELSE = 0x67,
    OP_ENDIF = 0x68,
    OP_VERIFY = 0x69,
    OP_RETURN = 0x6a,

    // stack
    OP_TOALTSTACK = 0x6b,
    OP_FROMALTSTACK = 0x6c,
    OP_2DROP = 0x6d,
    OP_2DUP = 0x6e,
    OP_3DUP = 0x6f,
    OP_2OVER = 0x70,
    OP_2ROT = 0x71,
    OP_2SWAP = 0x72,
    OP_IFDUP = 0x73,
    OP_DEPTH = 0x74,
    OP_DROP = 0x75,
    OP_DUP = 0x76,
    OP_NIP = 0x77,
    OP_OVER = 0x78,
    OP_PICK = 0x79,
    OP_ROLL = 0x7a,
    OP_ROT = 0x7b,
    OP_SWAP = 0x7c,
    OP_TUCK = 0x7d,

    // splice
    OP_CAT = 0x7e,
    OP_SUBSTR = 0x7f,
    OP_LEFT = 0x80,
    OP_RIGHT = 0x81,
    OP_SIZE = 0x82,

    // bit logic
    OP_INVERT = 0x83,
    OP_AND = 0x84,
    OP_OR = 0x85,
    OP_XOR = 0x86,
    OP_EQUAL = 0x87,
    OP_EQUALVERIFY = 0x88,
    OP_RESERVED1 = 0x89,
    OP_RESERVED2 = 0x8a,

    // numeric
    OP_1ADD = 0x8b,
    OP_1SUB = 0x8c,
    OP_2MUL = 0x8d,
    OP_2DIV = 0x8e,
    OP_NEGATE = 0x8f,
    OP_ABS = 0x90,
    OP_NOT = 0x91,
    OP_0NOTEQUAL = 0x92,
    OP_ADD = 0x93,
    OP_SUB = 0x94,
    OP_MUL = 0x95,
    OP_DIV = 0x96,
    OP_MOD = 0x97,
    OP_LSHIFT = 0x98,
    OP_RSHIFT = 0x99,
    OP_BOOLAND = 0x9a,
    OP_BOOLOR = 0x9b,
    OP_NUMEQUAL = 0x9c,
    OP_NUMEQUALVERIFY = 0x9d,
    OP_NUMNOTEQUAL = 0x9e,
    OP_LESSTHAN = 0x9f,
    OP_GREATERTHAN = 0xa0,
    OP_LESSTHANOREQUAL = 0xa1,
    OP_GREATERTHANOREQUAL = 0xa2,
    OP_MIN = 0xa3,
    OP_MAX = 0xa4,
    OP_WITHIN = 0xa5,

    // crypto
    OP_RIPEMD160 = 0xa6,
    OP_SHA1 = 0xa7,
    OP_SHA256 = 0xa8,
    OP_HASH160 = 0xa9,
    OP_HASH256 = 0xaa,
    OP_CODESEPARATOR = 0xab,
    OP_CHECKSIG = 0xac,
    OP_CHECKSIGVERIFY = 0xad,
    OP_CHECKMULTISIG = 0xae,
    OP_CHECKMULTISIGVERIFY = 0xaf,

    // expansion
    OP_NOP1 = 0xb0,
    OP_CHECKLOCKTIMEVERIFY = 0xb1,
    OP_CHECKSEQUENCEVERIFY = 0xb2,
    OP_NOP4 = 0xb3,
    OP_NOP5 = 0xb4,
    OP_NOP6 = 0xb5,
    OP_NOP7 = 0xb6,
    OP_NOP8 = 0xb7,
    OP_NOP9 = 0xb8,
    OP_NOP10 = 0xb9,

    // tapscript
    OP_CHECKSIGADD = 0xba,

    OP_INVALIDOPCODE = 0xff,
};

/** The highest opcode a script may hold and still pass CScript::HasValidOps. */
inline constexpr opcodetype MAX_OPCODE{OP_NOP10};

/** The mnemonic of an opcode: "0", "-1", "1".."16", the identifier, or "OP_UNKNOWN". */
std::string GetOpName(opcodetype opcode);

/** Thrown when a script number is too long or, when minimality is required, not minimally encoded. */
class scriptnum_error : public std::runtime_error
{
public:
    explicit scriptnum_error(const std::string& str) : std::runtime_error(str) {}
};

/**
 * The integer type of the script language: a signed 64-bit value whose byte
 * form is the little-endian magnitude with the sign in the top bit of the last
 * byte (zero is empty). Decoding limits the length (4 bytes by default, 5 for
 * lock-time operands) so that sums of two operands never overflow.
 */
class CScriptNum
{
public:
    static constexpr size_t DEFAULT_MAX_NUM_SIZE{4};

    explicit CScriptNum(int64_t n) : m_value{n} {}

    /** Decodes a stack element; throws scriptnum_error on an overlong or (when required) non-minimal form. */
    CScriptNum(const std::vector<unsigned char>& vch, bool require_minimal, size_t max_num_size = DEFAULT_MAX_NUM_SIZE);

    friend bool operator==(const CScriptNum& a, int64_t b) { return a.m_value == b; }
    friend auto operator<=>(const CScriptNum& a, int64_t b) { return a.m_value <=> b; }
    friend bool operator==(const CScriptNum& a, const CScriptNum& b) { return a.m_value == b.m_value; }
    friend auto operator<=>(const CScriptNum& a, const CScriptNum& b) { return a.m_value <=> b.m_value; }

    CScriptNum operator+(int64_t rhs) const { return CScriptNum{m_value} += rhs; }
    CScriptNum operator-(int64_t rhs) const { return CScriptNum{m_value} -= rhs; }
    CScriptNum operator+(const CScriptNum& rhs) const { return *this + rhs.m_value; }
    CScriptNum operator-(const CScriptNum& rhs) const { return *this - rhs.m_value; }
    CScriptNum operator-() const;

    /** Adds rhs; the sum must fit 64 bits (operands of at most 5 bytes always do). */
    CScriptNum& operator+=(int64_t rhs);
    /** Subtracts rhs; the difference must fit 64 bits. */
    CScriptNum& operator-=(int64_t rhs);
    CScriptNum& operator+=(const CScriptNum& rhs) { return *this += rhs.m_value; }
    CScriptNum& operator-=(const CScriptNum& rhs) { return *this -= rhs.m_value; }

    /** The value clamped to the 32-bit signed range. */
    int getint() const;
    int64_t GetInt64() const { return m_value; }

    /** The minimal byte form of this number. */
    std::vector<unsigned char> getvch() const { return serialize(m_value); }

    /** The minimal byte form of a value: empty for 0, an extra sign byte when the magnitude's top bit is set. */
    static std::vector<unsigned char> serialize(int64_t value);

private:
    int64_t m_value;
};

/** The byte storage of a script: 36 bytes inline, longer scripts on the heap. */
using CScriptBase = prevector<36, unsigned char>;

/**
 * Reads one item at pc: the opcode and, for the push opcodes 0x00-0x4e, the
 * pushed data (cleared for other opcodes). Returns false when pc is at or past
 * end or the push runs past end; opcode_ret is then OP_INVALIDOPCODE and pc
 * stays after whatever was read.
 */
bool GetScriptOp(CScriptBase::const_iterator& pc, CScriptBase::const_iterator end, opcodetype& opcode_ret,
                 std::vector<unsigned char>* data);

/**
 * Whether data pushed with opcode (0x00-0x4e) uses the shortest form. Any other
 * opcode is a programming error and stops the process.
 */
bool CheckMinimalPush(std::span<const unsigned char> data, opcodetype opcode);

/** Whether an opcode is one of the OP_SUCCESS codes that tapscript reserves for upgrades. */
bool IsOpSuccess(opcodetype opcode);

/** A script: a byte string of opcodes and pushed data. Equality and order are bytewise, shorter first. */
class CScript : public CScriptBase
{
public:
    CScript() = default;
    CScript(const_iterator first, const_iterator last) : CScriptBase(first, last) {}
    CScript(std::vector<unsigned char>::const_iterator first, std::vector<unsigned char>::const_iterator last)
        : CScriptBase(first, last) {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, static_cast<const CScriptBase&>(*this));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ::Unserialize(s, static_cast<CScriptBase&>(*this));
    }

    /** Appends one opcode; a value outside 0-255 throws std::runtime_error and leaves the script unchanged. */
    CScript& operator<<(opcodetype opcode);
    /** Appends the data with its shortest length prefix. */
    CScript& operator<<(std::span<const unsigned char> data) { return PushData(data); }
    /** Appends the shortest encoding of a number. */
    CScript& operator<<(int64_t n) { return PushInt64(n); }
    /** Appending a script as raw bytes or as a push are both plausible: say which with insert or PushData. */
    CScript& operator<<(const CScript&) = delete;

    /** Appends the data with its shortest length prefix (0x00 alone for empty data). */
    CScript& PushData(std::span<const unsigned char> data);
    /** Appends OP_0, OP_1NEGATE, OP_1..OP_16, or a direct push of the script-number form. */
    CScript& PushInt64(int64_t n);

    /** GetScriptOp over this script's end. */
    bool GetOp(const_iterator& pc, opcodetype& opcode_ret, std::vector<unsigned char>& data) const
    {
        return GetScriptOp(pc, end(), opcode_ret, &data);
    }
    bool GetOp(const_iterator& pc, opcodetype& opcode_ret) const
    {
        return GetScriptOp(pc, end(), opcode_ret, nullptr);
    }

    /** The number of OP_0/OP_1..OP_16: 0 for OP_0, 1-16 for OP_1..OP_16; other opcodes are a programming error. */
    static int DecodeOP_N(opcodetype opcode);
    /** The opcode pushing 0..16; other values are a programming error. */
    static opcodetype EncodeOP_N(int n);

    /** OP_HASH160 <20 bytes> OP_EQUAL. */
    bool IsPayToScriptHash() const;
    /** OP_0 <32 bytes>. */
    bool IsPayToWitnessScriptHash() const;
    /** OP_1 <32 bytes>. */
    bool IsPayToTaproot() const;
    /** The 4-byte anchor script OP_1 <0x4e 0x73>. */
    bool IsPayToAnchor() const;
    /** The anchor as a parsed witness program: version 1 with the program 0x4e 0x73. */
    static bool IsPayToAnchor(int version, std::span<const unsigned char> program);
    /** A version byte (OP_0, OP_1..OP_16) and one direct push of 2-40 bytes, filling 4-42 bytes. */
    bool IsWitnessProgram(int& version, std::vector<unsigned char>& program) const;

    /** Every item from pc on parses and is a push (an opcode up to OP_16, OP_RESERVED included). */
    bool IsPushOnly(const_iterator pc) const;
    bool IsPushOnly() const { return IsPushOnly(begin()); }

    /** Every item parses, no opcode is above OP_NOP10 and no push exceeds MAX_SCRIPT_ELEMENT_SIZE. */
    bool HasValidOps() const;

    /** Starts with OP_RETURN or is longer than MAX_SCRIPT_SIZE: no input can ever spend it. */
    bool IsUnspendable() const
    {
        return (!empty() && *begin() == OP_RETURN) || size() > static_cast<size_t>(MAX_SCRIPT_SIZE);
    }

    /**
     * Signature operations in this script. A multisig opcode counts its key
     * count when `accurate` and the count was pushed just before with OP_1..OP_16,
     * else MAX_PUBKEYS_PER_MULTISIG.
     */
    unsigned int GetSigOpCount(bool accurate) const;

    /**
     * For a pay-to-script-hash output script: the accurate count of the redeem
     * script that is the last push of script_sig (0 when script_sig is not push-only).
     * Any other script gives its own accurate count.
     */
    unsigned int GetSigOpCount(const CScript& script_sig) const;
};

/**
 * The data of the last push of a push-only script: empty for an empty script or
 * one ending with OP_0, OP_1NEGATE, OP_RESERVED or OP_1..OP_16. Nothing when an
 * item does not parse or is not a push.
 */
std::optional<std::vector<unsigned char>> LastPushData(const CScript& script);

/** The 20-byte identifier of a script: RIPEMD-160 of SHA-256 of its bytes. */
uint160 ScriptId(const CScript& script);

/** The witness of one input: a stack of elements, bottom first. Null when it has no elements. */
/** The 20-byte Hash160 of a script's bytes: the key under which redeem scripts are stored. */
class CScriptID : public uint160
{
public:
    CScriptID() = default;
    explicit CScriptID(const CScript& script);
    explicit CScriptID(const uint160& in) : uint160{in} {}
};

struct CScriptWitness {
    std::vector<std::vector<unsigned char>> stack;

    bool IsNull() const { return stack.empty(); }
    void SetNull() { stack.clear(); }

    /** "CScriptWitness(" + the elements in hex, separated by ", " + ")". */
    std::string ToString() const;
};

#endif // QUENTA_SCRIPT_SCRIPT_H
