// The consensus rules of a transaction that need context beyond the
// transaction itself: finality of its absolute lock time at a block height and
// time, and the legacy signature-operation count of its scripts.
//
// None of these keeps state; all report through their results.
// Thread-safety: pure functions of their arguments.
#ifndef QUENTA_CONSENSUS_TX_VERIFY_H
#define QUENTA_CONSENSUS_TX_VERIFY_H

#include <cstdint>

class CTransaction;

/**
 * Whether a transaction may go into a block at this height and time: a zero
 * lock time, a lock time (a height below LOCKTIME_THRESHOLD, else a time)
 * strictly below the block's, or every input final.
 */
bool IsFinalTx(const CTransaction& tx, int block_height, int64_t block_time);

/** Signature operations of every input and output script, each multisig counted as MAX_PUBKEYS_PER_MULTISIG. */
unsigned int GetLegacySigOpCount(const CTransaction& tx);

#endif // QUENTA_CONSENSUS_TX_VERIFY_H
