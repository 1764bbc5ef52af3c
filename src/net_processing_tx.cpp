// Incoming transaction relay: the transaction entries of "inv", "tx" with its
// mempool, orphan and package outcomes, "notfound", and the ring of extra
// transactions kept for compact-block reconstruction.
#include <net_processing_impl.h>

#include <logging.h>
#include <mempool_package_accept.h>
#include <primitives/transaction_memusage.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

namespace {
/** Larger "notfound" messages are not ours to answer: they are ignored. */
constexpr size_t MAX_PEER_TX_ANNOUNCEMENTS_NOTFOUND{node::MAX_PEER_TX_ANNOUNCEMENTS + 16};
/** Rejected transactions larger than this in memory are not kept for reconstruction. */
constexpr size_t MAX_EXTRA_TX_USAGE{100000};
} // namespace

TxInvContext::TxInvContext(const PresaltedSipHasher& hasher, bool refuses_txs, std::chrono::microseconds now)
    : refuses_txs{refuses_txs}, now{now}, txids{0, Hasher{&hasher}}, wtxids{0, Hasher{&hasher}}
{
}

void PeerManagerImpl::MarkTxKnown(Peer& peer, const uint256& hash)
{
    PeerTxRelay* relay{GetPeerTxRelay(peer)};
    if (!relay) return;
    LOCK(relay->m_inv_mutex);
    relay->m_known_invs.insert(hash);
}

TxInvContext PeerManagerImpl::MakeTxInvContext(const CNode& node) const
{
    return TxInvContext{m_dedup_hasher, RefusesIncomingTxs(node),
                        std::chrono::duration_cast<std::chrono::microseconds>(NodeClockNow().time_since_epoch())};
}

