#include <net_processing.h>
#include <net_processing_impl.h>

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <common/args.h>
#include <logging.h>
#include <net_capture.h>
#include <net_local_addresses.h>
#include <net_payloads.h>
#include <node/user_agent.h>
#include <random.h>
#include <script/script.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <validation.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <typeinfo>

namespace {

/** A ping every two minutes; an unanswered one disconnects after twenty. */
constexpr std::chrono::seconds PING_INTERVAL{2 * 60};
constexpr std::chrono::seconds TIMEOUT_INTERVAL{20 * 60};
/** The lowest common version at which we offer compact blocks. */
constexpr int SHORT_IDS_BLOCKS_VERSION{70014};
/** The highest common version that still gets the fixed alert. */
constexpr int MAX_ALERT_VERSION{70012};
/** The lowest common version that may announce features. */
constexpr int FEATURE_NEGOTIATION_VERSION{70017};
/** A peer's tip counts as recent while within this many block spacings. */
constexpr int64_t MAX_LIMITED_TIP_SPACINGS{143};
constexpr std::chrono::seconds MAX_ADDR_FETCH_LIFETIME{300};
constexpr std::chrono::seconds MAX_PRIVATE_BROADCAST_LIFETIME{180};
/** Addresses a peer may send after our getaddr on top of the token bucket. */
constexpr double MAX_ADDR_TO_SEND_AFTER_GETADDR{1000};
constexpr int CMPCTBLOCKS_VERSION{2};
constexpr const char* PRIVATE_BROADCAST_USER_AGENT{"/dadure:0.0.1/"};

/**
 * The alert old peers expect after the handshake: a 96-byte body telling them
 * the alert key is compromised, followed by a constant DER-encoded signature
 * that no key made (nothing verifies it any more).
 */
constexpr std::array<uint8_t, 168> FIXED_ALERT{[] {
    std::array<uint8_t, 168> bytes{};
    size_t pos{0};
    const auto put_u8{[&](uint8_t value) { bytes[pos++] = value; }};
    const auto put_le{[&](uint64_t value, int width) {
        for (int i = 0; i < width; ++i) put_u8(uint8_t(value >> (8 * i)));
    }};
    constexpr std::string_view status{"URGENT: Alert key compromised, upgrade required"};
    put_u8(96);                 // body length
    put_le(1, 4);               // version
    put_le(0, 8);               // relay until
    put_le(2147483647, 8);      // expiration
    put_le(2147483647, 4);      // id
    put_le(2147483646, 4);      // cancel
    put_u8(1);                  // cancel set
    put_le(2147483647, 4);
    put_le(0, 4);               // minimum version
    put_le(2147483647, 4);      // maximum version
    put_u8(0);                  // sub-version set
    put_le(2147483647, 4);      // priority
    put_u8(0);                  // comment
    put_u8(uint8_t(status.size()));
    for (char c : status) put_u8(uint8_t(c));
    put_u8(0);                  // reserved
    put_u8(70);                 // signature length
    put_u8(0x30);
    put_u8(68);
    for (int part = 0; part < 2; ++part) {
        put_u8(0x02);
        put_u8(32);
        for (int i = 0; i < 32; ++i) put_u8(uint8_t(0x11 + part * 0x22 + i));
    }
    return bytes;
}()};


/** Bytes written as they are, without a length. */
struct RawBytes {
    std::span<const uint8_t> bytes;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(bytes));
    }
};

} // namespace

void ApplyPeerManagerArgs(const ArgsManager& args, PeerManagerOptions& options)
{
    if (const auto value{args.GetOptionalBool("-txreconciliation")}) options.tx_reconciliation = *value;
    if (const auto value{args.GetOptionalInt<int64_t>("-blockreconstructionextratxn")}) {
        options.extra_tx_pool_size = uint32_t(std::clamp<int64_t>(*value, 0, std::numeric_limits<uint32_t>::max()));
    }
    if (const auto value{args.GetOptionalBool("-capturemessages")}) options.record_messages = *value;
    if (const auto value{args.GetOptionalBool("-blocksonly")}) options.blocks_only = *value;
    if (const auto value{args.GetOptionalInt<int64_t>("-txsendrate")}) {
        options.tx_send_rate = int32_t(std::clamp<int64_t>(*value, 1, 1000));
    }
    if (const auto value{args.GetOptionalBool("-privatebroadcast")}) options.private_broadcast = *value;
}

std::unique_ptr<PeerManager> PeerManager::Make(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                               ChainstateManager& chainman, CTxMemPool& mempool,
                                               node::Warnings& warnings, Options options)
{
    return std::make_unique<PeerManagerImpl>(connman, addrman, banman, chainman, mempool, warnings, options);
}

PeerManagerImpl::PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                 CTxMemPool& pool, node::Warnings& warnings, Options options)
    : m_params{chainman.GetParams()},
      m_conn_manager{connman},
      m_addresses{addrman},
      m_bans{banman},
      m_chain_manager{chainman},
      m_pool{pool},
      m_reconciliation{options.tx_reconciliation ? std::make_unique<TxReconciliationTracker>(TXRECONCILIATION_VERSION) : nullptr},
      m_warning_sink{warnings},
      m_outbound_offsets{warnings},
      m_config{options},
      m_random{options.fixed_random_seed},
      m_dedup_hasher{FastRandomContext{}.Next64(), FastRandomContext{}.Next64()},
      m_feefilter_rounding{CFeeRate{100}, m_random},
      m_tx_fetcher{node::TxDownloadConfig{.m_mempool = pool, .m_deterministic = options.fixed_random_seed}},
      m_inbound_backlog{node::TxAnnouncementBacklog::Make(/*inbound=*/true, options.tx_send_rate)},
      m_outbound_backlog{node::TxAnnouncementBacklog::Make(/*inbound=*/false, options.tx_send_rate)}
{
}

