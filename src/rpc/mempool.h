// The mempool's RPC face: the entry object that every detailed answer about
// one pool transaction uses, the listings of the pool's contents, the pool
// information object (also served by REST), and the rules that transaction
// submission and acceptance tests share: the fee-rate and burn ceilings and
// the burn test.
//
// Thread-safety: MempoolEntryToJSON needs the pool lock held by its caller;
// the other builders take it themselves and hold it for the whole result, so
// one result describes one state of the pool.
#ifndef QUENTA_RPC_MEMPOOL_H
#define QUENTA_RPC_MEMPOOL_H

#include <consensus/amount.h>
#include <json/univalue.h>
#include <policy/feerate.h>
#include <rpc/method.h>
#include <txmempool.h>

#include <vector>

class CTransaction;
class CTxMemPoolEntry;
class CTxOut;
struct CMutableTransaction;

/** Default fee-rate ceiling of submissions: 0.10 coin per 1000 virtual bytes. */
inline constexpr CFeeRate DEFAULT_MAX_RAW_TX_FEE_RATE{COIN / 10};
/** Default ceiling on the value sent to provably unspendable outputs. */
inline constexpr CAmount DEFAULT_MAX_BURN_AMOUNT{0};

/** The `maxfeerate` argument, default 0.10 as a JSON string. */
RPCArg MaxFeeRateArg();
/** The `maxburnamount` argument, default 0.00 as a JSON string. */
RPCArg MaxBurnAmountArg();

/** The burn ceiling: 0 for an absent or null value, else an amount (-3 errors of AmountFromJSON). */
CAmount ParseBurnCeiling(const UniValue& value);
/**
 * Whether no input can ever spend the output: a non-empty script that starts
 * with OP_RETURN, exceeds the script size limit or holds an invalid opcode.
 */
bool IsBurnOutput(const CTxOut& out);
/** -25 "Unspendable output exceeds maximum configured by user (maxburnamount)" for the first burn above `ceiling`. */
void CheckBurnCeiling(const CMutableTransaction& tx, CAmount ceiling);
/** The absolute fee ceiling at `rate` for the transaction's BIP 141 virtual size (no sigop adjustment), rounded up. */
CAmount FeeCeilingForBIP141Size(const CFeeRate& rate, const CTransaction& tx);

/** The results describing one mempool entry object (16, or 17 with the deprecated "bip125-replaceable"). */
std::vector<RPCResult> MempoolEntryResultDoc();

/**
 * Writes the entry object of `entry`, a transaction of `pool`, into `info`.
 * -1 "Transaction is not in mempool" if the replaceability asked for with
 * -deprecatedrpc=bip125 cannot be determined.
 */
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& entry)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_mempool);

/**
 * The pool's transactions in mining order: txids, or entry objects keyed by
 * txid when `verbose`, or txids with the sequence number. -8 when both flags
 * are set.
 */
UniValue MempoolContentsToJSON(const CTxMemPool& pool, bool verbose, bool include_mempool_sequence);

/** The pool's state and configured limits, keys in a fixed order. */
UniValue MempoolInfoToJSON(CTxMemPool& pool);

#endif // QUENTA_RPC_MEMPOOL_H
