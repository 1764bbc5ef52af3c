// Stale tips and surplus outbound peers. A scheduled task notices when no
// block has arrived for a while and asks the connection manager for one extra
// outbound peer, and trims the outbound peers beyond their targets again; the
// send cycle's chain-sync check drops outbound peers whose best chain stays
// behind ours. Everything here runs under cs_main; the connection manager's
// node-list lock is taken inside it (cs_main first).

#include <net_processing_impl.h>

#include <chain.h>
#include <logging.h>
#include <net.h>
#include <scheduler.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <limits>

namespace {
constexpr std::chrono::seconds STALE_CHECK_INTERVAL{45};
/** A stale tip is looked for at most this often. */
constexpr std::chrono::seconds STALE_EVALUATION_INTERVAL{600};
/** The target spacings without a block after which the tip counts as stale. */
constexpr int STALE_TIP_SPACINGS{3};
/** An outbound peer must be connected this long before it may be evicted as surplus. */
constexpr std::chrono::seconds MINIMUM_CONNECT_TIME{30};
/** How long an outbound peer whose chain is behind ours has to catch up, and then to answer "getheaders". */
constexpr std::chrono::seconds CHAIN_SYNC_TIMEOUT{20 * 60};
constexpr std::chrono::seconds HEADERS_RESPONSE_TIME{2 * 60};

std::chrono::seconds ToSeconds(NodeClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
}
} // namespace

void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    scheduler.ScheduleEvery([this] { CheckForStaleTipAndEvictPeers(); }, STALE_CHECK_INTERVAL);
    ScheduleInitialBroadcastReattempt(scheduler);
}

bool PeerManagerImpl::TipLooksStale()
{
    AssertLockHeld(cs_main);
    const std::chrono::seconds now_s{ToSeconds(NodeClockNow())};
    // Not reported at once before the first block: the clock starts at the first evaluation.
    if (m_tip_updated_at.load() == std::chrono::seconds{0}) m_tip_updated_at = now_s;
    return m_tip_updated_at.load() < now_s - STALE_TIP_SPACINGS * std::chrono::seconds{m_params.GetConsensus().nTargetSpacing} &&
           mapBlocksInFlight.empty();
}

