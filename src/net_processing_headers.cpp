// Headers from peers: the "headers" message, the block entries of "inv",
// "getheaders" requests with their rate limit, the start of the initial header
// sync, the hand-over of low-work chains to the presync state, and the direct
// fetch of the blocks behind fresh headers.
#include <net_processing_impl.h>

#include <chain.h>
#include <logging.h>
#include <node/warnings.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>

namespace {

/** A "getheaders" stays outstanding this long; no second one goes to the same peer meanwhile. */
constexpr std::chrono::seconds HEADERS_RESPONSE_TIME{120};
/** An inv message holds at most this many entries. */
constexpr uint64_t MAX_INV_SZ{50000};
/** The active tip counts as recent within this many block spacings. */
constexpr int64_t RECENT_TIP_SPACINGS{20};
/** At most this many outbound peers are kept from eviction for having shown a good chain. */
constexpr int32_t MAX_OUTBOUND_PEERS_TO_PROTECT_FROM_DISCONNECT{4};
/** The initial header sync gets this long, plus one millisecond for every header expected to be missing. */
constexpr std::chrono::microseconds HEADERS_DOWNLOAD_TIMEOUT_BASE{std::chrono::minutes{15}};
constexpr std::chrono::microseconds HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER{1000};
/** Blocks up to this many work-equivalents below the tip's work are stored without presync. */
constexpr unsigned BLOCKS_BELOW_TIP_WITHOUT_PRESYNC{144};

} // namespace

bool PeerManagerImpl::IsImportingOrIndexing() const
{
    const node::BlockManager& blocks{m_chain_manager.m_blockman};
    return blocks.m_importing || !blocks.m_blockfiles_indexed;
}

arith_uint256 PeerManagerImpl::HeadersWorkThreshold() const
{
    LOCK(cs_main);
    return ::HeadersWorkThreshold(m_chain_manager.ActiveTip(), m_chain_manager.MinimumChainWork());
}

bool PeerManagerImpl::IsTipRecent() const
{
    const CBlockIndex* tip{Assert(m_chain_manager.ActiveTip())};
    return int64_t{tip->nTime} > GetTimeSeconds() - RECENT_TIP_SPACINGS * m_params.GetConsensus().nTargetSpacing;
}

void PeerManagerImpl::ResolvePendingPeerBlock(NodeId id)
{
    NodeBlockState& state{*Assert(State(id))};
    if (state.m_last_unknown_hash.IsNull()) return;
    const CBlockIndex* index{m_chain_manager.m_blockman.LookupBlockIndex(state.m_last_unknown_hash)};
    if (!index || index->nChainWork <= 0) return;
    if (!state.m_best_known_block || index->nChainWork >= state.m_best_known_block->nChainWork) {
        state.m_best_known_block = index;
    }
    state.m_last_unknown_hash.SetNull();
}

void PeerManagerImpl::NotePeerHasBlock(NodeId id, const uint256& hash)
{
    NodeBlockState& state{*Assert(State(id))};
    ResolvePendingPeerBlock(id);
    const CBlockIndex* index{m_chain_manager.m_blockman.LookupBlockIndex(hash)};
    if (index && index->nChainWork > 0) {
        if (!state.m_best_known_block || index->nChainWork >= state.m_best_known_block->nChainWork) {
            state.m_best_known_block = index;
        }
    } else {
        state.m_last_unknown_hash = hash;
    }
}

void PeerManagerImpl::LogBlockHeader(const CBlockIndex& index, const CNode& peer, bool from_compact_block)
{
    const std::string text{strprintf("Saw new %sheader hash=%s height=%d %s", from_compact_block ? "cmpctblock " : "",
                                     index.GetBlockHash().ToString(), index.nHeight, peer.PeerLogText())};
    if (m_chain_manager.IsInitialBlockDownload()) {
        LogDebug(BCLog::VALIDATION, "%s", text);
    } else {
        LogInfo("%s", text);
    }
}

bool PeerManagerImpl::SendGetHeadersIfDue(CNode& pfrom, const CBlockLocator& locator, Peer& peer)
{
    const NodeClock::time_point now{NodeClockNow()};
    if (now - peer.m_last_getheaders <= HEADERS_RESPONSE_TIME) return false;
    MakeAndPushMessage(pfrom, NetMsgType::GETHEADERS, locator, uint256{});
    peer.m_last_getheaders = now;
    return true;
}

