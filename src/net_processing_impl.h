// The peer manager's implementation: the per-peer records, the node-wide
// counters that must agree with them, the message loop, the handshake, the
// send cycle and pings. Only the peer manager's own sources and its tests
// include this; everyone else uses the PeerManager interface.
//
// Thread-safety: see net_processing.h. cs_main guards `m_block_states`, the
// block maps and the counters kept with them; `m_peers_mutex` is held only to
// look up, add or remove an entry and never while another lock is taken.
#ifndef QUENTA_NET_PROCESSING_IMPL_H
#define QUENTA_NET_PROCESSING_IMPL_H

#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <net_local_addresses.h>
#include <net_processing.h>
#include <node/timeoffsets.h>
#include <node/txreconciliation.h>
#include <peer_state.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

class PeerManagerTestAccess;

class PeerManagerImpl final : public PeerManager
{
public:
    PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                    CTxMemPool& pool, node::Warnings& warnings, Options options);

    // Validation events.
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) override;

    // Queries and controls.
    void StartScheduledTasks(CScheduler& scheduler) override;
    void CheckForStaleTipAndEvictPeers() override EXCLUSIVE_LOCKS_REQUIRED(!cs_main);
    bool GetPeerSyncStats(NodeId id, PeerSyncStats& stats) const override EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    PeerManagerSummary GetSummary() const override;
    void AnnounceTransaction(const Wtxid& wtxid) override;
    node::TransactionError InitiateTxBroadcastPrivate(const CTransactionRef& tx) override;
    void RequestPingAll() override EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    void SetTipInfo(int32_t height, std::chrono::seconds time) override;
    void UnitTestMisbehaving(NodeId id) override EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    void OverrideBlockAnnounceTime(NodeId id, int64_t time) override;
    NodeServiceFlags ServicesExpectedFrom(NodeServiceFlags services) const override;

    // Net events.
    void AttachPeer(CNode& node, NodeServiceFlags our_services) override EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    void FinalizeNode(const CNode& node) override EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    bool OffersExpectedServices(NodeServiceFlags services) override;
    bool ProcessMessages(CNode& node, std::atomic<bool>& interrupt) override
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, !m_peers_mutex);
    bool SendMessages(CNode& node) override EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, !m_peers_mutex);

private:
    friend class PeerManagerTestAccess;

    PeerRef GetPeerRef(NodeId id) const EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    NodeBlockState* State(NodeId id) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    const NodeBlockState* State(NodeId id) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Serializes `args` as the payload of a `type` message and queues it for the peer. */
    template <typename... Args>
    void MakeAndPushMessage(CNode& node, std::string type, const Args&... args)
    {
        m_conn_manager.PushMessage(&node, MakeSerializedNetMsg(std::move(type), args...));
    }

    void ProcessMessage(Peer& peer, CNode& node, const std::string& type, DataStream& payload,
                        NodeClock::time_point received_at, std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, !m_peers_mutex);
    void Misbehaving(Peer& peer, const std::string& message);
    /** Acts on a pending misbehaviour mark; true when the peer was disconnected (the send cycle ends). */
    bool MaybeDiscourageAndDisconnect(CNode& node, Peer& peer);

    // Handshake.
    void PushNodeVersion(CNode& node, const Peer& peer);
    bool RefusesIncomingTxs(const CNode& node) const;
    std::string NewPeerLogText(const CNode& node) const;
    void ProcessVersion(CNode& node, Peer& peer, DataStream& payload)
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex);
    void ProcessVerack(CNode& node, Peer& peer);
    void ProcessSendCmpct(CNode& node, Peer& peer, DataStream& payload);
    void ProcessWtxidRelay(CNode& node, Peer& peer);
    void ProcessFeature(CNode& node, DataStream& payload);
    void ProcessSendTxRcncl(CNode& node, Peer& peer, DataStream& payload);

    // Peer filters.
    void ProcessFilterLoad(CNode& node, Peer& peer, DataStream& payload);
    void ProcessFilterAdd(CNode& node, Peer& peer, DataStream& payload);
    void ProcessFilterClear(CNode& node, Peer& peer);
    /** False (and the peer disconnected) when we do not offer the peer filter service. */
    bool OffersBloomTo(CNode& node, const Peer& peer, const std::string& type);
    /** Keeps an inbound transaction-relaying peer only when there is room for it; true when it was dropped. */
    bool MaybeDisconnectForTxRelayCapacity(CNode& node, const std::string& type, std::optional<NodeId> spare);
    /** Sets up address relay with the peer. */
    bool EnableAddressRelay(Peer& peer);

    // Pings.
    void MaybeSendPing(CNode& node, Peer& peer, NodeClock::time_point now);
    void ProcessPong(CNode& node, Peer& peer, NodeClock::time_point received_at, DataStream& payload);

    // Stale tip and outbound eviction.
    /** No block connected for three target spacings and none in flight. */
    bool TipLooksStale() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Marks one surplus block-relay-only and one surplus full-relay outbound peer for disconnection, if any may go. */
    void EvictExtraOutboundPeers(NodeClock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    const CChainParams& m_params;
    CConnman& m_conn_manager;
    AddrMan& m_addresses;
    BanMan* const m_bans;
    ChainstateManager& m_chain_manager;
    CTxMemPool& m_pool;
    /** Only with transaction reconciliation enabled. */
    const std::unique_ptr<TxReconciliationTracker> m_reconciliation;

    std::atomic<int32_t> m_tip_height{-1};
    std::atomic<std::chrono::seconds> m_tip_time{std::chrono::seconds{0}};

    node::Warnings& m_warning_sink;
    TimeOffsets m_outbound_offsets;
    const Options m_config;

    mutable Mutex m_peers_mutex;
    std::map<NodeId, PeerRef> m_peers GUARDED_BY(m_peers_mutex);
    std::map<NodeId, NodeBlockState> m_block_states GUARDED_BY(cs_main);

    // Node-wide counters; each equals the number of peers with the matching per-peer flag.
    int32_t m_sync_started_peers GUARDED_BY(cs_main){0};
    std::atomic<int32_t> m_wtxid_relay_peers{0};
    int32_t m_outbound_peers_with_protect_from_disconnect GUARDED_BY(cs_main){0};
    int32_t m_num_preferred_download_peers GUARDED_BY(cs_main){0};
    int32_t m_peers_downloading_from GUARDED_BY(cs_main){0};

    /** Every block requested from a peer: the peer and the request's entry in its in-flight list. */
    std::multimap<uint256, std::pair<NodeId, std::list<InFlightBlock>::iterator>> mapBlocksInFlight GUARDED_BY(cs_main);

    // Stale tip and outbound eviction.
    /** Earliest time (seconds since the epoch) of the next stale-tip evaluation. */
    std::chrono::seconds m_next_stale_check GUARDED_BY(cs_main){0};
    /** When the last block was connected; 0 until the first block or stale-tip evaluation. */
    std::atomic<std::chrono::seconds> m_tip_updated_at{std::chrono::seconds{0}};
};

#endif // QUENTA_NET_PROCESSING_IMPL_H
