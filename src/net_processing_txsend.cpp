// Outgoing transaction relay: the trickle of transaction announcements, the
// answer to "mempool", transaction requests, our fee filter, and the
// re-announcement of our own transactions that no peer has asked for yet.
#include <net_processing_impl.h>

#include <consensus/amount.h>
#include <logging.h>
#include <policy/feerate.h>
#include <scheduler.h>
#include <txmempool.h>
#include <validation.h>

namespace {
/** Most entries in one "inv" message. */
constexpr size_t MAX_INV_SZ{50000};
/** Requests are sent in "getdata" messages of at most this many entries. */
constexpr size_t MAX_GETDATA_SZ{1000};
/** Mean delay between announcements to an outbound peer, and to the inbound peers of one network key. */
constexpr std::chrono::microseconds OUTBOUND_INVENTORY_INTERVAL{std::chrono::seconds{2}};
constexpr std::chrono::microseconds INBOUND_INVENTORY_INTERVAL{std::chrono::seconds{5}};
/** Fee filters exist from this common version on. */
constexpr int FEEFILTER_VERSION{70013};
/** Mean delay between fee-filter refreshes; a large change brings the next within the second bound. */
constexpr std::chrono::microseconds AVG_FEEFILTER_BROADCAST_INTERVAL{std::chrono::minutes{10}};
constexpr std::chrono::microseconds MAX_FEEFILTER_CHANGE_DELAY{std::chrono::minutes{5}};
/** Our unbroadcast transactions are announced again this often, plus up to the jitter. */
constexpr std::chrono::minutes UNBROADCAST_INTERVAL{10};
constexpr uint64_t UNBROADCAST_JITTER_MS{300000};

/** An announced transaction with what the fee filter needs. */
struct RelayCandidate {
    CTransactionRef tx;
    CAmount fee;
    int64_t vsize;
};
} // namespace

void PeerManagerImpl::SendTxInventory(CNode& node, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& invs)
{
    const auto push_full{[&] {
        if (invs.size() < MAX_INV_SZ) return;
        MakeAndPushMessage(node, NetMsgType::INV, invs);
        invs.clear();
    }};
    if (PeerTxRelay* relay{GetPeerTxRelay(peer)}) {
        LOCK(relay->m_inv_mutex);
        bool go_on{true};
        if (now > relay->m_next_trickle) {
            if (!node.IsInboundConn()) {
                relay->m_next_trickle = now + m_random.ExpDelay(OUTBOUND_INVENTORY_INTERVAL);
            } else {
                auto& shared{m_inbound_trickle_times[node.m_network_key]};
                if (shared < now) shared = now + m_random.ExpDelay(INBOUND_INVENTORY_INTERVAL);
                relay->m_next_trickle = shared;
            }
        } else {
            go_on = node.HasPermission(NetPermissionFlags::NoBan);
        }
        if (go_on) {
            if (!WITH_LOCK(relay->m_filter_mutex, return relay->m_wants_tx_invs)) relay->m_invs_pending.clear();
            const bool wtxid_relay{peer.m_uses_wtxid};
            const auto inv_of{[&](const CTransaction& tx) {
                return wtxid_relay ? CInv{INV_WTX, tx.GetWitnessHash().ToUint256()} : CInv{INV_TX, tx.GetHash().ToUint256()};
            }};

            if (relay->m_mempool_requested) {
                const std::vector<MempoolTxInfo> snapshot{m_pool.InfoAll()};
                relay->m_mempool_seq_sent = WITH_LOCK(m_pool.cs_mempool, return m_pool.CurrentSequence());
                relay->m_mempool_requested = false;
                const CFeeRate filter{relay->m_peer_feefilter.load()};
                relay->m_invs_pending.clear();
                LOCK(relay->m_filter_mutex);
                for (const MempoolTxInfo& info : snapshot) {
                    if (info.fee < filter.GetFee(int32_t(info.vsize))) continue;
                    if (relay->m_peer_bloom && !relay->m_peer_bloom->IsRelevantAndUpdate(*info.tx)) continue;
                    const CInv inv{inv_of(*info.tx)};
                    relay->m_known_invs.insert(inv.hash);
                    invs.push_back(inv);
                    push_full();
                }
            }

            const CFeeRate filter{relay->m_peer_feefilter.load()};
            std::vector<RelayCandidate> kept;
            if (!relay->m_invs_pending.empty()) {
                if (relay->m_invs_pending.capacity() > 2 * relay->m_invs_pending.size()) {
                    relay->m_invs_pending.shrink_to_fit();
                }
                LOCK(m_pool.cs_mempool);
                const size_t all{relay->m_invs_pending.size()};
                for (const CTxMemPool::txiter& it : m_pool.SelectBestForAnnouncement(relay->m_invs_pending, all)) {
                    if (it->GetFee() < filter.GetFee(int32_t(it->GetTxSize()))) continue;
                    kept.push_back({it->GetSharedTx(), it->GetFee(), it->GetTxSize()});
                }
                relay->m_mempool_seq_sent = m_pool.CurrentSequence();
            }

            LOCK(relay->m_filter_mutex);
            invs.reserve(std::min(invs.size() + kept.size(), MAX_INV_SZ));
            for (const RelayCandidate& candidate : kept) {
                const CInv inv{inv_of(*candidate.tx)};
                if (relay->m_known_invs.contains(inv.hash)) continue;
                if (relay->m_peer_bloom && !relay->m_peer_bloom->IsRelevantAndUpdate(*candidate.tx)) continue;
                invs.push_back(inv);
                push_full();
                relay->m_known_invs.insert(inv.hash);
            }
        }
    }
    if (!invs.empty()) {
        MakeAndPushMessage(node, NetMsgType::INV, invs);
        invs.clear();
    }
}

