#include <script/script.h>

#include <crypto/common.h>
#include <hash.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>

std::string GetOpName(opcodetype opcode)
{
    switch (opcode) {
    // pushes
    case OP_0: return "0";
    case OP_PUSHDATA1: return "OP_PUSHDATA1";
    case OP_PUSHDATA2: return "OP_PUSHDATA2";
    case OP_PUSHDATA4: return "OP_PUSHDATA4";
    case OP_1NEGATE: return "-1";
    case OP_RESERVED: return "OP_RESERVED";
    case OP_1: return "1";
    case OP_2: return "2";
    case OP_3: return "3";
    case OP_4: return "4";
    case OP_5: return "5";
    case OP_6: return "6";
    case OP_7: return "7";
    case OP_8: return "8";
    case OP_9: return "9";
    case OP_10: return "10";
    case OP_11: return "11";
    case OP_12: return "12";
    case OP_13: return "13";
    case OP_14: return "14";
    case OP_15: return "15";
    case OP_16: return "16";

    // control
    case OP_NOP: return "OP_NOP";
    case OP_VER: return "OP_VER";
    case OP_IF: return "OP_IF";
    case OP_NOTIF: return "OP_NOTIF";
    case OP_VERIF: return "OP_VERIF";
    case OP_VERNOTIF: return "OP_VERNOTIF";
    case OP_ELSE: return "OP_ELSE";
    case OP_ENDIF: return "OP_ENDIF";
    case OP_VERIFY: return "OP_VERIFY";
    case OP_RETURN: return "OP_RETURN";

    // stack
    case OP_TOALTSTACK: return "OP_TOALTSTACK";
    case OP_FROMALTSTACK: return "OP_FROMALTSTACK";
    case OP_2DROP: return "OP_2DROP";
    case OP_2DUP: return "OP_2DUP";
    case OP_3DUP: return "OP_3DUP";
    case OP_2OVER: return "OP_2OVER";
    case OP_2ROT: return "OP_2ROT";
    case OP_2SWAP: return "OP_2SWAP";
    case OP_IFDUP: return "OP_IFDUP";
    case OP_DEPTH: return "OP_DEPTH";
    case OP_DROP: return "OP_DROP";
    case OP_DUP: return "OP_DUP";
    case OP_NIP: return "OP_NIP";
    case OP_OVER: return "OP_OVER";
    case OP_PICK: return "OP_PICK";
    case OP_ROLL: return "OP_ROLL";
    case OP_ROT: return "OP_ROT";
    case OP_SWAP: return "OP_SWAP";
    case OP_TUCK: return "OP_TUCK";

    // splice
    case OP_CAT: return "OP_CAT";
    case OP_SUBSTR: return "OP_SUBSTR";
    case OP_LEFT: return "OP_LEFT";
    case OP_RIGHT: return "OP_RIGHT";
    case OP_SIZE: return "OP_SIZE";

    // bit logic
    case OP_INVERT: return "OP_INVERT";
    case OP_AND: return "OP_AND";
    case OP_OR: return "OP_OR";
    case OP_XOR: return "OP_XOR";
    case OP_EQUAL: return "OP_EQUAL";
    case OP_EQUALVERIFY: return "OP_EQUALVERIFY";
    case OP_RESERVED1: return "OP_RESERVED1";
    case OP_RESERVED2: return "OP_RESERVED2";

    // numeric
    case OP_1ADD: return "OP_1ADD";
    case OP_1SUB: return "OP_1SUB";
    case OP_2MUL: return "OP_2MUL";
    case OP_2DIV: return "OP_2DIV";
    case OP_NEGATE: return "OP_NEGATE";
    case OP_ABS: return "OP_ABS";
    case OP_NOT: return "OP_NOT";
    case OP_0NOTEQUAL: return "OP_0NOTEQUAL";
    case OP_ADD: return "OP_ADD";
    case OP_SUB: return "OP_SUB";
    case OP_MUL: return "OP_MUL";
    case OP_DIV: return "OP_DIV";
    case OP_MOD: return "OP_MOD";
    case OP_LSHIFT: return "OP_LSHIFT";
    case OP_RSHIFT: return "OP_RSHIFT";
    case OP_BOOLAND: return "OP_BOOLAND";
    case OP_BOOLOR: return "OP_BOOLOR";
    case OP_NUMEQUAL: return "OP_NUMEQUAL";
    case OP_NUMEQUALVERIFY: return "OP_NUMEQUALVERIFY";
    case OP_NUMNOTEQUAL: return "OP_NUMNOTEQUAL";
    case OP_LESSTHAN: return "OP_LESSTHAN";
    case OP_GREATERTHAN: return "OP_GREATERTHAN";
    case OP_LESSTHANOREQUAL: return "OP_LESSTHANOREQUAL";
    case OP_GREATERTHANOREQUAL: return "OP_GREATERTHANOREQUAL";
    case OP_MIN: return "OP_MIN";
    case OP_MAX: return "OP_MAX";
    case OP_WITHIN: return "OP_WITHIN";

    // crypto
    case OP_RIPEMD160: return "OP_RIPEMD160";
    case OP_SHA1: return "OP_SHA1";
    case OP_SHA256: return "OP_SHA256";
    case OP_HASH160: return "OP_HASH160";
    case OP_HASH256: return "OP_HASH256";
    case OP_CODESEPARATOR: return "OP_CODESEPARATOR";
    case OP_CHECKSIG: return "OP_CHECKSIG";
    case OP_CHECKSIGVERIFY: return "OP_CHECKSIGVERIFY";
    case OP_CHECKMULTISIG: return "OP_CHECKMULTISIG";
    case OP_CHECKMULTISIGVERIFY: return "OP_CHECKMULTISIGVERIFY";

    // expansion
    case OP_NOP1: return "OP_NOP1";
    case OP_CHECKLOCKTIMEVERIFY: return "OP_CHECKLOCKTIMEVERIFY";
    case OP_CHECKSEQUENCEVERIFY: return "OP_CHECKSEQUENCEVERIFY";
    case OP_NOP4: return "OP_NOP4";
    case OP_NOP5: return "OP_NOP5";
    case OP_NOP6: return "OP_NOP6";
    case OP_NOP7: return "OP_NOP7";
    case OP_NOP8: return "OP_NOP8";
    case OP_NOP9: return "OP_NOP9";
    case OP_NOP10: return "OP_NOP10";

    // tapscript
    case OP_CHECKSIGADD: return "OP_CHECKSIGADD";

    case OP_INVALIDOPCODE: return "OP_INVALIDOPCODE";
    }
    // The direct pushes 0x01-0x4b and the unassigned 0xbb-0xfe.
    return "OP_UNKNOWN";
}