void PeerManagerImpl::ProcessHeaders(CNode& node, Peer& peer, DataStream& payload)
{
    if (IsImportingOrIndexing()) {
        LogDebug(BCLog::NET, "Unexpected headers message received from peer %d\n", node.GetId());
        return;
    }
    const uint64_t count{ReadCompactSize(payload)};
    if (count > uint64_t(m_config.max_headers_per_message)) {
        Misbehaving(peer, strprintf("headers message size = %u", count));
        return;
    }
    std::vector<CBlockHeader> headers(count);
    for (CBlockHeader& header : headers) {
        payload >> header;
        ReadCompactSize(payload); // the transaction count, always zero and meaningless here
    }
    ProcessHeadersMessage(node, peer, std::move(headers), /*from_compact_block=*/false);

    if (!m_presync_report_due.exchange(false)) return;
    std::optional<PresyncStats> best;
    {
        LOCK(m_presync_stats_mutex);
        const auto it{m_presync_stats.find(m_presync_best_peer)};
        if (it != m_presync_stats.end()) best = it->second;
    }
    if (best && best->second) m_chain_manager.ReportHeadersPresync(best->second->first, best->second->second);
}

void PeerManagerImpl::ProcessInv(CNode& node, Peer& peer, DataStream& payload, std::atomic<bool>& interrupt)
{
    const uint64_t count{ReadCompactSize(payload)};
    if (count > MAX_INV_SZ) {
        Misbehaving(peer, strprintf("inv message size = %u", count));
        return;
    }
    std::vector<CInv> entries(count);
    for (CInv& entry : entries) payload >> entry;

    const NodeId id{node.GetId()};
    std::optional<uint256> announced_block;
    {
        LOCK(cs_main);
        for (const CInv& entry : entries) {
            if (interrupt) return;
            if (entry.type == INV_BLOCK) {
                const bool known{m_chain_manager.m_blockman.LookupBlockIndex(entry.hash) != nullptr};
                LogDebug(BCLog::NET, "got inv: %s %s peer=%d", entry.ToString(), known ? "have" : "new", id);
                NotePeerHasBlock(id, entry.hash);
                if (!known && !IsImportingOrIndexing() && !mapBlocksInFlight.contains(entry.hash)) {
                    announced_block = entry.hash;
                }
                continue;
            }
            // Transaction entries (and unknown types) are handled here.
        }
    }
    if (!announced_block) return;

    LOCK(cs_main);
    NodeBlockState& state{*Assert(State(id))};
    if (state.m_sync_started || (!peer.m_getheaders_after_inv && *announced_block != m_last_inv_getheaders_block)) {
        const CBlockIndex* best_header{m_chain_manager.m_best_header};
        if (SendGetHeadersIfDue(node, GetLocator(best_header), peer)) {
            LogDebug(BCLog::NET, "getheaders (%d) %s to peer=%d\n", best_header ? best_header->nHeight : -1,
                     announced_block->ToString(), id);
        }
        if (!state.m_sync_started) {
            peer.m_getheaders_after_inv = true;
            m_last_inv_getheaders_block = *announced_block;
        }
    }
}

