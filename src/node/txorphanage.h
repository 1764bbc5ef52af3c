// The orphan pool: transactions that could not be validated because some of
// their inputs spend outputs the node does not know, kept until their parents
// arrive, a block confirms or conflicts them, or they are evicted.
//
// Each (orphan, announcing peer) pair is one announcement. A peer is charged
// in full for every orphan it announced, in memory (transaction weight) and in
// a latency score (1 plus the inputs divided by 10 per announcement). Every
// peer holding announcements is entitled to an equal share of a global latency
// budget and to a fixed memory reserve; when either global budget is exceeded,
// the peers furthest over their share lose their oldest announcements first,
// so a peer flooding the pool only evicts its own orphans.
//
// When a transaction enters the mempool or a block, the orphans spending it go
// into the work set of one of their announcers, from which the peer's message
// processing takes them one at a time to try again.
//
// Thread-safety: none. The owner (the download manager) serialises every call.
#ifndef QUENTA_NODE_TXORPHANAGE_H
#define QUENTA_NODE_TXORPHANAGE_H

#include <net_transport.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

class CBlock;
class FastRandomContext;

namespace node {

/** Largest weight of an orphan the pool stores. */
inline constexpr int64_t MAX_ORPHAN_TX_WEIGHT{400'000};
/** Latency score the whole pool may reach; every peer with orphans gets an equal share. */
inline constexpr uint32_t DEFAULT_ORPHAN_LATENCY_LIMIT{3000};
/** Weight reserved for each peer with orphans; the pool may hold this times the number of such peers. */
inline constexpr int64_t DEFAULT_ORPHAN_WEIGHT_RESERVE_PER_PEER{404'000};

/** One orphan with the peers that announced it. */
struct OrphanEntryInfo {
    CTransactionRef m_tx_ref;
    std::set<NodeId> m_announcers;
};

class TxOrphanage
{
public:
    virtual ~TxOrphanage() = default;

    /**
     * Stores the transaction as announced by the peer. Returns true when it
     * was not stored before (even if trimming evicted it again at once);
     * false when it is too heavy, or already stored (the peer then becomes
     * one more announcer, unless it already is one).
     */
    virtual bool AddTx(const CTransactionRef& tx, NodeId peer) = 0;

    /** Adds the peer as announcer of a stored orphan; false if not stored or already announced by it. */
    virtual bool AddAnnouncer(const Wtxid& wtxid, NodeId peer) = 0;

    /** The stored orphan, or null. */
    virtual CTransactionRef FindOrphan(const Wtxid& wtxid) const = 0;
    virtual bool ContainsOrphan(const Wtxid& wtxid) const = 0;
    virtual bool IsAnnouncedBy(const Wtxid& wtxid, NodeId peer) const = 0;

    /** Takes the peer's oldest orphan marked for reconsideration off its work set; null if none. The orphan stays stored. */
    virtual CTransactionRef TakeReconsiderable(NodeId peer) = 0;

    /** Removes the orphan with all its announcements; false if it was not stored. */
    virtual bool RemoveOrphan(const Wtxid& wtxid) = 0;

    /** Removes all announcements of the peer (it disconnected). */
    virtual void EraseForPeer(NodeId peer) = 0;

    /** Removes the orphans the block includes or conflicts with. */
    virtual void EraseForBlock(const CBlock& block) = 0;

    /**
     * Marks each orphan spending an output of `tx` for reconsideration by one
     * of its announcers, drawn with `rng`. Returns the newly marked orphans
     * with the chosen peer, each once, in the order marked.
     */
    virtual std::vector<std::pair<Wtxid, NodeId>> AddChildrenToWorkSet(const CTransaction& tx, FastRandomContext& rng) = 0;

    /** Whether the peer's work set is not empty. */
    virtual bool HasReconsiderable(NodeId peer) const = 0;

    /** The peer's orphans spending an output of `parent`: marked ones newest first, then unmarked newest first. */
    virtual std::vector<CTransactionRef> ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const = 0;

    /** Every orphan with its announcers, in ascending wtxid order. */
    virtual std::vector<OrphanEntryInfo> ListOrphans() const = 0;

    /** Weight of the distinct orphans, each counted once. */
    virtual int64_t TotalOrphanUsage() const = 0;
    /** Weight charged to the peer; 0 for a peer without orphans. */
    virtual int64_t UsageByPeer(NodeId peer) const = 0;

    /** Asserts that every counter and index agrees with a recount; callable in every build. */
    virtual void CheckInvariants() const = 0;

    virtual uint32_t AnnouncementCount() const = 0;
    virtual uint32_t CountUniqueOrphans() const = 0;
    virtual uint32_t PeerAnnouncementCount(NodeId peer) const = 0;
    virtual uint32_t PeerLatencyScore(NodeId peer) const = 0;
    virtual uint32_t GlobalLatencyLimit() const = 0;
    /** Announcements plus the rounded input scores of the distinct orphans. */
    virtual uint32_t CurrentLatencyScore() const = 0;
    virtual int64_t PerPeerUsageReserve() const = 0;
    /** The global latency limit divided among the peers holding orphans. */
    virtual uint32_t PerPeerLatencyLimit() const = 0;
    /** The per-peer reserve times the number of peers holding orphans (at least one). */
    virtual int64_t GlobalUsageLimit() const = 0;
};

/** An orphan pool with the default limits. */
std::unique_ptr<TxOrphanage> CreateTxOrphanage();
/** An orphan pool with the given global latency limit and per-peer weight reserve. */
std::unique_ptr<TxOrphanage> CreateTxOrphanage(uint32_t max_global_latency_score, int64_t reserved_peer_usage);

} // namespace node

#endif // QUENTA_NODE_TXORPHANAGE_H
