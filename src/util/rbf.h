// Opt-in replaceability of a transaction, read from its own inputs.
// Thread-safety: pure function.
#ifndef QUENTA_UTIL_RBF_H
#define QUENTA_UTIL_RBF_H

#include <cstdint>

/** The highest input sequence number that still signals that the transaction may be replaced. */
inline constexpr uint32_t MAX_RBF_SEQUENCE{0xfffffffd};

/** True when any input's nSequence is at most MAX_RBF_SEQUENCE; a transaction without inputs signals nothing. */
template <typename Tx>
bool SignalsReplaceability(const Tx& tx)
{
    for (const auto& txin : tx.vin) {
        if (txin.nSequence <= MAX_RBF_SEQUENCE) return true;
    }
    return false;
}

#endif // QUENTA_UTIL_RBF_H
