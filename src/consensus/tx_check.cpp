#include <consensus/tx_check.h>

#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <serialize.h>

#include <set>

namespace {

bool Fail(TxValidationState& state, const char* reason)
{
    return state.Invalid(TxValidationResult::TX_CONSENSUS, reason);
}

} // namespace

bool CheckTransaction(const CTransaction& tx, TxValidationState& state)
{
    if (tx.vin.empty()) return Fail(state, "bad-txns-vin-empty");
    if (tx.vout.empty()) return Fail(state, "bad-txns-vout-empty");
    if (SerializedSize(TX_NO_WITNESS(tx)) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return Fail(state, "bad-txns-oversize");
    }

    CAmount total{0};
    for (const CTxOut& out : tx.vout) {
        if (out.nValue < 0) return Fail(state, "bad-txns-vout-negative");
        if (out.nValue > MAX_MONEY) return Fail(state, "bad-txns-vout-toolarge");
        // Both terms are within range, so the sum cannot overflow.
        total += out.nValue;
        if (!MoneyRange(total)) return Fail(state, "bad-txns-txouttotal-toolarge");
    }

    std::set<COutPoint> prevouts;
    for (const CTxIn& in : tx.vin) {
        if (!prevouts.insert(in.prevout).second) return Fail(state, "bad-txns-inputs-duplicate");
    }

    if (tx.IsCoinBase()) {
        const size_t length{tx.vin[0].scriptSig.size()};
        if (length < 2 || length > 100) return Fail(state, "bad-cb-length");
    } else {
        for (const CTxIn& in : tx.vin) {
            if (in.prevout.IsNull()) return Fail(state, "bad-txns-prevout-null");
        }
    }
    return true;
}
