// Eviction over arbitrary candidate sets, whose pings, times and flags come
// from what peers send: the choice never crashes and only ever names an
// eligible peer, and enough eligible peers always yield one.
#include <node/eviction.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <algorithm>
#include <vector>

FUZZ_TARGET(select_node_to_evict)
{
    fuzz::DataProvider provider{buffer};
    std::vector<NodeEvictionCandidate> candidates;
    while (provider.RemainingBytes() > 0 && candidates.size() < 200) {
        NodeEvictionCandidate c;
        c.peer_id = provider.ConsumeIntegral<NodeId>();
        c.connect_time = NodeClock::time_point{NodeClock::duration{provider.ConsumeIntegral<int64_t>()}};
        c.min_ping = std::chrono::nanoseconds{provider.ConsumeIntegral<int64_t>()};
        c.last_block_time = std::chrono::seconds{provider.ConsumeIntegral<int64_t>()};
        c.last_tx_time = std::chrono::seconds{provider.ConsumeIntegral<int64_t>()};
        c.has_desirable_services = provider.ConsumeBool();
        c.relays_txs = provider.ConsumeBool();
        c.bloom_filter_loaded = provider.ConsumeBool();
        c.keyed_net_group = provider.ConsumeIntegralInRange<uint64_t>(0, 7);
        c.evict_first = provider.ConsumeBool();
        c.is_local = provider.ConsumeBool();
        c.network = static_cast<Network>(provider.ConsumeIntegralInRange<int>(NET_UNROUTABLE, NET_INTERNAL));
        c.noban = provider.ConsumeBool();
        c.connection_type = static_cast<ConnectionType>(provider.ConsumeIntegralInRange<uint32_t>(0, 6));
        candidates.push_back(c);
    }
    const auto eligible{[](const NodeEvictionCandidate& c) {
        return !c.noban && c.connection_type == ConnectionType::INBOUND;
    }};
    const auto num_eligible{std::ranges::count_if(candidates, eligible)};

    const auto victim{SelectNodeToEvict(std::vector{candidates})};
    if (num_eligible <= 20) Assert(!victim);
    if (num_eligible >= 29) Assert(victim);
    if (victim) {
        Assert(std::ranges::any_of(candidates, [&](const NodeEvictionCandidate& c) { return c.peer_id == *victim && eligible(c); }));
    }
}