CScriptNum::CScriptNum(const std::vector<unsigned char>& vch, bool require_minimal, size_t max_num_size)
{
    // Wider numbers would not fit the 64-bit value; no caller asks for them.
    Assert(max_num_size <= 8);
    if (vch.size() > max_num_size) throw scriptnum_error("script number overflow");
    if (require_minimal && !vch.empty()) {
        // A last byte holding only the sign bit (or nothing) is needed only when
        // the byte before it has its top bit set; otherwise it is padding.
        if ((vch.back() & 0x7f) == 0 && (vch.size() <= 1 || (vch[vch.size() - 2] & 0x80) == 0)) {
            throw scriptnum_error("non-minimally encoded script number");
        }
    }
    uint64_t magnitude{0};
    for (size_t i{0}; i < vch.size(); ++i) magnitude |= static_cast<uint64_t>(vch[i]) << (8 * i);
    if (!vch.empty() && (vch.back() & 0x80) != 0) {
        magnitude &= ~(uint64_t{0x80} << (8 * (vch.size() - 1)));
        m_value = -static_cast<int64_t>(magnitude);
    } else {
        m_value = static_cast<int64_t>(magnitude);
    }
}

CScriptNum CScriptNum::operator-() const
{
    Assert(m_value != std::numeric_limits<int64_t>::min());
    return CScriptNum{-m_value};
}

CScriptNum& CScriptNum::operator+=(int64_t rhs)
{
    Assert(rhs == 0 || (rhs > 0 && m_value <= std::numeric_limits<int64_t>::max() - rhs) || (rhs < 0 && m_value >= std::numeric_limits<int64_t>::min() - rhs));
    m_value += rhs;
    return *this;
}

CScriptNum& CScriptNum::operator-=(int64_t rhs)
{
    Assert(rhs == 0 || (rhs > 0 && m_value >= std::numeric_limits<int64_t>::min() + rhs) || (rhs < 0 && m_value <= std::numeric_limits<int64_t>::max() + rhs));
    m_value -= rhs;
    return *this;
}

