// Follows the active chain through the validation signals and tells peers
// about new blocks: by a compact block, by headers or by "inv", whichever the
// peer asked for and can connect to what it already knows.
#include <net_processing_impl.h>

#include <chain.h>
#include <logging.h>
#include <net_payloads.h>
#include <util/check.h>
#include <validation.h>

namespace {

/** Most blocks queued per tip change, and most headers announced at once. */
constexpr size_t MAX_BLOCKS_TO_ANNOUNCE{8};
/** The lowest common version that understands "sendheaders". */
constexpr int SENDHEADERS_VERSION{70012};

} // namespace

void PeerManagerImpl::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
{
    SetTipInfo(new_tip->nHeight, std::chrono::seconds{int64_t{new_tip->nTime}});
    if (initial_download) return;

    // Newest first while walking down; the queues get them oldest first.
    std::vector<uint256> hashes;
    for (const CBlockIndex* index{new_tip}; index && index != fork && hashes.size() < MAX_BLOCKS_TO_ANNOUNCE;
         index = index->pprev) {
        hashes.push_back(index->GetBlockHash());
    }
    std::vector<PeerRef> peers;
    {
        LOCK(m_peers_mutex);
        for (const auto& [id, peer] : m_peers) peers.push_back(peer);
    }
    for (const PeerRef& peer : peers) {
        LOCK(peer->m_announce_mutex);
        peer->m_header_blocks_to_announce.insert(peer->m_header_blocks_to_announce.end(), hashes.rbegin(), hashes.rend());
    }
    m_conn_manager.WakeMessageHandler();
}

bool PeerManagerImpl::PeerKnowsHeader(const NodeBlockState& state, const CBlockIndex& block) const
{
    const auto on_chain_of{[&](const CBlockIndex* tip) { return tip && tip->GetAncestor(block.nHeight) == &block; }};
    return on_chain_of(state.m_best_known_block) || on_chain_of(state.m_best_header_sent);
}

void PeerManagerImpl::MaybeSendSendHeaders(CNode& node, Peer& peer)
{
    if (peer.m_sendheaders_sent || node.GetCommonVersion() < SENDHEADERS_VERSION) return;
    LOCK(cs_main);
    // Only a peer whose chain is worth following is asked to announce by headers.
    const CBlockIndex* best_known{Assert(State(node.GetId()))->m_best_known_block};
    if (best_known && best_known->nChainWork > m_chain_manager.MinimumChainWork()) {
        MakeAndPushMessage(node, NetMsgType::SENDHEADERS);
        peer.m_sendheaders_sent = true;
    }
}

void PeerManagerImpl::AnnounceBlocks(CNode& node, Peer& peer)
{
    NodeBlockState& state{*Assert(State(node.GetId()))};
    const CChain& chain{m_chain_manager.CurrentChainstate().m_chain};
    LOCK(peer.m_announce_mutex);
    std::vector<uint256>& queue{peer.m_header_blocks_to_announce};
    bool revert{peer.m_wants_headers ? queue.size() > MAX_BLOCKS_TO_ANNOUNCE
                                     : !state.m_wants_hb_cmpct || queue.size() > 1};

    // Headers are sent only when they connect to what the peer knows and run along our active chain.
    std::vector<CBlockHeader> headers;
    const CBlockIndex* best{nullptr};
    bool found{false};
    for (auto it{queue.begin()}; !revert && it != queue.end(); ++it) {
        const CBlockIndex* pindex{Assert(m_chain_manager.m_blockman.LookupBlockIndex(*it))};
        if (chain[pindex->nHeight] != pindex || (best && pindex->pprev != best)) {
            revert = true;
            break;
        }
        best = pindex;
        if (found) {
            headers.push_back(pindex->GetBlockHeader());
        } else if (PeerKnowsHeader(state, *pindex)) {
            continue;
        } else if (!pindex->pprev || PeerKnowsHeader(state, *pindex->pprev)) {
            found = true;
            headers.push_back(pindex->GetBlockHeader());
        } else {
            revert = true;
        }
    }

    if (!revert && !headers.empty()) {
        const uint256 best_hash{best->GetBlockHash()};
        std::optional<CSerializedNetMsg> compact;
        if (headers.size() == 1 && state.m_wants_hb_cmpct) {
            LOCK(m_recent_block_mutex);
            if (m_recent_block_hash == best_hash && m_recent_cmpct_block) {
                compact = MakeSerializedNetMsg(NetMsgType::CMPCTBLOCK, *m_recent_cmpct_block);
            }
        }
        if (compact) {
            LogDebug(BCLog::NET, "%s sending header-and-ids %s to peer=%d\n", "SendMessages", best_hash.ToString(), node.GetId());
            m_conn_manager.PushMessage(&node, std::move(*compact));
            state.m_best_header_sent = best;
        } else if (peer.m_wants_headers) {
            if (headers.size() > 1) {
                LogDebug(BCLog::NET, "%s: %u headers, range (%s, %s), to peer=%d\n", "SendMessages", headers.size(),
                         headers.front().GetHash().ToString(), best_hash.ToString(), node.GetId());
            } else {
                LogDebug(BCLog::NET, "%s: sending header %s to peer=%d\n", "SendMessages", best_hash.ToString(), node.GetId());
            }
            MakeAndPushMessage(node, NetMsgType::HEADERS, HeadersList(headers));
            state.m_best_header_sent = best;
        } else {
            revert = true;
        }
    }

    if (revert && !queue.empty()) {
        // Announce only the newest block; the peer fetches the headers leading to it.
        const uint256& hash{queue.back()};
        const CBlockIndex* pindex{Assert(m_chain_manager.m_blockman.LookupBlockIndex(hash))};
        if (chain[pindex->nHeight] != pindex) {
            LogDebug(BCLog::NET, "Announcing block %s not on main chain (tip=%s)\n", hash.ToString(),
                     chain.Tip()->GetBlockHash().ToString());
        }
        if (!PeerKnowsHeader(state, *pindex)) {
            peer.m_inv_blocks_to_announce.push_back(hash);
            LogDebug(BCLog::NET, "%s: sending inv peer=%d hash=%s\n", "SendMessages", node.GetId(), hash.ToString());
        }
    }
    queue.clear();
}

void PeerManagerImpl::AddBlockInventory(CNode& node, Peer& peer, std::vector<CInv>& invs)
{
    LOCK(peer.m_announce_mutex);
    for (const uint256& hash : peer.m_inv_blocks_to_announce) {
        invs.emplace_back(INV_BLOCK, hash);
        if (invs.size() == MAX_INV_SZ) {
            MakeAndPushMessage(node, NetMsgType::INV, invs);
            invs.clear();
        }
    }
    peer.m_inv_blocks_to_announce.clear();
}
