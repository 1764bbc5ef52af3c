// The announcement backlog: transactions accepted for relay wait here, by
// wtxid, until a pair of token buckets (transactions and bytes) lets them
// through to the peers of one direction, best first in mining order.
//
// Thread-safety: plain values; the peer manager guards both backlogs with one
// mutex, and SelectForAnnouncement needs the mempool lock besides.
#ifndef QUENTA_NODE_TXBACKLOG_H
#define QUENTA_NODE_TXBACKLOG_H

#include <primitives/transaction.h>
#include <sync.h>
#include <txmempool.h>
#include <util/time.h>

#include <vector>

namespace node {

/** Tokens refilled at a fixed rate up to a capacity; a drain may take them below zero. */
struct TokenBucket {
    /** Tokens added per second. */
    double m_rate;
    /** Refills stop at this level. */
    double m_capacity;
    /** The minimum value means never refilled: the first refill only starts the clock. */
    NodeClock::time_point m_last_refill{NodeClock::time_point::min()};
    double m_tokens;

    /** Adds the tokens earned since the last refill, unless the bucket is already full. */
    void Refill(NodeClock::time_point now);
};

/** The transactions waiting for the peers of one direction, and the buckets that pace them. */
struct TxAnnouncementBacklog {
    /** The lowest count-token level a drain may reach (negative). */
    double m_floor;
    /** In arrival order; duplicates possible. */
    std::vector<Wtxid> m_wtxids;
    /** Bytes of transaction data (serialized size with witness). */
    TokenBucket m_size_bucket;
    /** Number of transactions. */
    TokenBucket m_count_bucket;

    /** The inbound or outbound backlog for a send rate of `rate` transactions a second. */
    static TxAnnouncementBacklog Make(bool inbound, double rate);
};

/**
 * Takes from the backlog the transactions its buckets allow, best first in
 * mining order, and charges their tokens. Wtxids no longer in the pool are
 * dropped; the ones the buckets do not allow stay in the backlog.
 */
std::vector<Wtxid> SelectForAnnouncement(TxAnnouncementBacklog& backlog, const CTxMemPool& pool)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_mempool);

} // namespace node

#endif // QUENTA_NODE_TXBACKLOG_H
