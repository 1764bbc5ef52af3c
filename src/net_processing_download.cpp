// Block download: the book of requested blocks, the choice of what to ask
// which peer for, stalling and download timeouts, the "block" message, the
// reward or punishment once validation has judged a block, and the fetch of
// one block from a chosen peer.
#include <net_processing_impl.h>

#include <block_checks.h>
#include <chain.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>

namespace {

/** How far beyond the last block both sides have the download may reach. */
constexpr int BLOCK_DOWNLOAD_WINDOW{1024};
/** The candidate scan reads at least this many successors at a time. */
constexpr unsigned CANDIDATE_SCAN_STEP{128};
/** A peer keeping only recent blocks is asked for none this deep below its best block (its 288 less a margin). */
constexpr int NODE_NETWORK_LIMITED_MIN_DEPTH{288 - 2};
constexpr std::chrono::seconds BLOCK_STALLING_TIMEOUT_MAX{64};

} // namespace

//
// The in-flight book
//

bool PeerManagerImpl::MarkBlockInFlight(NodeId id, const CBlockIndex& block, std::list<InFlightBlock>::iterator** out)
{
    const uint256& hash{block.GetBlockHash()};
    NodeBlockState& state{*Assert(State(id))};
    auto [first, last]{mapBlocksInFlight.equal_range(hash)};
    for (; first != last; ++first) {
        if (first->second.first == id) {
            if (out) *out = &first->second.second;
            return false;
        }
    }
    const auto entry{state.m_in_flight.insert(state.m_in_flight.end(), InFlightBlock{&block})};
    if (state.m_in_flight.size() == 1) {
        state.m_downloading_since = std::chrono::duration_cast<std::chrono::microseconds>(NodeClockNow().time_since_epoch());
        ++m_peers_downloading_from;
    }
    const auto it{mapBlocksInFlight.insert(last, {hash, {id, entry}})};
    if (out) *out = &it->second.second;
    return true;
}

void PeerManagerImpl::RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer)
{
    auto [first, last]{mapBlocksInFlight.equal_range(hash)};
    while (first != last) {
        const auto& [node_id, entry]{first->second};
        if (from_peer && node_id != *from_peer) {
            ++first;
            continue;
        }
        NodeBlockState& state{*Assert(State(node_id))};
        if (entry == state.m_in_flight.begin()) {
            // The oldest request was answered: the next one's download starts now at the earliest.
            state.m_downloading_since = std::max(
                state.m_downloading_since, std::chrono::duration_cast<std::chrono::microseconds>(NodeClockNow().time_since_epoch()));
        }
        state.m_in_flight.erase(entry);
        if (state.m_in_flight.empty()) --m_peers_downloading_from;
        state.m_stalling_since = std::chrono::microseconds{0};
        first = mapBlocksInFlight.erase(first);
    }
}

//
// What to download from whom
//

void PeerManagerImpl::FindNextBlocksToDownload(const Peer& peer, unsigned count, std::vector<const CBlockIndex*>& blocks,
                                               NodeId& staller)
{
    blocks.reserve(blocks.size() + count);
    NodeBlockState& state{*Assert(State(peer.m_id))};
    ResolvePendingPeerBlock(peer.m_id);

    const CBlockIndex* tip{m_chain_manager.ActiveTip()};
    const CBlockIndex* best_known{state.m_best_known_block};
    if (!best_known || best_known->nChainWork < tip->nChainWork ||
        best_known->nChainWork < m_chain_manager.MinimumChainWork()) {
        return;
    }

    Chainstate& current{m_chain_manager.CurrentChainstate()};
    if (current.m_from_snapshot_blockhash && current.m_assumeutxo == Assumeutxo::PENDING) {
        const CBlockIndex* base{current.SnapshotBase()};
        if (base && best_known->GetAncestor(base->nHeight) != base) {
            LogDebug(BCLog::NET,
                     "Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.\n",
                     peer.m_id);
            return;
        }
    }

    const CBlockIndex* fork{LastCommonAncestor(best_known, tip)};
    if (!state.m_last_common_block || fork->nChainWork > state.m_last_common_block->nChainWork ||
        best_known->GetAncestor(state.m_last_common_block->nHeight) != state.m_last_common_block) {
        state.m_last_common_block = fork;
    }
    if (state.m_last_common_block == best_known) return;

    CollectDownloadCandidates(blocks, peer, state, state.m_last_common_block, count,
                              state.m_last_common_block->nHeight + BLOCK_DOWNLOAD_WINDOW, &current.m_chain, &staller);
}

