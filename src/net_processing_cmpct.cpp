// Compact-block relay: the choice of the peers asked to push new blocks to us
// as compact blocks, the "cmpctblock", "blocktxn" and "getblocktxn" messages,
// and the push of a freshly validated block's compact form to the peers that
// asked for it, which also fills the most-recent-block cache.
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <logging.h>
#include <net.h>
#include <protocol.h>
#include <random.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace {

/** The only compact-block version we speak. */
constexpr uint64_t CMPCTBLOCKS_VERSION{2};
/** Peers asked at once to push new blocks to us unasked. */
constexpr size_t MAX_HB_CMPCT_PEERS{3};
/** Peers rebuilding one block at once. */
constexpr size_t MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK{3};
/** Compact blocks further than this above our tip are not rebuilt. */
constexpr int MAX_CMPCTBLOCK_HEIGHT_AHEAD{2};
/** The deepest block whose transactions "getblocktxn" is answered with. */
constexpr int MAX_BLOCKTXN_DEPTH{10};
/** Peers below this version never get a block pushed as a compact block. */
constexpr int FAST_ANNOUNCE_MIN_VERSION{70015};

} // namespace

void PeerManagerImpl::MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId id)
{
    if (m_config.blocks_only) return;
    const NodeBlockState* state{State(id)};
    if (!state || !state->m_cmpct_v2) return;

    const auto is_outbound{[&](NodeId other) {
        const PeerRef peer{GetPeerRef(other)};
        return peer && !peer->m_inbound;
    }};
    int outbound_hb{0};
    for (auto it{m_hb_cmpct_peers.begin()}; it != m_hb_cmpct_peers.end(); ++it) {
        if (*it == id) {
            // Already chosen: only its age changes.
            m_hb_cmpct_peers.splice(m_hb_cmpct_peers.end(), m_hb_cmpct_peers, it);
            return;
        }
        outbound_hb += is_outbound(*it);
    }
    const PeerRef candidate{GetPeerRef(id)};
    if (candidate && candidate->m_inbound && m_hb_cmpct_peers.size() >= MAX_HB_CMPCT_PEERS && outbound_hb == 1 &&
        is_outbound(m_hb_cmpct_peers.front())) {
        // Keep our last outbound high-bandwidth peer: inbound ones alone could all be one attacker's.
        std::swap(*m_hb_cmpct_peers.begin(), *std::next(m_hb_cmpct_peers.begin()));
    }
    const bool added{m_conn_manager.ForNode(id, [&](CNode* node) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        MakeAndPushMessage(*node, NetMsgType::SENDCMPCT, /*announce=*/true, CMPCTBLOCKS_VERSION);
        node->m_compact_hb_to = true;
        m_hb_cmpct_peers.push_back(id);
        return true;
    })};
    if (added && m_hb_cmpct_peers.size() > MAX_HB_CMPCT_PEERS) {
        // The oldest choice makes room, also when it is gone already.
        m_conn_manager.ForNode(m_hb_cmpct_peers.front(), [&](CNode* oldest) {
            MakeAndPushMessage(*oldest, NetMsgType::SENDCMPCT, /*announce=*/false, CMPCTBLOCKS_VERSION);
            oldest->m_compact_hb_to = false;
            return true;
        });
        m_hb_cmpct_peers.pop_front();
    }
}

bool PeerManagerImpl::IsBlockRequestedFromOutbound(const uint256& hash) const
{
    auto [first, last]{mapBlocksInFlight.equal_range(hash)};
    return std::any_of(first, last, [&](const auto& entry) {
        const PeerRef peer{GetPeerRef(entry.second.first)};
        return peer && !peer->m_inbound;
    });
}

void PeerManagerImpl::RequestFullBlock(CNode& node, const Peer& peer, const uint256& hash)
{
    const uint32_t type{INV_BLOCK | (ServesWitnesses(peer) ? INV_WITNESS_FLAG : 0)};
    MakeAndPushMessage(node, NetMsgType::GETDATA, std::vector<CInv>{CInv{type, hash}});
}

