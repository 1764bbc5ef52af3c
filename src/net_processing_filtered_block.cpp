// Serving a block to a light client that loaded a Bloom filter: the header
// with a partial Merkle tree proving the matching transactions, then those
// transactions themselves.
#include <net_processing_impl.h>

#include <merkleblock.h>
#include <primitives/block.h>
#include <protocol.h>

void PeerManagerImpl::SendFilteredBlock(CNode& node, Peer& peer, const CBlock& block)
{
    PeerTxRelay* tx_relay{peer.GetTxRelay()};
    if (!tx_relay) return;
    // Held while the answer is queued: matching may grow the filter, and the next request must see that.
    LOCK(tx_relay->m_filter_mutex);
    if (!tx_relay->m_peer_bloom) return;
    const CFilteredBlock filtered{block, tx_relay->m_peer_bloom.get()};
    MakeAndPushMessage(node, NetMsgType::MERKLEBLOCK, filtered);
    // The matches follow even when the peer may have them: it cannot tell from the proof alone.
    for (const auto& [position, txid] : filtered.m_matched) {
        MakeAndPushMessage(node, NetMsgType::TX, TX_NO_WITNESS(*block.vtx[position]));
    }
}
