// The outcomes of evaluating a script, and their messages.
// Thread-safety: constants and a pure function.
#ifndef QUENTA_SCRIPT_SCRIPT_ERROR_H
#define QUENTA_SCRIPT_SCRIPT_ERROR_H

#include <string>

/**
 * Why a script check failed (or SCRIPT_ERR_OK). The numbers are fixed; the
 * underlying type lets a stored or received number outside the table be held.
 */
enum ScriptError_t : int {
    SCRIPT_ERR_OK = 0,
    SCRIPT_ERR_UNKNOWN,
    SCRIPT_ERR_FALSE_RESULT,
    SCRIPT_ERR_OP_RETURN,
    SCRIPT_ERR_NUMBER_ENCODING,

    // Limits
    SCRIPT_ERR_SCRIPT_TOO_BIG,
    SCRIPT_ERR_PUSH_SIZE,
    SCRIPT_ERR_OP_LIMIT,
    SCRIPT_ERR_STACK_LIMIT,
    SCRIPT_ERR_SIG_COUNT,
    SCRIPT_ERR_PUBKEY_COUNT,

    // Failed verify operations
    SCRIPT_ERR_VERIFY,
    SCRIPT_ERR_EQUALVERIFY,
    SCRIPT_ERR_CHECKMULTISIGVERIFY,
    SCRIPT_ERR_CHECKSIGVERIFY,
    SCRIPT_ERR_NUMEQUALVERIFY,

    // Logical and stack errors
    SCRIPT_ERR_BAD_OPCODE,
    SCRIPT_ERR_DISABLED_OPCODE,
    SCRIPT_ERR_STACK_UNDERFLOW,
    SCRIPT_ERR_ALTSTACK_UNDERFLOW,
    SCRIPT_ERR_BAD_IF,

    // Lock times
    SCRIPT_ERR_NEGATIVE_LOCKTIME,
    SCRIPT_ERR_LOCKTIME_UNMET,

    // Malleability and encoding rules
    SCRIPT_ERR_SIGHASH_TYPE,
    SCRIPT_ERR_SIG_DER,
    SCRIPT_ERR_NONMINIMAL_PUSH,
    SCRIPT_ERR_SIG_NOT_PUSHONLY,
    SCRIPT_ERR_HIGH_S,
    SCRIPT_ERR_DUMMY_NOT_ZERO,
    SCRIPT_ERR_PUBKEY_FORMAT,
    SCRIPT_ERR_NOT_CLEAN_STACK,
    SCRIPT_ERR_NONMINIMAL_IF,
    SCRIPT_ERR_SIG_NOT_EMPTY,

    // Soft-fork upgrade reservations
    SCRIPT_ERR_UPGRADABLE_NOP,
    SCRIPT_ERR_UPGRADABLE_WITNESS_VERSION,
    SCRIPT_ERR_UPGRADABLE_TAPROOT_VERSION,
    SCRIPT_ERR_UPGRADABLE_OP_SUCCESS,
    SCRIPT_ERR_UPGRADABLE_PUBKEY_TYPE,

    // Witness programs
    SCRIPT_ERR_WITNESS_PROGRAM_LENGTH,
    SCRIPT_ERR_WITNESS_EMPTY,
    SCRIPT_ERR_WITNESS_HASH_MISMATCH,
    SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_EMPTY,
    SCRIPT_ERR_WITNESS_P2SH_SCRIPTSIG,
    SCRIPT_ERR_WITNESS_UNEXPECTED,
    SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY,

    // Taproot and tapscript
    SCRIPT_ERR_SCHNORR_SIG_SIZE,
    SCRIPT_ERR_SCHNORR_HASHTYPE,
    SCRIPT_ERR_SCHNORR_SIG,
    SCRIPT_ERR_CONTROL_BLOCK_SIZE,
    SCRIPT_ERR_VALIDATION_WEIGHT,
    SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG,
    SCRIPT_ERR_TAPSCRIPT_MINIMALIF,
    SCRIPT_ERR_TAPSCRIPT_EMPTY_PUBKEY,

    // Constant scriptCode
    SCRIPT_ERR_CODESEPARATOR_NON_WITNESS,
    SCRIPT_ERR_SIG_IN_SCRIPTCODE,
};

/** The message of an error code; "unknown error" for any value outside the table. */
std::string ScriptErrorString(ScriptError_t error);

/** Reports success where the caller asked for an error code (`serror` may be null); returns true. */
inline bool SetSuccess(ScriptError_t* serror)
{
    if (serror != nullptr) *serror = SCRIPT_ERR_OK;
    return true;
}

/** Reports `error` where the caller asked for an error code (`serror` may be null); returns false. */
inline bool SetError(ScriptError_t* serror, ScriptError_t error)
{
    if (serror != nullptr) *serror = error;
    return false;
}

#endif // QUENTA_SCRIPT_SCRIPT_ERROR_H