void PeerManagerImpl::ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers,
                                            bool from_compact_block)
{
    const size_t received_count{headers.size()};
    const bool reply_was_full{received_count == size_t(m_config.max_headers_per_message)};

    if (headers.empty()) {
        LOCK(peer.m_presync_mutex);
        if (peer.m_presync) {
            peer.m_presync.reset();
            LOCK(m_presync_stats_mutex);
            m_presync_stats.erase(peer.m_id);
        }
        peer.m_last_getheaders = {};
        return;
    }
    if (!AllHeadersPassProofOfWork(headers, m_params.GetConsensus())) {
        Misbehaving(peer, "header with invalid proof of work");
        return;
    }
    uint256 previous_hash;
    for (const CBlockHeader& header : headers) {
        if (!previous_hash.IsNull() && header.hashPrevBlock != previous_hash) {
            Misbehaving(peer, "non-continuous headers sequence");
            return;
        }
        previous_hash = header.GetHash();
    }

    bool work_checked;
    bool presync_running;
    {
        LOCK(peer.m_presync_mutex);
        work_checked = IsContinuationOfLowWorkHeadersSync(peer, pfrom, headers);
        if (headers.empty()) return;
        presync_running = peer.m_presync != nullptr;
    }

    const CBlockIndex* attach_point{
        WITH_LOCK(cs_main, return m_chain_manager.m_blockman.LookupBlockIndex(headers.front().hashPrevBlock))};
    if (!attach_point) {
        HandleUnconnectingHeaders(pfrom, peer, headers);
        return;
    }
    peer.m_last_getheaders = {};

    bool has_new_header;
    {
        LOCK(cs_main);
        const CBlockIndex* last{m_chain_manager.m_blockman.LookupBlockIndex(headers.back().GetHash())};
        has_new_header = last == nullptr;
        if (!work_checked && last) {
            const CBlockIndex* best_header{m_chain_manager.m_best_header};
            work_checked = (best_header && best_header->GetAncestor(last->nHeight) == last) ||
                           m_chain_manager.CurrentChainstate().m_chain.Includes(last);
        }
    }
    if (pfrom.HasPermission(NetPermissionFlags::NoBan)) work_checked = true;
    if (!work_checked && TryLowWorkHeadersSync(peer, pfrom, *attach_point, headers)) return;

    // Every path here passed the anti-DoS work check: a presync released the headers, they are
    // already on one of our chains, the peer is trusted, or their chain has enough work.
    BlockValidationState state;
    const CBlockIndex* pindex_last{nullptr};
    const bool accepted{m_chain_manager.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state, &pindex_last)};
    if (!accepted) {
        if (state.IsInvalid()) {
            if (!pfrom.IsInboundConn() && state.GetResult() == BlockValidationOutcome::BLOCK_KNOWN_INVALID) {
                LogWarning("%s (received from peer=%i). If this happens with all peers, consider database corruption "
                           "(that -reindex may fix) or a potential consensus incompatibility.",
                           state.DebugMessage(), pfrom.GetId());
            }
            MaybePunishNodeForBlock(pfrom.GetId(), state, from_compact_block, "invalid header received");
            return;
        }
    }
    Assert(pindex_last != nullptr);
    if (accepted && has_new_header) LogBlockHeader(*pindex_last, pfrom, /*from_compact_block=*/false);

    if (reply_was_full && !presync_running) {
        if (SendGetHeadersIfDue(pfrom, GetLocator(pindex_last), peer)) {
            LogDebug(BCLog::NET, "more getheaders (%d) to end to peer=%d", pindex_last->nHeight, pfrom.GetId());
        }
    }
    UpdatePeerStateForReceivedHeaders(pfrom, peer, *pindex_last, has_new_header, reply_was_full);
    HeadersDirectFetchBlocks(pfrom, peer, *pindex_last);
}

void PeerManagerImpl::HandleUnconnectingHeaders(CNode& pfrom, Peer& peer, const std::vector<CBlockHeader>& headers)
{
    const CBlockIndex* best_header{WITH_LOCK(cs_main, return m_chain_manager.m_best_header)};
    if (SendGetHeadersIfDue(pfrom, GetLocator(best_header), peer)) {
        LogDebug(BCLog::NET, "received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)\n",
                 headers.front().GetHash().ToString(), headers.front().hashPrevBlock.ToString(),
                 best_header ? best_header->nHeight : -1, pfrom.GetId());
    }
    LOCK(cs_main);
    NotePeerHasBlock(pfrom.GetId(), headers.back().GetHash());
}

bool PeerManagerImpl::TryLowWorkHeadersSync(Peer& peer, CNode& pfrom, const CBlockIndex& attach_point,
                                            std::vector<CBlockHeader>& headers)
{
    const arith_uint256 total_work{attach_point.nChainWork + SumHeadersWork(headers)};
    const arith_uint256 threshold{HeadersWorkThreshold()};
    if (total_work >= threshold) return false;

    if (headers.size() == size_t(m_config.max_headers_per_message)) {
        LOCK(peer.m_presync_mutex);
        try {
            peer.m_presync = std::make_unique<HeadersSyncState>(peer.m_id, m_params.GetConsensus(), m_params.HeadersSync(),
                                                                attach_point, threshold);
            (void)IsContinuationOfLowWorkHeadersSync(peer, pfrom, headers);
        } catch (const HeadersSyncState::SystemClockError& e) {
            // The local clock is at fault, not the peer: drop this attempt, warn the user and keep running.
            peer.m_presync.reset();
            const std::string text{strprintf("Failure when attempting to initiate headers sync: %s", e.what())};
            LogError("%s", text);
            m_warning_sink.Set(node::NodeWarning::CLOCK_SKEW, Untranslated(text));
        }
    } else {
        LogDebug(BCLog::NET, "Ignoring low-work chain (height=%u) from peer=%d\n",
                 attach_point.nHeight + headers.size(), pfrom.GetId());
    }
    headers.clear();
    return true;
}

