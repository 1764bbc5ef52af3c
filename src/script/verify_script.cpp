// Script verification: the scriptSig and scriptPubKey of one input, P2SH,
// witness programs and the taproot commitment.
#include <script/interpreter.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <pubkey.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <serialize.h>
#include <util/check.h>

#include <algorithm>

namespace {

using valtype = std::vector<unsigned char>;

const CScriptWitness& EmptyWitness()
{
    static const CScriptWitness empty;
    return empty;
}

/** Runs a witness script over a copy of the given elements and demands a single true element at the end. */
bool ExecuteWitnessScript(std::span<const valtype> stack_span, const CScript& script, script_verify_flags flags,
                          SigVersion sigversion, const BaseSignatureChecker& checker, ScriptExecutionData& execdata,
                          ScriptError_t* serror)
{
    std::vector<valtype> stack{stack_span.begin(), stack_span.end()};

    if (sigversion == SigVersion::TAPSCRIPT) {
        // OP_SUCCESS anywhere makes the spend valid unexecuted: later rules may give these
        // opcodes any meaning, so the walk must precede everything else.
        CScript::const_iterator pc{script.begin()};
        while (pc < script.end()) {
            opcodetype opcode;
            if (!script.GetOp(pc, opcode)) return SetError(serror, SCRIPT_ERR_BAD_OPCODE);
            if (IsOpSuccess(opcode)) {
                if ((flags & SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS) != 0) {
                    return SetError(serror, SCRIPT_ERR_UPGRADABLE_OP_SUCCESS);
                }
                return SetSuccess(serror);
            }
        }
        if (stack.size() > MAX_STACK_SIZE) return SetError(serror, SCRIPT_ERR_STACK_LIMIT);
    }

    for (const valtype& element : stack) {
        if (element.size() > MAX_SCRIPT_ELEMENT_SIZE) return SetError(serror, SCRIPT_ERR_PUSH_SIZE);
    }

    if (!EvalScript(stack, script, flags, checker, sigversion, execdata, serror)) return false;

    if (stack.size() != 1) return SetError(serror, SCRIPT_ERR_NOT_CLEAN_STACK);
    if (!CastToBool(stack.back())) return SetError(serror, SCRIPT_ERR_FALSE_RESULT);
    return true;
}

/** The output key must be the internal key of the control block tweaked with the Merkle root of the leaf. */
bool VerifyTaprootCommitment(std::span<const unsigned char> control, std::span<const unsigned char> program,
                             const uint256& tapleaf_hash)
{
    Assert(program.size() >= uint256::size());
    const XOnlyPubKey internal_key{control.subspan(1, TAPROOT_CONTROL_BASE_SIZE - 1)};
    const XOnlyPubKey output_key{program.first(uint256::size())};
    const uint256 merkle_root{ComputeTaprootMerkleRoot(control, tapleaf_hash)};
    return output_key.CheckTapTweak(internal_key, merkle_root, control[0] & 1);
}

bool VerifyWitnessProgram(const CScriptWitness& witness, int version, const valtype& program,
                          script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror,
                          bool is_p2sh)
{
    ScriptExecutionData execdata;
    std::span<const valtype> stack{witness.stack};

    if (version == 0) {
        if (program.size() == WITNESS_V0_SCRIPTHASH_SIZE) {
            if (stack.empty()) return SetError(serror, SCRIPT_ERR_WITNESS_EMPTY);
            const valtype& script_bytes{stack.back()};
            stack = stack.first(stack.size() - 1);
            const CScript exec_script(script_bytes.begin(), script_bytes.end());
            uint256 hash;
            CSHA256().Write(script_bytes.data(), script_bytes.size()).Finalize(hash.data());
            if (!std::equal(hash.begin(), hash.end(), program.begin(), program.end())) {
                return SetError(serror, SCRIPT_ERR_WITNESS_HASH_MISMATCH);
            }
            return ExecuteWitnessScript(stack, exec_script, flags, SigVersion::WITNESS_V0, checker, execdata, serror);
        }
        if (program.size() == WITNESS_V0_KEYHASH_SIZE) {
            // A wrong element count is a mismatch with the program, not a stack error.
            if (stack.size() != 2) return SetError(serror, SCRIPT_ERR_WITNESS_HASH_MISMATCH);
            CScript exec_script;
            exec_script << OP_DUP << OP_HASH160;
            exec_script.PushData(program);
            exec_script << OP_EQUALVERIFY << OP_CHECKSIG;
            return ExecuteWitnessScript(stack, exec_script, flags, SigVersion::WITNESS_V0, checker, execdata, serror);
        }
        return SetError(serror, SCRIPT_ERR_WITNESS_PROGRAM_LENGTH);
    }

    if (version == 1 && program.size() == WITNESS_V1_TAPROOT_SIZE && !is_p2sh) {
        if ((flags & SCRIPT_VERIFY_TAPROOT) == 0) return SetSuccess(serror);
        if (stack.empty()) return SetError(serror, SCRIPT_ERR_WITNESS_EMPTY);

        if (stack.size() >= 2 && !stack.back().empty() && stack.back()[0] == ANNEX_TAG) {
            const valtype& annex{stack.back()};
            HashWriter annex_writer{};
            annex_writer << annex;
            execdata.m_annex_hash = annex_writer.GetSHA256();
            execdata.m_annex_present = true;
            stack = stack.first(stack.size() - 1);
        } else {
            execdata.m_annex_present = false;
        }
        execdata.m_annex_init = true;

        if (stack.size() == 1) {
            // Key path: one signature by the output key itself.
            if (!checker.CheckSchnorrSignature(stack.front(), program, SigVersion::TAPROOT, execdata, serror)) {
                return false;
            }
            return SetSuccess(serror);
        }

        // Script path: the script and the control block proving it is committed to.
        const valtype& control{stack.back()};
        const valtype& script_bytes{stack[stack.size() - 2]};
        stack = stack.first(stack.size() - 2);
        if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
            (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
            return SetError(serror, SCRIPT_ERR_CONTROL_BLOCK_SIZE);
        }
        execdata.m_tapleaf_hash = ComputeTapleafHash(control[0] & TAPROOT_LEAF_MASK, script_bytes);
        if (!VerifyTaprootCommitment(control, program, execdata.m_tapleaf_hash)) {
            return SetError(serror, SCRIPT_ERR_WITNESS_HASH_MISMATCH);
        }
        execdata.m_tapleaf_hash_init = true;

        if ((control[0] & TAPROOT_LEAF_MASK) == TAPROOT_LEAF_TAPSCRIPT) {
            execdata.m_validation_weight_left =
                static_cast<int64_t>(SerializedSize(witness.stack)) + VALIDATION_WEIGHT_OFFSET;
            execdata.m_validation_weight_left_init = true;
            const CScript exec_script(script_bytes.begin(), script_bytes.end());
            return ExecuteWitnessScript(stack, exec_script, flags, SigVersion::TAPSCRIPT, checker, execdata, serror);
        }
        if ((flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION) != 0) {
            return SetError(serror, SCRIPT_ERR_UPGRADABLE_TAPROOT_VERSION);
        }
        return SetSuccess(serror);
    }

    if (!is_p2sh && CScript::IsPayToAnchor(version, program)) return true;

    // Versions, sizes and nestings without rules yet stay spendable for future rules to define.
    if ((flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM) != 0) {
        return SetError(serror, SCRIPT_ERR_UPGRADABLE_WITNESS_VERSION);
    }
    return true;
}

size_t WitnessSigOps(int version, const valtype& program, const CScriptWitness& witness)
{
    if (version == 0) {
        if (program.size() == WITNESS_V0_KEYHASH_SIZE) return 1;
        if (program.size() == WITNESS_V0_SCRIPTHASH_SIZE && !witness.stack.empty()) {
            const valtype& script_bytes{witness.stack.back()};
            return CScript(script_bytes.begin(), script_bytes.end()).GetSigOpCount(true);
        }
    }
    return 0;
}

} // namespace

