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
#include <blockencodings.h>
#include <consensus/validation.h>
#include <crypto/siphash.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <mempool_accept_result.h>
#include <net_local_addresses.h>
#include <net_processing.h>
#include <node/timeoffsets.h>
#include <node/txbacklog.h>
#include <node/txdownloadman.h>
#include <node/txreconciliation.h>
#include <peer_state.h>
#include <policy/fees/fee_filter_quantizer.h>
#include <primitives/block.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>
#include <util/expected.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

class BlockFilterIndex;
class CChain;
class PeerManagerTestAccess;
enum class BlockFilterType : uint8_t;

/** What the transaction entries of one "inv" message share. */
struct TxInvContext {
    TxInvContext(const PresaltedSipHasher& hasher, bool refuses_txs, std::chrono::microseconds now);
    struct Hasher {
        const PresaltedSipHasher* salt;
        size_t operator()(const uint256& hash) const { return size_t(salt->Hash256(hash)); }
    };
    /** The peer may not send transactions at all. */
    const bool refuses_txs;
    const std::chrono::microseconds now;
    /** Hashes already seen in this message: txid and witness-txid entries, and wtxid entries. */
    std::unordered_set<uint256, Hasher> txids;
    std::unordered_set<uint256, Hasher> wtxids;
};

class PeerManagerImpl final : public PeerManager
{
public:
    PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                    CTxMemPool& pool, node::Warnings& warnings, Options options);

    // Validation events.
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download) override EXCLUSIVE_LOCKS_REQUIRED(!m_tx_fetch_mutex);
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override EXCLUSIVE_LOCKS_REQUIRED(!m_tx_fetch_mutex);
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_tx_fetch_mutex);
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_mutex);
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);

    // Queries and controls.
    void StartScheduledTasks(CScheduler& scheduler) override EXCLUSIVE_LOCKS_REQUIRED(!m_backlog_mutex, !m_peers_mutex);
    void CheckForStaleTipAndEvictPeers() override;
    bool GetPeerSyncStats(NodeId id, PeerSyncStats& stats) const override EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    PeerManagerSummary GetSummary() const override EXCLUSIVE_LOCKS_REQUIRED(!m_backlog_mutex);
    void AnnounceTransaction(const Wtxid& wtxid) override EXCLUSIVE_LOCKS_REQUIRED(!m_backlog_mutex, !m_peers_mutex);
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
    void FinalizeNode(const CNode& node) override EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex, !m_presync_stats_mutex);
    bool OffersExpectedServices(NodeServiceFlags services) override;
    bool ProcessMessages(CNode& node, std::atomic<bool>& interrupt) override
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, !m_peers_mutex, !m_presync_stats_mutex, !m_recent_block_mutex,
                                 !m_tx_fetch_mutex, !m_backlog_mutex);
    bool SendMessages(CNode& node) override
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, !m_peers_mutex, !m_recent_block_mutex, !m_tx_fetch_mutex, !m_backlog_mutex);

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
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, !m_peers_mutex, !m_presync_stats_mutex, !m_recent_block_mutex,
                                 !m_tx_fetch_mutex, !m_backlog_mutex);
    void Misbehaving(Peer& peer, const std::string& message);
    /** Acts on a pending misbehaviour mark; true when the peer was disconnected (the send cycle ends). */
    bool MaybeDiscourageAndDisconnect(CNode& node, Peer& peer);

    // Handshake.
    void PushNodeVersion(CNode& node, const Peer& peer);
    bool RefusesIncomingTxs(const CNode& node) const;
    std::string NewPeerLogText(const CNode& node) const;
    void ProcessVersion(CNode& node, Peer& peer, DataStream& payload)
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex);
    void ProcessVerack(CNode& node, Peer& peer) EXCLUSIVE_LOCKS_REQUIRED(!m_tx_fetch_mutex);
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

    // Tip events and block announcements.
    /** Whether the block is on the chain of the peer's best known block or of the last header we sent it. */
    bool PeerKnowsHeader(const NodeBlockState& state, const CBlockIndex& block) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Asks the peer for header announcements once it showed a chain with enough work. */
    void MaybeSendSendHeaders(CNode& node, Peer& peer);
    /** Announces the queued new tips by compact block, headers or (as the fallback) an "inv" of the newest. */
    void AnnounceBlocks(CNode& node, Peer& peer) EXCLUSIVE_LOCKS_REQUIRED(cs_main, !m_recent_block_mutex);
    /**
     * Moves the peer's queued "inv" block hashes into `invs`, sending it as "inv" whenever it
     * reaches the message limit; the caller adds transactions and sends the rest.
     */
    void AddBlockInventory(CNode& node, Peer& peer, std::vector<CInv>& invs) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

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
    void ProcessHeaders(CNode& node, Peer& peer, DataStream& payload)
        EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex, !m_presync_stats_mutex);
    void ProcessInv(CNode& node, Peer& peer, DataStream& payload, std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(!m_tx_fetch_mutex);
    void ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers, bool from_compact_block)
        EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex, !m_presync_stats_mutex);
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
                               std::vector<CBlockHeader>& headers) EXCLUSIVE_LOCKS_REQUIRED(!m_presync_stats_mutex);
    bool IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& pfrom, std::vector<CBlockHeader>& headers)
        EXCLUSIVE_LOCKS_REQUIRED(peer.m_presync_mutex, !m_presync_stats_mutex);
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

    // Serving.
    void ProcessGetData(CNode& node, Peer& peer, DataStream& payload, const std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_mutex);
    void ProcessGetBlocks(CNode& node, Peer& peer, DataStream& payload) EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_mutex);
    void ProcessGetHeaders(CNode& node, DataStream& payload);
    /**
     * Serves the front of the peer's request queue: every transaction entry up to the first
     * other entry, then at most one block; stops early while the peer's send buffer is full.
     */
    void ServeGetDataQueue(CNode& node, Peer& peer, const std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(peer.m_getdata_mutex, !m_recent_block_mutex);
    void ProcessGetBlockData(CNode& node, Peer& peer, const CInv& inv) EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_mutex);
    /** The transaction the peer may have: announced to it already, or in the most recent block. */
    CTransactionRef FindRequestedTx(PeerTxRelay& tx_relay, const GenTxid& id) EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_mutex);
    /** Whether a block or its header may be given to peers: the active chain, or a recent valid side-chain block. */
    bool MayServeBlock(const CBlockIndex& block) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    struct RecentBlock {
        std::shared_ptr<const CBlock> block;
        std::shared_ptr<const CBlockHeaderAndShortTxIDs> compact;
    };
    RecentBlock CopyRecentBlock() const EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_mutex);
    /** Moves the chain to the best known one, with `recent_block` in place of reading it when it is a candidate's. */
    void ActivateBestChain(const std::shared_ptr<const CBlock>& recent_block);

    // Compact-block relay.
    /** Asks the peer to push new blocks to us as compact blocks, keeping at most three such peers. */
    void MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId id) EXCLUSIVE_LOCKS_REQUIRED(cs_main, !m_peers_mutex);
    void ProcessCmpctBlock(CNode& node, Peer& peer, DataStream& payload)
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, !m_peers_mutex, !m_presync_stats_mutex);
    /** What the message thread does with a compact block once cs_main is released. */
    enum class CompactBlockOutcome {
        Done,
        /** Every transaction was at hand: complete the rebuild at once. */
        Complete,
        /** Too far ahead to rebuild: take its header. */
        HeaderOnly,
        /** Rebuilt without touching the downloads: submit it. */
        Rebuilt,
    };
    /**
     * The part of a compact block's handling that needs cs_main: decides whether to rebuild it,
     * books the download, asks for missing transactions or the full block, or rebuilds it into
     * `rebuilt` when others are downloading it already.
     */
    CompactBlockOutcome PlaceCompactBlock(CNode& node, Peer& peer, const CBlockHeaderAndShortTxIDs& cmpctblock,
                                          const CBlockIndex& index, bool new_header, CBlock& rebuilt)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, g_msgproc_mutex, !m_peers_mutex);
    void ProcessBlockTxn(CNode& node, Peer& peer, DataStream& payload) EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    /** Completes this peer's rebuild of the block with the transactions it sent. */
    void ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTransactions& block_txs)
        EXCLUSIVE_LOCKS_REQUIRED(!m_peers_mutex);
    void ProcessGetBlockTxn(CNode& node, Peer& peer, DataStream& payload) EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_mutex);
    /** Answers a "getblocktxn" from the full block; a position beyond the block is misbehaviour. */
    void SendBlockTransactions(CNode& node, Peer& peer, const CBlock& block, const BlockTransactionsRequest& request);
    /** Some in-flight request of the block goes to an outbound peer. */
    bool IsBlockRequestedFromOutbound(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(cs_main, !m_peers_mutex);
    /** Asks the peer for the whole block, with witness data when it serves them. */
    void RequestFullBlock(CNode& node, const Peer& peer, const uint256& hash);

    // Transaction relay.
    /** The peer's transaction-relay state, or null when it has none. */
    static PeerTxRelay* GetPeerTxRelay(Peer& peer) { return peer.GetTxRelay(); }
    void MarkTxKnown(Peer& peer, const uint256& hash);
    TxInvContext MakeTxInvContext(const CNode& node) const;
    /**
     * One "inv" entry that is not a block: false when the peer may not send
     * transactions (it is then marked for disconnection and the rest of the
     * message is dropped).
     */
    bool ProcessTxInvEntry(CNode& node, Peer& peer, const CInv& inv, TxInvContext& context)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_tx_fetch_mutex);
    void ProcessTx(CNode& node, Peer& peer, DataStream& payload)
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, !m_tx_fetch_mutex, !m_backlog_mutex, !m_peers_mutex);
    void ProcessNotFound(Peer& peer, DataStream& payload) EXCLUSIVE_LOCKS_REQUIRED(!m_tx_fetch_mutex);
    void ProcessValidTx(NodeId id, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced)
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, ::cs_main, m_tx_fetch_mutex, !m_backlog_mutex, !m_peers_mutex);
    std::optional<node::PackageToValidate> ProcessInvalidTx(NodeId id, const CTransactionRef& tx,
                                                           const TxValidationState& state, bool first_time_failure)
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, ::cs_main, m_tx_fetch_mutex, !m_peers_mutex);
    void HandlePackageResult(const node::PackageToValidate& package, const PackageMempoolAcceptResult& result)
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, ::cs_main, m_tx_fetch_mutex, !m_backlog_mutex, !m_peers_mutex);
    /** Reconsiders at most one of the peer's orphans; true when one was finished. */
    bool ProcessOrphanTx(Peer& peer)
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex, !m_tx_fetch_mutex, !m_backlog_mutex, !m_peers_mutex);
    /** Keeps the transaction in the ring used to rebuild compact blocks. */
    void AddExtraTxn(const CTransactionRef& tx) EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex);

    // Announcement backlog.
    void ProcessInvBacklog(NodeClock::time_point now, bool force) EXCLUSIVE_LOCKS_REQUIRED(!m_backlog_mutex, !m_peers_mutex);

    // Transaction announcement and fee filters.
    void SendTxInventory(CNode& node, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& invs)
        EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex);
    void SendTxRequests(CNode& node, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& getdata)
        EXCLUSIVE_LOCKS_REQUIRED(!m_tx_fetch_mutex);
    void RefreshFeeFilter(CNode& node, Peer& peer, std::chrono::microseconds now) EXCLUSIVE_LOCKS_REQUIRED(g_msgproc_mutex);
    void ProcessMempool(CNode& node, Peer& peer);
    void ProcessFeeFilter(Peer& peer, DataStream& payload);
    /** Announces our unbroadcast transactions again and schedules the next attempt. */
    void ReattemptInitialBroadcast(CScheduler& scheduler) EXCLUSIVE_LOCKS_REQUIRED(!m_backlog_mutex, !m_peers_mutex);
    void ScheduleInitialBroadcastReattempt(CScheduler& scheduler) EXCLUSIVE_LOCKS_REQUIRED(!m_backlog_mutex, !m_peers_mutex);

    // Compact block filter service.
    /**
     * Checks a filter request: true with the stop block and the running index when it can be
     * served; otherwise false, with the peer marked for disconnection unless only the index is missing.
     */
    bool PrepareBlockFilterRequest(CNode& node, const Peer& peer, BlockFilterType filter_type, uint32_t start_height,
                                   const uint256& stop_hash, uint32_t max_height_diff, const CBlockIndex*& stop_index,
                                   BlockFilterIndex*& filter_index);
    void ProcessGetCFilters(CNode& node, const Peer& peer, DataStream& payload);
    void ProcessGetCFHeaders(CNode& node, const Peer& peer, DataStream& payload);
    void ProcessGetCFCheckPt(CNode& node, const Peer& peer, DataStream& payload);

    // Filtered blocks.
    /** Sends the peer the block as "merkleblock" plus the matching transactions, when it loaded a filter. */
    void SendFilteredBlock(CNode& node, Peer& peer, const CBlock& block);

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

    // Most recent block: the newest block that passed the proof-of-work checks, its compact form and
    // its transactions under both ids, kept by compact-block relay and read by serving.
    /** Txid entries before wtxid entries, each kind by its hash. */
    struct GenTxidOrder {
        bool operator()(const GenTxid& a, const GenTxid& b) const
        {
            return std::pair{a.IsWtxid(), a.ToUint256()} < std::pair{b.IsWtxid(), b.ToUint256()};
        }
    };
    mutable Mutex m_recent_block_mutex;
    uint256 m_recent_block_hash GUARDED_BY(m_recent_block_mutex);
    std::shared_ptr<const CBlock> m_recent_block GUARDED_BY(m_recent_block_mutex);
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> m_recent_cmpct_block GUARDED_BY(m_recent_block_mutex);
    std::unique_ptr<const std::map<GenTxid, CTransactionRef, GenTxidOrder>> m_recent_block_txs GUARDED_BY(m_recent_block_mutex);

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

    // Tip events.
    /** When a block was last connected, in whole seconds of the node clock. */
    std::atomic<std::chrono::seconds> m_tip_updated_at{std::chrono::seconds{0}};

    // Compact-block relay.
    /** The peers we asked to push new blocks to us as compact blocks, oldest choice first. */
    std::list<NodeId> m_hb_cmpct_peers GUARDED_BY(cs_main);
    /** Height of the last block pushed to peers before its connection. */
    int32_t m_last_fast_announce_height GUARDED_BY(cs_main){0};

    // Transaction relay.
    /** The message thread's randomness (trickle and fee-filter timing, fee-filter rounding). */
    FastRandomContext m_random;
    /** Keys the sets that collapse repeated entries of one message. */
    const PresaltedSipHasher m_dedup_hasher;
    FeeFilterQuantizer m_feefilter_rounding;
    /** Taken after cs_main where both are held. */
    Mutex m_tx_fetch_mutex;
    node::TxDownloadManager m_tx_fetcher GUARDED_BY(m_tx_fetch_mutex);
    /** Recently seen transactions that are not in the mempool, for compact-block reconstruction. */
    std::vector<std::pair<Wtxid, CTransactionRef>> m_extra_txns GUARDED_BY(g_msgproc_mutex);
    /** The ring slot the next extra transaction overwrites. */
    size_t m_extra_txns_next GUARDED_BY(g_msgproc_mutex){0};

    // Announcement backlog.
    mutable Mutex m_backlog_mutex;
    node::TxAnnouncementBacklog m_inbound_backlog GUARDED_BY(m_backlog_mutex);
    node::TxAnnouncementBacklog m_outbound_backlog GUARDED_BY(m_backlog_mutex);
    /** The earliest time of the next unforced run. */
    std::atomic<NodeClock::time_point> m_next_backlog_run{NodeClock::time_point::min()};
    /** While status logging is active: the earliest time of the next status line. */
    NodeClock::time_point m_next_backlog_log GUARDED_BY(m_backlog_mutex);
    bool m_backlog_logging GUARDED_BY(m_backlog_mutex){false};

    // Transaction announcement and fee filters.
    /** Per network key, the shared next inventory time of the inbound peers with that key. */
    std::map<uint64_t, std::chrono::microseconds> m_inbound_trickle_times GUARDED_BY(g_msgproc_mutex);

    // Stale tip and outbound eviction.
    /** Earliest time (seconds since the epoch) of the next stale-tip evaluation. */
    std::chrono::seconds m_next_stale_check GUARDED_BY(cs_main){0};
    /** The extra block-relay-only peers were enabled (once, when the tip first was recent). */
    bool m_extra_block_relay_started GUARDED_BY(cs_main){false};
};

#endif // QUENTA_NET_PROCESSING_IMPL_H
