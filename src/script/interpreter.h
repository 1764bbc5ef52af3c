// The script interpreter: EvalScript runs one script over a stack; VerifyScript
// decides whether an input may spend an output (scriptSig, scriptPubKey, P2SH,
// witness v0 programs, taproot key and script paths). The taproot commitment
// helpers and the witness signature-operation count live here too.
//
// Script checks report failure through their result and a ScriptError_t; they
// do not throw. Only the interpreter's own exceptions (a malformed script
// number, an impossible stack access) are turned into script errors: anything
// else, such as running out of memory or a failed internal check, says nothing
// about the script and propagates to the caller.
//
// Thread-safety: no shared mutable state; the shared constants are built once
// under the language's static initialisation. Many threads verify different
// inputs at once.
#ifndef QUENTA_SCRIPT_INTERPRETER_H
#define QUENTA_SCRIPT_INTERPRETER_H

#include <script/execution_data.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/signature_checker.h>
#include <script/signature_encoding.h>
#include <script/verify_flags.h>
#include <uint256.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

/** Counted opcodes (above OP_16) a legacy or witness v0 script may execute or skip. */
inline constexpr int MAX_OPS_PER_SCRIPT{201};
/** Elements the stack and alt stack may hold together. */
inline constexpr unsigned int MAX_STACK_SIZE{1000};
/** Tapscript validation weight a non-empty signature costs. */
inline constexpr int64_t VALIDATION_WEIGHT_PER_SIGOP_PASSED{50};
/** Added to the witness size to form a tapscript's validation-weight budget. */
inline constexpr int64_t VALIDATION_WEIGHT_OFFSET{50};

/** First byte of a taproot annex. */
inline constexpr unsigned char ANNEX_TAG{0x50};
/** The leaf-version bits of a control block's first byte; bit 0 is the output key's parity. */
inline constexpr unsigned char TAPROOT_LEAF_MASK{0xfe};
/** The leaf version run as tapscript. */
inline constexpr unsigned char TAPROOT_LEAF_TAPSCRIPT{0xc0};
/** Control block: leaf version and parity byte, then the 32-byte internal key. */
inline constexpr size_t TAPROOT_CONTROL_BASE_SIZE{33};
/** One Merkle path node of a control block. */
inline constexpr size_t TAPROOT_CONTROL_NODE_SIZE{32};
inline constexpr size_t TAPROOT_CONTROL_MAX_NODE_COUNT{128};
inline constexpr size_t TAPROOT_CONTROL_MAX_SIZE{TAPROOT_CONTROL_BASE_SIZE +
                                                 TAPROOT_CONTROL_NODE_SIZE * TAPROOT_CONTROL_MAX_NODE_COUNT};

/** Program sizes of the witness programs with defined rules. */
inline constexpr size_t WITNESS_V0_KEYHASH_SIZE{20};
inline constexpr size_t WITNESS_V0_SCRIPTHASH_SIZE{32};
inline constexpr size_t WITNESS_V1_TAPROOT_SIZE{32};

/** Thrown by popstack on an empty stack; the interpreter turns it into SCRIPT_ERR_UNKNOWN. */
class script_stack_error : public std::runtime_error
{
public:
    explicit script_stack_error(const std::string& what) : std::runtime_error(what) {}
};

/** Removes the top element; throws script_stack_error "popstack(): stack empty" on an empty stack. */
void popstack(std::vector<std::vector<unsigned char>>& stack);

/** False for an element of zero bytes, possibly with the sign bit in the last (negative zero); true otherwise. */
bool CastToBool(const std::vector<unsigned char>& element);

/**
 * Removes every occurrence of pattern that starts at an opcode boundary of the
 * original script (consecutive ones at one boundary included); returns how many.
 * An empty pattern removes nothing.
 */
int FindAndDelete(CScript& script, const CScript& pattern);

/**
 * Runs script over stack under sigversion (BASE, WITNESS_V0 or TAPSCRIPT; TAPROOT
 * stops the program). True when the script ran to its end; the value it left is
 * the caller's to judge. The stack keeps whatever the script left, also on
 * failure. serror is SCRIPT_ERR_OK after success.
 */
[[nodiscard]] bool EvalScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script,
                              script_verify_flags flags, const BaseSignatureChecker& checker, SigVersion sigversion,
                              ScriptExecutionData& execdata, ScriptError_t* serror = nullptr);
/** As above with fresh execution data. */
[[nodiscard]] bool EvalScript(std::vector<std::vector<unsigned char>>& stack, const CScript& script,
                              script_verify_flags flags, const BaseSignatureChecker& checker, SigVersion sigversion,
                              ScriptError_t* serror = nullptr);

/** Tagged hash "TapLeaf" of the leaf version, the script's compact-size length and its bytes. */
uint256 ComputeTapleafHash(uint8_t leaf_version, std::span<const unsigned char> script);
/** Tagged hash "TapBranch" of the bytewise smaller of a and b, then the other: symmetric. */
uint256 ComputeTapbranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b);
/**
 * The Merkle root a control block commits to for a leaf: the leaf hash folded
 * with each path node in order. The control block's size must be valid.
 */
uint256 ComputeTaprootMerkleRoot(std::span<const unsigned char> control, const uint256& tapleaf_hash);

/**
 * Whether one input may spend one output: the scriptSig and scriptPubKey on a
 * shared stack, then as the flags allow the P2SH redeem script, a witness
 * program, and the clean-stack and unexpected-witness rules. A null witness
 * pointer means an empty witness. CLEANSTACK needs P2SH and WITNESS, and
 * WITNESS needs P2SH: other words stop the program.
 */
[[nodiscard]] bool VerifyScript(const CScript& script_sig, const CScript& script_pubkey,
                                const CScriptWitness* witness, script_verify_flags flags,
                                const BaseSignatureChecker& checker, ScriptError_t* serror = nullptr);

/**
 * The signature operations of an input's witness program (bare or nested in
 * P2SH): 1 for P2WPKH, the accurate count of the witness script for P2WSH, 0
 * otherwise and without WITNESS.
 */
size_t CountWitnessSigOps(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness& witness,
                          script_verify_flags flags);

#endif // QUENTA_SCRIPT_INTERPRETER_H