uint256 ComputeTapleafHash(uint8_t leaf_version, std::span<const unsigned char> script)
{
    HashWriter writer{g_tapleaf_hasher};
    writer << leaf_version;
    WriteSizedBytes(writer, script);
    return writer.GetSHA256();
}

uint256 ComputeTapbranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b)
{
    HashWriter writer{g_tapbranch_hasher};
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) {
        writer.write(std::as_bytes(a));
        writer.write(std::as_bytes(b));
    } else {
        writer.write(std::as_bytes(b));
        writer.write(std::as_bytes(a));
    }
    return writer.GetSHA256();
}

uint256 ComputeTaprootMerkleRoot(std::span<const unsigned char> control, const uint256& tapleaf_hash)
{
    Assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    Assert(control.size() <= TAPROOT_CONTROL_MAX_SIZE);
    Assert((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE == 0);

    const size_t path_len{(control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE};
    uint256 k{tapleaf_hash};
    for (size_t i{0}; i < path_len; ++i) {
        const auto node{control.subspan(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i,
                                        TAPROOT_CONTROL_NODE_SIZE)};
        k = ComputeTapbranchHash(k, node);
    }
    return k;
}

bool VerifyScript(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                  script_verify_flags flags, const BaseSignatureChecker& checker, ScriptError_t* serror)
{
    if (witness == nullptr) witness = &EmptyWitness();
    bool had_witness{false};

    SetError(serror, SCRIPT_ERR_UNKNOWN);

    if ((flags & SCRIPT_VERIFY_SIGPUSHONLY) != 0 && !script_sig.IsPushOnly()) {
        return SetError(serror, SCRIPT_ERR_SIG_NOT_PUSHONLY);
    }

    // The two scripts run one after the other on one stack, never concatenated, so
    // that the scriptSig cannot reach into the scriptPubKey's control flow.
    std::vector<valtype> stack;
    std::vector<valtype> stack_copy;
    if (!EvalScript(stack, script_sig, flags, checker, SigVersion::BASE, serror)) return false;
    if ((flags & SCRIPT_VERIFY_P2SH) != 0) stack_copy = stack;
    if (!EvalScript(stack, script_pubkey, flags, checker, SigVersion::BASE, serror)) return false;
    if (stack.empty() || !CastToBool(stack.back())) return SetError(serror, SCRIPT_ERR_FALSE_RESULT);

    int witness_version;
    valtype witness_program;
    if ((flags & SCRIPT_VERIFY_WITNESS) != 0 && script_pubkey.IsWitnessProgram(witness_version, witness_program)) {
        had_witness = true;
        // Any scriptSig would reintroduce the malleability witness programs exist to remove.
        if (!script_sig.empty()) return SetError(serror, SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_EMPTY);
        if (!VerifyWitnessProgram(*witness, witness_version, witness_program, flags, checker, serror, false)) {
            return false;
        }
        // The scriptPubKey's own result stays on the stack; keep exactly it for the clean-stack rule.
        stack.resize(1);
    }

    if ((flags & SCRIPT_VERIFY_P2SH) != 0 && script_pubkey.IsPayToScriptHash()) {
        if (!script_sig.IsPushOnly()) return SetError(serror, SCRIPT_ERR_SIG_NOT_PUSHONLY);

        stack.swap(stack_copy);
        // The scriptSig is push-only and the hash comparison passed, so it pushed at least the redeem script.
        Assert(!stack.empty());
        const valtype& redeem_bytes{stack.back()};
        const CScript redeem_script(redeem_bytes.begin(), redeem_bytes.end());
        popstack(stack);

        if (!EvalScript(stack, redeem_script, flags, checker, SigVersion::BASE, serror)) return false;
        if (stack.empty() || !CastToBool(stack.back())) return SetError(serror, SCRIPT_ERR_FALSE_RESULT);

        if ((flags & SCRIPT_VERIFY_WITNESS) != 0 && redeem_script.IsWitnessProgram(witness_version, witness_program)) {
            had_witness = true;
            CScript single_push;
            single_push.PushData(std::span{redeem_script.data(), redeem_script.size()});
            if (script_sig != single_push) return SetError(serror, SCRIPT_ERR_WITNESS_P2SH_SCRIPTSIG);
            if (!VerifyWitnessProgram(*witness, witness_version, witness_program, flags, checker, serror, true)) {
                return false;
            }
            stack.resize(1);
        }
    }

    if ((flags & SCRIPT_VERIFY_CLEANSTACK) != 0) {
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        Assert((flags & SCRIPT_VERIFY_WITNESS) != 0);
        if (stack.size() != 1) return SetError(serror, SCRIPT_ERR_NOT_CLEAN_STACK);
    }

    if ((flags & SCRIPT_VERIFY_WITNESS) != 0) {
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        if (!had_witness && !witness->IsNull()) return SetError(serror, SCRIPT_ERR_WITNESS_UNEXPECTED);
    }

    return SetSuccess(serror);
}

size_t CountWitnessSigOps(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness& witness,
                          script_verify_flags flags)
{
    if ((flags & SCRIPT_VERIFY_WITNESS) == 0) return 0;
    Assert((flags & SCRIPT_VERIFY_P2SH) != 0);

    int version;
    valtype program;
    if (script_pubkey.IsWitnessProgram(version, program)) return WitnessSigOps(version, program, witness);

    if (!script_pubkey.IsPayToScriptHash()) return 0;
    const auto redeem_bytes{LastPushData(script_sig)};
    if (!redeem_bytes) return 0;
    const CScript redeem_script(redeem_bytes->begin(), redeem_bytes->end());
    if (redeem_script.IsWitnessProgram(version, program)) return WitnessSigOps(version, program, witness);
    return 0;
}
