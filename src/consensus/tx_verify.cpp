#include <consensus/tx_verify.h>

#include <primitives/transaction.h>
#include <script/script.h>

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

unsigned int GetLegacySigOpCount(const CTransaction& tx)
{
    unsigned int count{0};
    for (const CTxIn& in : tx.vin) count += in.scriptSig.GetSigOpCount(/*accurate=*/false);
    for (const CTxOut& out : tx.vout) count += out.scriptPubKey.GetSigOpCount(/*accurate=*/false);
    return count;
}