void PeerManagerImpl::SendTxRequests(CNode& node, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& getdata)
{
    {
        LOCK(m_tx_fetch_mutex);
        const bool witness{(peer.m_remote_services.load() & NODE_WITNESS) != 0};
        for (const GenTxid& gtxid : m_tx_fetcher.GetRequestsToSend(peer.m_id, now)) {
            const uint32_t type{gtxid.IsWtxid() ? uint32_t{INV_WTX} : witness ? uint32_t{INV_WITNESS_TX} : uint32_t{INV_TX}};
            getdata.emplace_back(type, gtxid.ToUint256());
            if (getdata.size() >= MAX_GETDATA_SZ) {
                MakeAndPushMessage(node, NetMsgType::GETDATA, getdata);
                getdata.clear();
            }
        }
    }
    if (!getdata.empty()) {
        MakeAndPushMessage(node, NetMsgType::GETDATA, getdata);
        getdata.clear();
    }
}

void PeerManagerImpl::RefreshFeeFilter(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (m_config.blocks_only || node.GetCommonVersion() < FEEFILTER_VERSION ||
        node.HasPermission(NetPermissionFlags::ForceRelay) || node.m_connection_type == ConnectionType::BLOCK_RELAY_ONLY) {
        return;
    }
    static const CAmount max_filter{m_feefilter_rounding.quantize(MAX_MONEY)};
    CAmount current{m_pool.GetMinFee(m_pool.m_opts.size_limit_bytes).GetFeePerKvB()};
    if (m_chain_manager.IsInitialBlockDownload()) {
        current = MAX_MONEY;
    } else if (peer.m_feefilter_sent == max_filter) {
        peer.m_feefilter_next_send = std::chrono::microseconds{0};
    }
    if (now > peer.m_feefilter_next_send) {
        const CAmount to_send{std::max(m_feefilter_rounding.quantize(current), m_pool.m_opts.min_relay_tx_fee.GetFeePerKvB())};
        if (to_send != peer.m_feefilter_sent) {
            MakeAndPushMessage(node, NetMsgType::FEEFILTER, to_send);
            peer.m_feefilter_sent = to_send;
        }
        peer.m_feefilter_next_send = now + m_random.ExpDelay(AVG_FEEFILTER_BROADCAST_INTERVAL);
    } else if (now + MAX_FEEFILTER_CHANGE_DELAY < peer.m_feefilter_next_send &&
               (current < 3 * peer.m_feefilter_sent / 4 || current > 4 * peer.m_feefilter_sent / 3)) {
        peer.m_feefilter_next_send = now + std::chrono::microseconds{m_random.NextBelow(MAX_FEEFILTER_CHANGE_DELAY.count())};
    }
}

void PeerManagerImpl::ProcessMempool(CNode& node, Peer& peer)
{
    const bool permitted{node.HasPermission(NetPermissionFlags::Mempool)};
    std::string_view refusal;
    if (!(peer.m_local_services & NODE_BLOOM) && !permitted) {
        refusal = "bloom filters disabled";
    } else if (m_conn_manager.OutboundTargetReached(/*historical_block_serving=*/false) && !permitted) {
        refusal = "bandwidth limit reached";
    }
    if (!refusal.empty()) {
        if (!node.HasPermission(NetPermissionFlags::NoBan)) {
            LogDebug(BCLog::NET, "mempool request with %s, %s", refusal, node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
        }
        return;
    }
    if (PeerTxRelay* relay{GetPeerTxRelay(peer)}) WITH_LOCK(relay->m_inv_mutex, relay->m_mempool_requested = true);
}

void PeerManagerImpl::ProcessFeeFilter(Peer& peer, DataStream& payload)
{
    CAmount fee_filter;
    payload >> fee_filter;
    if (!MoneyRange(fee_filter)) return;
    if (PeerTxRelay* relay{GetPeerTxRelay(peer)}) relay->m_peer_feefilter = fee_filter;
    LogDebug(BCLog::NET, "received: feefilter of %s from peer=%d\n", CFeeRate{fee_filter}.ToString(), peer.m_id);
}

void PeerManagerImpl::ReattemptInitialBroadcast(CScheduler& scheduler)
{
    for (const Txid& txid : m_pool.GetUnbroadcastTxs()) {
        if (const CTransactionRef tx{m_pool.FindTx(txid)}) {
            AnnounceTransaction(tx->GetWitnessHash());
        } else {
            m_pool.RemoveUnbroadcastTx(txid, /*unchecked=*/true);
        }
    }
    ScheduleInitialBroadcastReattempt(scheduler);
}

void PeerManagerImpl::ScheduleInitialBroadcastReattempt(CScheduler& scheduler)
{
    const std::chrono::milliseconds jitter{FastRandomContext{}.NextBelow(UNBROADCAST_JITTER_MS)};
    scheduler.ScheduleFromNow([this, &scheduler] { ReattemptInitialBroadcast(scheduler); }, UNBROADCAST_INTERVAL + jitter);
}
