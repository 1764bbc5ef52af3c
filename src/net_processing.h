// The peer manager: the protocol logic that answers peers' messages, asks
// them for headers, blocks and transactions, decides what the node announces
// to whom, and follows the chain through the validation signals. The
// connection manager's "msghand" thread drives it through NetEventsInterface
// (one peer at a time: ProcessMessages, then SendMessages); the scheduler
// thread delivers the chain events; RPC and GUI threads use the queries and
// controls.
//
// Thread-safety: every public operation may be called from any thread, except
// the NetEventsInterface ones, which belong to the connection manager's
// threads. Lock order: cs_main before the peer list lock and before the
// transaction-download lock; per-peer locks are leaves.
#ifndef QUENTA_NET_PROCESSING_H
#define QUENTA_NET_PROCESSING_H

#include <consensus/amount.h>
#include <net.h>
#include <node/types.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <util/expected.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AddrMan;
class ArgsManager;
class BanMan;
class CScheduler;
class CTxMemPool;
class ChainstateManager;
namespace node {
class Warnings;
} // namespace node

/** Our protocol version on every connection except private broadcast. */
inline constexpr int PROTOCOL_VERSION{70017};
/** Our version on private-broadcast connections; the lowest common version for wtxidrelay, sendaddrv2 and sendtxrcncl. */
inline constexpr int WTXID_RELAY_VERSION{70016};

struct PeerManagerOptions {
    /** No transactions from peers without the relay permission; we announce ourselves as not relaying. */
    bool blocks_only{false};
    /** Create the transaction reconciliation tracker. */
    bool tx_reconciliation{false};
    /** Capacity of the extra-transaction ring for compact block reconstruction. */
    uint32_t extra_tx_pool_size{100};
    /** Hand every received message to the message-capture hook. */
    bool record_messages{false};
    /** Deterministic randomness, for tests. */
    bool fixed_random_seed{false};
    /** Largest headers message accepted and sent. */
    int32_t max_headers_per_message{2000};
    /** Private broadcast of own transactions is enabled. */
    bool private_broadcast{false};
    /** Target transactions per second announced to peers. */
    int32_t tx_send_rate{14};
};

/** Applies the options that are set, clamped to their ranges; the others keep their values in `options`. */
void ApplyPeerManagerArgs(const ArgsManager& args, PeerManagerOptions& options);

/** What the peer manager knows of one peer, for the peer statistics. */
struct PeerSyncStats {
    int32_t sync_height{-1};
    int32_t common_height{-1};
    std::chrono::microseconds ping_wait{0};
    std::vector<int32_t> heights_in_flight;
    bool relays_txs{false};
    int32_t inv_queue_size{0};
    uint64_t last_inv_sequence{0};
    CAmount fee_filter_received{0};
    uint64_t addr_processed{0};
    uint64_t addr_rate_limited{0};
    bool addr_relay_enabled{false};
    NodeServiceFlags their_services{NODE_NONE};
    int64_t presync_height{-1};
    std::chrono::seconds time_offset{0};
};

/** The node-wide figures the network-information RPC shows. */
struct PeerManagerSummary {
    std::chrono::seconds time_offset{0};
    bool blocks_only{false};
    bool private_broadcast{false};
    int32_t tx_send_rate{0};
    size_t inbound_backlog{0};
    double inbound_count_tokens{0};
    double inbound_size_tokens{0};
    size_t outbound_backlog{0};
    double outbound_count_tokens{0};
    double outbound_size_tokens{0};
};

class PeerManager : public CValidationInterface, public NetEventsInterface
{
public:
    using Options = PeerManagerOptions;

    static std::unique_ptr<PeerManager> Make(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                             ChainstateManager& chainman, CTxMemPool& mempool,
                                             node::Warnings& warnings, Options options);
    ~PeerManager() override = default;

    /** Schedules the periodic peer tasks (stale-tip checks, address broadcasts). */
    virtual void StartScheduledTasks(CScheduler& scheduler) = 0;
    /**
     * The periodic stale-tip check: asks for an extra outbound peer while no
     * block arrives, and disconnects surplus outbound peers.
     */
    virtual void CheckForStaleTipAndEvictPeers() = 0;
    /** False when the peer is unknown. */
    virtual bool GetPeerSyncStats(NodeId id, PeerSyncStats& stats) const = 0;
    virtual PeerManagerSummary GetSummary() const = 0;
    /** Queues `wtxid` for announcement to all peers; the message-handling thread announces it later. */
    virtual void AnnounceTransaction(const Wtxid& wtxid) = 0;
    /**
     * Schedules `tx` for private broadcast, through short-lived connections
     * that carry nothing else: SUCCESS when scheduled or already scheduled,
     * PRIVATE_QUEUE_FULL when the queue is full.
     */
    virtual node::TransactionError InitiateTxBroadcastPrivate(const CTransactionRef& tx) = 0;
    /** Every peer gets a ping at its next send cycle. */
    virtual void RequestPingAll() = 0;
    /** Records the height and time of the best block: the start height of our version messages. */
    virtual void SetTipInfo(int32_t height, std::chrono::seconds time) = 0;
    /** Marks the peer, which must exist, as misbehaving. */
    virtual void UnitTestMisbehaving(NodeId id) = 0;
    /** Sets when the peer last announced a new block; nothing for an unknown peer. */
    virtual void OverrideBlockAnnounceTime(NodeId id, int64_t time) = 0;
    /** The services a peer offering `services` must offer: limited ones suffice while our tip is recent. */
    virtual NodeServiceFlags ServicesExpectedFrom(NodeServiceFlags services) const = 0;
    /**
     * Asks the peer for the block, dropping every earlier request of it. Errors: "Loading blocks ...",
     * "Peer does not exist", "Pre-SegWit peer", "Peer not fully connected".
     */
    virtual util::Expected<void, std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) = 0;
};

#endif // QUENTA_NET_PROCESSING_H