bool PeerManagerImpl::ProcessTxInvEntry(CNode& node, Peer& peer, const CInv& inv, TxInvContext& context)
{
    // Each kind of peer announces by one kind of id; the other kind is ignored without a word.
    if (peer.m_uses_wtxid ? inv.type == INV_TX : inv.type == INV_WTX) return true;
    if (!inv.IsGenTxMsg()) {
        LogDebug(BCLog::NET, "Unknown inv type \"%s\" received from peer=%d\n", inv.ToString(), peer.m_id);
        return true;
    }
    if (context.refuses_txs) {
        LogDebug(BCLog::NET, "transaction (%s) inv sent in violation of protocol, %s", inv.hash.ToString(),
                 node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return false;
    }
    auto& seen{inv.type == INV_WTX ? context.wtxids : context.txids};
    if (!seen.insert(inv.hash).second) return true;
    MarkTxKnown(peer, inv.hash);
    if (m_chain_manager.IsInitialBlockDownload()) return true;
    const bool have{m_tx_fetcher.TxAnnounced(peer.m_id, GenTxidFromInv(inv), context.now)};
    LogDebug(BCLog::NET, "got inv: %s %s peer=%d\n", inv.ToString(), have ? "have" : "new", peer.m_id);
    return true;
}

void PeerManagerImpl::ProcessTx(CNode& node, Peer& peer, DataStream& payload)
{
    if (RefusesIncomingTxs(node)) {
        LogDebug(BCLog::NET, "transaction sent in violation of protocol, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    if (m_chain_manager.IsInitialBlockDownload()) return;

    CMutableTransaction mtx;
    payload >> TX_WITH_WITNESS(mtx);
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    const Txid& txid{tx->GetHash()};
    const Wtxid& wtxid{tx->GetWitnessHash()};
    MarkTxKnown(peer, peer.m_uses_wtxid ? wtxid.ToUint256() : txid.ToUint256());

    LOCK2(::cs_main, m_tx_fetch_mutex);
    auto [should_validate, package]{m_tx_fetcher.ReceivedTx(peer.m_id, tx)};
    if (should_validate) {
        const MempoolAcceptResult result{m_chain_manager.ProcessTransaction(tx, /*test_accept=*/false)};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            ProcessValidTx(peer.m_id, tx, result.m_replaced_transactions);
            node.m_last_tx_at = std::chrono::seconds{GetTimeSeconds()};
        }
        if (result.m_state.IsInvalid()) {
            package = ProcessInvalidTx(peer.m_id, tx, result.m_state, /*first_time_failure=*/true);
        }
    } else if (node.HasPermission(NetPermissionFlags::ForceRelay)) {
        if (m_pool.exists(txid)) {
            LogInfo("Force relaying tx %s (wtxid=%s) from peer=%d\n", txid.ToString(), wtxid.ToString(), peer.m_id);
            AnnounceTransaction(wtxid);
        } else {
            LogInfo("Not relaying non-mempool transaction %s (wtxid=%s) from forcerelay peer=%d\n", txid.ToString(),
                    wtxid.ToString(), peer.m_id);
        }
    }
    if (package) {
        const PackageMempoolAcceptResult result{ProcessNewPackage(m_chain_manager.CurrentChainstate(), m_pool,
                                                                  package->m_package_txs, /*test_accept=*/false,
                                                                  /*client_maxfeerate=*/std::nullopt)};
        LogDebug(BCLog::TXPACKAGES, "package evaluation for %s: %s\n", package->ToString(),
                 result.m_state.IsValid() ? "package accepted" : "package rejected");
        HandlePackageResult(*package, result);
    }
}

void PeerManagerImpl::ProcessValidTx(NodeId id, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced)
{
    m_tx_fetcher.TxAcceptedToMempool(tx);
    LogDebug(BCLog::MEMPOOL, "AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz %u txn, %u kB)\n", id,
             tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), m_pool.size(), m_pool.MemoryUsage() / 1000);
    AnnounceTransaction(tx->GetWitnessHash());
    for (const CTransactionRef& removed : replaced) AddExtraTxn(removed);
}

std::optional<node::PackageToValidate> PeerManagerImpl::ProcessInvalidTx(NodeId id, const CTransactionRef& tx,
                                                                         const TxValidationState& state,
                                                                         bool first_time_failure)
{
    const PeerRef peer{GetPeerRef(id)};
    LogDebug(BCLog::MEMPOOLREJ, "%s (wtxid=%s) from peer=%d was not accepted: %s\n", tx->GetHash().ToString(),
             tx->GetWitnessHash().ToString(), id, state.ToString());
    node::RejectedTxTodo todo{m_tx_fetcher.MempoolRejectedTx(tx, state, id, first_time_failure)};
    if (todo.m_add_to_extra_txns && memusage::RecursiveDynamicUsage(*tx) < MAX_EXTRA_TX_USAGE) AddExtraTxn(tx);
    if (peer) {
        for (const Txid& parent : todo.m_parent_txids) MarkTxKnown(*peer, parent.ToUint256());
    }
    return std::move(todo.m_package);
}

void PeerManagerImpl::HandlePackageResult(const node::PackageToValidate& package, const PackageMempoolAcceptResult& result)
{
    if (!result.m_state.IsValid()) m_tx_fetcher.PackageRejectedFromMempool(package.m_package_txs);
    if (package.m_package_txs.size() != 2) return;
    for (size_t i = package.m_package_txs.size(); i-- > 0;) {
        const CTransactionRef& tx{package.m_package_txs[i]};
        const NodeId sender{package.m_package_senders[i]};
        const auto found{result.m_tx_results.find(tx->GetWitnessHash())};
        if (found == result.m_tx_results.end()) continue;
        const MempoolAcceptResult& tx_result{found->second};
        switch (tx_result.m_result_type) {
        case MempoolAcceptResult::ResultType::ACCEPTED:
            ProcessValidTx(sender, tx, tx_result.m_replaced_transactions);
            break;
        case MempoolAcceptResult::ResultType::REJECTED:
        case MempoolAcceptResult::ResultType::MEMPOOL_OTHER_WITNESS:
            ProcessInvalidTx(sender, tx, tx_result.m_state, /*first_time_failure=*/false);
            break;
        case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY:
            break;
        }
    }
}

bool PeerManagerImpl::ProcessOrphanTx(Peer& peer)
{
    LOCK2(::cs_main, m_tx_fetch_mutex);
    while (const CTransactionRef tx{m_tx_fetcher.NextOrphanToReconsider(peer.m_id)}) {
        const MempoolAcceptResult result{m_chain_manager.ProcessTransaction(tx, /*test_accept=*/false)};
        const TxValidationState& state{result.m_state};
        const std::string txid{tx->GetHash().ToString()};
        const std::string wtxid{tx->GetWitnessHash().ToString()};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            LogDebug(BCLog::TXPACKAGES, "   accepted orphan tx %s (wtxid=%s)\n", txid, wtxid);
            ProcessValidTx(peer.m_id, tx, result.m_replaced_transactions);
            return true;
        }
        if (state.GetResult() != TxValidationResult::TX_INPUTS_MISSING) {
            LogDebug(BCLog::TXPACKAGES, "   invalid orphan tx %s (wtxid=%s) from peer=%d. %s\n", txid, wtxid, peer.m_id,
                     state.ToString());
            if (state.IsInvalid() && state.GetResult() != TxValidationResult::TX_UNSET &&
                state.GetResult() != TxValidationResult::TX_NO_POOL) {
                ProcessInvalidTx(peer.m_id, tx, state, /*first_time_failure=*/false);
            }
            return true;
        }
    }
    return false;
}

void PeerManagerImpl::AddExtraTxn(const CTransactionRef& tx)
{
    const size_t capacity{m_config.extra_tx_pool_size};
    if (capacity == 0) return;
    if (m_extra_txns.empty()) m_extra_txns.reserve(capacity);
    if (m_extra_txns.size() < capacity) {
        m_extra_txns.emplace_back(tx->GetWitnessHash(), tx);
    } else {
        m_extra_txns[m_extra_txns_next] = {tx->GetWitnessHash(), tx};
    }
    m_extra_txns_next = (m_extra_txns_next + 1) % capacity;
}

void PeerManagerImpl::ProcessNotFound(Peer& peer, DataStream& payload)
{
    std::vector<CInv> invs;
    payload >> invs;
    if (invs.size() > MAX_PEER_TX_ANNOUNCEMENTS_NOTFOUND) return;
    std::vector<GenTxid> gtxids;
    gtxids.reserve(invs.size());
    for (const CInv& inv : invs) {
        if (inv.IsGenTxMsg()) gtxids.push_back(GenTxidFromInv(inv));
    }
    LOCK(m_tx_fetch_mutex);
    m_tx_fetcher.TxNotFound(peer.m_id, gtxids);
}