void PeerManagerImpl::ProcessCmpctBlock(CNode& node, Peer& peer, DataStream& payload)
{
    if (IsImportingOrIndexing()) {
        LogDebug(BCLog::CMPCTBLOCK, "%s sent us a compact block even though we are still loading blocks!", node.PeerLogText());
        return;
    }
    if (m_config.blocks_only) {
        LogDebug(BCLog::CMPCTBLOCK, "%s sent us a compact block even though we are blocksonly!", node.PeerLogText());
        return;
    }
    if (!WITH_LOCK(cs_main, return Assert(State(node.GetId()))->m_cmpct_v2)) {
        LogDebug(BCLog::CMPCTBLOCK, "%s sent us a compact block despite never having sent us a SENDCMPCT!", node.PeerLogText());
        return;
    }
    CBlockHeaderAndShortTxIDs cmpctblock;
    payload >> cmpctblock;

    bool new_header;
    {
        LOCK(cs_main);
        const CBlockIndex* prev{m_chain_manager.m_blockman.LookupBlockIndex(cmpctblock.header.hashPrevBlock)};
        if (!prev) {
            // It does not connect (or claims to be a genesis block): learn the peer's chain first.
            if (!m_chain_manager.IsInitialBlockDownload()) {
                SendGetHeadersIfDue(node, GetLocator(m_chain_manager.m_best_header), peer);
            }
            return;
        }
        if (prev->nChainWork + GetBlockProof(cmpctblock.header.nBits) < HeadersWorkThreshold()) {
            LogDebug(BCLog::NET, "Ignoring low-work compact block from peer %d\n", node.GetId());
            return;
        }
        new_header = m_chain_manager.m_blockman.LookupBlockIndex(cmpctblock.header.GetHash()) == nullptr;
    }

    const CBlockIndex* index{nullptr};
    BlockValidationState state;
    if (!m_chain_manager.ProcessNewBlockHeaders({&cmpctblock.header, 1}, /*min_pow_checked=*/true, state, &index) || !index) {
        if (state.IsInvalid()) MaybePunishNodeForBlock(node.GetId(), state, /*from_compact=*/true, "invalid header via cmpctblock");
        return;
    }
    if (new_header) LogBlockHeader(*index, node, /*from_compact_block=*/true);

    auto block{std::make_shared<CBlock>()};
    CompactBlockOutcome outcome;
    {
        LOCK(cs_main);
        outcome = PlaceCompactBlock(node, peer, cmpctblock, *index, new_header, *block);
    }
    switch (outcome) {
    case CompactBlockOutcome::Done:
        return;
    case CompactBlockOutcome::Complete:
        // Every transaction is at hand: finish as if the peer had sent the missing ones, none.
        return ProcessCompactBlockTxns(node, peer, BlockTransactions{index->GetBlockHash(), {}});
    case CompactBlockOutcome::HeaderOnly:
        return ProcessHeadersMessage(node, peer, {cmpctblock.header}, /*from_compact_block=*/true);
    case CompactBlockOutcome::Rebuilt:
        WITH_LOCK(cs_main, m_block_sources.try_emplace(index->GetBlockHash(), node.GetId(), /*full_block=*/false));
        SubmitReceivedBlock(node, block, /*force_processing=*/true, /*min_pow_checked=*/true);
        // The other downloads end only once the block proved valid: a bad rebuild must not stop them.
        LOCK(cs_main);
        if (index->IsValid(BLOCK_VALID_TRANSACTIONS) && !(index->nStatus & BLOCK_FAILED_VALID)) {
            RemoveBlockRequest(index->GetBlockHash(), std::nullopt);
        }
        return;
    }
}