void PeerManagerImpl::TryDownloadingHistoricalBlocks(const Peer& peer, unsigned count,
                                                     std::vector<const CBlockIndex*>& blocks,
                                                     const CBlockIndex* from_tip, const CBlockIndex* target_block)
{
    Assert(from_tip != nullptr);
    Assert(target_block != nullptr);
    if (blocks.size() >= count) return;
    blocks.reserve(count);
    NodeBlockState& state{*Assert(State(peer.m_id))};
    if (!state.m_best_known_block || state.m_best_known_block->GetAncestor(target_block->nHeight) != target_block) return;
    CollectDownloadCandidates(blocks, peer, state, from_tip, count,
                              std::min(from_tip->nHeight + BLOCK_DOWNLOAD_WINDOW, target_block->nHeight),
                              /*chain=*/nullptr, /*staller=*/nullptr);
}

void PeerManagerImpl::CollectDownloadCandidates(std::vector<const CBlockIndex*>& blocks, const Peer& peer,
                                                NodeBlockState& state, const CBlockIndex* walk, unsigned count,
                                                int window_end, const CChain* chain, NodeId* staller)
{
    const CBlockIndex* best_known{state.m_best_known_block};
    const int max_height{std::min(best_known->nHeight, window_end + 1)};
    const bool limited{IsLimitedPeer(peer)};
    const bool witness{ServesWitnesses(peer)};
    const int segwit_height{m_params.GetConsensus().nSegwitHeight};
    NodeId waiting_for{-1};
    std::vector<const CBlockIndex*> slice;
    while (walk->nHeight < max_height) {
        const int wanted{int(std::max<int64_t>(int64_t{count} - int64_t(blocks.size()), CANDIDATE_SCAN_STEP))};
        const int n{std::min(max_height - walk->nHeight, wanted)};
        walk = best_known->GetAncestor(walk->nHeight + n);
        // The slice is filled from its newest block back along the parent links.
        slice.assign(n, nullptr);
        const CBlockIndex* fill{walk};
        for (int i = n - 1; i >= 0; --i, fill = fill->pprev) slice[i] = fill;

        for (const CBlockIndex* index : slice) {
            if (!index->IsValid(BLOCK_VALID_TREE)) return; // the peer's chain is invalid
            if (!witness && index->nHeight >= segwit_height) return;
            if ((index->nStatus & BLOCK_HAVE_DATA) || (chain && chain->Includes(index))) {
                if (chain && index->HaveNumChainTxs()) state.m_last_common_block = index;
                continue;
            }
            if (const auto it{mapBlocksInFlight.lower_bound(index->GetBlockHash())};
                it != mapBlocksInFlight.end() && it->first == index->GetBlockHash()) {
                if (waiting_for == -1) waiting_for = it->second.first;
                continue;
            }
            if (index->nHeight > window_end) {
                if (blocks.empty() && waiting_for != peer.m_id && staller) *staller = waiting_for;
                return;
            }
            if (limited && best_known->nHeight - index->nHeight >= NODE_NETWORK_LIMITED_MIN_DEPTH) continue;
            blocks.push_back(index);
            if (blocks.size() == count) return;
        }
    }
}

