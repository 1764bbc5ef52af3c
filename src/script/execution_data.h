// What a script run is: its signature version, and the per-input values that
// the runs of one input share with signature hashing.
//
// Thread-safety: plain values owned by the caller of one input's check.
#ifndef QUENTA_SCRIPT_EXECUTION_DATA_H
#define QUENTA_SCRIPT_EXECUTION_DATA_H

#include <uint256.h>

#include <cstdint>
#include <optional>

/** Which rules a script runs under and which signature hash its signatures commit to. */
enum class SigVersion : int {
    BASE = 0,       //!< scriptSig, scriptPubKey and P2SH redeem script
    WITNESS_V0 = 1, //!< witness version 0 scripts
    TAPROOT = 2,    //!< taproot key path: signatures only, never executed
    TAPSCRIPT = 3,  //!< taproot script path, leaf version 0xc0
};

/**
 * Values one input's verification computes once and its signature checks read.
 * Each value has a flag saying it was set; a reader asserts the flag first.
 * A default value has every flag false and every value zero.
 */
struct ScriptExecutionData {
    /** Tap-leaf hash of the executed leaf. */
    bool m_tapleaf_hash_init{false};
    uint256 m_tapleaf_hash;

    /** Opcode position of the last executed OP_CODESEPARATOR, 0xFFFFFFFF for none. */
    bool m_codeseparator_pos_init{false};
    uint32_t m_codeseparator_pos{0};

    /** Whether the taproot witness has an annex, and SHA-256 of its compact-size length and bytes. */
    bool m_annex_init{false};
    bool m_annex_present{false};
    uint256 m_annex_hash;

    /** Tapscript validation weight still available to signature checks. */
    bool m_validation_weight_left_init{false};
    int64_t m_validation_weight_left{0};

    /** SHA-256 of the output at the input's index, filled by the first SIGHASH_SINGLE taproot hash. */
    std::optional<uint256> m_output_hash;
};

#endif // QUENTA_SCRIPT_EXECUTION_DATA_H
