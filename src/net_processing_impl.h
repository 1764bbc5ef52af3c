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

#include <arith_uint256.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <net_local_addresses.h>
#include <net_processing.h>
#include <primitives/block.h>
#include <node/timeoffsets.h>
#include <node/txreconciliation.h>
#include <peer_state.h>
#include <random.h>
#include <streams.h>
#include <util/expected.h>
#include <sync.h>
#include <uint256.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CChain;
class PeerManagerTestAccess;

class PeerManagerImpl final : public PeerManager
{
public:
    PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                    CTxMemPool& pool, node::Warnings& warnings, Options options);

    // Validation events.
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) override;
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);

    // Queries and controls.
    void StartScheduledTasks(CScheduler& scheduler) override;
    void CheckForStaleTipAndEvictPeers() override;
    bool GetPeerSyncStats(NodeId id, PeerSyncStats& stats) const override EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    PeerManagerSummary GetSummary() const override;
    void AnnounceTransaction(const Wtxid& wtxid) override;
    node::TransactionError InitiateTxBroadcastPrivate(const CTransactionRef& tx) override;
    void RequestPingAll() override EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    void SetTipInfo(int32_t height, std::chrono::seconds time) override;
    void UnitTestMisbehaving(NodeId id) override EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    void OverrideBlockAnnounceTime(NodeId id, int64_t time) override;
    NodeServiceFlags ServicesExpectedFrom(NodeServiceFlags services) const override;
    util::Expected<void, std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);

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

    // Address relay.
    /** Decodes an "addr" (v1 encoding) or "addrv2" (v2 encoding) payload and hands it to ProcessAddrs. */
    void ProcessAddrMessage(const std::string& type, CNode& node, Peer& peer, DataStream& payload,
                            const std::atomic<bool>& interrupt) EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    /** Rate-limits, stores and forwards received addresses. */
    void ProcessAddrs(const std::string& type, CNode& node, Peer& peer, std::vector<CAddress>&& addresses,
                      const std::atomic<bool>& interrupt) EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    /** Answers an inbound peer's first "getaddr" with the next address send. */
    void ProcessGetAddr(CNode& node, Peer& peer);
    /** Puts an address the peer does not know yet into its send queue. */
    void QueueAddressForPeer(Peer& peer, const CAddress& address);
    /** Forwards a fresh address to one or two peers chosen by a keyed hash that changes daily. */
    void RelayAddressToPeers(NodeId source, const CAddress& address, bool reachable) EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    /** Send-cycle step: our own address now and then, and the queued addresses every 30 s on average. */
    void SendQueuedAddresses(CNode& node, Peer& peer, std::chrono::microseconds now);

    // Headers processing.
    /** The most blocks one peer may have in flight at once. */
    static constexpr size_t MAX_BLOCKS_IN_TRANSIT_PER_PEER{16};
    /** A best header younger than this counts as recent for the header sync. */
    static constexpr std::chrono::seconds RECENT_BEST_HEADER_AGE{24 * 60 * 60};
    static bool ServesBlocks(const Peer& peer) { return peer.m_remote_services & (NODE_NETWORK | NODE_NETWORK_LIMITED); }
    /** The peer keeps only recent blocks. */
    static bool IsLimitedPeer(const Peer& peer)
    {
        return !(peer.m_remote_services & NODE_NETWORK) && (peer.m_remote_services & NODE_NETWORK_LIMITED);
    }
    static bool ServesWitnesses(const Peer& peer) { return peer.m_remote_services & NODE_WITNESS; }
    /** The block files are being imported or indexed: no block or header from peers is wanted meanwhile. */
    bool IsImportingOrIndexing() const;
    void ProcessHeaders(CNode& node, Peer& peer, DataStream& payload) EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    void ProcessInv(CNode& node, Peer& peer, DataStream& payload, std::atomic<bool>& interrupt);
    void ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers, bool from_compact_block)
        EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    /** Sends "getheaders" from `locator` unless one to the peer is still outstanding; true when sent. */
    bool SendGetHeadersIfDue(CNode& pfrom, const CBlockLocator& locator, Peer& peer);
    /** The work a header chain must show before its headers are stored. */
    arith_uint256 HeadersWorkThreshold() const;
    /** The active tip is young enough to fetch announced blocks directly. */
    bool IsTipRecent() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void NotePeerHasBlock(NodeId id, const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Makes the peer's last announced, then unknown, block its best known one once it is in the index. */
    void ResolvePendingPeerBlock(NodeId id) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void LogBlockHeader(const CBlockIndex& index, const CNode& peer, bool from_compact_block);
    bool TryLowWorkHeadersSync(Peer& peer, CNode& pfrom, const CBlockIndex& attach_point,
                               std::vector<CBlockHeader>& headers);
    bool IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& pfrom, std::vector<CBlockHeader>& headers)
        EXCLUSIVE_LOCKS_REQUIRED(peer.m_presync_mutex);
    void HandleUnconnectingHeaders(CNode& pfrom, Peer& peer, const std::vector<CBlockHeader>& headers);
    void UpdatePeerStateForReceivedHeaders(CNode& pfrom, Peer& peer, const CBlockIndex& last_accepted,
                                           bool has_new_header, bool reply_was_full);
    void HeadersDirectFetchBlocks(CNode& pfrom, const Peer& peer, const CBlockIndex& last_accepted);
    /** The send cycle's start of the initial header sync; returns whether blocks should be downloaded from the peer. */
    bool MaybeStartHeadersSync(CNode& node, Peer& peer, NodeBlockState& state, NodeClock::time_point now)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // Block download.
    /**
     * Books the block as requested from the peer; false when it already was. `out` receives the
     * request's slot in the peer's in-flight list (the new one, or the existing one).
     */
    bool MarkBlockInFlight(NodeId id, const CBlockIndex& block, std::list<InFlightBlock>::iterator** out = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Forgets the requests of the block from `from_peer`, or from every peer when none is given. */
    void RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Up to `count` blocks to ask the peer for next; `staller` names the peer whose requests hold the window. */
    void FindNextBlocksToDownload(const Peer& peer, unsigned count, std::vector<const CBlockIndex*>& blocks,
                                  NodeId& staller) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Blocks for the background chainstate below a snapshot, from `from_tip` up to `target_block`. */
    void TryDownloadingHistoricalBlocks(const Peer& peer, unsigned count, std::vector<const CBlockIndex*>& blocks,
                                        const CBlockIndex* from_tip, const CBlockIndex* target_block)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void CollectDownloadCandidates(std::vector<const CBlockIndex*>& blocks, const Peer& peer, NodeBlockState& state,
                                   const CBlockIndex* walk, unsigned count, int window_end, const CChain* chain,
                                   NodeId* staller) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void MaybePunishNodeForBlock(NodeId id, const BlockValidationState& state, bool from_compact,
                                 const std::string& message) EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    void ProcessBlock(CNode& node, Peer& peer, DataStream& payload) EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    void SubmitReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                             bool min_pow_checked);
    /** The stalling, block download and headers timeouts of the send cycle; true when the peer was dropped. */
    bool CheckDownloadTimeouts(CNode& node, Peer& peer, NodeBlockState& state, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** The send cycle's block requests, appended to `getdata`, and the marking of a stalling peer. */
    void RequestBlocks(CNode& node, const Peer& peer, NodeBlockState& state, bool sync_from_this_peer,
                       std::chrono::microseconds now, std::vector<CInv>& getdata) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // Stale tip and outbound eviction.
    /** No block connected for three target spacings and none in flight. */
    bool TipLooksStale() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Marks one surplus block-relay-only and one surplus full-relay outbound peer for disconnection, if any may go. */
    void EvictExtraOutboundPeers(NodeClock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /**
     * The send cycle's chain-sync check of an outbound peer whose best chain is behind ours:
     * a verifying "getheaders" after 20 minutes, disconnection 2 minutes later.
     */
    void ConsiderEviction(CNode& node, Peer& peer, std::chrono::seconds now_s) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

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

    // Address relay.
    /** Shuffles received addresses, picks queue slots and draws send delays; "msghand" thread only. */
    FastRandomContext m_random{m_config.fixed_random_seed};

    // Headers processing.
    /** A peer's presync progress: its work, and (height, last header time) while it is in the Presync phase. */
    using PresyncStats = std::pair<arith_uint256, std::optional<std::pair<int64_t, uint32_t>>>;
    Mutex m_presync_stats_mutex;
    std::map<NodeId, PresyncStats> m_presync_stats GUARDED_BY(m_presync_stats_mutex);
    /** The peer with the greatest presync stats; -1 when none. */
    NodeId m_presync_best_peer GUARDED_BY(m_presync_stats_mutex){-1};
    /** The best peer's progress changed: report it once the stats lock is released. */
    std::atomic_bool m_presync_report_due{false};
    /** The last announced block that made a peer whose sync had not started send "getheaders". */
    uint256 m_last_inv_getheaders_block GUARDED_BY(cs_main){};

    // Block download.
    /** How long a peer may hold up the download window; doubled on each stall, shrunk as blocks connect. */
    std::atomic<std::chrono::seconds> m_stall_timeout{std::chrono::seconds{2}};
    /** Blocks handed to validation: who sent each, and whether as a full block rather than a compact one. */
    std::map<uint256, std::pair<NodeId, bool>> m_block_sources GUARDED_BY(cs_main);

    // Stale tip and outbound eviction.
    /** Earliest time (seconds since the epoch) of the next stale-tip evaluation. */
    std::chrono::seconds m_next_stale_check GUARDED_BY(cs_main){0};
    /** When the last block was connected; 0 until the first block or stale-tip evaluation. */
    std::atomic<std::chrono::seconds> m_tip_updated_at{std::chrono::seconds{0}};
    /** The extra block-relay-only peers were enabled (once, when the tip first was recent). */
    bool m_extra_block_relay_started GUARDED_BY(cs_main){false};
};

#endif // QUENTA_NET_PROCESSING_IMPL_H
