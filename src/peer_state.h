// The peer manager's records of one connection. `Peer` holds the protocol
// state any thread may read, guarded field by field by small locks or
// atomics; `NodeBlockState` holds what refers to block-index entries and is
// guarded by cs_main. Both are created when the connection is attached and
// dropped when it is finalized; a `Peer` may outlive that while another
// thread still holds a pointer to it.
//
// Thread-safety: as annotated per field; fields without annotation belong to
// the "msghand" thread. Per-peer mutexes are leaves in the lock order.
#ifndef QUENTA_PEER_STATE_H
#define QUENTA_PEER_STATE_H

#include <common/bloom.h>
#include <headerssync.h>
#include <consensus/amount.h>
#include <net_node.h>
#include <protocol.h>
#include <sync.h>
#include <uint256.h>
#include <util/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class CBlockIndex;

/** Transaction relay with a peer that asked for it (or that may load a filter). */
struct PeerTxRelay {
    Mutex m_filter_mutex;
    /** The peer wants transaction announcements (its version's relay flag, or a loaded filter). */
    bool m_wants_tx_invs GUARDED_BY(m_filter_mutex){false};
    /** The filter the peer loaded; only matching transactions are relayed to it. */
    std::unique_ptr<CPeerBloomFilter> m_peer_bloom GUARDED_BY(m_filter_mutex);
    /** The smallest fee rate the peer wants announced, per 1000 virtual bytes. */
    std::atomic<CAmount> m_peer_feefilter{0};

    Mutex m_inv_mutex;
    /** Transactions waiting to be announced to the peer. */
    std::set<uint256> m_invs_pending GUARDED_BY(m_inv_mutex);
    /** The mempool sequence up to which the peer may request transactions. */
    uint64_t m_mempool_seq_sent GUARDED_BY(m_inv_mutex){1};
};

struct Peer {
    Peer(NodeId id, NodeServiceFlags local_services, bool inbound)
        : m_id{id}, m_local_services{local_services}, m_inbound{inbound}
    {
    }

    const NodeId m_id;
    /** What we announce to this peer. */
    const NodeServiceFlags m_local_services;
    /** What the peer's version message announced. */
    std::atomic<NodeServiceFlags> m_remote_services{NODE_NONE};
    const bool m_inbound;

    Mutex m_punish_mutex;
    /** Set by Misbehaving; the next send cycle disconnects and discourages the peer. */
    bool m_discourage_pending GUARDED_BY(m_punish_mutex){false};

    /** Our version message went out (outbound connections send it from the send cycle). */
    bool m_version_sent{false};

    /** Nonce of the outstanding ping; 0 when none is outstanding or it carried none. */
    std::atomic<uint64_t> m_ping_nonce{0};
    std::atomic<NodeClock::time_point> m_ping_sent_at{NodeClock::time_point{}};
    std::atomic_bool m_ping_requested{false};

    std::atomic_bool m_uses_wtxid{false};

    /** Address keys the peer knows; present once address relay is set up. */
    std::optional<CGenerationalBloomFilter> m_addr_known;
    /** Address relay with this peer is set up. */
    std::atomic_bool m_addr_relay_on{false};
    bool m_sent_getaddr{false};
    std::atomic_bool m_peer_wants_addrv2{false};
    /** The address-processing token bucket. */
    double m_addr_tokens{1.0};
    std::atomic<uint64_t> m_addr_rate_limited_count{0};
    std::atomic<uint64_t> m_addr_processed_count{0};
    // Address relay.
    /** Last refill of the token bucket. */
    NodeClock::time_point m_addr_tokens_updated{NodeClockNow()};
    /** The peer's "getaddr" was answered; later ones are ignored. */
    bool m_answered_getaddr{false};
    /** Addresses waiting for the next address send; at most MAX_ADDR_TO_SEND. */
    std::vector<CAddress> m_addr_send_queue;
    Mutex m_addr_send_mutex;
    /** Earliest time of the next "addr"/"addrv2" message. */
    std::chrono::microseconds m_addr_next_send GUARDED_BY(m_addr_send_mutex){0};
    /** Earliest time of the next self-announcement; 0 before the first. */
    std::chrono::microseconds m_self_announce_next GUARDED_BY(m_addr_send_mutex){0};

    Mutex m_getdata_mutex;
    /** Requested items not yet served. */
    std::deque<CInv> m_getdata_queue GUARDED_BY(m_getdata_mutex);

    /** The peer asked for block announcements by headers. */
    bool m_wants_headers{false};
    /** The peer's announced time minus ours. */
    std::atomic<std::chrono::seconds> m_clock_offset{std::chrono::seconds{0}};

    // Headers processing.
    /** When our last "getheaders" to the peer went out; zero when no request is outstanding. */
    NodeClock::time_point m_last_getheaders{};
    Mutex m_presync_mutex;
    /** The peer's low-work header chain being followed without storing it; null when none is. */
    std::unique_ptr<HeadersSyncState> m_presync GUARDED_BY(m_presync_mutex);
    /** When the initial header sync from this peer must have reached a recent header; the maximum means none. */
    std::chrono::microseconds m_headers_deadline{std::chrono::microseconds::max()};
    /** A block "inv" from the peer already triggered a "getheaders" before its header sync started. */
    bool m_getheaders_after_inv{false};

    /** Null until the version exchange set up transaction relay; never removed once set. */
    PeerTxRelay* GetTxRelay() EXCLUSIVE_LOCKS_REQUIRED(!m_txrelay_mutex)
    {
        return WITH_LOCK(m_txrelay_mutex, return m_txrelay.get());
    }
    PeerTxRelay* SetTxRelay() EXCLUSIVE_LOCKS_REQUIRED(!m_txrelay_mutex)
    {
        LOCK(m_txrelay_mutex);
        m_txrelay = std::make_unique<PeerTxRelay>();
        return m_txrelay.get();
    }

private:
    Mutex m_txrelay_mutex;
    std::unique_ptr<PeerTxRelay> m_txrelay GUARDED_BY(m_txrelay_mutex);
};

using PeerRef = std::shared_ptr<Peer>;

/** A block requested from a peer. */
struct InFlightBlock {
    const CBlockIndex* m_index{nullptr};
};

/** The check that an outbound peer's chain keeps up with ours. */
struct ChainSyncCheck {
    std::chrono::seconds m_deadline{0};
    const CBlockIndex* m_work_header{nullptr};
    bool m_getheaders_sent{false};
    bool m_protected_from_eviction{false};
};

/** What the peer manager knows of a peer's chain; guarded by cs_main. */
struct NodeBlockState {
    const CBlockIndex* m_best_known_block{nullptr};
    uint256 m_last_unknown_hash{};
    const CBlockIndex* m_last_common_block{nullptr};
    const CBlockIndex* m_best_header_sent{nullptr};
    bool m_sync_started{false};
    std::chrono::microseconds m_stalling_since{0};
    std::list<InFlightBlock> m_in_flight;
    std::chrono::microseconds m_downloading_since{0};
    bool m_preferred_download{false};
    bool m_wants_hb_cmpct{false};
    bool m_cmpct_v2{false};
    ChainSyncCheck m_chain_sync;
    int64_t m_last_block_announce{0};
};

#endif // QUENTA_PEER_STATE_H
