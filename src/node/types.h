// Outcomes of handing a transaction to the node for submission and relay, and
// the checks a miner asks for when testing a block.
// Thread-safety: plain values.
#ifndef QUENTA_NODE_TYPES_H
#define QUENTA_NODE_TYPES_H

#include <cstdint>

namespace node {

/** Why submitting a transaction failed; the values are stable and map to RPC error codes. */
enum class TransactionError : int32_t {
    SUCCESS = 0,
    INPUTS_MISSING = 1,
    OUTPUTS_IN_UTXO_SET = 2,
    REJECTED_BY_MEMPOOL = 3,
    MEMPOOL_INTERNAL_ERROR = 4,
    FEE_ABOVE_MAXIMUM = 5,
    BURN_ABOVE_MAXIMUM = 6,
    PACKAGE_INVALID = 7,
    PRIVATE_QUEUE_FULL = 8,
};

/** Which checks a block test runs beyond those that need no proof of work or Merkle root. */
struct BlockCheckOptions {
    bool check_merkle_root{true};
    bool check_pow{true};
};

} // namespace node

#endif // QUENTA_NODE_TYPES_H
