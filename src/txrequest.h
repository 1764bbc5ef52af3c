// The transaction request tracker: which peers announced which transactions,
// and from which single peer (and when) each announced transaction is requested.
//
// For every transaction hash the tracker keeps one record per announcing peer.
// At most one record of a hash is "best" (the peer to ask next) or "requested"
// (asked, awaiting an answer). The best record is the ready one with the
// highest salted priority: preferred peers outrank all others, and among equals
// a keyed hash of (hash, peer) decides, so an attacker cannot predict which of
// its announcements wins. A record is only requestable once its request time
// has passed; a request not answered by its expiry hands the transaction to the
// next candidate. When no open record of a hash remains, the hash is forgotten.
//
// A txid and a wtxid with the same 32 bytes are the same hash here; the kind
// is remembered only so that requests go out as they were announced.
//
// Thread-safety: none. The owner serialises every call. Nothing here reads a
// clock; each time-dependent operation takes the current time from its caller.
#ifndef QUENTA_TXREQUEST_H
#define QUENTA_TXREQUEST_H

#include <net_transport.h>
#include <primitives/transaction_identifier.h>
#include <uint256.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class TxRequestTable
{
    class Impl;
    const std::unique_ptr<Impl> m_impl;

public:
    /** An empty tracker; with `deterministic` the priority salt is fixed (tests only). */
    explicit TxRequestTable(bool deterministic = false);
    ~TxRequestTable();

    TxRequestTable(const TxRequestTable&) = delete;
    TxRequestTable& operator=(const TxRequestTable&) = delete;

    /**
     * Records that `peer` announced `gtxid`, requestable from `reqtime` on.
     * Ignored when the peer already has a record for the hash, in any state:
     * re-announcements never reset a request or a completed answer.
     */
    void RecordAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime);

    /**
     * Advances the tracker's time to `now`, then returns what to request from
     * `peer` now: the hashes whose best record is the peer's, in the order
     * they were first recorded. Requests that expired on the way are listed in
     * `expired` (cleared first) as (peer, identifier as announced).
     */
    std::vector<GenTxid> CollectRequestable(NodeId peer, std::chrono::microseconds now,
                                            std::vector<std::pair<NodeId, GenTxid>>* expired = nullptr);

    /**
     * Notes that the hash was requested from `peer`, to be answered by
     * `expiry`. A delayed or ready record takes the request over from the
     * current best or requested record of the hash. No effect for an unknown
     * record or one already requested or completed.
     */
    void MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry);

    /** The peer answered (with the transaction or "not found"): its record of the hash completes. */
    void MarkResponded(NodeId peer, const uint256& txhash);

    /** Forgets every record of the peer; hashes it was best for go to their next candidate. */
    void RemovePeer(NodeId peer);

    /** Forgets the hash entirely (it is no longer needed). */
    void DropHash(const uint256& txhash);

    /** Records of the peer, in any state. */
    size_t Count(NodeId peer) const;
    /** Records of the peer in the requested state. */
    size_t CountRequested(NodeId peer) const;
    /** Records of the peer still waiting to be requested (delayed, ready or best). */
    size_t CountPeerCandidates(NodeId peer) const;
    /** Records in total. */
    size_t Size() const;

    /**
     * Appends the peers with an open record of the hash to `peers` (not
     * cleared): delayed ones, then ready ones from lowest to highest
     * priority, then the best or requested one.
     */
    void ListAnnouncers(const uint256& txhash, std::vector<NodeId>& peers) const;

    /** The salted priority of a record of this hash and peer. */
    uint64_t PriorityOf(const uint256& txhash, NodeId peer, bool preferred) const;

    /** Asserts the structural invariants; callable in every build. */
    void CheckInvariants() const;
    /** Asserts that every record's state agrees with the time `now` of the last advance. */
    void CheckTimesAfterCollect(std::chrono::microseconds now) const;
};

#endif // QUENTA_TXREQUEST_H
