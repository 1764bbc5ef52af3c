// The transaction download manager: decides which announced transactions the
// node downloads, from which peer and when.
//
// It schedules requests through a request tracker (preferred peers and wtxid
// announcements first, overloaded peers later), remembers transactions it
// recently rejected or saw confirmed so that they are not fetched again, keeps
// transactions with missing inputs in the orphan pool and asks the peers that
// may know them for the missing parents, and, when a transaction fails for a
// reason a child's fee could cure, offers it with a child from the same peer
// as a one-parent-one-child package.
//
// Thread-safety: none of its own. The peer manager calls it only under the
// lock that guards it. Every time-dependent operation takes the time from its
// caller, except the missing-inputs path of MempoolRejectedTx, which reads the
// node clock.
#ifndef QUENTA_NODE_TXDOWNLOADMAN_H
#define QUENTA_NODE_TXDOWNLOADMAN_H

#include <consensus/validation.h>
#include <net_transport.h>
#include <node/txorphanage.h>
#include <primitives/transaction.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CBlock;
class CTxMemPool;

namespace node {

/** Most announcements a peer without the Relay permission may have in the tracker. */
inline constexpr size_t MAX_PEER_TX_ANNOUNCEMENTS{5000};
/** Requests in flight from which a peer without the Relay permission counts as overloaded. */
inline constexpr size_t MAX_PEER_TX_REQUEST_IN_FLIGHT{100};
/** Extra wait before requesting by txid while some peer relays by wtxid. */
inline constexpr std::chrono::microseconds TXID_RELAY_DELAY{std::chrono::seconds{2}};
/** Extra wait before requesting from a peer that is not a preferred download source. */
inline constexpr std::chrono::microseconds NONPREF_PEER_TX_DELAY{std::chrono::seconds{2}};
/** Extra wait before requesting from an overloaded peer. */
inline constexpr std::chrono::microseconds OVERLOADED_PEER_TX_DELAY{std::chrono::seconds{2}};
/** How long a peer has to answer a transaction request. */
inline constexpr std::chrono::microseconds GETDATA_TX_INTERVAL{std::chrono::seconds{60}};

struct TxDownloadConfig {
    /** The mempool asked whether a transaction is already there. */
    const CTxMemPool& m_mempool;
    /** Fixed random keys (tests). */
    bool m_deterministic{false};
};

/** What the manager knows of a peer, fixed for the connection. */
struct TxDownloadPeerTraits {
    bool m_preferred_source{false};
    bool m_has_relay_permission{false};
    bool m_wtxid_relay{false};
};

/** A parent and one child, each with the peer that supplied it, to validate together. */
struct PackageToValidate {
    std::vector<CTransactionRef> m_package_txs;
    std::vector<NodeId> m_package_senders;

    PackageToValidate(const CTransactionRef& parent, const CTransactionRef& child, NodeId parent_sender, NodeId child_sender)
        : m_package_txs{parent, child}, m_package_senders{parent_sender, child_sender} {}

    /** "parent <txid> (wtxid=<wtxid>, sender=<id>) + child <txid> (wtxid=<wtxid>, sender=<id>)", for log lines. */
    std::string ToString() const;
};

/** What the caller does after a transaction was refused by the mempool. */
struct RejectedTxTodo {
    /** Keep the transaction for compact-block reconstruction. */
    bool m_add_to_extra_txns{false};
    /** Parents the sending peer is now assumed to know. */
    std::vector<Txid> m_parent_txids;
    /** A package to submit now. */
    std::optional<PackageToValidate> m_package;
};

class TxDownloadManagerImpl;

class TxDownloadManager
{
    const std::unique_ptr<TxDownloadManagerImpl> m_impl;

public:
    explicit TxDownloadManager(const TxDownloadConfig& config);
    ~TxDownloadManager();

    TxDownloadManager(const TxDownloadManager&) = delete;
    TxDownloadManager& operator=(const TxDownloadManager&) = delete;

    /** A peer finished its handshake; a second call for the same peer is ignored. */
    void PeerConnected(NodeId peer, const TxDownloadPeerTraits& traits);
    /** Forgets everything of the peer: its announcements and its orphans. */
    void PeerDisconnected(NodeId peer);

    /**
     * The peer announced a transaction. Returns true when it need not be
     * downloaded (already known); otherwise the announcement may have been
     * recorded for a later request.
     */
    bool TxAnnounced(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);

    /** What to request from the peer now; each is marked requested with the request timeout. */
    std::vector<GenTxid> GetRequestsToSend(NodeId peer, std::chrono::microseconds now);

    /** The peer answered "not found" for these. */
    void TxNotFound(NodeId peer, const std::vector<GenTxid>& gtxids);

    /**
     * The peer sent a transaction. Returns whether to submit it to the
     * mempool, and a package to submit instead when it was refused before for
     * its fee and the peer supplied an orphan child.
     */
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId peer, const CTransactionRef& tx);

    void TxAcceptedToMempool(const CTransactionRef& tx);

    /** The mempool refused the transaction that `peer` sent; `first_time_failure` is false for reconsidered orphans and packages. */
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& tx, const TxValidationState& state, NodeId peer,
                                     bool first_time_failure);

    /** The mempool refused the package as a whole; that combination is not offered again. */
    void PackageRejectedFromMempool(const std::vector<CTransactionRef>& package);

    /** The next orphan of the peer's work set to try again, or null. */
    CTransactionRef NextOrphanToReconsider(NodeId peer);
    bool HasOrphanWork(NodeId peer) const;
    std::vector<OrphanEntryInfo> ListOrphans() const;

    /** The tip changed: transactions rejected before may be valid now. */
    void OnTipChange();
    /** A block joined the active chain: its transactions and the orphans it spends are settled. */
    void OnBlockConnected(const CBlock& block);
    void OnBlockDisconnected();

    /** Asserts that nothing is held for a peer that is being attached. */
    void AssertEmpty(NodeId peer) const;
    /** Asserts that nothing is held once the last peer is gone. */
    void AssertEmpty() const;
};

} // namespace node

#endif // QUENTA_NODE_TXDOWNLOADMAN_H
