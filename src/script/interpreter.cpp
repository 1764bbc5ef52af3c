#include <script/interpreter.h>

#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <util/check.h>

#include <algorithm>
#include <limits>

namespace {

using valtype = std::vector<unsigned char>;

const valtype& True()
{
    static const valtype v{1};
    return v;
}

const valtype& False()
{
    static const valtype v{};
    return v;
}

/** The element n places from the top: -1 is the top. The caller has checked the depth. */
valtype& StackTop(std::vector<valtype>& stack, int n)
{
    if (static_cast<int64_t>(stack.size()) + n < 0) throw script_stack_error("stacktop(): stack too small");
    return stack[stack.size() + n];
}

/** Pushes copies of the `count` elements that begin `depth` places below the top, in order. The caller has checked the depth. */
void CopyToTop(std::vector<valtype>& stack, size_t depth, size_t count)
{
    // Reserving first keeps the source elements in place while the copies are appended.
    stack.reserve(stack.size() + count);
    const size_t first{stack.size() - depth};
    for (size_t i = 0; i < count; ++i) stack.push_back(stack[first + i]);
}

bool IsDisabledOpcode(opcodetype opcode)
{
    return opcode == OP_CAT || opcode == OP_SUBSTR || opcode == OP_LEFT || opcode == OP_RIGHT ||
           opcode == OP_INVERT || opcode == OP_AND || opcode == OP_OR || opcode == OP_XOR || opcode == OP_2MUL ||
           opcode == OP_2DIV || opcode == OP_MUL || opcode == OP_DIV || opcode == OP_MOD || opcode == OP_LSHIFT ||
           opcode == OP_RSHIFT;
}

/** The element OP_IF may take under the minimal-if rule: empty or exactly 0x01. */
bool IsMinimalIfArgument(const valtype& element)
{
    return element.empty() || (element.size() == 1 && element[0] == 1);
}

/**
 * The IF/ELSE nesting of one run as two numbers: how many conditionals are
 * open, and the position of the lowest false one (none when all are true).
 * A false entry below the top keeps the branch dead whatever the top says.
 */
class ConditionStack
{
    static constexpr uint32_t NO_FALSE{std::numeric_limits<uint32_t>::max()};
    uint32_t m_size{0};
    uint32_t m_first_false_pos{NO_FALSE};

public:
    bool empty() const { return m_size == 0; }
    bool all_true() const { return m_first_false_pos == NO_FALSE; }
    void push_back(bool value)
    {
        if (m_first_false_pos == NO_FALSE && !value) m_first_false_pos = m_size;
        ++m_size;
    }
    void pop_back()
    {
        Assert(m_size > 0);
        --m_size;
        if (m_first_false_pos == m_size) m_first_false_pos = NO_FALSE;
    }
    void toggle_top()
    {
        Assert(m_size > 0);
        if (m_first_false_pos == NO_FALSE) {
            m_first_false_pos = m_size - 1;
        } else if (m_first_false_pos == m_size - 1) {
            m_first_false_pos = NO_FALSE;
        }
    }
};

/**
 * A legacy signature cannot sign itself: removes its pushes from the script code
 * it commits to. Under CONST_SCRIPTCODE finding one is an error.
 */
bool RemoveSignatureFromScriptCode(CScript& script_code, const valtype& sig, script_verify_flags flags,
                                   ScriptError_t* serror)
{
    const int found{FindAndDelete(script_code, CScript().PushData(sig))};
    if (found > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE) != 0) {
        return SetError(serror, SCRIPT_ERR_SIG_IN_SCRIPTCODE);
    }
    return true;
}

