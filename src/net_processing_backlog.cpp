// The announcement backlog: every transaction to announce waits here until
// the token buckets of its direction let it through to the peers' pending
// lists, so that a burst of acceptances becomes a steady announcement rate.
#include <net_processing_impl.h>

#include <logging.h>
#include <txmempool.h>

namespace {
/** Runs not forced by an announcement happen at most this often. */
constexpr std::chrono::milliseconds BACKLOG_RUN_INTERVAL{100};
/** Status lines are written this often while a backlog is long or still draining. */
constexpr std::chrono::seconds BACKLOG_LOG_INTERVAL{2};
/** Status logging starts once a backlog holds more entries than this. */
constexpr size_t BACKLOG_LOG_THRESHOLD{99};
} // namespace

void PeerManagerImpl::AnnounceTransaction(const Wtxid& wtxid)
{
    {
        LOCK(m_backlog_mutex);
        m_inbound_backlog.m_wtxids.push_back(wtxid);
        m_outbound_backlog.m_wtxids.push_back(wtxid);
    }
    ProcessInvBacklog(NodeClockNow(), /*force=*/true);
}

void PeerManagerImpl::ProcessInvBacklog(NodeClock::time_point now, bool force)
{
    if (!force && now <= m_next_backlog_run.load()) return;
    m_next_backlog_run.exchange(now + BACKLOG_RUN_INTERVAL);

    LOCK(m_backlog_mutex);
    node::TxAnnouncementBacklog& in{m_inbound_backlog};
    node::TxAnnouncementBacklog& out{m_outbound_backlog};
    for (node::TokenBucket* bucket : {&in.m_size_bucket, &in.m_count_bucket, &out.m_size_bucket, &out.m_count_bucket}) {
        bucket->Refill(now);
    }

    bool write_status{false};
    if (!m_backlog_logging) {
        if (in.m_wtxids.size() > BACKLOG_LOG_THRESHOLD || out.m_wtxids.size() > BACKLOG_LOG_THRESHOLD) {
            m_next_backlog_log = now;
            m_backlog_logging = true;
            write_status = true;
        }
    } else {
        write_status = now >= m_next_backlog_log;
    }
    if (write_status) {
        LogDebug(BCLog::NET,
                 "Transaction rate-limiting backlog inbound=%d itok=%.1f isz=%.1f outbound=%d otok=%.1f osz=%.1f",
                 in.m_wtxids.size(), in.m_count_bucket.m_tokens, in.m_size_bucket.m_tokens, out.m_wtxids.size(),
                 out.m_count_bucket.m_tokens, out.m_size_bucket.m_tokens);
        if (in.m_wtxids.empty() && out.m_wtxids.empty()) {
            m_backlog_logging = false;
            return;
        }
        m_next_backlog_log = now + BACKLOG_LOG_INTERVAL;
    }

    const auto drains{[](const node::TxAnnouncementBacklog& backlog) {
        return !backlog.m_wtxids.empty() && backlog.m_size_bucket.m_tokens > 0 && backlog.m_count_bucket.m_tokens > 0;
    }};
    const bool drain_in{drains(in)};
    const bool drain_out{drains(out)};
    if (!drain_in && !drain_out) return;

    std::vector<Wtxid> to_inbound;
    std::vector<Wtxid> to_outbound;
    {
        LOCK(m_pool.cs_mempool);
        if (drain_in) to_inbound = node::SelectForAnnouncement(in, m_pool);
        if (drain_out) to_outbound = node::SelectForAnnouncement(out, m_pool);
    }
    if (to_inbound.empty() && to_outbound.empty()) return;

    const std::map<NodeId, PeerRef> peers{WITH_LOCK(m_peers_mutex, return m_peers)};
    bool inbound_seen{false};
    bool outbound_seen{false};
    for (const auto& [id, peer] : peers) {
        PeerTxRelay* relay{GetPeerTxRelay(*peer)};
        if (!relay) continue;
        LOCK(relay->m_inv_mutex);
        if (relay->m_next_trickle == std::chrono::microseconds{0}) continue;
        const std::vector<Wtxid>& selected{peer->m_inbound ? to_inbound : to_outbound};
        (peer->m_inbound ? inbound_seen : outbound_seen) = true;
        relay->m_invs_pending.insert(relay->m_invs_pending.end(), selected.begin(), selected.end());
    }
    if (!inbound_seen) in.m_wtxids.clear();
    if (!outbound_seen) out.m_wtxids.clear();
}