bool PeerManagerImpl::IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& pfrom, std::vector<CBlockHeader>& headers)
{
    if (!peer.m_presync) return false;
    HeadersSyncState& sync{*peer.m_presync};
    HeadersSyncState::ProcessingResult result{
        sync.ProcessNextHeaders(headers, headers.size() == size_t(m_config.max_headers_per_message))};
    if (result.ok) peer.m_last_getheaders = {};
    if (result.want_more) {
        const CBlockLocator locator{sync.NextRequestLocator()};
        if (!locator.m_hashes.empty()) {
            SendGetHeadersIfDue(pfrom, locator, peer);
            LogDebug(BCLog::NET, "more getheaders (from %s) to peer=%d\n", locator.m_hashes.front().ToString(), peer.m_id);
        }
    }

    if (sync.CurrentPhase() == HeadersSyncState::Phase::Finished) {
        peer.m_presync.reset();
        LOCK(m_presync_stats_mutex);
        m_presync_stats.erase(peer.m_id);
    } else {
        PresyncStats stats{sync.PresyncWork(), std::nullopt};
        if (sync.CurrentPhase() == HeadersSyncState::Phase::Presync) {
            stats.second.emplace(sync.PresyncHeight(), sync.PresyncTime());
        }
        const bool has_progress{stats.second.has_value()};
        LOCK(m_presync_stats_mutex);
        m_presync_stats[peer.m_id] = std::move(stats);
        bool best_changed{false};
        if (!m_presync_stats.contains(m_presync_best_peer)) {
            // The best peer left: find the new one, the first of the greatest in id order.
            m_presync_best_peer = -1;
            const PresyncStats* best{nullptr};
            for (const auto& [id, entry] : m_presync_stats) {
                if (!best || entry > *best) {
                    best = &entry;
                    m_presync_best_peer = id;
                }
            }
            best_changed = m_presync_best_peer == peer.m_id;
        } else if (m_presync_best_peer == peer.m_id ||
                   m_presync_stats[peer.m_id] > m_presync_stats[m_presync_best_peer]) {
            m_presync_best_peer = peer.m_id;
            best_changed = true;
        }
        if (best_changed && has_progress) m_presync_report_due = true;
    }

    if (result.ok) headers = std::move(result.ready_headers);
    return result.ok;
}

void PeerManagerImpl::UpdatePeerStateForReceivedHeaders(CNode& pfrom, Peer&, const CBlockIndex& last_accepted,
                                                        bool has_new_header, bool reply_was_full)
{
    LOCK(cs_main);
    NodeBlockState& state{*Assert(State(pfrom.GetId()))};
    NotePeerHasBlock(pfrom.GetId(), last_accepted.GetBlockHash());
    const CBlockIndex* tip{m_chain_manager.ActiveTip()};
    if (has_new_header && tip && last_accepted.nChainWork > tip->nChainWork) {
        state.m_last_block_announce = GetTimeSeconds();
    }

    const CBlockIndex* best_known{state.m_best_known_block};
    if (m_chain_manager.IsInitialBlockDownload() && !reply_was_full && best_known &&
        best_known->nChainWork < m_chain_manager.MinimumChainWork()) {
        // The peer's whole chain is too weak: an outbound slot is wasted on it.
        if (pfrom.IsFullOrBlockRelayOutboundConn()) {
            LogInfo("outbound peer headers chain has insufficient work, %s", pfrom.DisconnectLogText());
            pfrom.m_marked_for_disconnect = true;
        }
    }

    if (!pfrom.m_marked_for_disconnect && pfrom.m_connection_type == ConnectionType::OUTBOUND_FULL_RELAY && best_known &&
        m_outbound_peers_with_protect_from_disconnect < MAX_OUTBOUND_PEERS_TO_PROTECT_FROM_DISCONNECT && tip &&
        best_known->nChainWork >= tip->nChainWork && !state.m_chain_sync.m_protected_from_eviction) {
        LogDebug(BCLog::NET, "Protecting outbound peer=%d from eviction\n", pfrom.GetId());
        state.m_chain_sync.m_protected_from_eviction = true;
        ++m_outbound_peers_with_protect_from_disconnect;
    }
}