int CScriptNum::getint() const
{
    return static_cast<int>(std::clamp<int64_t>(m_value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::vector<unsigned char> CScriptNum::serialize(int64_t value)
{
    std::vector<unsigned char> result;
    if (value == 0) return result;
    const bool negative{value < 0};
    // The magnitude as unsigned, which also holds that of the most negative value.
    uint64_t magnitude{negative ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value)};
    while (magnitude != 0) {
        result.push_back(static_cast<unsigned char>(magnitude & 0xff));
        magnitude >>= 8;
    }
    // The top bit of the last byte is the sign: add a byte when the magnitude already uses it.
    if ((result.back() & 0x80) != 0) {
        result.push_back(negative ? 0x80 : 0x00);
    } else if (negative) {
        result.back() |= 0x80;
    }
    return result;
}

bool GetScriptOp(CScriptBase::const_iterator& pc, CScriptBase::const_iterator end, opcodetype& opcode_ret,
                 std::vector<unsigned char>* data)
{
    opcode_ret = OP_INVALIDOPCODE;
    if (data != nullptr) data->clear();
    if (pc >= end) return false;

    const int opcode{*pc++};
    if (opcode <= OP_PUSHDATA4) {
        uint64_t size{0};
        if (opcode < OP_PUSHDATA1) {
            size = opcode;
        } else if (opcode == OP_PUSHDATA1) {
            if (end - pc < 1) return false;
            size = *pc++;
        } else if (opcode == OP_PUSHDATA2) {
            if (end - pc < 2) return false;
            size = ReadLE16(pc);
            pc += 2;
        } else {
            if (end - pc < 4) return false;
            size = ReadLE32(pc);
            pc += 4;
        }
        if (static_cast<uint64_t>(end - pc) < size) return false;
        if (data != nullptr) data->assign(pc, pc + size);
        pc += size;
    }
    opcode_ret = static_cast<opcodetype>(opcode);
    return true;
}

bool CheckMinimalPush(std::span<const unsigned char> data, opcodetype opcode)
{
    Assert(0 <= opcode && opcode <= OP_PUSHDATA4);
    if (data.empty()) return opcode == OP_0;
    if (data.size() == 1 && data[0] >= 1 && data[0] <= 16) return false; // OP_1..OP_16 exist for these
    if (data.size() == 1 && data[0] == 0x81) return false;                // OP_1NEGATE exists for this
    if (data.size() <= 75) return opcode == static_cast<int>(data.size());
    if (data.size() <= 255) return opcode == OP_PUSHDATA1;
    if (data.size() <= 65535) return opcode == OP_PUSHDATA2;
    return true;
}

bool IsOpSuccess(opcodetype opcode)
{
    return opcode == 0x50 || opcode == 0x62 || (opcode >= 0x7e && opcode <= 0x81) ||
           (opcode >= 0x83 && opcode <= 0x86) || (opcode >= 0x89 && opcode <= 0x8a) ||
           (opcode >= 0x8d && opcode <= 0x8e) || (opcode >= 0x95 && opcode <= 0x99) ||
           (opcode >= 0xbb && opcode <= 0xfe);
}

CScript& CScript::operator<<(opcodetype opcode)
{
    if (opcode < 0 || opcode > 0xff) throw std::runtime_error("CScript::operator<<(): invalid opcode");
    insert(end(), static_cast<unsigned char>(opcode));
    return *this;
}

CScript& CScript::PushData(std::span<const unsigned char> data)
{
    const size_t n{data.size()};
    if (n < OP_PUSHDATA1) {
        insert(end(), static_cast<unsigned char>(n));
    } else if (n <= 0xff) {
        const unsigned char prefix[]{OP_PUSHDATA1, static_cast<unsigned char>(n)};
        insert(end(), std::begin(prefix), std::end(prefix));
    } else if (n <= 0xffff) {
        unsigned char prefix[3]{OP_PUSHDATA2};
        WriteLE16(prefix + 1, static_cast<uint16_t>(n));
        insert(end(), std::begin(prefix), std::end(prefix));
    } else {
        unsigned char prefix[5]{OP_PUSHDATA4};
        WriteLE32(prefix + 1, static_cast<uint32_t>(n));
        insert(end(), std::begin(prefix), std::end(prefix));
    }
    insert(end(), data.begin(), data.end());
    return *this;
}

CScript& CScript::PushInt64(int64_t n)
{
    if (n == 0) {
        insert(end(), static_cast<unsigned char>(OP_0));
    } else if (n == -1 || (n >= 1 && n <= 16)) {
        insert(end(), static_cast<unsigned char>(n + (OP_1 - 1)));
    } else {
        PushData(CScriptNum::serialize(n));
    }
    return *this;
}

int CScript::DecodeOP_N(opcodetype opcode)
{
    Assert(opcode == OP_0 || (opcode >= OP_1 && opcode <= OP_16));
    return opcode == OP_0 ? 0 : opcode - (OP_1 - 1);
}

opcodetype CScript::EncodeOP_N(int n)
{
    Assert(n >= 0 && n <= 16);
    return n == 0 ? OP_0 : static_cast<opcodetype>(OP_1 + n - 1);
}

bool CScript::IsPayToScriptHash() const
{
    return size() == 23 && (*this)[0] == OP_HASH160 && (*this)[1] == 0x14 && (*this)[22] == OP_EQUAL;
}

bool CScript::IsPayToWitnessScriptHash() const
{
    return size() == 34 && (*this)[0] == OP_0 && (*this)[1] == 0x20;
}

bool CScript::IsPayToTaproot() const
{
    return size() == 34 && (*this)[0] == OP_1 && (*this)[1] == 0x20;
}

bool CScript::IsPayToAnchor() const
{
    return size() == 4 && (*this)[0] == OP_1 && (*this)[1] == 0x02 && (*this)[2] == 0x4e && (*this)[3] == 0x73;
}

bool CScript::IsPayToAnchor(int version, std::span<const unsigned char> program)
{
    return version == 1 && program.size() == 2 && program[0] == 0x4e && program[1] == 0x73;
}

bool CScript::IsWitnessProgram(int& version, std::vector<unsigned char>& program) const
{
    if (size() < 4 || size() > 42) return false;
    const auto first{static_cast<opcodetype>((*this)[0])};
    if (first != OP_0 && (first < OP_1 || first > OP_16)) return false;
    if (static_cast<size_t>((*this)[1]) + 2 != size()) return false;
    version = DecodeOP_N(first);
    program.assign(begin() + 2, end());
    return true;
}

bool CScript::IsPushOnly(const_iterator pc) const
{
    while (pc < end()) {
        opcodetype opcode;
        if (!GetOp(pc, opcode)) return false;
        // OP_RESERVED counts as a push here: it fails only when executed.
        if (opcode > OP_16) return false;
    }
    return true;
}

bool CScript::HasValidOps() const
{
    const_iterator pc{begin()};
    std::vector<unsigned char> data;
    while (pc < end()) {
        opcodetype opcode;
        if (!GetOp(pc, opcode, data) || opcode > MAX_OPCODE || data.size() > MAX_SCRIPT_ELEMENT_SIZE) return false;
    }
    return true;
}

unsigned int CScript::GetSigOpCount(bool accurate) const
{
    unsigned int count{0};
    const_iterator pc{begin()};
    opcodetype last{OP_INVALIDOPCODE};
    while (pc < end()) {
        opcodetype opcode;
        if (!GetOp(pc, opcode)) break;
        if (opcode == OP_CHECKSIG || opcode == OP_CHECKSIGVERIFY) {
            ++count;
        } else if (opcode == OP_CHECKMULTISIG || opcode == OP_CHECKMULTISIGVERIFY) {
            if (accurate && last >= OP_1 && last <= OP_16) {
                count += DecodeOP_N(last);
            } else {
                count += MAX_PUBKEYS_PER_MULTISIG;
            }
        }
        last = opcode;
    }
    return count;
}

unsigned int CScript::GetSigOpCount(const CScript& script_sig) const
{
    if (!IsPayToScriptHash()) return GetSigOpCount(true);

    // The redeem script is the data of the scriptSig's last push.
    const auto redeem_bytes{LastPushData(script_sig)};
    if (!redeem_bytes) return 0;
    return CScript(redeem_bytes->begin(), redeem_bytes->end()).GetSigOpCount(true);
}

std::optional<std::vector<unsigned char>> LastPushData(const CScript& script)
{
    CScript::const_iterator pc{script.begin()};
    std::vector<unsigned char> data;
    while (pc < script.end()) {
        opcodetype opcode;
        if (!script.GetOp(pc, opcode, data) || opcode > OP_16) return std::nullopt;
    }
    return data;
}

uint160 ScriptId(const CScript& script)
{
    return Hash160(script);
}

std::string CScriptWitness::ToString() const
{
    std::string result{"CScriptWitness("};
    for (size_t i{0}; i < stack.size(); ++i) {
        if (i > 0) result += ", ";
        result += HexStr(stack[i]);
    }
    return result + ")";
}

CScriptID::CScriptID(const CScript& script) : uint160{Hash160(script)} {}
