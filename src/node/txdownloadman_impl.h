// The state behind TxDownloadManager: the request tracker, the orphan pool,
// three approximate sets of transactions not to fetch again, and the peers.
//
// Thread-safety: none; see node/txdownloadman.h.
#ifndef QUENTA_NODE_TXDOWNLOADMAN_IMPL_H
#define QUENTA_NODE_TXDOWNLOADMAN_IMPL_H

#include <common/bloom.h>
#include <node/txdownloadman.h>
#include <random.h>
#include <txrequest.h>

#include <map>
#include <memory>

namespace node {

class TxDownloadManagerImpl
{
public:
    explicit TxDownloadManagerImpl(const TxDownloadConfig& config);

    void PeerConnected(NodeId peer, const TxDownloadPeerTraits& traits);
    void PeerDisconnected(NodeId peer);
    bool TxAnnounced(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    std::vector<GenTxid> GetRequestsToSend(NodeId peer, std::chrono::microseconds now);
    void TxNotFound(NodeId peer, const std::vector<GenTxid>& gtxids);
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId peer, const CTransactionRef& tx);
    void TxAcceptedToMempool(const CTransactionRef& tx);
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& tx, const TxValidationState& state, NodeId peer,
                                     bool first_time_failure);
    void PackageRejectedFromMempool(const std::vector<CTransactionRef>& package);
    CTransactionRef NextOrphanToReconsider(NodeId peer);
    bool HasOrphanWork(NodeId peer) const;
    std::vector<OrphanEntryInfo> ListOrphans() const;
    void OnTipChange();
    void OnBlockConnected(const CBlock& block);
    void OnBlockDisconnected();
    void AssertEmpty(NodeId nodeid) const;
    void AssertEmpty() const;

private:
    const CTxMemPool& m_mempool;
    FastRandomContext m_random;
    const std::unique_ptr<TxOrphanage> m_orphanage;
    TxRequestTable m_txrequest;

    // Created on first use: a node that never sees a transaction spends no memory on them.
    /** Txids and wtxids that will not be accepted as they are (and orphans of rejected parents). */
    std::unique_ptr<CGenerationalBloomFilter> m_rejects_filter;
    /** Wtxids refused for their fee alone, and hashes of refused packages. */
    std::unique_ptr<CGenerationalBloomFilter> m_reconsiderable_filter;
    /** Txids and wtxids of recently connected blocks. */
    std::unique_ptr<CGenerationalBloomFilter> m_confirmed_filter;

    std::map<NodeId, TxDownloadPeerTraits> m_peer_traits;
    /** Peers in m_peer_traits that relay by wtxid. */
    int m_num_wtxid_peers{0};

    CGenerationalBloomFilter& RejectsFilter();
    CGenerationalBloomFilter& ReconsiderableFilter();
    CGenerationalBloomFilter& ConfirmedFilter();

    /** Whether the transaction need not be downloaded: an orphan, filtered, or in the mempool. */
    bool IsTxKnown(const GenTxid& gtxid, bool include_reconsiderable);
    /** The request delay for an announcement from this peer (by txid or wtxid). */
    std::chrono::microseconds AnnouncementDelay(const TxDownloadPeerTraits& traits, NodeId peer, bool by_txid) const;
    /** Records the peer as a source of the orphan's missing parents; false if it cannot be one. */
    bool MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& parent_txids, const Wtxid& wtxid, NodeId peer,
                                           std::chrono::microseconds now);
    /** An orphan child of `parent` from the same peer, not already refused together with it. */
    std::optional<PackageToValidate> FindParentChildPackage(const CTransactionRef& parent, NodeId peer);
};

} // namespace node

#endif // QUENTA_NODE_TXDOWNLOADMAN_IMPL_H
