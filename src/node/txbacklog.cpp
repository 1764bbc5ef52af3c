#include <node/txbacklog.h>

#include <algorithm>

namespace node {

namespace {
/** A drain stops once the size tokens are this low; the transaction that crossed it still goes. */
constexpr double SIZE_TOKENS_FLOOR{-50000};
/** An emptied backlog keeps room for this many wtxids and gives back the rest. */
constexpr size_t BACKLOG_KEEP_CAPACITY{300};
} // namespace

void TokenBucket::Refill(NodeClock::time_point now)
{
    if (now > m_last_refill && m_last_refill != NodeClock::time_point::min() && m_tokens < m_capacity) {
        const double elapsed{double((now - m_last_refill).count())};
        m_tokens = std::min(m_tokens + elapsed / 1000000000.0 * m_rate, m_capacity);
    }
    m_last_refill = now;
}

TxAnnouncementBacklog TxAnnouncementBacklog::Make(bool inbound, double rate)
{
    return TxAnnouncementBacklog{
        .m_floor = -5 * rate,
        .m_wtxids = {},
        .m_size_bucket = {.m_rate = inbound ? 20000.0 : 50000.0, .m_capacity = 50000000.0, .m_tokens = 12000000.0},
        .m_count_bucket = {.m_rate = inbound ? rate : 2.5 * rate, .m_capacity = 30 * rate, .m_tokens = 30 * rate},
    };
}

std::vector<Wtxid> SelectForAnnouncement(TxAnnouncementBacklog& backlog, const CTxMemPool& pool)
{
    AssertLockHeld(pool.cs_mempool);
    const double allowance{backlog.m_count_bucket.m_tokens - backlog.m_floor};
    const size_t n{allowance > 0 ? size_t(allowance) : 0};
    const std::vector<CTxMemPool::txiter> entries{pool.SelectBestForAnnouncement(backlog.m_wtxids, n)};

    std::vector<Wtxid> selected;
    selected.reserve(entries.size());
    bool go_on{true};
    for (const CTxMemPool::txiter& it : entries) {
        const CTransaction& tx{it->GetTx()};
        if (!go_on) {
            backlog.m_wtxids.push_back(tx.GetWitnessHash());
            continue;
        }
        selected.push_back(tx.GetWitnessHash());
        backlog.m_size_bucket.m_tokens -= double(tx.GetTotalSize());
        backlog.m_count_bucket.m_tokens -= 1;
        go_on = backlog.m_size_bucket.m_tokens > SIZE_TOKENS_FLOOR && backlog.m_count_bucket.m_tokens > backlog.m_floor;
    }
    if (backlog.m_wtxids.empty() && backlog.m_wtxids.capacity() > BACKLOG_KEEP_CAPACITY) {
        std::vector<Wtxid> fresh;
        fresh.reserve(BACKLOG_KEEP_CAPACITY);
        backlog.m_wtxids.swap(fresh);
    }
    return selected;
}

} // namespace node