void PeerManagerImpl::RequestBlocks(CNode& node, const Peer& peer, NodeBlockState& state, bool sync_from_this_peer,
                                    std::chrono::microseconds now, std::vector<CInv>& getdata)
{
    const bool limited{IsLimitedPeer(peer)};
    if (!ServesBlocks(peer) || !((sync_from_this_peer && !limited) || !m_chain_manager.IsInitialBlockDownload()) ||
        state.m_in_flight.size() >= MAX_BLOCKS_IN_TRANSIT_PER_PEER) {
        return;
    }
    const auto budget{[&] { return unsigned(MAX_BLOCKS_IN_TRANSIT_PER_PEER - std::min(MAX_BLOCKS_IN_TRANSIT_PER_PEER, state.m_in_flight.size())); }};
    std::vector<const CBlockIndex*> to_fetch;
    NodeId staller{-1};
    FindNextBlocksToDownload(peer, budget(), to_fetch, staller);
    if (!limited) {
        if (const auto range{m_chain_manager.GetHistoricalBlockRange()}) {
            TryDownloadingHistoricalBlocks(peer, budget(), to_fetch, LastCommonAncestor(range->first, range->second),
                                           range->second);
        }
    }
    const uint32_t block_type{INV_BLOCK | (ServesWitnesses(peer) ? INV_WITNESS_FLAG : 0)};
    for (const CBlockIndex* index : to_fetch) {
        getdata.emplace_back(block_type, index->GetBlockHash());
        MarkBlockInFlight(node.GetId(), *index);
        LogDebug(BCLog::NET, "Requesting block %s (%d) peer=%d\n", index->GetBlockHash().ToString(), index->nHeight,
                 node.GetId());
    }
    if (state.m_in_flight.empty() && staller != -1) {
        NodeBlockState& staller_state{*Assert(State(staller))};
        if (staller_state.m_stalling_since == std::chrono::microseconds{0}) {
            staller_state.m_stalling_since = now;
            LogDebug(BCLog::NET, "Stall started peer=%d\n", staller);
        }
    }
}

//
// Timeouts
//

