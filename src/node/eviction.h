// Choosing the inbound peer to disconnect when the node needs room for
// another one. Peers useful to the node are protected first: distinct network
// groups, low latency, recent novel blocks and transactions, rare networks
// and long uptime; the victim is then the youngest peer of the network group
// holding the most of the remaining connections.
//
// Thread-safety: pure functions over value records; no locks, no sockets.
// Callers snapshot their peers into candidates under their own lock.
#ifndef QUENTA_NODE_EVICTION_H
#define QUENTA_NODE_EVICTION_H

#include <net_transport.h>
#include <netaddress.h>
#include <node/connection_types.h>
#include <util/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

/** What eviction needs to know of one peer. */
struct NodeEvictionCandidate {
    NodeId peer_id{0};
    NodeClock::time_point connect_time{};
    std::chrono::nanoseconds min_ping{std::chrono::nanoseconds::max()};
    /** Last novel block received from the peer. */
    std::chrono::seconds last_block_time{0};
    /** Last novel transaction received from the peer. */
    std::chrono::seconds last_tx_time{0};
    bool has_desirable_services{false};
    bool relays_txs{false};
    bool bloom_filter_loaded{false};
    /** Secret-keyed hash of the peer's network group. */
    uint64_t keyed_net_group{0};
    bool evict_first{false};
    /** The peer connects from loopback. */
    bool is_local{false};
    /** NET_ONION for a peer that came in through the onion service. */
    Network network{NET_UNROUTABLE};
    bool noban{false};
    ConnectionType connection_type{ConnectionType::INBOUND};
};

/** Tells whether a sorts before b; the candidates most worth protecting sort last. */
using EvictionComparator = std::function<bool(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)>;

bool ByNetGroupKey(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);
bool ByMinPingDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);
bool ByLastTxTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);
bool ByBlockRelayOnlyTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);
bool ByLastBlockTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);
bool ByConnectTimeDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);
/** Localhost first when `is_local` is set, then the given network, then by connect time (oldest last). */
EvictionComparator ByNetworkThenConnectTime(bool is_local, Network network);

/**
 * Sorts the candidates with `comparator` (unstable), then removes, from the
 * last min(k, size) of them, those matching `predicate` (every candidate when
 * none is given). Removed candidates are protected from eviction.
 */
void ProtectLastK(std::vector<NodeEvictionCandidate>& candidates, const EvictionComparator& comparator, size_t k,
                  const std::function<bool(const NodeEvictionCandidate&)>& predicate = {});

/**
 * Protects half of the candidates (rounded down): up to a quarter for peers of
 * the onion, I2P and CJDNS networks and localhost, which the latency rule puts
 * at a disadvantage, and the rest by longest uptime. Leaves the remaining
 * candidates ordered youngest first.
 */
void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates);

/** The inbound peer to disconnect, or nothing when every candidate is protected or ineligible. */
std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates);

#endif // QUENTA_NODE_EVICTION_H