void PeerManagerImpl::HeadersDirectFetchBlocks(CNode& pfrom, const Peer& peer, const CBlockIndex& last_accepted)
{
    LOCK(cs_main);
    const CBlockIndex* tip{m_chain_manager.ActiveTip()};
    if (!IsTipRecent() || !last_accepted.IsValid(BLOCK_VALID_TREE) || tip->nChainWork > last_accepted.nChainWork) return;

    const CChain& active{m_chain_manager.CurrentChainstate().m_chain};
    const bool witness{ServesWitnesses(peer)};
    const int segwit_height{m_params.GetConsensus().nSegwitHeight};
    std::vector<const CBlockIndex*> to_fetch;
    const CBlockIndex* walk{&last_accepted};
    while (walk && !active.Includes(walk) && to_fetch.size() <= MAX_BLOCKS_IN_TRANSIT_PER_PEER) {
        if (!(walk->nStatus & BLOCK_HAVE_DATA) && !mapBlocksInFlight.contains(walk->GetBlockHash()) &&
            (walk->nHeight < segwit_height || witness)) {
            to_fetch.push_back(walk);
        }
        walk = walk->pprev;
    }
    Assert(walk != nullptr);
    if (!active.Includes(walk)) {
        LogDebug(BCLog::NET, "Large reorg, won't direct fetch to %s (%d)\n", last_accepted.GetBlockHash().ToString(),
                 last_accepted.nHeight);
        return;
    }

    NodeBlockState& state{*Assert(State(pfrom.GetId()))};
    std::vector<CInv> getdata;
    for (auto it{to_fetch.rbegin()}; it != to_fetch.rend() && state.m_in_flight.size() < MAX_BLOCKS_IN_TRANSIT_PER_PEER; ++it) {
        const CBlockIndex* index{*it};
        getdata.emplace_back(INV_BLOCK | (witness ? INV_WITNESS_FLAG : 0), index->GetBlockHash());
        MarkBlockInFlight(pfrom.GetId(), *index);
        LogDebug(BCLog::NET, "Requesting block %s from peer=%d", index->GetBlockHash().ToString(), pfrom.GetId());
    }
    if (getdata.size() > 1) {
        LogDebug(BCLog::NET, "Downloading blocks toward %s (%d) via headers direct fetch\n",
                 last_accepted.GetBlockHash().ToString(), last_accepted.nHeight);
    }
    if (getdata.empty()) return;
    if (!m_config.blocks_only && state.m_cmpct_v2 && getdata.size() == 1 && mapBlocksInFlight.size() == 1 &&
        last_accepted.pprev->IsValid(BLOCK_VALID_TRANSACTIONS)) {
        // The only block we wait for, with its parent in hand: a compact block can be rebuilt at once.
        getdata.front().type = INV_CMPCT_BLOCK;
    }
    MakeAndPushMessage(pfrom, NetMsgType::GETDATA, getdata);
}

bool PeerManagerImpl::MaybeStartHeadersSync(CNode& node, Peer& peer, NodeBlockState& state, NodeClock::time_point now)
{
    if (!m_chain_manager.m_best_header) m_chain_manager.m_best_header = m_chain_manager.ActiveTip();
    const CBlockIndex* best_header{m_chain_manager.m_best_header};

    bool sync_from_this_peer{state.m_preferred_download};
    if (!sync_from_this_peer && ServesBlocks(peer) && node.m_connection_type != ConnectionType::ADDR_FETCH) {
        sync_from_this_peer = m_num_preferred_download_peers == 0 || mapBlocksInFlight.empty();
    }

    const int64_t best_header_time{best_header->nTime};
    const bool best_header_recent{best_header_time > GetTimeSeconds() - RECENT_BEST_HEADER_AGE.count()};
    if (!state.m_sync_started && ServesBlocks(peer) && !IsImportingOrIndexing() &&
        ((m_sync_started_peers == 0 && sync_from_this_peer) || best_header_recent)) {
        // Starting from the parent makes a peer at the same tip answer with at least one header.
        const CBlockIndex* start{best_header->pprev ? best_header->pprev : best_header};
        if (SendGetHeadersIfDue(node, GetLocator(start), peer)) {
            LogDebug(BCLog::NET, "initial getheaders (%d) to peer=%d", start->nHeight, node.GetId());
            state.m_sync_started = true;
            const int64_t behind{GetTimeSeconds() - best_header_time};
            peer.m_headers_deadline = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) +
                                      HEADERS_DOWNLOAD_TIMEOUT_BASE +
                                      HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER * behind / m_params.GetConsensus().nTargetSpacing;
            ++m_sync_started_peers;
        }
    }
    return sync_from_this_peer;
}
