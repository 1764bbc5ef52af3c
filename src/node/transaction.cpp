#include <node/transaction.h>

#include <chain.h>
#include <consensus/validation.h>
#include <index/txindex.h>
#include <kernel/cs_main.h>
#include <mempool_accept_result.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>
#include <validationinterface.h>

namespace node {

TransactionError TransactionErrorFromState(const TxValidationState& state, std::string& err_string)
{
    err_string = state.ToString();
    if (!state.IsInvalid()) return TransactionError::MEMPOOL_INTERNAL_ERROR;
    return state.GetResult() == TxValidationResult::TX_INPUTS_MISSING ? TransactionError::INPUTS_MISSING
                                                                      : TransactionError::REJECTED_BY_MEMPOOL;
}

CTransactionRef LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& hash,
                                  const BlockManager& blockman, uint256& hashBlock)
{
    if (mempool != nullptr && block_index == nullptr) {
        if (CTransactionRef tx{mempool->FindTx(hash)}) return tx;
    }
    if (g_transaction_index) {
        if (auto found{g_transaction_index->FindTx(hash)};
            found && (block_index == nullptr || found->block_hash == block_index->GetBlockHash())) {
            hashBlock = found->block_hash;
            return std::move(found->tx);
        }
    }
    if (block_index == nullptr) return nullptr;
    CBlock block;
    if (!blockman.ReadBlock(block, *block_index)) return nullptr;
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->GetHash() == hash) {
            hashBlock = block_index->GetBlockHash();
            return tx;
        }
    }
    return nullptr;
}

TransactionError SubmitAndRelayTransaction(NodeContext& node, CTransactionRef tx, std::string& err_string, CAmount max_tx_fee,
                                           TxBroadcastMethod broadcast_method, bool wait_callback)
{
    Assert(node.chainman);
    Assert(node.mempool);
    Assert(node.peerman);
    const Txid txid{tx->GetHash()};
    Wtxid wtxid{tx->GetWitnessHash()};
    bool in_pool{false};
    {
        LOCK(::cs_main);
        const CCoinsViewCache& coins{node.chainman->CurrentChainstate().CoinsTip()};
        for (uint32_t i{0}; i < tx->vout.size(); ++i) {
            if (!coins.AccessCoin(COutPoint{txid, i}).IsSpent()) return TransactionError::OUTPUTS_IN_UTXO_SET;
        }
        if (const CTransactionRef pool_tx{node.mempool->FindTx(txid)}) {
            // The pool may hold the same transaction with another witness: announce what peers can fetch.
            wtxid = pool_tx->GetWitnessHash();
            in_pool = true;
        } else {
            if (max_tx_fee > 0 || broadcast_method == TxBroadcastMethod::PRIVATE_ONLY) {
                const MempoolAcceptResult result{node.chainman->ProcessTransaction(tx, /*test_accept=*/true)};
                if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
                    return TransactionErrorFromState(result.m_state, err_string);
                }
                if (max_tx_fee > 0 && *Assert(result.m_base_fee) > max_tx_fee) return TransactionError::FEE_ABOVE_MAXIMUM;
            }
            if (broadcast_method != TxBroadcastMethod::PRIVATE_ONLY) {
                const MempoolAcceptResult result{node.chainman->ProcessTransaction(tx)};
                if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
                    return TransactionErrorFromState(result.m_state, err_string);
                }
                if (broadcast_method == TxBroadcastMethod::MEMPOOL_AND_RELAY) node.mempool->AddUnbroadcastTx(txid);
            }
        }
    }
    if (!in_pool && wait_callback && node.validation_signals) node.validation_signals->SyncWithValidationInterfaceQueue();

    switch (broadcast_method) {
    case TxBroadcastMethod::MEMPOOL_AND_RELAY: node.peerman->AnnounceTransaction(wtxid); break;
    case TxBroadcastMethod::MEMPOOL_ONLY: break;
    case TxBroadcastMethod::PRIVATE_ONLY: return node.peerman->InitiateTxBroadcastPrivate(tx);
    }
    return TransactionError::SUCCESS;
}

} // namespace node
