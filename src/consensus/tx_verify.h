// Transaction rules that need context beyond the transaction itself: whether
// its absolute lock time lets it into a block, whether the relative lock times
// of its inputs (BIP68) are met, how much signature-operation cost it carries,
// and whether its inputs exist, are mature and pay for its outputs.
//
// None of these keeps state or logs; all but Consensus::CheckTxInputs report
// through their results only. Broken preconditions (documented per function)
// are programming errors that stop the program.
// Thread-safety: pure functions; the caller holds whatever lock guards the
// coins view and the block entries it passes.
#ifndef QUENTA_CONSENSUS_TX_VERIFY_H
#define QUENTA_CONSENSUS_TX_VERIFY_H

#include <consensus/amount.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <utility>
#include <vector>

class CBlockIndex;
class CCoinsViewCache;
class CTransaction;
class TxValidationState;

/** Lock-time flag: enforce the relative lock times of inputs. */
inline constexpr int LOCKTIME_VERIFY_SEQUENCE{1 << 0};

/**
 * Whether `tx` may be included in a block at `block_height` with lock-time
 * cut-off `block_time`: no lock time, a lock time (a height below
 * LOCKTIME_THRESHOLD, a time from it on) strictly below the block's, or every
 * input sequence final.
 */
bool IsFinalTx(const CTransaction& tx, int block_height, int64_t block_time);

/**
 * The relative locks of a transaction's inputs as (minimum height, minimum
 * time): the last height and median time past at which the transaction is
 * still locked; -1 means no constraint. Both are -1 unless the version is at
 * least 2 and `flags` has LOCKTIME_VERIFY_SEQUENCE.
 *
 * `prevHeights` holds, per input, the height of the block that created the
 * spent coin; the entry of an input whose relative lock is disabled is set to
 * 0. `block` is the entry of the block being built or checked, with an
 * ancestor at every height below it. A minimum height past the signed 32-bit
 * range saturates, which keeps the lock unmet.
 * Requires: one height per input.
 */
std::pair<int, int64_t> CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights,
                                               const CBlockIndex& block);

/**
 * Whether `block` is past both locks: its height above the minimum height and
 * its parent's median time past above the minimum time. Requires a parent.
 */
bool EvaluateSequenceLocks(const CBlockIndex& block, std::pair<int, int64_t> lock_pair);

/** EvaluateSequenceLocks of CalculateSequenceLocks. */
bool SequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights, const CBlockIndex& block);

/** Signature operations of every input and output script, counted without executing them (multisig as 20). */
unsigned int GetLegacySigOpCount(const CTransaction& tx);

/**
 * Signature operations of the redeem scripts of inputs that spend
 * pay-to-script-hash outputs, counted accurately; 0 for a coinbase.
 * Requires: every input's coin unspent in `inputs`.
 */
unsigned int GetP2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& inputs);

/**
 * The signature-operation cost: legacy and (with SCRIPT_VERIFY_P2SH) P2SH
 * operations at WITNESS_SCALE_FACTOR each, witness operations at 1 each. A
 * coinbase costs only its legacy operations.
 * Requires: every input's coin unspent in `inputs` (except for a coinbase).
 */
int64_t GetTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, script_verify_flags flags);

namespace Consensus {

/**
 * Checks that the inputs of a non-coinbase transaction are unspent in
 * `inputs`, that spent coinbase outputs are mature at `spend_height`, and that
 * every input amount, the input total and the fee are valid amounts with the
 * input total at least the output total. On success stores the fee in `txfee`
 * and returns true; otherwise records the first broken rule in `state` and
 * returns false, leaving `txfee` alone.
 * Requires: the transaction passed CheckTransaction.
 */
[[nodiscard]] bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                                 int spend_height, CAmount& txfee);

} // namespace Consensus

#endif // QUENTA_CONSENSUS_TX_VERIFY_H
