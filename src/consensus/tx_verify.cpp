#include <consensus/tx_verify.h>

#include <primitives/transaction.h>
#include <script/script.h>

bool IsFinalTx(const CTransaction& tx, int block_height, int64_t block_time)
{
    if (tx.nLockTime == 0) return true;
    const int64_t lock_time{tx.nLockTime};
    const int64_t limit{lock_time < LOCKTIME_THRESHOLD ? int64_t{block_height} : block_time};
    if (lock_time < limit) return true;
    // A lock time not yet reached is void when no input can still be replaced.
    for (const CTxIn& txin : tx.vin) {
        if (txin.nSequence != CTxIn::SEQUENCE_FINAL) return false;
    }
    return true;
}

unsigned int GetLegacySigOpCount(const CTransaction& tx)
{
    unsigned int count{0};
    for (const CTxIn& txin : tx.vin) count += txin.scriptSig.GetSigOpCount(/*accurate=*/false);
    for (const CTxOut& txout : tx.vout) count += txout.scriptPubKey.GetSigOpCount(/*accurate=*/false);
    return count;
}
