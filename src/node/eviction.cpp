#include <node/eviction.h>

#include <util/check.h>

#include <algorithm>
#include <array>
#include <map>

bool ByNetGroupKey(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.keyed_net_group < b.keyed_net_group;
}

bool ByMinPingDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.min_ping > b.min_ping;
}

bool ByLastTxTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.last_tx_time != b.last_tx_time) return a.last_tx_time < b.last_tx_time;
    if (a.relays_txs != b.relays_txs) return b.relays_txs;
    if (a.bloom_filter_loaded != b.bloom_filter_loaded) return a.bloom_filter_loaded;
    return a.connect_time > b.connect_time;
}

bool ByBlockRelayOnlyTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.relays_txs != b.relays_txs) return a.relays_txs;
    if (a.last_block_time != b.last_block_time) return a.last_block_time < b.last_block_time;
    if (a.has_desirable_services != b.has_desirable_services) return b.has_desirable_services;
    return a.connect_time > b.connect_time;
}

bool ByLastBlockTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.last_block_time != b.last_block_time) return a.last_block_time < b.last_block_time;
    if (a.has_desirable_services != b.has_desirable_services) return b.has_desirable_services;
    return a.connect_time > b.connect_time;
}

bool ByConnectTimeDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.connect_time > b.connect_time;
}

EvictionComparator ByNetworkThenConnectTime(bool is_local, Network network)
{
    return [is_local, network](const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) {
        if (is_local && a.is_local != b.is_local) return b.is_local;
        if ((a.network == network) != (b.network == network)) return b.network == network;
        return a.connect_time > b.connect_time;
    };
}

void ProtectLastK(std::vector<NodeEvictionCandidate>& candidates, const EvictionComparator& comparator, size_t k,
                  const std::function<bool(const NodeEvictionCandidate&)>& predicate)
{
    std::sort(candidates.begin(), candidates.end(), comparator);
    const auto tail{candidates.end() - static_cast<std::ptrdiff_t>(std::min(k, candidates.size()))};
    const auto kept{std::remove_if(tail, candidates.end(), [&](const NodeEvictionCandidate& c) {
        return !predicate || predicate(c);
    })};
    candidates.erase(kept, candidates.end());
}

void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates)
{
    const size_t initial_size{candidates.size()};
    const size_t total{initial_size / 2};
    const size_t by_network{initial_size / 4};

    struct ProtectedNetwork {
        Network network;
        bool is_local;
        size_t count{0};
        bool Matches(const NodeEvictionCandidate& c) const { return is_local ? c.is_local : c.network == network; }
    };
    // The initial order decides among equal counts: the stable sort keeps it.
    std::array<ProtectedNetwork, 4> networks{{{NET_CJDNS, false}, {NET_I2P, false}, {NET_UNROUTABLE, true}, {NET_ONION, false}}};
    for (ProtectedNetwork& entry : networks) {
        entry.count = std::ranges::count_if(candidates, [&](const NodeEvictionCandidate& c) { return entry.Matches(c); });
    }
    std::ranges::stable_sort(networks, {}, &ProtectedNetwork::count);

    size_t num_protected{0};
    while (num_protected < by_network) {
        const size_t with_candidates{static_cast<size_t>(std::ranges::count_if(networks, [](const ProtectedNetwork& e) { return e.count > 0; }))};
        if (with_candidates == 0) break;
        const size_t per_network{std::max<size_t>(1, (by_network - num_protected) / with_candidates)};
        bool protected_any{false};
        for (ProtectedNetwork& entry : networks) {
            if (entry.count == 0) continue;
            const size_t before{candidates.size()};
            ProtectLastK(candidates, ByNetworkThenConnectTime(entry.is_local, entry.network), per_network,
                         [&](const NodeEvictionCandidate& c) { return entry.Matches(c); });
            const size_t removed{before - candidates.size()};
            if (removed == 0) continue;
            num_protected += removed;
            if (num_protected >= by_network) break;
            protected_any = true;
            entry.count -= removed;
        }
        if (!protected_any) break;
    }
    Assert(num_protected == initial_size - candidates.size());

    // The longest-connected peers fill the rest of the protected half.
    ProtectLastK(candidates, ByConnectTimeDescending, total - num_protected);
}

std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates)
{
    std::erase_if(candidates, [](const NodeEvictionCandidate& c) {
        return c.noban || c.connection_type != ConnectionType::INBOUND;
    });

    // Network groups are keyed with a secret, so an attacker cannot choose
    // addresses that land in the protected groups.
    ProtectLastK(candidates, ByNetGroupKey, 4);
    ProtectLastK(candidates, ByMinPingDescending, 8);
    ProtectLastK(candidates, ByLastTxTime, 4);
    ProtectLastK(candidates, ByBlockRelayOnlyTime, 8,
                 [](const NodeEvictionCandidate& c) { return !c.relays_txs && c.has_desirable_services; });
    ProtectLastK(candidates, ByLastBlockTime, 4);
    ProtectEvictionCandidatesByRatio(candidates);

    if (candidates.empty()) return std::nullopt;

    if (std::ranges::any_of(candidates, &NodeEvictionCandidate::evict_first)) {
        std::erase_if(candidates, [](const NodeEvictionCandidate& c) { return !c.evict_first; });
    }

    // Candidates are youngest first here, so each group's first member is its youngest.
    std::map<uint64_t, std::vector<const NodeEvictionCandidate*>> groups;
    const std::vector<const NodeEvictionCandidate*>* chosen{nullptr};
    size_t chosen_size{0};
    NodeClock::time_point chosen_time{};
    for (const NodeEvictionCandidate& c : candidates) {
        auto& group{groups[c.keyed_net_group]};
        group.push_back(&c);
        const NodeClock::time_point youngest{group.front()->connect_time};
        if (group.size() > chosen_size || (group.size() == chosen_size && youngest > chosen_time)) {
            chosen = &group;
            chosen_size = group.size();
            chosen_time = youngest;
        }
    }
    return chosen->front()->peer_id;
}