PeerManagerImpl::CompactBlockOutcome PeerManagerImpl::PlaceCompactBlock(CNode& node, Peer& peer,
                                                                        const CBlockHeaderAndShortTxIDs& cmpctblock,
                                                                        const CBlockIndex& index, bool new_header,
                                                                        CBlock& rebuilt)
{
    const uint256& hash{index.GetBlockHash()};
    const NodeId id{node.GetId()};
    NotePeerHasBlock(id, hash);
    const CBlockIndex& tip{*Assert(m_chain_manager.ActiveTip())};
    if (new_header && index.nChainWork > tip.nChainWork) Assert(State(id))->m_last_block_announce = GetTimeSeconds();
    if (index.nStatus & BLOCK_HAVE_DATA) return CompactBlockOutcome::Done;

    auto [first, last]{mapBlocksInFlight.equal_range(hash)};
    const size_t in_flight{size_t(std::distance(first, last))};
    const bool first_in_flight{in_flight == 0 || first->second.first == id};
    const bool requested_here{std::any_of(first, last, [&](const auto& entry) { return entry.second.first == id; })};
    if (!requested_here && !node.m_compact_hb_to) {
        LogDebug(BCLog::CMPCTBLOCK, "%s, not marked as high-bandwidth, sent us an unsolicited compact block!",
                 node.PeerLogText());
        return CompactBlockOutcome::Done;
    }
    if (index.nChainWork <= tip.nChainWork || index.nTx != 0) {
        // Not a candidate for our tip, or stored once and pruned since: only the full block will do.
        if (requested_here) RequestFullBlock(node, peer, hash);
        return CompactBlockOutcome::Done;
    }
    // Far behind, normal block download does the work.
    if (in_flight == 0 && !IsTipRecent()) return CompactBlockOutcome::Done;

    if (index.nHeight > tip.nHeight + MAX_CMPCTBLOCK_HEIGHT_AHEAD) {
        if (!requested_here) return CompactBlockOutcome::HeaderOnly;
        RequestFullBlock(node, peer, hash);
        return CompactBlockOutcome::Done;
    }

    NodeBlockState& state{*Assert(State(id))};
    if ((in_flight < MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK && state.m_in_flight.size() < MAX_BLOCKS_IN_TRANSIT_PER_PEER) ||
        requested_here) {
        std::list<InFlightBlock>::iterator* slot{nullptr};
        if (!MarkBlockInFlight(id, index, &slot)) {
            if ((*slot)->m_partial_block) {
                LogDebug(BCLog::NET, "Peer sent us compact block we were already syncing!\n");
                return CompactBlockOutcome::Done;
            }
            (*slot)->m_partial_block = std::make_unique<PartiallyDownloadedBlock>(m_pool);
        }
        PartiallyDownloadedBlock& partial{*(*slot)->m_partial_block};
        const ReadStatus status{partial.InitData(cmpctblock, m_extra_txns)};
        if (status == ReadStatus::Invalid) {
            RemoveBlockRequest(hash, id);
            Misbehaving(peer, "invalid compact block");
            return CompactBlockOutcome::Done;
        }
        if (status == ReadStatus::Failed) {
            // Short ids collided: fetch the block whole if we are first to, else leave it to the first.
            if (first_in_flight) {
                RequestFullBlock(node, peer, hash);
            } else {
                RemoveBlockRequest(hash, id);
            }
            return CompactBlockOutcome::Done;
        }
        BlockTransactionsRequest request{hash, {}};
        for (size_t i{0}; i < cmpctblock.BlockTxCount(); ++i) {
            if (!partial.IsSlotFilled(i)) request.indexes.push_back(static_cast<uint16_t>(i));
        }
        if (request.indexes.empty()) return CompactBlockOutcome::Complete;
        if (first_in_flight ||
            (node.m_compact_hb_to && (!node.IsInboundConn() || IsBlockRequestedFromOutbound(hash) || in_flight <= 1))) {
            MakeAndPushMessage(node, NetMsgType::GETBLOCKTXN, request);
        } else {
            RemoveBlockRequest(hash, id);
        }
        return CompactBlockOutcome::Done;
    }

    // Others fetch it, or this peer is at its limit: try a rebuild that changes no download state.
    PartiallyDownloadedBlock partial{m_pool};
    if (partial.InitData(cmpctblock, m_extra_txns) != ReadStatus::Ok) return CompactBlockOutcome::Done;
    const bool segwit_active{index.nHeight >= m_params.GetConsensus().nSegwitHeight};
    if (partial.FillBlock(rebuilt, {}, segwit_active) != ReadStatus::Ok) return CompactBlockOutcome::Done;
    return CompactBlockOutcome::Rebuilt;
}

