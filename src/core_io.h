// Transactions between their byte form and the hex text of the external
// interfaces.
//
// Thread-safety: pure functions.
#ifndef QUENTA_CORE_IO_H
#define QUENTA_CORE_IO_H

#include <string_view>

struct CMutableTransaction;

/**
 * Reads a whole transaction from hex. With `try_witness` the witness form is
 * read; with `try_no_witness` the legacy form. A reading counts only when it
 * consumes every byte. When both succeed the witness reading wins unless only
 * the legacy one passes TxScriptsWithinLimits. `tx` is replaced only on true.
 */
[[nodiscard]] bool TxFromHex(CMutableTransaction& tx, std::string_view hex, bool try_no_witness = false,
                             bool try_witness = true);

/** Every input script (not of a coinbase) and every output script has valid operations and fits the script size limit. */
bool TxScriptsWithinLimits(const CMutableTransaction& tx);

#endif // QUENTA_CORE_IO_H