//
// Whole-object operations
//

void PeerManagerImpl::SetTipInfo(int32_t height, std::chrono::seconds time)
{
    m_tip_height = height;
    m_tip_time = time;
}

node::TransactionError PeerManagerImpl::InitiateTxBroadcastPrivate(const CTransactionRef&)
{
    // Without private-broadcast connections nothing can carry it: the queue takes nothing.
    return node::TransactionError::PRIVATE_QUEUE_FULL;
}

void PeerManagerImpl::RequestPingAll()
{
    LOCK(m_peers_mutex);
    for (auto& [id, peer] : m_peers) peer->m_ping_requested = true;
}

PeerManagerSummary PeerManagerImpl::GetSummary() const
{
    LOCK(m_backlog_mutex);
    return PeerManagerSummary{
        .time_offset = m_outbound_offsets.MedianOffset(),
        .blocks_only = m_config.blocks_only,
        .private_broadcast = m_config.private_broadcast,
        .tx_send_rate = m_config.tx_send_rate,
        .inbound_backlog = m_inbound_backlog.m_wtxids.size(),
        .inbound_count_tokens = m_inbound_backlog.m_count_bucket.m_tokens,
        .inbound_size_tokens = m_inbound_backlog.m_size_bucket.m_tokens,
        .outbound_backlog = m_outbound_backlog.m_wtxids.size(),
        .outbound_count_tokens = m_outbound_backlog.m_count_bucket.m_tokens,
        .outbound_size_tokens = m_outbound_backlog.m_size_bucket.m_tokens,
    };
}

//
// Per-peer records
//

PeerRef PeerManagerImpl::GetPeerRef(NodeId id) const
{
    LOCK(m_peers_mutex);
    const auto it{m_peers.find(id)};
    return it == m_peers.end() ? nullptr : it->second;
}

NodeBlockState* PeerManagerImpl::State(NodeId id)
{
    const auto it{m_block_states.find(id)};
    return it == m_block_states.end() ? nullptr : &it->second;
}

const NodeBlockState* PeerManagerImpl::State(NodeId id) const
{
    const auto it{m_block_states.find(id)};
    return it == m_block_states.end() ? nullptr : &it->second;
}

void PeerManagerImpl::AttachPeer(CNode& node, NodeServiceFlags our_services)
{
    const NodeId id{node.GetId()};
    WITH_LOCK(cs_main, m_block_states.try_emplace(id));
    WITH_LOCK(m_tx_fetch_mutex, m_tx_fetcher.AssertEmpty(id));
    if (node.HasPermission(NetPermissionFlags::BloomFilter)) our_services = NodeServiceFlags(our_services | NODE_BLOOM);
    auto peer{std::make_shared<Peer>(id, our_services, node.IsInboundConn())};
    LOCK(m_peers_mutex);
    m_peers.try_emplace(id, std::move(peer));
}

void PeerManagerImpl::FinalizeNode(const CNode& node)
{
    const NodeId id{node.GetId()};
    {
        LOCK(cs_main);
        PeerRef peer;
        {
            LOCK(m_peers_mutex);
            const auto it{m_peers.find(id)};
            if (it != m_peers.end()) {
                peer = std::move(it->second);
                m_peers.erase(it);
            }
        }
        Assert(peer != nullptr);
        if (peer->m_uses_wtxid) --m_wtxid_relay_peers;
        Assert(m_wtxid_relay_peers >= 0);

        NodeBlockState* state{State(id)};
        Assert(state != nullptr);
        if (state->m_sync_started) --m_sync_started_peers;
        for (const InFlightBlock& entry : state->m_in_flight) {
            auto [first, last]{mapBlocksInFlight.equal_range(entry.m_index->GetBlockHash())};
            while (first != last) first = first->second.first == id ? mapBlocksInFlight.erase(first) : std::next(first);
        }
        WITH_LOCK(m_tx_fetch_mutex, m_tx_fetcher.PeerDisconnected(id));
        if (m_reconciliation) m_reconciliation->ForgetPeer(id);
        m_num_preferred_download_peers -= state->m_preferred_download;
        if (!state->m_in_flight.empty()) --m_peers_downloading_from;
        Assert(m_peers_downloading_from >= 0);
        m_outbound_peers_with_protect_from_disconnect -= state->m_chain_sync.m_protected_from_eviction;
        Assert(m_outbound_peers_with_protect_from_disconnect >= 0);
        m_block_states.erase(id);

        if (m_block_states.empty()) {
            Assert(mapBlocksInFlight.empty());
            Assert(m_num_preferred_download_peers == 0);
            Assert(m_peers_downloading_from == 0);
            Assert(m_outbound_peers_with_protect_from_disconnect == 0);
            Assert(m_wtxid_relay_peers == 0);
            WITH_LOCK(m_tx_fetch_mutex, m_tx_fetcher.AssertEmpty());
        }
    }
    WITH_LOCK(m_presync_stats_mutex, m_presync_stats.erase(id));
    if (node.m_handshake_complete && !node.IsInboundConn() && node.m_connection_type != ConnectionType::BLOCK_RELAY_ONLY &&
        !node.IsPrivateBroadcastConn()) {
        m_addresses.RecordConnected(node.m_address);
    }
    LogDebug(BCLog::NET, "Cleared nodestate for peer=%d\n", id);
}