void PeerManagerImpl::ProcessBlockTxn(CNode& node, Peer& peer, DataStream& payload)
{
    if (IsImportingOrIndexing()) {
        LogDebug(BCLog::NET, "Unexpected blocktxn message received from peer %d\n", node.GetId());
        return;
    }
    BlockTransactions block_txs;
    payload >> block_txs;
    ProcessCompactBlockTxns(node, peer, block_txs);
}

void PeerManagerImpl::ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTransactions& block_txs)
{
    const uint256& hash{block_txs.blockhash};
    const NodeId id{node.GetId()};
    auto block{std::make_shared<CBlock>()};
    {
        LOCK(cs_main);
        auto [first, last]{mapBlocksInFlight.equal_range(hash)};
        const auto ours{std::find_if(first, last, [&](const auto& entry) {
            return entry.second.first == id && entry.second.second->m_partial_block;
        })};
        if (ours == last) {
            LogDebug(BCLog::NET, "Peer %d sent us block transactions for block we weren't expecting\n", id);
            return;
        }
        PartiallyDownloadedBlock& partial{*ours->second.second->m_partial_block};
        if (partial.header.nBits == 0) {
            // Its one FillBlock ran already.
            RemoveBlockRequest(hash, id);
            Misbehaving(peer, "previous compact block reconstruction attempt failed");
            LogDebug(BCLog::NET, "Peer %d sent compact block transactions multiple times", id);
            return;
        }
        const CBlockIndex* prev{m_chain_manager.m_blockman.LookupBlockIndex(partial.header.hashPrevBlock)};
        const bool segwit_active{(prev ? prev->nHeight + 1 : 0) >= m_params.GetConsensus().nSegwitHeight};
        const ReadStatus status{partial.FillBlock(*block, block_txs.txn, segwit_active)};
        if (status == ReadStatus::Invalid) {
            RemoveBlockRequest(hash, id);
            Misbehaving(peer, "invalid compact block/non-matching block transactions");
            return;
        }
        if (status == ReadStatus::Failed) {
            if (first->second.first == id) {
                // Our download of it stays, now for the full block.
                RequestFullBlock(node, peer, hash);
            } else {
                RemoveBlockRequest(hash, id);
                LogDebug(BCLog::NET,
                         "Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to complete\n",
                         id);
            }
            return;
        }
        // The partial block is used up.
        RemoveBlockRequest(hash, id);
        m_block_sources.try_emplace(hash, id, /*full_block=*/false);
    }
    SubmitReceivedBlock(node, block, /*force_processing=*/true, /*min_pow_checked=*/true);
}

