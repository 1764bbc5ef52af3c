// The verification flags: one bit per optional script rule, and the text names
// under which flag words are shown (for example in a block's "script_flags").
//
// Every script check takes a flag word; the interpreter only reads it and does
// not know whether a bit is a consensus or a policy rule. Bits 21 and above have
// no meaning.
// Thread-safety: constants; the name map is built once under the language's
// static initialisation and is read-only afterwards.
#ifndef QUENTA_SCRIPT_VERIFY_FLAGS_H
#define QUENTA_SCRIPT_VERIFY_FLAGS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

/** A word of SCRIPT_VERIFY_ bits. */
using script_verify_flags = uint64_t;

inline constexpr script_verify_flags SCRIPT_VERIFY_NONE{0};
/** Evaluate P2SH redeem scripts. */
inline constexpr script_verify_flags SCRIPT_VERIFY_P2SH{1ULL << 0};
/** Defined hash types; compressed or uncompressed public keys only. */
inline constexpr script_verify_flags SCRIPT_VERIFY_STRICTENC{1ULL << 1};
/** Strict DER signatures. */
inline constexpr script_verify_flags SCRIPT_VERIFY_DERSIG{1ULL << 2};
/** S at most half the curve order. */
inline constexpr script_verify_flags SCRIPT_VERIFY_LOW_S{1ULL << 3};
/** The extra element OP_CHECKMULTISIG consumes must be empty. */
inline constexpr script_verify_flags SCRIPT_VERIFY_NULLDUMMY{1ULL << 4};
/** The scriptSig must be push-only. */
inline constexpr script_verify_flags SCRIPT_VERIFY_SIGPUSHONLY{1ULL << 5};
/** Minimal pushes and minimal script numbers. */
inline constexpr script_verify_flags SCRIPT_VERIFY_MINIMALDATA{1ULL << 6};
/** Reject OP_NOP1 and OP_NOP4..OP_NOP10. */
inline constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS{1ULL << 7};
/** Exactly one element left after verification; needs P2SH and WITNESS. */
inline constexpr script_verify_flags SCRIPT_VERIFY_CLEANSTACK{1ULL << 8};
/** OP_CHECKLOCKTIMEVERIFY is active. */
inline constexpr script_verify_flags SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY{1ULL << 9};
/** OP_CHECKSEQUENCEVERIFY is active. */
inline constexpr script_verify_flags SCRIPT_VERIFY_CHECKSEQUENCEVERIFY{1ULL << 10};
/** Verify witness programs; needs P2SH. */
inline constexpr script_verify_flags SCRIPT_VERIFY_WITNESS{1ULL << 11};
/** Reject unknown witness versions and program sizes. */
inline constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM{1ULL << 12};
/** Minimal OP_IF/OP_NOTIF argument in witness v0 scripts. */
inline constexpr script_verify_flags SCRIPT_VERIFY_MINIMALIF{1ULL << 13};
/** A failed signature check needs an empty signature. */
inline constexpr script_verify_flags SCRIPT_VERIFY_NULLFAIL{1ULL << 14};
/** Compressed keys only in witness v0 scripts. */
inline constexpr script_verify_flags SCRIPT_VERIFY_WITNESS_PUBKEYTYPE{1ULL << 15};
/** No OP_CODESEPARATOR and no signature inside the script code of legacy scripts. */
inline constexpr script_verify_flags SCRIPT_VERIFY_CONST_SCRIPTCODE{1ULL << 16};
/** Verify taproot spends. */
inline constexpr script_verify_flags SCRIPT_VERIFY_TAPROOT{1ULL << 17};
/** Reject unknown tap-leaf versions. */
inline constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION{1ULL << 18};
/** Reject tapscripts holding an OP_SUCCESS opcode. */
inline constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS{1ULL << 19};
/** Reject unknown tapscript public-key types. */
inline constexpr script_verify_flags SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE{1ULL << 20};

/** Every flag's name (the constant's name without SCRIPT_VERIFY_) and bit number, ordered by name bytes. */
const std::map<std::string, uint8_t>& GetScriptFlagNameMap();

/**
 * The names of the bits set in flags, in name order; bits without a name follow
 * as one entry "0x%08x" of what is left. Empty for 0.
 */
std::vector<std::string> GetScriptFlagNames(script_verify_flags flags);

#endif // QUENTA_SCRIPT_VERIFY_FLAGS_H
