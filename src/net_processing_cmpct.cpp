// Compact-block relay: the choice of the peers asked to push new blocks to us
// as compact blocks, the "cmpctblock", "blocktxn" and "getblocktxn" messages,
// and the push of a freshly validated block's compact form to the peers that
// asked for it.
#include <net_processing_impl.h>

#include <logging.h>
#include <net.h>
#include <protocol.h>
#include <util/check.h>

#include <algorithm>

namespace {

/** The only compact-block version we speak. */
constexpr uint64_t CMPCTBLOCKS_VERSION{2};
/** Peers asked at once to push new blocks to us unasked. */
constexpr size_t MAX_HB_CMPCT_PEERS{3};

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
        // Keep our last outbound high-bandwidth peer: an inbound one cannot be trusted to stay honest alone.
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