bool PeerManagerImpl::GetPeerSyncStats(NodeId id, PeerSyncStats& stats) const
{
    {
        LOCK(cs_main);
        const NodeBlockState* state{State(id)};
        if (!state) return false;
        stats.sync_height = state->m_best_known_block ? state->m_best_known_block->nHeight : -1;
        stats.common_height = state->m_last_common_block ? state->m_last_common_block->nHeight : -1;
        stats.heights_in_flight.clear();
        for (const InFlightBlock& entry : state->m_in_flight) {
            if (entry.m_index) stats.heights_in_flight.push_back(entry.m_index->nHeight);
        }
    }
    const PeerRef peer{GetPeerRef(id)};
    if (!peer) return false;
    stats.their_services = peer->m_remote_services;
    const NodeClock::time_point ping_sent_at{peer->m_ping_sent_at};
    stats.ping_wait = peer->m_ping_nonce != 0 && ping_sent_at > NodeClock::time_point{}
                          ? std::chrono::duration_cast<std::chrono::microseconds>(NodeClockNow() - ping_sent_at)
                          : std::chrono::microseconds{0};
    if (PeerTxRelay* relay{peer->GetTxRelay()}) {
        stats.relays_txs = WITH_LOCK(relay->m_filter_mutex, return relay->m_wants_tx_invs);
        stats.fee_filter_received = relay->m_peer_feefilter;
        LOCK(relay->m_inv_mutex);
        stats.last_inv_sequence = relay->m_mempool_seq_sent;
        stats.inv_queue_size = int32_t(relay->m_invs_pending.size());
    } else {
        stats.relays_txs = false;
        stats.fee_filter_received = 0;
        stats.inv_queue_size = 0;
    }
    stats.addr_processed = peer->m_addr_processed_count;
    stats.addr_rate_limited = peer->m_addr_rate_limited_count;
    stats.addr_relay_enabled = peer->m_addr_relay_on;
    stats.time_offset = peer->m_clock_offset;
    {
        LOCK(peer->m_presync_mutex);
        if (peer->m_presync) stats.presync_height = peer->m_presync->PresyncHeight();
    }
    return true;
}

void PeerManagerImpl::OverrideBlockAnnounceTime(NodeId id, int64_t time)
{
    LOCK(cs_main);
    if (NodeBlockState* state{State(id)}) state->m_last_block_announce = time;
}

//
// Message loop and misbehaviour
//

bool PeerManagerImpl::ProcessMessages(CNode& node, std::atomic<bool>& interrupt)
{
    const PeerRef peer{GetPeerRef(node.GetId())};
    if (!peer) return false;
    // Nothing is read before our own version went out.
    if (!node.IsInboundConn() && !peer->m_version_sent) return false;
    {
        LOCK(peer->m_getdata_mutex);
        if (!peer->m_getdata_queue.empty()) ServeGetDataQueue(node, *peer, interrupt);
    }
    if (node.m_marked_for_disconnect) return false;
    // No new message is taken while requested data waits to be served.
    if (WITH_LOCK(peer->m_getdata_mutex, return !peer->m_getdata_queue.empty())) return true;
    const bool orphan_done{ProcessOrphanTx(*peer)};
    if (node.m_marked_for_disconnect) return false;
    if (orphan_done) return true;
    if (node.m_pause_send) return false;

    auto polled{node.PollProcessQueue()};
    if (!polled) return false;
    auto& [msg, more_work]{*polled};
    if (m_config.record_messages) {
        CaptureMessage(node.m_address, msg.m_msg_type,
                       {reinterpret_cast<const unsigned char*>(msg.m_payload.data()), msg.m_payload.size()}, /*is_incoming=*/true);
    }

    try {
        ProcessMessage(*peer, node, msg.m_msg_type, msg.m_payload, msg.m_received_at, interrupt);
        if (interrupt) return false;
        if (WITH_LOCK(peer->m_getdata_mutex, return !peer->m_getdata_queue.empty())) more_work = true;
        if (WITH_LOCK(m_tx_fetch_mutex, return m_tx_fetcher.HasOrphanWork(peer->m_id))) more_work = true;
    } catch (const std::exception& e) {
        LogDebug(BCLog::NET, "%s(%s, %u bytes): Exception '%s' (%s) caught\n", "ProcessMessages",
                 SanitizeText(msg.m_msg_type), msg.m_payload_size, e.what(), typeid(e).name());
    } catch (...) {
        LogDebug(BCLog::NET, "%s(%s, %u bytes): Unknown exception caught\n", "ProcessMessages",
                 SanitizeText(msg.m_msg_type), msg.m_payload_size);
    }
    return more_work;
}

