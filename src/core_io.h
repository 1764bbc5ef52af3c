// Where transactions and amounts cross between their byte form and the text
// forms of the external interfaces: amounts as exact JSON numbers, and
// transactions read from hex with the rule that chooses between the witness
// and the legacy reading.
//
// Thread-safety: pure functions.
#ifndef QUENTA_CORE_IO_H
#define QUENTA_CORE_IO_H

#include <consensus/amount.h>
#include <json/univalue.h>

#include <string_view>

struct CMutableTransaction;

/** The amount in coins as a JSON number with the sign and exactly eight decimals ("-0.00000001"). */
UniValue AmountToUniv(CAmount amount);

/** Whether every script passes CScript::HasValidOps and fits MAX_SCRIPT_SIZE (input scripts of a coinbase exempt). */
bool TxScriptsWithinLimits(const CMutableTransaction& tx);

/**
 * Reads a transaction from hex. Each allowed reading must consume every byte;
 * the witness reading wins unless only the legacy one passes
 * TxScriptsWithinLimits. False, with `tx` untouched, for text that is not hex
 * or that no allowed reading decodes.
 */
[[nodiscard]] bool TxFromHex(CMutableTransaction& tx, std::string_view hex, bool try_no_witness, bool try_witness);

#endif // QUENTA_CORE_IO_H
