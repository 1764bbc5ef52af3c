// The node-level doors of single transactions: finding one by txid (in the
// mempool, the transaction index or a given block), and submitting one that
// was created locally or handed in by a user, which checks that it is new,
// optionally caps its fee, puts it into the mempool (or hands it to private
// broadcast without the mempool), optionally waits until listeners such as
// the wallet have seen it, and announces it to peers.
//
// Thread-safety: callable from any thread. Submission holds cs_main from the
// coins check to the end of the mempool submission, and waits and announces
// without it; lookups take no lock themselves.
#ifndef QUENTA_NODE_TRANSACTION_H
#define QUENTA_NODE_TRANSACTION_H

#include <consensus/amount.h>
#include <kernel/cs_main.h>
#include <node/types.h>
#include <primitives/transaction.h>
#include <threadsafety.h>
#include <uint256.h>

#include <string>

class CBlockIndex;
class CTxMemPool;
class TxValidationState;
namespace node {
class BlockManager;
struct NodeContext;
} // namespace node

namespace node {

/** How a submitted transaction travels. */
enum class TxBroadcastMethod {
    MEMPOOL_AND_RELAY = 0, //!< into the mempool, marked unbroadcast, announced to all peers
    MEMPOOL_ONLY = 1,      //!< into the mempool, not announced
    PRIVATE_ONLY = 2,      //!< not into the mempool: handed to private broadcast
};

/**
 * The transaction `hash`: from `mempool` when given and no block is named,
 * else from the transaction index (only in the named block, when one is),
 * else from the named block read from disk. Null when none has it.
 * `hashBlock` is set only when the transaction is found in a block.
 */
CTransactionRef LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& hash,
                                  const BlockManager& blockman, uint256& hashBlock);

/**
 * Submits `tx` and relays it by `broadcast_method`. Refused when one of its
 * outputs is unspent in the UTXO set, when mempool acceptance (or, with a fee
 * cap or private broadcast, a test acceptance) fails, with `err_string` then
 * set, and when its fee is above a non-zero `max_tx_fee`. A transaction whose
 * txid is already in the mempool is not submitted again: the pool's version
 * is announced. With `wait_callback`, returns only after listeners have seen
 * the transaction enter the mempool. The node must have a chainstate
 * manager, a mempool and a peer manager. Must not be called with cs_main held.
 */
TransactionError SubmitAndRelayTransaction(NodeContext& node, CTransactionRef tx, std::string& err_string, CAmount max_tx_fee,
                                           TxBroadcastMethod broadcast_method, bool wait_callback) LOCKS_EXCLUDED(::cs_main);

/** The error of a failed acceptance, with `err_string` set to the state's reason and debug message. */
TransactionError TransactionErrorFromState(const TxValidationState& state, std::string& err_string);

} // namespace node

#endif // QUENTA_NODE_TRANSACTION_H