void PeerManagerImpl::EvictExtraOutboundPeers(NodeClock::time_point now)
{
    AssertLockHeld(cs_main);
    if (m_conn_manager.ExtraBlockRelayCount() > 0) {
        // The youngest block-relay-only peer goes, unless it gave us a block more recently than the second youngest.
        std::pair<NodeId, std::chrono::seconds> youngest{-1, 0}, second{-1, 0};
        m_conn_manager.ForEachConnectedNode([&](CNode* node) {
            if (node->m_connection_type != ConnectionType::BLOCK_RELAY_ONLY || node->m_marked_for_disconnect) return;
            if (node->GetId() > youngest.first) {
                second = youngest;
                youngest = {node->GetId(), node->m_last_block_at.load()};
            }
        });
        const auto candidate{youngest.second > second.second ? second : youngest};
        m_conn_manager.ForNode(candidate.first, [&](CNode* node) {
            AssertLockHeld(cs_main);
            const NodeBlockState* state{State(node->GetId())};
            if (!state || (now - node->m_connect_time >= MINIMUM_CONNECT_TIME && state->m_in_flight.empty())) {
                node->m_marked_for_disconnect = true;
                LogDebug(BCLog::NET, "disconnecting extra block-relay-only peer=%d (last block received at time %d)\n",
                         node->GetId(), candidate.second.count());
                return true;
            }
            LogDebug(BCLog::NET, "keeping block-relay-only peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                     node->GetId(), ToSeconds(node->m_connect_time).count(), state->m_in_flight.size());
            return false;
        });
    }

    if (m_conn_manager.ExtraFullOutboundCount() > 0) {
        // The peer that announced a new block least recently goes (the younger on a tie), unless it is the
        // only outbound peer on its network.
        NodeId worst{-1};
        int64_t oldest{std::numeric_limits<int64_t>::max()};
        m_conn_manager.ForEachConnectedNode([&](CNode* node) {
            AssertLockHeld(cs_main);
            if (node->m_connection_type != ConnectionType::OUTBOUND_FULL_RELAY || node->m_marked_for_disconnect) return;
            const NodeBlockState* state{State(node->GetId())};
            if (!state || state->m_chain_sync.m_protected_from_eviction) return;
            if (!m_conn_manager.MultipleOutboundOnNetwork(node->m_address.GetNetwork())) return;
            if (state->m_last_block_announce < oldest || (state->m_last_block_announce == oldest && node->GetId() > worst)) {
                worst = node->GetId();
                oldest = state->m_last_block_announce;
            }
        });
        if (worst == -1) return;
        const bool disconnected{m_conn_manager.ForNode(worst, [&](CNode* node) {
            AssertLockHeld(cs_main);
            const NodeBlockState* state{State(node->GetId())};
            const size_t in_flight{state ? state->m_in_flight.size() : 0};
            if (now - node->m_connect_time > MINIMUM_CONNECT_TIME && in_flight == 0) {
                LogDebug(BCLog::NET, "disconnecting extra outbound peer=%d (last block announcement received at time %d)\n",
                         node->GetId(), oldest);
                node->m_marked_for_disconnect = true;
                return true;
            }
            LogDebug(BCLog::NET, "keeping outbound peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                     node->GetId(), ToSeconds(node->m_connect_time).count(), in_flight);
            return false;
        })};
        // The extra peer did its job; the next stale evaluation asks again if need be.
        if (disconnected) m_conn_manager.SetTryNewOutboundPeer(false);
    }
}

void PeerManagerImpl::CheckForStaleTipAndEvictPeers()
{
    LOCK(cs_main);
    const NodeClock::time_point now{NodeClockNow()};
    const std::chrono::seconds now_s{ToSeconds(now)};
    EvictExtraOutboundPeers(now);

    if (now_s > m_next_stale_check) {
        if (!IsImportingOrIndexing() && m_conn_manager.IsNetworkActive() && m_conn_manager.UsesAutomaticOutbound() &&
            TipLooksStale()) {
            LogInfo("Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds ago)\n",
                    (now_s - m_tip_updated_at.load()).count());
            m_conn_manager.SetTryNewOutboundPeer(true);
        } else if (m_conn_manager.GetTryNewOutboundPeer()) {
            m_conn_manager.SetTryNewOutboundPeer(false);
        }
        m_next_stale_check = now_s + STALE_EVALUATION_INTERVAL;
    }

    if (!m_extra_block_relay_started && IsTipRecent()) {
        m_conn_manager.StartExtraBlockRelayPeers();
        m_extra_block_relay_started = true;
    }
}

void PeerManagerImpl::ConsiderEviction(CNode& node, Peer& peer, std::chrono::seconds now_s)
{
    AssertLockHeld(cs_main);
    NodeBlockState& state{*Assert(State(node.GetId()))};
    ChainSyncCheck& check{state.m_chain_sync};
    if (!node.IsFullOrBlockRelayOutboundConn() || check.m_protected_from_eviction || !state.m_sync_started) return;

    const CBlockIndex* tip{m_chain_manager.ActiveTip()};
    const CBlockIndex* best{state.m_best_known_block};
    if (best && best->nChainWork >= tip->nChainWork) {
        // Caught up: no check runs.
        if (check.m_deadline != std::chrono::seconds{0}) {
            check.m_deadline = std::chrono::seconds{0};
            check.m_work_header = nullptr;
            check.m_getheaders_sent = false;
        }
    } else if (check.m_deadline == std::chrono::seconds{0} ||
               (check.m_work_header && best && best->nChainWork >= check.m_work_header->nChainWork)) {
        // Behind, or reached our old tip while ours moved on: measure against the current tip.
        check.m_deadline = now_s + CHAIN_SYNC_TIMEOUT;
        check.m_work_header = tip;
        check.m_getheaders_sent = false;
    } else if (check.m_deadline > std::chrono::seconds{0} && now_s > check.m_deadline) {
        const std::string best_text{best ? best->GetBlockHash().ToString() : "<none>"};
        if (check.m_getheaders_sent) {
            LogInfo("Outbound peer has old chain, best known block = %s, %s", best_text, node.DisconnectLogText());
            node.m_marked_for_disconnect = true;
        } else {
            // Maybe the peer has our chain but did not announce it: ask once, from just below the benchmark.
            Assert(check.m_work_header);
            SendGetHeadersIfDue(node, GetLocator(check.m_work_header->pprev), peer);
            LogDebug(BCLog::NET,
                     "sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, benchmark blockhash: %s)\n",
                     node.GetId(), best_text, check.m_work_header->GetBlockHash().ToString());
            check.m_getheaders_sent = true;
            check.m_deadline = now_s + HEADERS_RESPONSE_TIME;
        }
    }
}