/** The signature check of OP_CHECKSIG and OP_CHECKSIGVERIFY in legacy and witness v0 scripts. */
bool EvalChecksigPreTapscript(const valtype& sig, const valtype& pubkey, CScript::const_iterator code_begin,
                              CScript::const_iterator code_end, script_verify_flags flags,
                              const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* serror,
                              bool& success)
{
    CScript script_code(code_begin, code_end);
    if (sigversion == SigVersion::BASE && !RemoveSignatureFromScriptCode(script_code, sig, flags, serror)) {
        return false;
    }
    if (!CheckSignatureEncoding(sig, flags, serror) || !CheckPubKeyEncoding(pubkey, flags, sigversion, serror)) {
        return false;
    }
    success = checker.CheckECDSASignature(sig, pubkey, script_code, sigversion);
    if (!success && (flags & SCRIPT_VERIFY_NULLFAIL) != 0 && !sig.empty()) {
        return SetError(serror, SCRIPT_ERR_SIG_NOT_EMPTY);
    }
    return true;
}

/** The signature check of OP_CHECKSIG(VERIFY) and OP_CHECKSIGADD in tapscript; the order is consensus. */
bool EvalChecksigTapscript(const valtype& sig, const valtype& pubkey, ScriptExecutionData& execdata,
                           script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror,
                           bool& success)
{
    success = !sig.empty();
    if (success) {
        // Each attempted signature is paid for from the witness-size budget, also one that fails.
        Assert(execdata.m_validation_weight_left_init);
        execdata.m_validation_weight_left -= VALIDATION_WEIGHT_PER_SIGOP_PASSED;
        if (execdata.m_validation_weight_left < 0) return SetError(serror, SCRIPT_ERR_VALIDATION_WEIGHT);
    }
    if (pubkey.empty()) return SetError(serror, SCRIPT_ERR_TAPSCRIPT_EMPTY_PUBKEY);
    if (pubkey.size() == 32) {
        if (success && !checker.CheckSchnorrSignature(sig, pubkey, SigVersion::TAPSCRIPT, execdata, serror)) {
            return false;
        }
    } else if ((flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE) != 0) {
        // Other key lengths are reserved for future key types and pass unchecked until then.
        return SetError(serror, SCRIPT_ERR_UPGRADABLE_PUBKEY_TYPE);
    }
    return true;
}

bool EvalChecksig(const valtype& sig, const valtype& pubkey, CScript::const_iterator code_begin,
                  CScript::const_iterator code_end, ScriptExecutionData& execdata, script_verify_flags flags,
                  const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* serror, bool& success)
{
    switch (sigversion) {
    case SigVersion::BASE:
    case SigVersion::WITNESS_V0:
        return EvalChecksigPreTapscript(sig, pubkey, code_begin, code_end, flags, checker, sigversion, serror,
                                        success);
    case SigVersion::TAPSCRIPT:
        return EvalChecksigTapscript(sig, pubkey, execdata, flags, checker, serror, success);
    case SigVersion::TAPROOT:
        break;
    }
    Assert(false);
    return false;
}

