// Types shared by the node, the wallet and the tools for partially signed transactions.
// Thread-safety: plain values.
#ifndef QUENTA_COMMON_TYPES_H
#define QUENTA_COMMON_TYPES_H

#include <cstdint>

namespace common {

/** Why filling or signing a partially signed transaction failed; the values are stable. */
enum class PSBTError : int32_t {
    MISSING_INPUTS = 0,
    SIGHASH_MISMATCH = 1,
    EXTERNAL_SIGNER_NOT_FOUND = 2,
    EXTERNAL_SIGNER_FAILED = 3,
    UNSUPPORTED = 4,
    INCOMPLETE = 5,
    INVALID_TX = 6,
};

} // namespace common

#endif // QUENTA_COMMON_TYPES_H