void PeerManagerImpl::ProcessMessage(Peer& peer, CNode& node, const std::string& type, DataStream& payload,
                                     NodeClock::time_point received_at, std::atomic<bool>& interrupt)
{
    const NodeId id{node.GetId()};
    LogDebug(BCLog::NET, "received: %s (%u bytes) peer=%d\n", SanitizeText(type), payload.size(), id);

    if (type == NetMsgType::VERSION) return ProcessVersion(node, peer, payload);
    if (node.m_peer_version == 0) {
        LogDebug(BCLog::NET, "non-version message before version handshake. Message \"%s\" from peer=%d\n",
                 SanitizeText(type), id);
        return;
    }
    if (type == NetMsgType::VERACK) return ProcessVerack(node, peer);
    if (type == NetMsgType::SENDHEADERS) {
        peer.m_wants_headers = true;
        return;
    }
    if (type == NetMsgType::SENDCMPCT) return ProcessSendCmpct(node, peer, payload);
    if (type == NetMsgType::WTXIDRELAY) return ProcessWtxidRelay(node, peer);
    if (type == NetMsgType::SENDADDRV2) {
        if (node.m_handshake_complete) {
            LogDebug(BCLog::NET, "sendaddrv2 received after verack, %s", node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
            return;
        }
        peer.m_peer_wants_addrv2 = true;
        return;
    }
    if (type == NetMsgType::FEATURE) return ProcessFeature(node, payload);
    if (type == NetMsgType::SENDTXRCNCL) return ProcessSendTxRcncl(node, peer, payload);
    if (!node.m_handshake_complete) {
        LogDebug(BCLog::NET, "Unsupported message \"%s\" prior to verack from peer=%d\n", SanitizeText(type), id);
        return;
    }
    if (node.IsPrivateBroadcastConn() && type != NetMsgType::PONG && type != NetMsgType::GETDATA) {
        LogDebug(BCLog::PRIVATEBROADCAST, "Ignoring incoming message '%s', %s", type, node.PeerLogText());
        return;
    }

    // After the handshake, in a fixed order.
    if (type == NetMsgType::ADDR || type == NetMsgType::ADDRV2) return ProcessAddrMessage(type, node, peer, payload, interrupt);
    if (type == NetMsgType::INV) return ProcessInv(node, peer, payload, interrupt);
    if (type == NetMsgType::GETDATA) return ProcessGetData(node, peer, payload, interrupt);
    if (type == NetMsgType::GETBLOCKS) return ProcessGetBlocks(node, peer, payload);
    if (type == NetMsgType::GETBLOCKTXN) return ProcessGetBlockTxn(node, peer, payload);
    if (type == NetMsgType::GETHEADERS) return ProcessGetHeaders(node, payload);
    if (type == NetMsgType::TX) return ProcessTx(node, peer, payload);
    if (type == NetMsgType::CMPCTBLOCK) return ProcessCmpctBlock(node, peer, payload);
    if (type == NetMsgType::BLOCKTXN) return ProcessBlockTxn(node, peer, payload);
    if (type == NetMsgType::HEADERS) return ProcessHeaders(node, peer, payload);
    if (type == NetMsgType::BLOCK) return ProcessBlock(node, peer, payload);
    if (type == NetMsgType::GETADDR) return ProcessGetAddr(node, peer);
    if (type == NetMsgType::MEMPOOL) return ProcessMempool(node, peer);
    if (type == NetMsgType::PING) {
        if (node.GetCommonVersion() > BIP0031_VERSION) {
            uint64_t nonce;
            payload >> nonce;
            MakeAndPushMessage(node, NetMsgType::PONG, nonce);
        }
        return;
    }
    if (type == NetMsgType::PONG) return ProcessPong(node, peer, received_at, payload);
    if (type == NetMsgType::FILTERLOAD) return ProcessFilterLoad(node, peer, payload);
    if (type == NetMsgType::FILTERADD) return ProcessFilterAdd(node, peer, payload);
    if (type == NetMsgType::FILTERCLEAR) return ProcessFilterClear(node, peer);
    if (type == NetMsgType::FEEFILTER) return ProcessFeeFilter(peer, payload);
    if (type == NetMsgType::GETCFILTERS) return ProcessGetCFilters(node, peer, payload);
    if (type == NetMsgType::GETCFHEADERS) return ProcessGetCFHeaders(node, peer, payload);
    if (type == NetMsgType::GETCFCHECKPT) return ProcessGetCFCheckPt(node, peer, payload);
    if (type == NetMsgType::NOTFOUND) return ProcessNotFound(peer, payload);

    LogDebug(BCLog::NET, "Unknown message type \"%s\" from peer=%d", SanitizeText(type), id);
}

void PeerManagerImpl::Misbehaving(Peer& peer, const std::string& message)
{
    WITH_LOCK(peer.m_punish_mutex, peer.m_discourage_pending = true);
    LogDebug(BCLog::NET, "Misbehaving: peer=%d%s\n", peer.m_id, message.empty() ? "" : ": " + message);
}

void PeerManagerImpl::UnitTestMisbehaving(NodeId id)
{
    Misbehaving(*Assert(GetPeerRef(id)), "");
}

bool PeerManagerImpl::MaybeDiscourageAndDisconnect(CNode& node, Peer& peer)
{
    {
        LOCK(peer.m_punish_mutex);
        if (!peer.m_discourage_pending) return false;
        peer.m_discourage_pending = false;
    }
    if (node.HasPermission(NetPermissionFlags::NoBan)) {
        LogWarning("Not punishing noban peer %d!", peer.m_id);
        return false;
    }
    if (node.m_connection_type == ConnectionType::MANUAL) {
        LogWarning("Not punishing manually connected peer %d!", peer.m_id);
        return false;
    }
    if (node.IsPrivateBroadcastConn()) {
        LogDebug(BCLog::PRIVATEBROADCAST, "Disconnecting misbehaving private broadcast peer=%d", peer.m_id);
        node.m_marked_for_disconnect = true;
        return true;
    }
    if (node.m_address.IsLocal()) {
        LogDebug(BCLog::NET, "Warning: disconnecting but not discouraging %s peer %d!\n",
                 node.IsInboundConn() && node.m_onion_inbound ? "inbound onion" : "local", peer.m_id);
        node.m_marked_for_disconnect = true;
        return true;
    }
    LogDebug(BCLog::NET, "Disconnecting and discouraging peer %d!\n", peer.m_id);
    if (m_bans) m_bans->MarkDiscouraged(node.m_address);
    m_conn_manager.DisconnectNode(CSubNet{node.m_address}, /*include_private_broadcast=*/false);
    return true;
}

//
// Send cycle
//

bool PeerManagerImpl::SendMessages(CNode& node)
{
    const PeerRef peer{GetPeerRef(node.GetId())};
    if (!peer) return false;
    if (MaybeDiscourageAndDisconnect(node, *peer)) return true;
    if (!node.IsInboundConn() && !peer->m_version_sent) {
        PushNodeVersion(node, *peer);
        peer->m_version_sent = true;
    }
    if (!node.m_handshake_complete || node.m_marked_for_disconnect) return true;

    const NodeClock::time_point now{NodeClockNow()};
    if (node.IsPrivateBroadcastConn()) {
        if (node.m_connect_time + MAX_PRIVATE_BROADCAST_LIFETIME < now) {
            LogDebug(BCLog::PRIVATEBROADCAST, "Disconnecting: did not complete the transaction send within %d seconds, %s",
                     MAX_PRIVATE_BROADCAST_LIFETIME.count(), node.PeerLogText());
            node.m_marked_for_disconnect = true;
        }
        return true;
    }
    if (node.m_connection_type == ConnectionType::ADDR_FETCH && node.m_connect_time + MAX_ADDR_FETCH_LIFETIME < now) {
        LogDebug(BCLog::NET, "addrfetch connection timeout, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return true;
    }
    MaybeSendPing(node, *peer, now);
    if (node.m_marked_for_disconnect) return true;

    // Queued addresses, our sendheaders request and the announcement backlog go here, in that order.
    SendQueuedAddresses(node, *peer, std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()));
    MaybeSendSendHeaders(node, *peer);
    ProcessInvBacklog(now, /*force=*/false);
    const auto now_us{std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())};
    {
        LOCK(cs_main);
        NodeBlockState& state{*Assert(State(node.GetId()))};
        const bool sync_from_this_peer{MaybeStartHeadersSync(node, *peer, state, now)};
        AnnounceBlocks(node, *peer);
        std::vector<CInv> invs;
        AddBlockInventory(node, *peer, invs);
        SendTxInventory(node, *peer, now_us, invs);
        if (CheckDownloadTimeouts(node, *peer, state, now_us)) return true;
        ConsiderEviction(node, *peer, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()));
        std::vector<CInv> getdata;
        RequestBlocks(node, *peer, state, sync_from_this_peer, now_us, getdata);
        SendTxRequests(node, *peer, now_us, getdata);
    }
    RefreshFeeFilter(node, *peer, now_us);
    return true;
}

