// Signature hashing: the 32-byte message a signature commits to, under the
// legacy scheme (SigVersion::BASE), the BIP143 scheme (SigVersion::WITNESS_V0)
// and the BIP341/BIP342 scheme (SigVersion::TAPROOT, SigVersion::TAPSCRIPT).
// Every byte of every message is consensus-critical.
//
// Three things keep the hashing linear in the transaction's size: the
// transaction-wide digests of PrecomputedTransactionData, computed once; the
// per-input midstates of SigHashCache; and the tagged-hash prefixes, absorbed
// once at start-up.
//
// Thread-safety: PrecomputedTransactionData is filled once, before the input
// checks start, and then shared read-only by them. A SigHashCache belongs to one
// input check (one thread). The tagged-hash writers are only ever copied.
#ifndef QUENTA_SCRIPT_SIGHASH_H
#define QUENTA_SCRIPT_SIGHASH_H

#include <consensus/amount.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <script/execution_data.h>
#include <script/script.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

/** Hash types. SIGHASH_DEFAULT exists only for taproot and commits to all outputs like SIGHASH_ALL. */
enum : int32_t {
    SIGHASH_DEFAULT = 0x00,
    SIGHASH_ALL = 0x01,
    SIGHASH_NONE = 0x02,
    SIGHASH_SINGLE = 0x03,
    SIGHASH_ANYONECANPAY = 0x80,
};

/** What a hash function does when the data it needs were not supplied. */
enum class MissingDataBehavior : int {
    ABORT = 0, //!< stop the program: a caller that must have supplied the data did not
    FAIL = 1,  //!< return false
};

/** Applies the behaviour: returns false for FAIL and stops the program otherwise. */
bool HandleMissingData(MissingDataBehavior mdb);

/** The tagged-hash prefixes "TapSighash", "TapLeaf" and "TapBranch". Copy them; never write to them. */
extern const HashWriter g_tapsighash_hasher;
extern const HashWriter g_tapleaf_hasher;
extern const HashWriter g_tapbranch_hasher;

/** Single SHA-256 of every input's outpoint (32-byte txid, 4-byte index), in input order. */
template <typename T>
uint256 GetPrevoutsSHA256(const T& tx);
/** Single SHA-256 of every output (8-byte amount, compact-size script length, script), in order. */
template <typename T>
uint256 GetOutputsSHA256(const T& tx);
/** Single SHA-256 of the scripts (compact-size length, bytes) of the spent outputs, in order. */
uint256 GetSpentScriptsSHA256(const std::vector<CTxOut>& outputs_spent);

/**
 * Digests of one transaction shared by the signature checks of all its inputs.
 * The taproot digests need the outputs being spent; without them every taproot
 * signature hash meets the missing-data behaviour of its checker.
 */
struct PrecomputedTransactionData {
    // Single SHA-256 digests (BIP341).
    uint256 m_prevouts_sha256;
    uint256 m_sequences_sha256;
    uint256 m_outputs_sha256;
    uint256 m_spent_amounts_sha256;
    uint256 m_spent_scripts_sha256;
    /** The five digests above are valid. */
    bool m_taproot_ready{false};

    // SHA-256 of the single digests, that is double SHA-256 of the data (BIP143).
    uint256 m_bip143_prevouts;
    uint256 m_bip143_sequences;
    uint256 m_bip143_outputs;
    /** The three BIP143 digests are valid. */
    bool m_bip143_ready{false};

    /** The outputs spent by the inputs, in input order. */
    std::vector<CTxOut> m_spent_outputs;
    /** m_spent_outputs holds one output per input. */
    bool m_spent_outputs_ready{false};

    PrecomputedTransactionData() = default;
    /** Init(tx, no spent outputs, force = false). */
    template <typename T>
    explicit PrecomputedTransactionData(const T& tx);

    /**
     * Takes over the spent outputs (none, or one per input) and computes the
     * digest families the inputs' shapes call for: BIP143 for a witness input
     * that does not spend a 34-byte output starting with OP_1, taproot for one
     * that does (known only with the spent outputs). force computes both
     * families (taproot still only with the spent outputs).
     * Spent outputs may be supplied only once; a second time, or a count other
     * than the number of inputs, stops the program.
     */
    template <typename T>
    void Init(const T& tx, std::vector<CTxOut>&& spent_outputs, bool force = false);
};

/**
 * Hash-writer midstates of one input, one per hash-type class, each over a
 * given script code: a further signature of the same class over the same
 * script code only appends its hash type. Legacy and BIP143 share the classes.
 */
class SigHashCache
{
    std::array<std::optional<std::pair<CScript, HashWriter>>, 6> m_entries;

    /** all 0, none 1, single 2, and 3 more with anyone-can-pay. */
    static size_t CacheIndex(int32_t hash_type);

public:
    /** Replaces writer by the stored midstate when the class's entry holds this script code. */
    bool Load(int32_t hash_type, const CScript& script_code, HashWriter& writer) const;
    /** Replaces the class's entry by copies of the script code and writer. */
    void Store(int32_t hash_type, const CScript& script_code, const HashWriter& writer);
};

/**
 * The legacy (BASE) or BIP143 (WITNESS_V0) signature hash of input n_in. Every
 * hash type is hashed (bases other than NONE and SINGLE act as ALL). A legacy
 * SIGHASH_SINGLE without a matching output yields the value one. txdata and
 * cache are optional. n_in must be below the number of inputs.
 */
template <typename T>
uint256 SignatureHash(const CScript& script_code, const T& tx, unsigned int n_in, int32_t hash_type,
                      const CAmount& amount, SigVersion sigversion,
                      const PrecomputedTransactionData* txdata = nullptr, SigHashCache* cache = nullptr);

/**
 * The BIP341 (TAPROOT) or BIP342 (TAPSCRIPT) signature hash of input in_pos.
 * False when the hash type is not allowed, when SIGHASH_SINGLE has no output at
 * in_pos, or when the taproot digests are missing and mdb is FAIL. Fills
 * execdata's output hash on first use under SIGHASH_SINGLE.
 */
template <typename T>
[[nodiscard]] bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx, uint32_t in_pos,
                                        uint8_t hash_type, SigVersion sigversion,
                                        const PrecomputedTransactionData& txdata, MissingDataBehavior mdb);

#endif // QUENTA_SCRIPT_SIGHASH_H
