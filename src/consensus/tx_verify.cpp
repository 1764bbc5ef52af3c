#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>

#include <algorithm>
#include <cassert>
#include <limits>

bool IsFinalTx(const CTransaction& tx, int block_height, int64_t block_time)
{
    if (tx.nLockTime == 0) return true;
    const int64_t lock_time{tx.nLockTime};
    if (lock_time < (lock_time < LOCKTIME_THRESHOLD ? int64_t{block_height} : block_time)) return true;
    for (const CTxIn& in : tx.vin) {
        if (in.nSequence != CTxIn::SEQUENCE_FINAL) return false;
    }
    return true;
}

std::pair<int, int64_t> CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights,
                                               const CBlockIndex& block)
{
    assert(prevHeights.size() == tx.vin.size());

    const bool enforce{tx.version >= 2 && (flags & LOCKTIME_VERIFY_SEQUENCE) != 0};
    if (!enforce) return {-1, -1};

    // Heights are summed in 64 bits: a coin height near the top of the range
    // plus a lock value must not wrap into a small, long-passed height.
    int64_t min_height{-1};
    int64_t min_time{-1};
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const uint32_t sequence{tx.vin[i].nSequence};
        if (sequence & CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG) {
            prevHeights[i] = 0;
            continue;
        }
        const int nCoinHeight{prevHeights[i]};
        const int64_t value{sequence & CTxIn::SEQUENCE_LOCKTIME_MASK};
        if (sequence & CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG) {
            // Time locks count from the median time past of the block before the coin's block.
            const CBlockIndex* ancestor{Assert(block.GetAncestor(std::max(nCoinHeight - 1, 0)))};
            min_time = std::max(min_time, ancestor->MedianTimePast() + (value << CTxIn::SEQUENCE_LOCKTIME_GRANULARITY) - 1);
        } else {
            min_height = std::max(min_height, int64_t{nCoinHeight} + value - 1);
        }
    }
    return {static_cast<int>(std::min<int64_t>(min_height, std::numeric_limits<int>::max())), min_time};
}

bool EvaluateSequenceLocks(const CBlockIndex& block, std::pair<int, int64_t> lock_pair)
{
    assert(block.pprev);
    const int64_t parent_time{block.pprev->MedianTimePast()};
    return lock_pair.first < block.nHeight && lock_pair.second < parent_time;
}

bool SequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights, const CBlockIndex& block)
{
    return EvaluateSequenceLocks(block, CalculateSequenceLocks(tx, flags, prevHeights, block));
}

unsigned int GetLegacySigOpCount(const CTransaction& tx)
{
    unsigned int count{0};
    for (const CTxIn& in : tx.vin) count += in.scriptSig.GetSigOpCount(/*accurate=*/false);
    for (const CTxOut& out : tx.vout) count += out.scriptPubKey.GetSigOpCount(/*accurate=*/false);
    return count;
}

unsigned int GetP2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& inputs)
{
    if (tx.IsCoinBase()) return 0;
    unsigned int count{0};
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin{inputs.AccessCoin(txin.prevout)};
        assert(!coin.IsSpent());
        const CScript& prev_script{coin.out.scriptPubKey};
        if (prev_script.IsPayToScriptHash()) count += prev_script.GetSigOpCount(txin.scriptSig);
    }
    return count;
}

int64_t GetTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, script_verify_flags flags)
{
    int64_t cost{int64_t{GetLegacySigOpCount(tx)} * WITNESS_SCALE_FACTOR};
    if (tx.IsCoinBase()) return cost;

    if (flags & SCRIPT_VERIFY_P2SH) cost += int64_t{GetP2SHSigOpCount(tx, inputs)} * WITNESS_SCALE_FACTOR;

    for (const CTxIn& txin : tx.vin) {
        const Coin& coin{inputs.AccessCoin(txin.prevout)};
        assert(!coin.IsSpent());
        cost += static_cast<int64_t>(CountWitnessSigOps(txin.scriptSig, coin.out.scriptPubKey, txin.scriptWitness, flags));
    }
    return cost;
}

bool Consensus::CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                              int spend_height, CAmount& txfee)
{
    if (!inputs.HaveInputs(tx)) {
        return state.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent",
                             strprintf("%s: inputs missing/spent", "CheckTxInputs"));
    }

    CAmount value_in{0};
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin{inputs.AccessCoin(txin.prevout)};
        assert(!coin.IsSpent());

        if (coin.IsCoinBase() && spend_height - static_cast<int64_t>(coin.nHeight) < COINBASE_MATURITY) {
            return state.Invalid(TxValidationResult::TX_PREMATURE, "bad-txns-premature-spend-of-coinbase",
                                 strprintf("tried to spend coinbase at depth %d", spend_height - static_cast<int64_t>(coin.nHeight)));
        }

        // The amount is checked before it is added, so the sum of in-range values never overflows.
        if (!MoneyRange(coin.out.nValue)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
        value_in += coin.out.nValue;
        if (!MoneyRange(value_in)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
    }

    const CAmount value_out{tx.GetValueOut()};
    if (value_in < value_out) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
                             strprintf("value in (%s) < value out (%s)", FormatAmountText(value_in), FormatAmountText(value_out)));
    }

    const CAmount fee{value_in - value_out};
    if (!MoneyRange(fee)) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-fee-outofrange");
    }

    txfee = fee;
    return true;
}
