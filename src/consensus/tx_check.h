// The context-free transaction check: the consensus rules a transaction must
// meet on its own, without the chain, the coins or the mempool.
// Thread-safety: a pure function of its arguments.
#ifndef QUENTA_CONSENSUS_TX_CHECK_H
#define QUENTA_CONSENSUS_TX_CHECK_H

class CTransaction;
class TxValidationState;

/**
 * Inputs and outputs present, at most 1,000,000 bytes without witness, every
 * amount and the running total in money range, no outpoint spent twice, and a
 * coinbase script of 2 to 100 bytes or no null outpoint. On the first broken
 * rule records TX_CONSENSUS with its reject reason in state and returns false;
 * otherwise leaves state untouched. After success GetValueOut cannot throw.
 */
[[nodiscard]] bool CheckTransaction(const CTransaction& tx, TxValidationState& state);

#endif // QUENTA_CONSENSUS_TX_CHECK_H
