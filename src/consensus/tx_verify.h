// Transaction rules that need context beyond the transaction itself: whether
// its absolute lock time lets it into a block, and how many signature
// operations its scripts count before any input is known.
//
// Thread-safety: pure functions.
#ifndef QUENTA_CONSENSUS_TX_VERIFY_H
#define QUENTA_CONSENSUS_TX_VERIFY_H

#include <cstdint>

class CTransaction;

/**
 * Whether `tx` may be included in a block at `block_height` with lock-time
 * cut-off `block_time`: no lock time, a lock time (a height below
 * LOCKTIME_THRESHOLD, a time from it on) strictly below the block's, or every
 * input sequence final.
 */
bool IsFinalTx(const CTransaction& tx, int block_height, int64_t block_time);

/** Signature operations of every input and output script, counted without executing them (multisig as 20). */
unsigned int GetLegacySigOpCount(const CTransaction& tx);

#endif // QUENTA_CONSENSUS_TX_VERIFY_H