//
// Pings
//

void PeerManagerImpl::MaybeSendPing(CNode& node, Peer& peer, NodeClock::time_point now)
{
    const NodeClock::time_point sent_at{peer.m_ping_sent_at};
    if (m_conn_manager.ShouldRunInactivityChecks(node, now) && peer.m_ping_nonce != 0 &&
        now > sent_at + TIMEOUT_INTERVAL) {
        LogDebug(BCLog::NET, "ping timeout: %fs, %s", std::chrono::duration<double>(now - sent_at).count(),
                 node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    if (!peer.m_ping_requested && (peer.m_ping_nonce != 0 || now <= sent_at + PING_INTERVAL)) return;

    uint64_t nonce;
    do {
        nonce = FastRandomContext{}.Next64();
    } while (nonce == 0);
    peer.m_ping_requested = false;
    peer.m_ping_sent_at = now;
    if (node.GetCommonVersion() > BIP0031_VERSION) {
        peer.m_ping_nonce = nonce;
        MakeAndPushMessage(node, NetMsgType::PING, nonce);
    } else {
        peer.m_ping_nonce = 0;
        MakeAndPushMessage(node, NetMsgType::PING);
    }
}

void PeerManagerImpl::ProcessPong(CNode& node, Peer& peer, NodeClock::time_point received_at, DataStream& payload)
{
    const size_t size{payload.size()};
    const uint64_t expected{peer.m_ping_nonce};
    uint64_t nonce{0};
    bool finished{false};
    std::string problem;
    if (size >= sizeof(nonce)) {
        payload >> nonce;
        if (expected != 0) {
            if (nonce == expected) {
                finished = true;
                const auto ping_time{received_at - peer.m_ping_sent_at.load()};
                if (ping_time.count() >= 0) {
                    node.m_last_ping_duration = ping_time;
                    node.m_min_ping_duration = std::min(node.m_min_ping_duration.load(), ping_time);
                    if (node.IsPrivateBroadcastConn()) {
                        LogDebug(BCLog::PRIVATEBROADCAST,
                                 "Got a PONG (the transaction will probably reach the network), marking for disconnect, %s",
                                 node.PeerLogText());
                        node.m_marked_for_disconnect = true;
                    }
                } else {
                    problem = "Timing mishap";
                }
            } else {
                problem = "Nonce mismatch";
                if (nonce == 0) {
                    finished = true;
                    problem = "Nonce zero";
                }
            }
        } else {
            problem = "Unsolicited pong without ping";
        }
    } else {
        finished = true;
        problem = "Short payload";
    }
    if (!problem.empty()) {
        LogDebug(BCLog::NET, "pong peer=%d: %s, %x expected, %x received, %u bytes\n", node.GetId(), problem, expected,
                 nonce, size);
    }
    if (finished) peer.m_ping_nonce = 0;
}

//
// Version handshake
//

NodeServiceFlags PeerManagerImpl::ServicesExpectedFrom(NodeServiceFlags services) const
{
    const int64_t tip_age{GetTimeSeconds() - m_tip_time.load().count()};
    if ((services & NODE_NETWORK_LIMITED) && tip_age / m_params.GetConsensus().nTargetSpacing <= MAX_LIMITED_TIP_SPACINGS) {
        return NodeServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS);
    }
    return NodeServiceFlags(NODE_NETWORK | NODE_WITNESS);
}

bool PeerManagerImpl::OffersExpectedServices(NodeServiceFlags services)
{
    const NodeServiceFlags expected{ServicesExpectedFrom(services)};
    return (services & expected) == expected;
}

bool PeerManagerImpl::RefusesIncomingTxs(const CNode& node) const
{
    if (node.m_connection_type == ConnectionType::FEELER || node.m_connection_type == ConnectionType::BLOCK_RELAY_ONLY) {
        return true;
    }
    return m_config.blocks_only && !node.HasPermission(NetPermissionFlags::Relay);
}

std::string PeerManagerImpl::NewPeerLogText(const CNode& node) const
{
    const uint32_t mapped_as{m_conn_manager.GetMappedAS(node.m_address)};
    return strprintf("New %s peer connected: transport: %s, version: %d, %s%s", ConnectionTypeName(node.m_connection_type),
                     TransportTypeName(node.m_peer_transport->QueryInfo().transport_type), node.m_peer_version.load(),
                     node.PeerLogText(), mapped_as ? strprintf(", mapped_as=%d", mapped_as) : "");
}

void PeerManagerImpl::PushNodeVersion(CNode& node, const Peer& peer)
{
    const bool private_broadcast{node.IsPrivateBroadcastConn()};
    const int version{private_broadcast ? WTXID_RELAY_VERSION : PROTOCOL_VERSION};
    const NodeServiceFlags services{private_broadcast ? NODE_NONE : peer.m_local_services};
    const int64_t time{private_broadcast ? 0 : GetTimeSeconds()};
    const NodeServiceFlags their_services{private_broadcast ? NODE_NONE : node.m_address.nServices};
    // Tell the peer how we see it only when that says something true about a public address.
    const CService their_address{!private_broadcast && node.m_address.IsRoutable() && !IsProxyAddress(node.m_address) &&
                                         node.m_address.IsAddrV1Compatible()
                                     ? CService{node.m_address}
                                     : CService{}};
    const int32_t start_height{private_broadcast ? 0 : m_tip_height.load()};
    const bool relay{!private_broadcast && !RefusesIncomingTxs(node)};

    MakeAndPushMessage(node, NetMsgType::VERSION,
                       VersionRecord{.version = version,
                                     .services = services,
                                     .time = time,
                                     .receiver_services = their_services,
                                     .receiver = their_address,
                                     .nonce = node.GetLocalNonce(),
                                     .user_agent = private_broadcast ? PRIVATE_BROADCAST_USER_AGENT : node::g_user_agent,
                                     .start_height = start_height,
                                     .relay = relay});
    LogDebug(BCLog::NET, "send version message: version=%d, blocks=%d%s, txrelay=%d, peer=%d\n", version, start_height,
             g_log_ip_addresses ? strprintf(", them=%s", their_address.ToAddrPortString()) : "", relay, node.GetId());
}

void PeerManagerImpl::ProcessVersion(CNode& node, Peer& peer, DataStream& payload)
{
    const NodeId id{node.GetId()};
    if (node.m_peer_version != 0) {
        LogDebug(BCLog::NET, "redundant version message from peer=%d\n", id);
        return;
    }
    VersionRecord record;
    record.UnserializeRequired(payload);
    const int32_t version{record.version};
    const NodeServiceFlags services{record.services};
    const CService& addr_me{record.receiver};

    if (!node.IsInboundConn() && !node.IsPrivateBroadcastConn()) m_addresses.UpdateServices(node.m_address, services);
    if (node.ExpectServicesFromConn() && !OffersExpectedServices(services)) {
        LogDebug(BCLog::NET, "peer does not offer the expected services (%08x offered, %08x expected), %s",
                 record.services, uint64_t(ServicesExpectedFrom(services)), node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    if (version < MIN_PEER_PROTO_VERSION) {
        LogDebug(BCLog::NET, "peer using obsolete version %i, %s", version, node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }

    record.UnserializeOptional(payload);
    const std::string clean_user_agent{SanitizeText(record.user_agent)};
    const int32_t start_height{record.start_height};
    const bool relay{record.relay};

    if (node.IsInboundConn()) {
        if (!m_conn_manager.IsForeignNonce(record.nonce)) {
            LogInfo("connected to self at %s, disconnecting\n", node.m_address.ToAddrPortString());
            node.m_marked_for_disconnect = true;
            return;
        }
        if (addr_me.IsRoutable()) BumpLocalScore(addr_me);
        PushNodeVersion(node, peer);
    }

    const int our_version{node.IsPrivateBroadcastConn() ? WTXID_RELAY_VERSION : PROTOCOL_VERSION};
    const int common_version{std::min(version, our_version)};
    node.SetCommonVersion(common_version);
    node.m_peer_version = version;
    node.m_has_desirable_services = OffersExpectedServices(services);
    peer.m_remote_services = services;
    node.SetReportedLocalAddress(addr_me);
    WITH_LOCK(node.m_subversion_mutex, node.m_clean_subversion = clean_user_agent);

    if (node.m_connection_type != ConnectionType::FEELER && node.m_connection_type != ConnectionType::BLOCK_RELAY_ONLY &&
        (relay || (peer.m_local_services & NODE_BLOOM))) {
        PeerTxRelay* tx_relay{peer.SetTxRelay()};
        WITH_LOCK(tx_relay->m_filter_mutex, tx_relay->m_wants_tx_invs = relay);
        if (relay) node.m_relays_txs = true;
    }

    const uint32_t mapped_as{m_conn_manager.GetMappedAS(node.m_address)};
    LogDebug(BCLog::NET, "receive version message: %s: version %d, blocks=%d, us=%s, txrelay=%d, %s%s",
             clean_user_agent.empty() ? "<no user agent>" : clean_user_agent, version, start_height,
             addr_me.ToAddrPortString(), relay, node.PeerLogText(), mapped_as ? strprintf(", mapped_as=%d", mapped_as) : "");

    if (node.IsPrivateBroadcastConn()) {
        if (relay) {
            MakeAndPushMessage(node, NetMsgType::VERACK);
        } else {
            LogDebug(BCLog::PRIVATEBROADCAST, "Disconnecting: does not support transaction relay (connected in vain), %s",
                     node.PeerLogText());
            node.m_marked_for_disconnect = true;
        }
        return;
    }

    if (common_version >= WTXID_RELAY_VERSION) {
        MakeAndPushMessage(node, NetMsgType::WTXIDRELAY);
        MakeAndPushMessage(node, NetMsgType::SENDADDRV2);
        PeerTxRelay* tx_relay{peer.GetTxRelay()};
        if (m_reconciliation && tx_relay && WITH_LOCK(tx_relay->m_filter_mutex, return tx_relay->m_wants_tx_invs) &&
            node.m_connection_type != ConnectionType::ADDR_FETCH && !m_config.blocks_only) {
            const uint64_t salt{m_reconciliation->PreRegisterPeer(id)};
            MakeAndPushMessage(node, NetMsgType::SENDTXRCNCL, TXRECONCILIATION_VERSION, salt);
        }
    }
    if (MaybeDisconnectForTxRelayCapacity(node, NetMsgType::VERSION, id)) return;
    MakeAndPushMessage(node, NetMsgType::VERACK);

    {
        LOCK(cs_main);
        NodeBlockState& state{*Assert(State(id))};
        const bool exempt{node.m_connection_type == ConnectionType::ADDR_FETCH ||
                          (node.IsInboundConn() && !node.HasPermission(NetPermissionFlags::NoBan))};
        state.m_preferred_download = !exempt && (services & (NODE_NETWORK | NODE_NETWORK_LIMITED));
        m_num_preferred_download_peers += state.m_preferred_download;
    }

    if (node.IsFullOutboundOrManualConn() || node.m_connection_type == ConnectionType::ADDR_FETCH) {
        EnableAddressRelay(peer);
        MakeAndPushMessage(node, NetMsgType::GETADDR);
        peer.m_sent_getaddr = true;
        peer.m_addr_tokens += MAX_ADDR_TO_SEND_AFTER_GETADDR;
    }
    if (!node.IsInboundConn()) m_addresses.Good(node.m_address);

    const std::chrono::seconds offset{std::max<int64_t>(record.time, 0) - GetTimeSeconds()};
    peer.m_clock_offset = offset;
    if (!node.IsInboundConn()) {
        m_outbound_offsets.Add(offset);
        m_outbound_offsets.WarnIfOutOfSync();
    }

    if (common_version <= MAX_ALERT_VERSION) MakeAndPushMessage(node, "alert", RawBytes{FIXED_ALERT});

    if (node.m_connection_type == ConnectionType::FEELER) {
        LogDebug(BCLog::NET, "feeler connection completed, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
    }
}

void PeerManagerImpl::ProcessVerack(CNode& node, Peer& peer)
{
    if (node.m_handshake_complete) {
        LogDebug(BCLog::NET, "ignoring redundant verack message from peer=%d\n", node.GetId());
        return;
    }
    if (node.IsInboundConn()) {
        LogDebug(BCLog::NET, "%s", NewPeerLogText(node));
    } else {
        LogInfo("%s", NewPeerLogText(node));
    }
    if (node.IsPrivateBroadcastConn()) {
        node.m_handshake_complete = true;
        return;
    }
    if (node.GetCommonVersion() >= SHORT_IDS_BLOCKS_VERSION) {
        MakeAndPushMessage(node, NetMsgType::SENDCMPCT, /*announce=*/false, uint64_t{CMPCTBLOCKS_VERSION});
    }
    // Registration that did not complete during the handshake never will.
    if (m_reconciliation && (!peer.m_uses_wtxid || !m_reconciliation->IsRegistered(node.GetId()))) {
        m_reconciliation->ForgetPeer(node.GetId());
    }
    {
        LOCK2(cs_main, m_tx_fetch_mutex);
        m_tx_fetcher.PeerConnected(node.GetId(), node::TxDownloadPeerTraits{
                                                     .m_preferred_source = Assert(State(node.GetId()))->m_preferred_download,
                                                     .m_has_relay_permission = node.HasPermission(NetPermissionFlags::Relay),
                                                     .m_wtxid_relay = peer.m_uses_wtxid,
                                                 });
    }
    node.m_handshake_complete = true;
}

void PeerManagerImpl::ProcessSendCmpct(CNode& node, Peer& peer, DataStream& payload)
{
    uint8_t announce;
    uint64_t version;
    payload >> announce >> version;
    if (announce > 1) {
        Misbehaving(peer, "invalid sendcmpct announce field");
        return;
    }
    if (version != CMPCTBLOCKS_VERSION) return;
    LOCK(cs_main);
    NodeBlockState& state{*Assert(State(node.GetId()))};
    state.m_cmpct_v2 = true;
    state.m_wants_hb_cmpct = announce;
    node.m_compact_hb_from = announce;
}

void PeerManagerImpl::ProcessWtxidRelay(CNode& node, Peer& peer)
{
    if (node.m_handshake_complete) {
        LogDebug(BCLog::NET, "wtxidrelay received after verack, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    if (node.GetCommonVersion() < WTXID_RELAY_VERSION) {
        LogDebug(BCLog::NET, "ignoring wtxidrelay due to old common version=%d from peer=%d\n", node.GetCommonVersion(),
                 node.GetId());
        return;
    }
    if (peer.m_uses_wtxid) {
        LogDebug(BCLog::NET, "ignoring duplicate wtxidrelay from peer=%d\n", node.GetId());
        return;
    }
    peer.m_uses_wtxid = true;
    ++m_wtxid_relay_peers;
}

void PeerManagerImpl::ProcessFeature(CNode& node, DataStream& payload)
{
    if (node.m_handshake_complete) {
        LogDebug(BCLog::NET, "feature received after verack, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    if (node.GetCommonVersion() < FEATURE_NEGOTIATION_VERSION) {
        LogDebug(BCLog::NET, "feature received with incompatible version %d, %s", node.GetCommonVersion(),
                 node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    const auto feature{ReadFeaturePayload(std::as_bytes(std::span{payload}))};
    payload.clear();
    if (!feature) {
        LogDebug(BCLog::NET, "invalid feature payload, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    LogDebug(BCLog::NET, "unknown feature advertised: %s", SanitizeText(feature->id));
}

bool PeerManagerImpl::MaybeDisconnectForTxRelayCapacity(CNode& node, const std::string& type, std::optional<NodeId> spare)
{
    if (!node.IsInboundConn() || !node.m_relays_txs) return false;
    if (m_conn_manager.EvictForTxRelayCapacity(spare)) return false;
    LogDebug(BCLog::NET, "failed to find a tx-relaying eviction candidate - connection dropped after %s message, peer=%d\n",
             type, node.GetId());
    node.m_marked_for_disconnect = true;
    return true;
}

bool PeerManagerImpl::EnableAddressRelay(Peer& peer)
{
    if (!peer.m_addr_relay_on.exchange(true)) peer.m_addr_known.emplace(5000, 0.001);
    return true;
}

void PeerManagerImpl::ProcessSendTxRcncl(CNode& node, Peer& peer, DataStream& payload)
{
    if (!m_reconciliation) {
        LogDebug(BCLog::NET, "sendtxrcncl from peer=%d ignored, as our node does not have txreconciliation enabled\n",
                 node.GetId());
        return;
    }
    const auto drop{[&](const char* reason) {
        LogDebug(BCLog::NET, "%s, %s", reason, node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
    }};
    if (node.m_handshake_complete) return drop("sendtxrcncl received after verack");
    if (RefusesIncomingTxs(node)) return drop("sendtxrcncl received to which we indicated no tx relay");
    PeerTxRelay* tx_relay{peer.GetTxRelay()};
    if (!tx_relay || !WITH_LOCK(tx_relay->m_filter_mutex, return tx_relay->m_wants_tx_invs)) {
        return drop("sendtxrcncl received which indicated no tx relay to us");
    }
    uint32_t version;
    uint64_t salt;
    payload >> version >> salt;
    switch (m_reconciliation->RegisterPeer(node.GetId(), node.IsInboundConn(), version, salt)) {
    case ReconciliationRegisterResult::Registered:
        return;
    case ReconciliationRegisterResult::UnknownPeer:
        LogDebug(BCLog::NET, "Ignore unexpected txreconciliation signal from peer=%d\n", node.GetId());
        return;
    case ReconciliationRegisterResult::Duplicate:
        return drop("txreconciliation protocol violation (sendtxrcncl received from already registered peer)");
    case ReconciliationRegisterResult::Violation:
        return drop("txreconciliation protocol violation");
    }
}

//
// Peer filters
//

bool PeerManagerImpl::OffersBloomTo(CNode& node, const Peer& peer, const std::string& type)
{
    if (peer.m_local_services & NODE_BLOOM) return true;
    LogDebug(BCLog::NET, "%s received despite not offering bloom services, %s", type, node.DisconnectLogText());
    node.m_marked_for_disconnect = true;
    return false;
}

void PeerManagerImpl::ProcessFilterLoad(CNode& node, Peer& peer, DataStream& payload)
{
    if (!OffersBloomTo(node, peer, NetMsgType::FILTERLOAD)) return;
    auto filter{std::make_unique<CPeerBloomFilter>()};
    payload >> *filter;
    if (!filter->IsWithinSizeConstraints()) {
        Misbehaving(peer, "too-large bloom filter");
        return;
    }
    PeerTxRelay* tx_relay{peer.GetTxRelay()};
    if (!tx_relay) return;
    {
        LOCK(tx_relay->m_filter_mutex);
        tx_relay->m_peer_bloom = std::move(filter);
        tx_relay->m_wants_tx_invs = true;
    }
    node.m_bloom_filter_loaded = true;
    node.m_relays_txs = true;
    MaybeDisconnectForTxRelayCapacity(node, NetMsgType::FILTERLOAD, std::nullopt);
}

void PeerManagerImpl::ProcessFilterAdd(CNode& node, Peer& peer, DataStream& payload)
{
    if (!OffersBloomTo(node, peer, NetMsgType::FILTERADD)) return;
    std::vector<unsigned char> data;
    payload >> data;
    PeerTxRelay* tx_relay{peer.GetTxRelay()};
    bool bad{data.size() > MAX_SCRIPT_ELEMENT_SIZE};
    if (!bad && tx_relay) {
        LOCK(tx_relay->m_filter_mutex);
        if (tx_relay->m_peer_bloom) {
            tx_relay->m_peer_bloom->insert(data);
        } else {
            bad = true;
        }
    }
    if (bad) Misbehaving(peer, "bad filteradd message");
}

void PeerManagerImpl::ProcessFilterClear(CNode& node, Peer& peer)
{
    if (!OffersBloomTo(node, peer, NetMsgType::FILTERCLEAR)) return;
    PeerTxRelay* tx_relay{peer.GetTxRelay()};
    if (!tx_relay) return;
    {
        LOCK(tx_relay->m_filter_mutex);
        tx_relay->m_peer_bloom.reset();
        tx_relay->m_wants_tx_invs = true;
    }
    node.m_bloom_filter_loaded = false;
    node.m_relays_txs = true;
    MaybeDisconnectForTxRelayCapacity(node, NetMsgType::FILTERCLEAR, std::nullopt);
}
