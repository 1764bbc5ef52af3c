// Output script classification: `Solver` recognises the standard shapes of an
// output script and extracts their variable parts (hashes, keys, witness
// programs, multisig counts); the builders of the two bare key scripts
// (pay-to-public-key and bare multisig); and the matcher of the tapscript
// multi-signature shape (keys, OP_CHECKSIG / OP_CHECKSIGADD, threshold,
// OP_NUMEQUAL).
//
// Nothing here fails by error: a script of no known shape is NONSTANDARD and a
// malformed push simply does not match.
// Thread-safety: pure functions of their arguments.
#ifndef QUENTA_SCRIPT_SOLVER_H
#define QUENTA_SCRIPT_SOLVER_H

#include <script/script.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class CPubKey;

/** Most keys a tapscript multi-signature script may hold. */
inline constexpr unsigned int MAX_PUBKEYS_PER_MULTI_A{999};

/** The shapes of output scripts; the values are stable. */
enum class OutputScriptType {
    NONSTANDARD = 0,
    ANCHOR = 1,
    PUBKEY = 2,
    PUBKEYHASH = 3,
    SCRIPTHASH = 4,
    MULTISIG = 5,
    NULLDATA = 6,
    WITNESS_V0_SCRIPTHASH = 7,
    WITNESS_V0_KEYHASH = 8,
    WITNESS_V1_TAPROOT = 9,
    WITNESS_UNKNOWN = 10,
};

/** The user-visible name of a type ("pubkeyhash", "witness_unknown", …); a value outside the enumeration stops the program. */
std::string GetTxnOutputType(OutputScriptType type);

/**
 * Classifies an output script; the first shape that matches decides. The
 * solutions are cleared and then filled with the shape's variable parts:
 *   - SCRIPTHASH: [20-byte script hash];
 *   - WITNESS_V0_KEYHASH, WITNESS_V0_SCRIPTHASH, WITNESS_V1_TAPROOT: [program];
 *   - WITNESS_UNKNOWN: [one byte version, program];
 *   - PUBKEY: [key]; PUBKEYHASH: [20-byte key hash];
 *   - MULTISIG: [one byte required, key 1 … key n, one byte n];
 *   - ANCHOR, NULLDATA, NONSTANDARD: nothing.
 */
OutputScriptType Solver(const CScript& script_pub_key, std::vector<std::vector<unsigned char>>& solutions);

/** The key pushed as data, then OP_CHECKSIG; an invalid key pushes nothing (the byte 0x00). */
CScript GetScriptForRawPubKey(const CPubKey& pubkey);

/** The required count, the keys in order, their count, OP_CHECKMULTISIG. Neither count nor key is checked. */
CScript GetScriptForMultisig(int required, const std::vector<CPubKey>& keys);

/**
 * The small number an item of a script stands for, when it lies in [min, max]:
 * OP_1..OP_16, or a minimal push of a minimally encoded number of at most 4
 * bytes. Anything else, OP_0 included, gives nothing.
 */
std::optional<int> GetScriptNumber(opcodetype opcode, std::span<const unsigned char> data, int min, int max);

/**
 * Matches `<key 1> OP_CHECKSIG <key 2> OP_CHECKSIGADD … <key n> OP_CHECKSIGADD
 * <k> OP_NUMEQUAL` with 32-byte keys, 1 ≤ n ≤ MAX_PUBKEYS_PER_MULTI_A and
 * 1 ≤ k ≤ n. The returned key spans point into `script`, which must outlive them.
 */
std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> MatchMultiA(const CScript& script);

#endif // QUENTA_SCRIPT_SOLVER_H
