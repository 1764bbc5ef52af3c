// Single-SHA-256 digests over parts of a transaction's inputs, which the
// signature-hash precomputation of segregated-witness version 1 spends use.
// Pure functions; safe from any thread.
#ifndef QUENTA_PRIMITIVES_TRANSACTION_DIGESTS_H
#define QUENTA_PRIMITIVES_TRANSACTION_DIGESTS_H

#include <primitives/transaction.h>
#include <uint256.h>

#include <vector>

/** SHA-256 of the amounts of the outputs being spent, in order, each as 8 bytes little-endian. */
uint256 GetSpentAmountsSHA256(const std::vector<CTxOut>& outputs_spent);

/** SHA-256 of every input's sequence number in input order, each as 4 bytes little-endian. */
uint256 GetInputSequencesSHA256(const CTransaction& tx);
uint256 GetInputSequencesSHA256(const CMutableTransaction& tx);

#endif // QUENTA_PRIMITIVES_TRANSACTION_DIGESTS_H