/** The main loop of EvalScript; may throw scriptnum_error and script_stack_error. */
bool RunScript(std::vector<valtype>& stack, const CScript& script, script_verify_flags flags,
               const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionData& execdata,
               ScriptError_t* serror)
{
    const CScript::const_iterator pend{script.end()};
    CScript::const_iterator pc{script.begin()};
    CScript::const_iterator code_begin{script.begin()};
    ConditionStack exec_stack;
    std::vector<valtype> altstack;
    int op_count{0};
    uint32_t opcode_pos{0};
    const bool require_minimal{(flags & SCRIPT_VERIFY_MINIMALDATA) != 0};
    const bool counts_ops{sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0};
    execdata.m_codeseparator_pos = 0xFFFFFFFFUL;
    execdata.m_codeseparator_pos_init = true;

    opcodetype opcode;
    valtype push_value;
    while (pc < pend) {
        const bool exec{exec_stack.all_true()};

        if (!script.GetOp(pc, opcode, push_value)) return SetError(serror, SCRIPT_ERR_BAD_OPCODE);
        if (push_value.size() > MAX_SCRIPT_ELEMENT_SIZE) return SetError(serror, SCRIPT_ERR_PUSH_SIZE);
        if (counts_ops && opcode > OP_16 && ++op_count > MAX_OPS_PER_SCRIPT) {
            return SetError(serror, SCRIPT_ERR_OP_LIMIT);
        }
        if (IsDisabledOpcode(opcode)) return SetError(serror, SCRIPT_ERR_DISABLED_OPCODE);
        if (opcode == OP_CODESEPARATOR && sigversion == SigVersion::BASE &&
            (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE) != 0) {
            return SetError(serror, SCRIPT_ERR_CODESEPARATOR_NON_WITNESS);
        }

        if (exec && opcode >= 0 && opcode <= OP_PUSHDATA4) {
            if (require_minimal && !CheckMinimalPush(push_value, opcode)) {
                return SetError(serror, SCRIPT_ERR_NONMINIMAL_PUSH);
            }
            stack.push_back(push_value);
        } else if (exec || (opcode >= OP_IF && opcode <= OP_ENDIF)) {
            switch (opcode) {
            // Pushes of small numbers
            case OP_1NEGATE:
            case OP_1: case OP_2: case OP_3: case OP_4: case OP_5: case OP_6: case OP_7: case OP_8:
            case OP_9: case OP_10: case OP_11: case OP_12: case OP_13: case OP_14: case OP_15: case OP_16:
                stack.push_back(CScriptNum::serialize(static_cast<int>(opcode) - (static_cast<int>(OP_1) - 1)));
                break;

            // Control
            case OP_NOP:
                break;

            case OP_CHECKLOCKTIMEVERIFY: {
                if ((flags & SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY) == 0) break;
                if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                // Five bytes: times up to 2^39-1, beyond any 32-bit lock time, without overflow.
                const CScriptNum lock_time{StackTop(stack, -1), require_minimal, 5};
                if (lock_time < 0) return SetError(serror, SCRIPT_ERR_NEGATIVE_LOCKTIME);
                if (!checker.CheckLockTime(lock_time)) return SetError(serror, SCRIPT_ERR_LOCKTIME_UNMET);
                break;
            }

            case OP_CHECKSEQUENCEVERIFY: {
                if ((flags & SCRIPT_VERIFY_CHECKSEQUENCEVERIFY) == 0) break;
                if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                const CScriptNum sequence{StackTop(stack, -1), require_minimal, 5};
                if (sequence < 0) return SetError(serror, SCRIPT_ERR_NEGATIVE_LOCKTIME);
                // With the disable bit the operand imposes nothing; that leaves room for future meanings.
                if ((sequence.GetInt64() & CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG) != 0) break;
                if (!checker.CheckSequence(sequence)) return SetError(serror, SCRIPT_ERR_LOCKTIME_UNMET);
                break;
            }

            case OP_NOP1: case OP_NOP4: case OP_NOP5: case OP_NOP6: case OP_NOP7: case OP_NOP8: case OP_NOP9:
            case OP_NOP10:
                if ((flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS) != 0) {
                    return SetError(serror, SCRIPT_ERR_UPGRADABLE_NOP);
                }
                break;

            case OP_IF:
            case OP_NOTIF: {
                bool value{false};
                if (exec) {
                    if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                    const valtype& top{StackTop(stack, -1)};
                    if (sigversion == SigVersion::TAPSCRIPT && !IsMinimalIfArgument(top)) {
                        return SetError(serror, SCRIPT_ERR_TAPSCRIPT_MINIMALIF);
                    }
                    if (sigversion == SigVersion::WITNESS_V0 && (flags & SCRIPT_VERIFY_MINIMALIF) != 0 &&
                        !IsMinimalIfArgument(top)) {
                        return SetError(serror, SCRIPT_ERR_NONMINIMAL_IF);
                    }
                    value = CastToBool(top);
                    if (opcode == OP_NOTIF) value = !value;
                    popstack(stack);
                }
                exec_stack.push_back(value);
                break;
            }

            case OP_ELSE:
                if (exec_stack.empty()) return SetError(serror, SCRIPT_ERR_BAD_IF);
                exec_stack.toggle_top();
                break;

            case OP_ENDIF:
                if (exec_stack.empty()) return SetError(serror, SCRIPT_ERR_BAD_IF);
                exec_stack.pop_back();
                break;

            case OP_VERIFY:
                if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                if (!CastToBool(StackTop(stack, -1))) return SetError(serror, SCRIPT_ERR_VERIFY);
                popstack(stack);
                break;

            case OP_RETURN:
                return SetError(serror, SCRIPT_ERR_OP_RETURN);

            // Stack operations
            case OP_TOALTSTACK:
                if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                altstack.push_back(StackTop(stack, -1));
                popstack(stack);
                break;

            case OP_FROMALTSTACK:
                if (altstack.empty()) return SetError(serror, SCRIPT_ERR_ALTSTACK_UNDERFLOW);
                stack.push_back(StackTop(altstack, -1));
                popstack(altstack);
                break;

            case OP_2DROP:
                if (stack.size() < 2) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                popstack(stack);
                popstack(stack);
                break;

            case OP_2DUP:
                if (stack.size() < 2) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                CopyToTop(stack, 2, 2);
                break;

            case OP_3DUP:
                if (stack.size() < 3) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                CopyToTop(stack, 3, 3);
                break;

            case OP_2OVER:
                if (stack.size() < 4) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                CopyToTop(stack, 4, 2);
                break;

            case OP_2ROT: {
                if (stack.size() < 6) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                valtype a{StackTop(stack, -6)};
                valtype b{StackTop(stack, -5)};
                stack.erase(stack.end() - 6, stack.end() - 4);
                stack.push_back(std::move(a));
                stack.push_back(std::move(b));
                break;
            }

            case OP_2SWAP:
                if (stack.size() < 4) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                std::swap(StackTop(stack, -4), StackTop(stack, -2));
                std::swap(StackTop(stack, -3), StackTop(stack, -1));
                break;

            case OP_IFDUP:
                if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                if (CastToBool(StackTop(stack, -1))) CopyToTop(stack, 1, 1);
                break;

            case OP_DEPTH:
                stack.push_back(CScriptNum::serialize(static_cast<int64_t>(stack.size())));
                break;

            case OP_DROP:
                if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                popstack(stack);
                break;

            case OP_DUP:
                if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                CopyToTop(stack, 1, 1);
                break;

            case OP_NIP:
                if (stack.size() < 2) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                stack.erase(stack.end() - 2);
                break;

            case OP_OVER:
                if (stack.size() < 2) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                CopyToTop(stack, 2, 1);
                break;

            case OP_PICK:
            case OP_ROLL: {
                if (stack.size() < 2) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                const int n{CScriptNum{StackTop(stack, -1), require_minimal}.getint()};
                popstack(stack);
                if (n < 0 || static_cast<size_t>(n) >= stack.size()) {
                    return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                }
                valtype picked{StackTop(stack, -n - 1)};
                if (opcode == OP_ROLL) stack.erase(stack.end() - n - 1);
                stack.push_back(std::move(picked));
                break;
            }

            case OP_ROT:
                if (stack.size() < 3) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                std::swap(StackTop(stack, -3), StackTop(stack, -2));
                std::swap(StackTop(stack, -2), StackTop(stack, -1));
                break;

            case OP_SWAP:
                if (stack.size() < 2) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                std::swap(StackTop(stack, -2), StackTop(stack, -1));
                break;

            case OP_TUCK: {
                if (stack.size() < 2) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                valtype top{StackTop(stack, -1)};
                stack.insert(stack.end() - 2, std::move(top));
                break;
            }

            case OP_SIZE: {
                if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                const int64_t size{static_cast<int64_t>(StackTop(stack, -1).size())};
                stack.push_back(CScriptNum::serialize(size));
                break;
            }

            // Bitwise logic
            case OP_EQUAL:
            case OP_EQUALVERIFY: {
                if (stack.size() < 2) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                const bool equal{StackTop(stack, -2) == StackTop(stack, -1)};
                popstack(stack);
                popstack(stack);
                stack.push_back(equal ? True() : False());
                if (opcode == OP_EQUALVERIFY) {
                    if (!equal) return SetError(serror, SCRIPT_ERR_EQUALVERIFY);
                    popstack(stack);
                }
                break;
            }

            // Numeric
            case OP_1ADD:
            case OP_1SUB:
            case OP_NEGATE:
            case OP_ABS:
            case OP_NOT:
            case OP_0NOTEQUAL: {
                if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                CScriptNum bn{StackTop(stack, -1), require_minimal};
                switch (opcode) {
                case OP_1ADD: bn += 1; break;
                case OP_1SUB: bn -= 1; break;
                case OP_NEGATE: bn = -bn; break;
                case OP_ABS: if (bn < 0) bn = -bn; break;
                case OP_NOT: bn = CScriptNum{bn == 0 ? 1 : 0}; break;
                case OP_0NOTEQUAL: bn = CScriptNum{bn != 0 ? 1 : 0}; break;
                default: Assert(false);
                }
                popstack(stack);
                stack.push_back(bn.getvch());
                break;
            }

            case OP_ADD:
            case OP_SUB:
            case OP_BOOLAND:
            case OP_BOOLOR:
            case OP_NUMEQUAL:
            case OP_NUMEQUALVERIFY:
            case OP_NUMNOTEQUAL:
            case OP_LESSTHAN:
            case OP_GREATERTHAN:
            case OP_LESSTHANOREQUAL:
            case OP_GREATERTHANOREQUAL:
            case OP_MIN:
            case OP_MAX: {
                if (stack.size() < 2) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                const CScriptNum a{StackTop(stack, -2), require_minimal};
                const CScriptNum b{StackTop(stack, -1), require_minimal};
                CScriptNum result{0};
                switch (opcode) {
                case OP_ADD: result = a + b; break;
                case OP_SUB: result = a - b; break;
                case OP_BOOLAND: result = CScriptNum{a != 0 && b != 0}; break;
                case OP_BOOLOR: result = CScriptNum{a != 0 || b != 0}; break;
                case OP_NUMEQUAL: result = CScriptNum{a == b}; break;
                case OP_NUMEQUALVERIFY: result = CScriptNum{a == b}; break;
                case OP_NUMNOTEQUAL: result = CScriptNum{a != b}; break;
                case OP_LESSTHAN: result = CScriptNum{a < b}; break;
                case OP_GREATERTHAN: result = CScriptNum{a > b}; break;
                case OP_LESSTHANOREQUAL: result = CScriptNum{a <= b}; break;
                case OP_GREATERTHANOREQUAL: result = CScriptNum{a >= b}; break;
                case OP_MIN: result = a < b ? a : b; break;
                case OP_MAX: result = a > b ? a : b; break;
                default: Assert(false);
                }
                popstack(stack);
                popstack(stack);
                stack.push_back(result.getvch());
                if (opcode == OP_NUMEQUALVERIFY) {
                    if (!CastToBool(StackTop(stack, -1))) return SetError(serror, SCRIPT_ERR_NUMEQUALVERIFY);
                    popstack(stack);
                }
                break;
            }

            case OP_WITHIN: {
                if (stack.size() < 3) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                const CScriptNum x{StackTop(stack, -3), require_minimal};
                const CScriptNum min{StackTop(stack, -2), require_minimal};
                const CScriptNum max{StackTop(stack, -1), require_minimal};
                const bool within{min <= x && x < max};
                popstack(stack);
                popstack(stack);
                popstack(stack);
                stack.push_back(within ? True() : False());
                break;
            }

            // Crypto
            case OP_RIPEMD160:
            case OP_SHA1:
            case OP_SHA256:
            case OP_HASH160:
            case OP_HASH256: {
                if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                const valtype& in{StackTop(stack, -1)};
                valtype hash((opcode == OP_RIPEMD160 || opcode == OP_SHA1 || opcode == OP_HASH160) ? 20 : 32);
                if (opcode == OP_RIPEMD160) {
                    CRIPEMD160().Write(in.data(), in.size()).Finalize(hash.data());
                } else if (opcode == OP_SHA1) {
                    CSha1Hasher().Write(in.data(), in.size()).Finalize(hash.data());
                } else if (opcode == OP_SHA256) {
                    CSHA256().Write(in.data(), in.size()).Finalize(hash.data());
                } else if (opcode == OP_HASH160) {
                    const uint160 digest{Hash160(in)};
                    std::copy(digest.begin(), digest.end(), hash.begin());
                } else {
                    const uint256 digest{Hash(in)};
                    std::copy(digest.begin(), digest.end(), hash.begin());
                }
                popstack(stack);
                stack.push_back(std::move(hash));
                break;
            }

            case OP_CODESEPARATOR:
                // Signatures after this point commit only to the script from here on.
                code_begin = pc;
                execdata.m_codeseparator_pos = opcode_pos;
                break;

            case OP_CHECKSIG:
            case OP_CHECKSIGVERIFY: {
                if (stack.size() < 2) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                const valtype& sig{StackTop(stack, -2)};
                const valtype& pubkey{StackTop(stack, -1)};
                bool success{true};
                if (!EvalChecksig(sig, pubkey, code_begin, pend, execdata, flags, checker, sigversion, serror,
                                  success)) {
                    return false;
                }
                popstack(stack);
                popstack(stack);
                stack.push_back(success ? True() : False());
                if (opcode == OP_CHECKSIGVERIFY) {
                    if (!success) return SetError(serror, SCRIPT_ERR_CHECKSIGVERIFY);
                    popstack(stack);
                }
                break;
            }

            case OP_CHECKSIGADD: {
                if (sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) {
                    return SetError(serror, SCRIPT_ERR_BAD_OPCODE);
                }
                if (stack.size() < 3) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                const valtype& sig{StackTop(stack, -3)};
                const CScriptNum n{StackTop(stack, -2), require_minimal};
                const valtype& pubkey{StackTop(stack, -1)};
                bool success{true};
                if (!EvalChecksig(sig, pubkey, code_begin, pend, execdata, flags, checker, sigversion, serror,
                                  success)) {
                    return false;
                }
                popstack(stack);
                popstack(stack);
                popstack(stack);
                stack.push_back((n + (success ? 1 : 0)).getvch());
                break;
            }

            case OP_CHECKMULTISIG:
            case OP_CHECKMULTISIGVERIFY: {
                if (sigversion == SigVersion::TAPSCRIPT) return SetError(serror, SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG);

                // Positions count from the top: 1 is the top element.
                int i{1};
                if (static_cast<int>(stack.size()) < i) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                int keys_count{CScriptNum{StackTop(stack, -i), require_minimal}.getint()};
                if (keys_count < 0 || keys_count > MAX_PUBKEYS_PER_MULTISIG) {
                    return SetError(serror, SCRIPT_ERR_PUBKEY_COUNT);
                }
                op_count += keys_count;
                if (op_count > MAX_OPS_PER_SCRIPT) return SetError(serror, SCRIPT_ERR_OP_LIMIT);
                int ikey{++i};
                // The number of elements whose emptiness NULLFAIL does not demand: the count, the keys and the signature count.
                int ikey2{keys_count + 2};
                i += keys_count;
                if (static_cast<int>(stack.size()) < i) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);

                int sigs_count{CScriptNum{StackTop(stack, -i), require_minimal}.getint()};
                if (sigs_count < 0 || sigs_count > keys_count) return SetError(serror, SCRIPT_ERR_SIG_COUNT);
                int isig{++i};
                i += sigs_count;
                if (static_cast<int>(stack.size()) < i) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);

                CScript script_code(code_begin, pend);
                if (sigversion == SigVersion::BASE) {
                    for (int k{0}; k < sigs_count; ++k) {
                        if (!RemoveSignatureFromScriptCode(script_code, StackTop(stack, -isig - k), flags, serror)) {
                            return false;
                        }
                    }
                }

                // Keys are tried in order and never again once passed, so signatures must come in key order.
                bool success{true};
                while (success && sigs_count > 0) {
                    const valtype& sig{StackTop(stack, -isig)};
                    const valtype& pubkey{StackTop(stack, -ikey)};
                    if (!CheckSignatureEncoding(sig, flags, serror) ||
                        !CheckPubKeyEncoding(pubkey, flags, sigversion, serror)) {
                        return false;
                    }
                    if (checker.CheckECDSASignature(sig, pubkey, script_code, sigversion)) {
                        ++isig;
                        --sigs_count;
                    }
                    ++ikey;
                    --keys_count;
                    if (sigs_count > keys_count) success = false;
                }

                while (i-- > 1) {
                    if (!success && (flags & SCRIPT_VERIFY_NULLFAIL) != 0 && ikey2 == 0 &&
                        !StackTop(stack, -1).empty()) {
                        return SetError(serror, SCRIPT_ERR_SIG_NOT_EMPTY);
                    }
                    if (ikey2 > 0) --ikey2;
                    popstack(stack);
                }

                // One element more than counted is consumed; NULLDUMMY pins it to empty against malleation.
                if (stack.empty()) return SetError(serror, SCRIPT_ERR_STACK_UNDERFLOW);
                if ((flags & SCRIPT_VERIFY_NULLDUMMY) != 0 && !StackTop(stack, -1).empty()) {
                    return SetError(serror, SCRIPT_ERR_DUMMY_NOT_ZERO);
                }
                popstack(stack);

                stack.push_back(success ? True() : False());
                if (opcode == OP_CHECKMULTISIGVERIFY) {
                    if (!success) return SetError(serror, SCRIPT_ERR_CHECKMULTISIGVERIFY);
                    popstack(stack);
                }
                break;
            }

            default:
                // OP_VERIF and OP_VERNOTIF (also in dead branches), OP_RESERVED, OP_VER,
                // OP_RESERVED1, OP_RESERVED2 and the unassigned codes.
                return SetError(serror, SCRIPT_ERR_BAD_OPCODE);
            }
        }

        if (stack.size() + altstack.size() > MAX_STACK_SIZE) return SetError(serror, SCRIPT_ERR_STACK_LIMIT);
        ++opcode_pos;
    }

    if (!exec_stack.empty()) return SetError(serror, SCRIPT_ERR_BAD_IF);
    return SetSuccess(serror);
}

} // namespace