void PeerManagerImpl::ProcessGetBlockTxn(CNode& node, Peer& peer, DataStream& payload)
{
    BlockTransactionsRequest request;
    payload >> request;
    if (request.indexes.empty()) {
        LogDebug(BCLog::NET, "getblocktxn received with no transaction indexes, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    std::shared_ptr<const CBlock> recent;
    {
        LOCK(m_recent_block_mutex);
        if (m_recent_block_hash == request.blockhash) recent = m_recent_block;
    }
    if (recent) return SendBlockTransactions(node, peer, *recent, request);

    FlatFilePos pos;
    {
        LOCK(cs_main);
        const CBlockIndex* index{m_chain_manager.m_blockman.LookupBlockIndex(request.blockhash)};
        if (!index || !(index->nStatus & BLOCK_HAVE_DATA)) {
            LogDebug(BCLog::NET, "Peer %d sent us a getblocktxn for a block we don't have\n", node.GetId());
            return;
        }
        if (index->nHeight < m_chain_manager.ActiveTip()->nHeight - MAX_BLOCKTXN_DEPTH) {
            // Too old for the shortcut: the whole block is served like any request.
            LogDebug(BCLog::NET, "Peer %d sent us a getblocktxn for a block > %i deep\n", node.GetId(), MAX_BLOCKTXN_DEPTH);
            WITH_LOCK(peer.m_getdata_mutex, peer.m_getdata_queue.emplace_back(INV_WITNESS_BLOCK, request.blockhash));
            return;
        }
        pos = index->GetBlockPosition();
    }
    CBlock block;
    if (!m_chain_manager.m_blockman.ReadBlock(block, pos, request.blockhash)) {
        // The index says it is stored: a failed read is our storage's fault, and the peer waits in vain.
        LogError("Cannot load block from disk, %s", node.DisconnectLogText());
        node.m_marked_for_disconnect = true;
        return;
    }
    SendBlockTransactions(node, peer, block, request);
}

void PeerManagerImpl::SendBlockTransactions(CNode& node, Peer& peer, const CBlock& block,
                                            const BlockTransactionsRequest& request)
{
    BlockTransactions response{request.blockhash, {}};
    response.txn.reserve(request.indexes.size());
    for (const uint16_t index : request.indexes) {
        if (index >= block.vtx.size()) {
            Misbehaving(peer, "getblocktxn with out-of-bounds tx indices");
            return;
        }
        response.txn.push_back(block.vtx[index]);
    }
    if (LogCategoryEnabled(BCLog::CMPCTBLOCK)) {
        size_t bytes{0};
        for (const CTransactionRef& tx : response.txn) bytes += SerializedSize(TX_WITH_WITNESS(*tx));
        LogDebug(BCLog::CMPCTBLOCK, "%s sent us a GETBLOCKTXN for block %s, sending a BLOCKTXN with %u txns. (%u bytes)",
                 node.PeerLogText(), request.blockhash.ToString(), response.txn.size(), bytes);
    }
    MakeAndPushMessage(node, NetMsgType::BLOCKTXN, response);
}

void PeerManagerImpl::NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block)
{
    const auto cmpctblock{std::make_shared<const CBlockHeaderAndShortTxIDs>(*block, FastRandomContext{}.Next64())};
    LOCK(cs_main);
    if (index->nHeight <= m_last_fast_announce_height) return;
    m_last_fast_announce_height = index->nHeight;
    if (index->nHeight < m_params.GetConsensus().nSegwitHeight) return;

    const uint256 hash{block->GetHash()};
    auto txs{std::make_unique<std::map<GenTxid, CTransactionRef, GenTxidOrder>>()};
    for (const CTransactionRef& tx : block->vtx) {
        txs->emplace(tx->GetHash(), tx);
        txs->emplace(tx->GetWitnessHash(), tx);
    }
    {
        LOCK(m_recent_block_mutex);
        m_recent_block_hash = hash;
        m_recent_block = block;
        m_recent_cmpct_block = cmpctblock;
        m_recent_block_txs = std::move(txs);
    }

    // Serialized on first use only, and shared: every recipient gets its own copy of the bytes.
    std::optional<CSerializedNetMsg> message;
    m_conn_manager.ForEachConnectedNode([&](CNode* node) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        if (node->GetCommonVersion() < FAST_ANNOUNCE_MIN_VERSION || node->m_marked_for_disconnect) return;
        ResolvePendingPeerBlock(node->GetId());
        NodeBlockState& state{*Assert(State(node->GetId()))};
        if (!state.m_wants_hb_cmpct || PeerKnowsHeader(state, *index) || !index->pprev ||
            !PeerKnowsHeader(state, *index->pprev)) {
            return;
        }
        LogDebug(BCLog::NET, "%s sending header-and-ids %s to peer=%d\n", "PeerManager::NewPoWValidBlock", hash.ToString(),
                 node->GetId());
        if (!message) message = MakeSerializedNetMsg(NetMsgType::CMPCTBLOCK, *cmpctblock);
        CSerializedNetMsg copy;
        copy.msg_type = message->msg_type;
        copy.payload = message->payload;
        m_conn_manager.PushMessage(node, std::move(copy));
        state.m_best_header_sent = index;
    });
}