bool PeerManagerImpl::CheckDownloadTimeouts(CNode& node, Peer& peer, NodeBlockState& state, std::chrono::microseconds now)
{
    const std::chrono::seconds stall_timeout{m_stall_timeout.load()};
    if (state.m_stalling_since.count() && state.m_stalling_since < now - stall_timeout) {
        LogInfo("Peer is stalling block download, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        // Waiting longer next time keeps slow links from dropping peer after peer.
        const std::chrono::seconds doubled{std::min(2 * stall_timeout, BLOCK_STALLING_TIMEOUT_MAX)};
        std::chrono::seconds expected{stall_timeout};
        if (doubled != stall_timeout && m_stall_timeout.compare_exchange_strong(expected, doubled)) {
            LogDebug(BCLog::NET, "Increased stalling timeout temporarily to %d seconds\n", doubled.count());
        }
        return true;
    }

    if (!state.m_in_flight.empty()) {
        const double spacing_us{double(m_params.GetConsensus().nTargetSpacing) * 1e6};
        const double allowed_us{spacing_us * (1.0 + 0.5 * (m_peers_downloading_from - 1))};
        if (double(now.count()) > double(state.m_downloading_since.count()) + allowed_us) {
            LogInfo("Timeout downloading block %s, %s", state.m_in_flight.front().m_index->GetBlockHash().ToString(),
                    node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
            return true;
        }
    }

    if (state.m_sync_started && peer.m_headers_deadline != std::chrono::microseconds::max()) {
        const CBlockIndex* best_header{m_chain_manager.m_best_header};
        if (best_header && int64_t{best_header->nTime} > GetTimeSeconds() - RECENT_BEST_HEADER_AGE.count()) {
            peer.m_headers_deadline = std::chrono::microseconds::max();
        } else if (now > peer.m_headers_deadline && m_sync_started_peers == 1 &&
                   m_num_preferred_download_peers > int32_t{state.m_preferred_download}) {
            // The only header source is late and another preferred peer could take over.
            if (!node.HasPermission(NetPermissionFlags::NoBan)) {
                LogInfo("Timeout downloading headers, %s", node.DisconnectLogText());
                node.m_marked_for_disconnect = true;
                return true;
            }
            LogInfo("Timeout downloading headers from noban peer, not %s", node.DisconnectLogText());
            state.m_sync_started = false;
            --m_sync_started_peers;
            peer.m_headers_deadline = std::chrono::microseconds{0};
        }
    }
    return false;
}

//
// Received blocks and their verdict
//

void PeerManagerImpl::ProcessBlock(CNode& node, Peer& peer, DataStream& payload)
{
    if (IsImportingOrIndexing()) {
        LogDebug(BCLog::NET, "Unexpected block message received from peer %d\n", node.GetId());
        return;
    }
    auto block{std::make_shared<CBlock>()};
    payload >> TX_WITH_WITNESS(*block);
    const uint256 hash{block->GetHash()};
    LogDebug(BCLog::NET, "received block %s peer=%d\n", hash.ToString(), node.GetId());

    const CBlockIndex* parent{WITH_LOCK(cs_main, return m_chain_manager.m_blockman.LookupBlockIndex(block->hashPrevBlock))};
    if (parent && IsBlockMutated(*block, parent->nHeight + 1 >= m_params.GetConsensus().nSegwitHeight)) {
        LogDebug(BCLog::NET, "Received mutated block from peer=%d\n", node.GetId());
        Misbehaving(peer, "mutated block");
        WITH_LOCK(cs_main, RemoveBlockRequest(hash, node.GetId()));
        return;
    }

    bool force_processing;
    bool min_pow_checked;
    {
        LOCK(cs_main);
        force_processing = mapBlocksInFlight.contains(hash);
        RemoveBlockRequest(hash, node.GetId());
        m_block_sources.try_emplace(hash, node.GetId(), true);
        min_pow_checked = parent && parent->nChainWork + GetBlockProof(block->nBits) >= HeadersWorkThreshold();
    }
    SubmitReceivedBlock(node, block, force_processing, min_pow_checked);
}

void PeerManagerImpl::SubmitReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block,
                                          bool force_processing, bool min_pow_checked)
{
    bool new_block{false};
    m_chain_manager.ProcessNewBlock(block, force_processing, min_pow_checked, &new_block);
    LOCK(cs_main);
    if (new_block) {
        node.m_last_block_at = std::chrono::seconds{GetTimeSeconds()};
        RemoveBlockRequest(block->GetHash(), std::nullopt);
    } else {
        m_block_sources.erase(block->GetHash());
    }
}

void PeerManagerImpl::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
{
    LOCK(cs_main);
    const uint256 hash{block->GetHash()};
    const auto it{m_block_sources.find(hash)};
    if (state.IsInvalid() && it != m_block_sources.end() && State(it->second.first)) {
        MaybePunishNodeForBlock(it->second.first, state, /*from_compact=*/!it->second.second, "");
    }
    if (it != m_block_sources.end()) m_block_sources.erase(it);
}

void PeerManagerImpl::MaybePunishNodeForBlock(NodeId id, const BlockValidationState& state, bool from_compact,
                                              const std::string& message)
{
    const PeerRef peer{GetPeerRef(id)};
    bool punish{false};
    switch (state.GetResult()) {
    case BlockValidationOutcome::BLOCK_RESULT_NONE:
        break;
    case BlockValidationOutcome::BLOCK_CONSENSUS_RULE:
    case BlockValidationOutcome::BLOCK_MALLEATED:
        // A compact block may have been reconstructed wrongly on our side: not the sender's fault.
        punish = !from_compact;
        break;
    case BlockValidationOutcome::BLOCK_KNOWN_INVALID:
        punish = !from_compact && peer && !peer->m_inbound;
        break;
    case BlockValidationOutcome::BLOCK_BAD_HEADER:
    case BlockValidationOutcome::BLOCK_PREV_UNKNOWN:
    case BlockValidationOutcome::BLOCK_BAD_PARENT:
        punish = true;
        break;
    case BlockValidationOutcome::BLOCK_FUTURE_TIMESTAMP:
    default:
        break;
    }
    if (punish) {
        if (peer) Misbehaving(*peer, message);
        return;
    }
    if (!message.empty()) LogDebug(BCLog::NET, "peer=%d: %s\n", id, message);
}

util::Expected<void, std::string> PeerManagerImpl::FetchBlock(NodeId peer_id, const CBlockIndex& block_index)
{
    if (IsImportingOrIndexing()) return util::Unexpected{std::string{"Loading blocks ..."}};
    const uint256 hash{block_index.GetBlockHash()};
    {
        LOCK(cs_main);
        const PeerRef peer{GetPeerRef(peer_id)};
        if (!peer) return util::Unexpected{std::string{"Peer does not exist"}};
        if (!ServesWitnesses(*peer)) return util::Unexpected{std::string{"Pre-SegWit peer"}};
        RemoveBlockRequest(hash, std::nullopt);
        MarkBlockInFlight(peer_id, block_index);
    }
    const bool sent{m_conn_manager.ForNode(peer_id, [&](CNode* node) {
        MakeAndPushMessage(*node, NetMsgType::GETDATA, std::vector<CInv>{CInv{INV_WITNESS_BLOCK, hash}});
        return true;
    })};
    if (!sent) return util::Unexpected{std::string{"Peer not fully connected"}};
    LogDebug(BCLog::NET, "Requesting block %s from peer=%d\n", hash.ToString(), peer_id);
    return {};
}