void popstack(std::vector<valtype>& stack)
{
    if (stack.empty()) throw script_stack_error("popstack(): stack empty");
    stack.pop_back();
}

bool CastToBool(const valtype& element)
{
    for (size_t i{0}; i < element.size(); ++i) {
        if (element[i] != 0) {
            // Negative zero: only the sign bit set, in the last byte.
            return !(i == element.size() - 1 && element[i] == 0x80);
        }
    }
    return false;
}

int FindAndDelete(CScript& script, const CScript& pattern)
{
    int found{0};
    if (pattern.empty()) return found;
    CScript result;
    CScript::const_iterator pc{script.begin()};
    CScript::const_iterator copied_to{script.begin()};
    const CScript::const_iterator end{script.end()};
    opcodetype opcode;
    do {
        result.insert(result.end(), copied_to, pc);
        while (static_cast<size_t>(end - pc) >= pattern.size() && std::equal(pattern.begin(), pattern.end(), pc)) {
            pc += pattern.size();
            ++found;
        }
        copied_to = pc;
    } while (script.GetOp(pc, opcode));

    if (found > 0) {
        result.insert(result.end(), copied_to, end);
        script = std::move(result);
    }
    return found;
}

bool EvalScript(std::vector<valtype>& stack, const CScript& script, script_verify_flags flags,
                const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionData& execdata,
                ScriptError_t* serror)
{
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 || sigversion == SigVersion::TAPSCRIPT);

    SetError(serror, SCRIPT_ERR_UNKNOWN);
    if ((sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) &&
        script.size() > static_cast<size_t>(MAX_SCRIPT_SIZE)) {
        return SetError(serror, SCRIPT_ERR_SCRIPT_TOO_BIG);
    }
    try {
        return RunScript(stack, script, flags, checker, sigversion, execdata, serror);
    } catch (const scriptnum_error&) {
        return SetError(serror, SCRIPT_ERR_NUMBER_ENCODING);
    } catch (const script_stack_error&) {
        return SetError(serror, SCRIPT_ERR_UNKNOWN);
    }
}

bool EvalScript(std::vector<valtype>& stack, const CScript& script, script_verify_flags flags,
                const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError_t* serror)
{
    ScriptExecutionData execdata;
    return EvalScript(stack, script, flags, checker, sigversion, execdata, serror);
}
