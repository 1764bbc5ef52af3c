// Choosing the inbound peer to evict: the network-diverse and uptime
// protection of the ratio step, the protection rules, the choice of the
// largest network group and its youngest peer, and properties over random
// candidate sets.
#include <node/eviction.h>
#include <random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

NodeClock::time_point At(int64_t seconds) { return NodeClock::time_point{std::chrono::seconds{seconds}}; }

/**
 * One candidate per character, id and connect time its index (index 0 the
 * oldest): 'O' onion, 'I' I2P, 'C' CJDNS, 'L' localhost, anything else IPv4.
 */
std::vector<NodeEvictionCandidate> FromLayout(const std::string& layout)
{
    std::vector<NodeEvictionCandidate> out;
    for (size_t i{0}; i < layout.size(); ++i) {
        NodeEvictionCandidate c;
        c.peer_id = static_cast<NodeId>(i);
        c.connect_time = At(static_cast<int64_t>(i));
        c.keyed_net_group = i;
        switch (layout[i]) {
        case 'O': c.network = NET_ONION; break;
        case 'I': c.network = NET_I2P; break;
        case 'C': c.network = NET_CJDNS; break;
        case 'L': c.is_local = true; c.network = NET_UNROUTABLE; break;
        default: c.network = NET_IPV4;
        }
        out.push_back(c);
    }
    return out;
}

/** '1' for each id of `layout` still among `candidates`. */
std::string Remaining(const std::vector<NodeEvictionCandidate>& candidates, size_t size)
{
    std::string mask(size, '0');
    for (const auto& c : candidates) mask[static_cast<size_t>(c.peer_id)] = '1';
    return mask;
}

struct RatioCase {
    const char* name;
    std::string layout;
    std::string remaining;
};

TEST(EvictionRatioTest, ProtectsRareNetworksThenUptime)
{
    const std::vector<RatioCase> cases{
        {"no candidates", "", ""},
        {"one candidate: half of one is none", "O", "1"},
        {"under four: only uptime, oldest first", "OL.", "011"},
        // 20 left: total 10, by_network 5; 2 localhost, then 2 of 3 onion,
        // then the last onion in a second pass, then the 5 oldest by uptime.
        {"twenty with three onion and two localhost", "...............OOOLL", "00000111111111100000"},
        // One onion among 16: a quota of 4 but only 1 to protect; 7 by uptime.
        {"one onion in sixteen", "...............O", "0000000111111110"},
        // A crowded network takes the whole quota, oldest of its peers first.
        {"eight onion in twenty", "............OOOOOOOO", "00000111111100000111"},
        // Equal counts keep the order CJDNS, I2P, localhost, onion.
        {"equal counts: CJDNS before I2P", "..IC", "0110"},
        {"equal counts: I2P before localhost", "..LI", "0110"},
        {"equal counts: localhost before onion", "..OL", "0110"},
        // Fewer candidates go first: CJDNS 1, I2P 2, onion 3, one slot each.
        {"smaller networks first", "..OOOIIC", "00111010"},
        {"two networks share the quota", "....IICC", "00110101"},
        {"nothing rare: oldest half", "........", "00001111"},
    };
    for (const auto& tc : cases) {
        auto candidates{FromLayout(tc.layout)};
        ProtectEvictionCandidatesByRatio(candidates);
        EXPECT_EQ(Remaining(candidates, tc.layout.size()), tc.remaining) << tc.name;
        EXPECT_TRUE(std::ranges::is_sorted(candidates, ByConnectTimeDescending)) << tc.name;
    }
}

TEST(EvictionRatioTest, LocalhostIsMatchedByFlagNotNetwork)
{
    // A loopback peer reports an ordinary network; the localhost slot still protects it.
    auto candidates{FromLayout("...............L")};
    candidates.back().network = NET_IPV4;
    ProtectEvictionCandidatesByRatio(candidates);
    EXPECT_EQ(Remaining(candidates, 16), "0000000111111110");
}

TEST(EvictionProtectLastKTest, RemovesOnlyMatchingAmongTheLastK)
{
    auto candidates{FromLayout("........")};
    ProtectLastK(candidates, ByConnectTimeDescending, 3, [](const NodeEvictionCandidate& c) { return c.peer_id != 1; });
    // The three oldest are 0, 1, 2; 1 does not match and stays.
    EXPECT_EQ(Remaining(candidates, 8), "01011111");

    candidates = FromLayout("...");
    ProtectLastK(candidates, ByConnectTimeDescending, 10);
    EXPECT_TRUE(candidates.empty());
}

struct ComparatorCase {
    const char* name;
    EvictionComparator comparator;
    NodeEvictionCandidate worse;
    NodeEvictionCandidate better;
};

NodeEvictionCandidate With(void (*set)(NodeEvictionCandidate&))
{
    NodeEvictionCandidate c;
    c.connect_time = At(100);
    set(c);
    return c;
}

TEST(EvictionComparatorTest, BetterSortsLast)
{
    const auto base{[](NodeEvictionCandidate&) {}};
    const auto older{[](NodeEvictionCandidate& c) { c.connect_time = At(50); }};
    const std::vector<ComparatorCase> cases{
        {"higher net group key", ByNetGroupKey, With(base), With([](NodeEvictionCandidate& c) { c.keyed_net_group = std::numeric_limits<uint64_t>::max(); })},
        {"lower ping", ByMinPingDescending, With([](NodeEvictionCandidate& c) { c.min_ping = 20ms; }), With([](NodeEvictionCandidate& c) { c.min_ping = 10ms; })},
        {"later tx", ByLastTxTime, With(base), With([](NodeEvictionCandidate& c) { c.last_tx_time = 5s; })},
        {"tx tie: relays", ByLastTxTime, With(base), With([](NodeEvictionCandidate& c) { c.relays_txs = true; })},
        {"tx tie: no filter", ByLastTxTime, With([](NodeEvictionCandidate& c) { c.bloom_filter_loaded = true; }), With(base)},
        {"tx tie: older", ByLastTxTime, With(base), With(older)},
        {"block relay only: not relaying", ByBlockRelayOnlyTime, With([](NodeEvictionCandidate& c) { c.relays_txs = true; c.last_block_time = 9s; }), With(base)},
        {"block relay only: later block", ByBlockRelayOnlyTime, With(base), With([](NodeEvictionCandidate& c) { c.last_block_time = 5s; })},
        {"block relay only: services", ByBlockRelayOnlyTime, With(base), With([](NodeEvictionCandidate& c) { c.has_desirable_services = true; })},
        {"block relay only: older", ByBlockRelayOnlyTime, With(base), With(older)},
        {"later block", ByLastBlockTime, With([](NodeEvictionCandidate& c) { c.has_desirable_services = true; }), With([](NodeEvictionCandidate& c) { c.last_block_time = 5s; })},
        {"block tie: services", ByLastBlockTime, With(base), With([](NodeEvictionCandidate& c) { c.has_desirable_services = true; })},
        {"block tie: older", ByLastBlockTime, With(base), With(older)},
        {"older", ByConnectTimeDescending, With(base), With(older)},
        {"localhost before network", ByNetworkThenConnectTime(true, NET_ONION), With([](NodeEvictionCandidate& c) { c.network = NET_ONION; c.connect_time = At(1); }), With([](NodeEvictionCandidate& c) { c.is_local = true; })},
        {"localhost flag off", ByNetworkThenConnectTime(false, NET_ONION), With([](NodeEvictionCandidate& c) { c.is_local = true; }), With([](NodeEvictionCandidate& c) { c.network = NET_ONION; })},
        {"on the network", ByNetworkThenConnectTime(false, NET_I2P), With([](NodeEvictionCandidate& c) { c.connect_time = At(1); }), With([](NodeEvictionCandidate& c) { c.network = NET_I2P; })},
        {"same network: older", ByNetworkThenConnectTime(false, NET_I2P), With([](NodeEvictionCandidate& c) { c.network = NET_I2P; }), With([](NodeEvictionCandidate& c) { c.network = NET_I2P; c.connect_time = At(50); })},
    };
    for (const auto& tc : cases) {
        EXPECT_TRUE(tc.comparator(tc.worse, tc.better)) << tc.name;
        EXPECT_FALSE(tc.comparator(tc.better, tc.worse)) << tc.name;
    }
}

/** Sorted ids of the peers SelectNodeToEvict evicts, one at a time, until it picks none. */
std::vector<NodeId> EvictAll(std::vector<NodeEvictionCandidate> candidates)
{
    std::vector<NodeId> evicted;
    while (const auto victim{SelectNodeToEvict(std::vector{candidates})}) {
        evicted.push_back(*victim);
        std::erase_if(candidates, [&](const NodeEvictionCandidate& c) { return c.peer_id == *victim; });
    }
    return evicted;
}

struct RuleCase {
    const char* name;
    /** Gives candidate `i` of 32 its fields; ids 24 to 31 are the youngest. */
    void (*set)(NodeEvictionCandidate& c, int i);
    /** The ids the rule must protect through every eviction. */
    std::vector<NodeId> protected_ids;
};

TEST(EvictionSelectTest, EachRuleProtectsItsPeersThroughRepeatedEvictions)
{
    const std::vector<RuleCase> cases{
        {"four highest net groups", [](NodeEvictionCandidate& c, int i) { c.keyed_net_group = static_cast<uint64_t>(i); }, {28, 29, 30, 31}},
        {"eight lowest pings", [](NodeEvictionCandidate& c, int i) { c.min_ping = std::chrono::milliseconds{i >= 24 ? 31 - i : 100}; }, {24, 25, 26, 27, 28, 29, 30, 31}},
        {"four latest transactions", [](NodeEvictionCandidate& c, int i) { c.last_tx_time = std::chrono::seconds{i >= 28 ? i : 0}; }, {28, 29, 30, 31}},
        {"eight latest blocks without tx relay", [](NodeEvictionCandidate& c, int i) {
             c.relays_txs = i < 24;
             c.has_desirable_services = true;
             c.last_block_time = std::chrono::seconds{i >= 24 ? i : 0};
         },
         {24, 25, 26, 27, 28, 29, 30, 31}},
        {"four latest blocks", [](NodeEvictionCandidate& c, int i) { c.last_block_time = std::chrono::seconds{i >= 28 ? i : 0}; }, {28, 29, 30, 31}},
    };
    for (const auto& tc : cases) {
        std::vector<NodeEvictionCandidate> candidates;
        for (int i{0}; i < 32; ++i) {
            NodeEvictionCandidate c;
            c.peer_id = i;
            c.connect_time = At(i);
            c.keyed_net_group = 7;
            c.network = NET_IPV4;
            tc.set(c, i);
            candidates.push_back(c);
        }
        const auto evicted{EvictAll(candidates)};
        // Without the rule these youngest peers would go first.
        EXPECT_FALSE(evicted.empty()) << tc.name;
        for (NodeId id : tc.protected_ids) {
            EXPECT_EQ(std::ranges::count(evicted, id), 0) << tc.name << ": peer " << id;
        }
    }
}

/**
 * `test` plus peers that win every protection rule, so that the test peers
 * reach the choice of a group untouched: four top net groups, eight lowest
 * pings, four latest transactions, four latest blocks, and as many old peers
 * as test peers to take the uptime half.
 */
std::vector<NodeEvictionCandidate> Shielded(std::vector<NodeEvictionCandidate> test)
{
    const size_t test_size{test.size()};
    NodeId id{1000};
    const auto shield{[&](void (*set)(NodeEvictionCandidate&, int), int count) {
        for (int i{0}; i < count; ++i) {
            NodeEvictionCandidate c;
            c.peer_id = id++;
            c.keyed_net_group = static_cast<uint64_t>(c.peer_id);
            c.connect_time = At(500);
            c.network = NET_IPV4;
            set(c, i);
            test.push_back(c);
        }
    }};
    shield([](NodeEvictionCandidate& c, int i) { c.keyed_net_group = std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(i); }, 4);
    shield([](NodeEvictionCandidate& c, int i) { c.min_ping = std::chrono::milliseconds{1 + i}; }, 8);
    shield([](NodeEvictionCandidate& c, int i) { c.last_tx_time = std::chrono::seconds{1 + i}; }, 4);
    shield([](NodeEvictionCandidate& c, int i) { c.last_block_time = std::chrono::seconds{1 + i}; }, 4);
    shield([](NodeEvictionCandidate& c, int i) { c.connect_time = At(-1 - i); }, static_cast<int>(test_size));
    return test;
}

struct Peer {
    NodeId id;
    uint64_t group;
    int64_t connected;
    bool evict_first{false};
};

struct ChoiceCase {
    const char* name;
    std::vector<Peer> peers;
    std::optional<NodeId> victim;
};

TEST(EvictionSelectTest, ChoosesYoungestOfLargestGroup)
{
    const std::vector<ChoiceCase> cases{
        {"single peer", {{1, 5, 10}}, 1},
        {"larger group wins over a younger peer", {{1, 5, 10}, {2, 5, 20}, {3, 6, 30}}, 2},
        {"equal size: youngest member connected last", {{1, 5, 10}, {2, 6, 30}}, 2},
        {"equal size two: compare the youngest members", {{1, 5, 10}, {2, 5, 40}, {3, 6, 20}, {4, 6, 30}}, 2},
        {"evict_first beats a larger group", {{1, 5, 10}, {2, 5, 20}, {3, 5, 30}, {4, 6, 5, true}}, 4},
        {"among evict_first, the largest group", {{1, 5, 10, true}, {2, 6, 20, true}, {3, 6, 15, true}, {4, 7, 30}}, 2},
    };
    for (const auto& tc : cases) {
        std::vector<NodeEvictionCandidate> test;
        for (const Peer& p : tc.peers) {
            NodeEvictionCandidate c;
            c.peer_id = p.id;
            c.keyed_net_group = p.group;
            c.connect_time = At(p.connected);
            c.evict_first = p.evict_first;
            c.network = NET_IPV4;
            test.push_back(c);
        }
        EXPECT_EQ(SelectNodeToEvict(Shielded(test)), tc.victim) << tc.name;
    }
}

TEST(EvictionSelectTest, IneligiblePeersAreNeverChosen)
{
    const auto make{[](void (*set)(NodeEvictionCandidate&)) {
        std::vector<NodeEvictionCandidate> candidates;
        for (int i{0}; i < 40; ++i) {
            NodeEvictionCandidate c;
            c.peer_id = i;
            c.keyed_net_group = static_cast<uint64_t>(i % 3);
            c.connect_time = At(i);
            set(c);
            candidates.push_back(c);
        }
        return candidates;
    }};
    EXPECT_EQ(SelectNodeToEvict({}), std::nullopt);
    EXPECT_EQ(SelectNodeToEvict(make([](NodeEvictionCandidate& c) { c.noban = true; c.evict_first = true; })), std::nullopt);
    for (ConnectionType type : {ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL, ConnectionType::FEELER,
                                ConnectionType::BLOCK_RELAY_ONLY, ConnectionType::ADDR_FETCH, ConnectionType::PRIVATE_BROADCAST}) {
        auto candidates{make([](NodeEvictionCandidate& c) { c.evict_first = true; })};
        for (auto& c : candidates) c.connection_type = type;
        EXPECT_EQ(SelectNodeToEvict(std::move(candidates)), std::nullopt) << ConnectionTypeName(type);
    }

    // A noban peer, however attractive a victim, is skipped for an ordinary one.
    std::vector<NodeEvictionCandidate> test(2);
    test[0].peer_id = 1;
    test[0].connect_time = At(20);
    test[0].noban = true;
    test[0].evict_first = true;
    test[1].peer_id = 2;
    test[1].connect_time = At(10);
    test[1].keyed_net_group = 1;
    EXPECT_EQ(SelectNodeToEvict(Shielded(test)), 2);
}

TEST(EvictionSelectTest, EvictFirstPeerIsSparedWhenARuleProtectsIt)
{
    std::vector<NodeEvictionCandidate> test(2);
    test[0].peer_id = 1;
    test[0].connect_time = At(10);
    test[0].evict_first = true;
    test[0].min_ping = 0ms; // the lowest ping of all
    test[1].peer_id = 2;
    test[1].connect_time = At(20);
    test[1].keyed_net_group = 1;
    // The displaced ping shield or the other peer goes instead.
    const auto victim{SelectNodeToEvict(Shielded(test))};
    ASSERT_TRUE(victim);
    EXPECT_NE(*victim, 1);
}

TEST(EvictionSelectTest, RareNetworksSurviveAmongManyPeers)
{
    // 68 peers: 20 shields go to the first rules, 48 reach the ratio step
    // (by_network 12), so the six onion, I2P and localhost peers all stay.
    // Without them, the youngest peer goes.
    for (const auto& [layout, victim] : std::vector<std::pair<std::string, NodeId>>{
             {"..................OOIILL", 17}, {"........................", 23}}) {
        std::vector<NodeEvictionCandidate> test{FromLayout(layout)};
        for (auto& c : test) c.keyed_net_group = 9;
        EXPECT_EQ(SelectNodeToEvict(Shielded(test)), victim) << layout;
    }
}

TEST(EvictionSelectTest, RandomSetsKeepTheRuleGuarantees)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int round{0}; round < 2000; ++round) {
        std::vector<NodeEvictionCandidate> candidates(rng.NextBelow(60));
        for (size_t i{0}; i < candidates.size(); ++i) {
            NodeEvictionCandidate& c{candidates[i]};
            c.peer_id = static_cast<NodeId>(i);
            c.connect_time = At(static_cast<int64_t>(rng.NextBelow(100)));
            c.min_ping = std::chrono::nanoseconds{rng.NextBelow(50)};
            c.last_block_time = std::chrono::seconds{rng.NextBelow(4)};
            c.last_tx_time = std::chrono::seconds{rng.NextBelow(4)};
            c.has_desirable_services = rng.NextBits(1);
            c.relays_txs = rng.NextBits(1);
            c.bloom_filter_loaded = rng.NextBits(1);
            c.keyed_net_group = rng.NextBelow(6);
            c.evict_first = rng.NextBelow(8) == 0;
            c.is_local = rng.NextBelow(8) == 0;
            c.network = static_cast<Network>(rng.NextBelow(NET_INTERNAL));
            c.noban = rng.NextBelow(10) == 0;
            c.connection_type = rng.NextBelow(5) == 0 ? ConnectionType::MANUAL : ConnectionType::INBOUND;
        }
        std::vector<NodeEvictionCandidate> eligible;
        std::ranges::copy_if(candidates, std::back_inserter(eligible), [](const NodeEvictionCandidate& c) {
            return !c.noban && c.connection_type == ConnectionType::INBOUND;
        });
        const auto victim{SelectNodeToEvict(std::vector{candidates})};

        // The first rules protect at most 28 peers and at least 20, the ratio step half of the rest.
        if (eligible.size() <= 20) {
            EXPECT_FALSE(victim) << round;
        }
        if (eligible.size() >= 29) {
            EXPECT_TRUE(victim) << round;
        }
        if (!victim) continue;
        const auto it{std::ranges::find(eligible, *victim, &NodeEvictionCandidate::peer_id)};
        ASSERT_NE(it, eligible.end()) << round;
        const NodeEvictionCandidate& v{*it};
        // A rule protecting the last k under its order leaves the victim only
        // when at least k others are at least as good under that order.
        const auto at_least_as_good{[&](auto pred) {
            return std::ranges::count_if(eligible, [&](const NodeEvictionCandidate& c) { return c.peer_id != v.peer_id && pred(c); });
        }};
        EXPECT_GE(at_least_as_good([&](const auto& c) { return c.keyed_net_group >= v.keyed_net_group; }), 4) << round;
        EXPECT_GE(at_least_as_good([&](const auto& c) { return c.min_ping <= v.min_ping; }), 8) << round;
        EXPECT_GE(at_least_as_good([&](const auto& c) { return c.last_tx_time >= v.last_tx_time; }), 4) << round;
        EXPECT_GE(at_least_as_good([&](const auto& c) { return c.last_block_time >= v.last_block_time; }), 4) << round;
    }
}

TEST(EvictionSelectTest, RandomGroupsLoseTheirYoungestPeerOfTheLargestGroup)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int round{0}; round < 500; ++round) {
        std::vector<NodeEvictionCandidate> test(1 + rng.NextBelow(30));
        std::vector<int64_t> times(test.size());
        for (size_t i{0}; i < times.size(); ++i) times[i] = static_cast<int64_t>(i);
        std::shuffle(times.begin(), times.end(), rng);
        for (size_t i{0}; i < test.size(); ++i) {
            test[i].peer_id = static_cast<NodeId>(i);
            test[i].keyed_net_group = rng.NextBelow(5);
            test[i].connect_time = At(times[i]);
            test[i].network = NET_IPV4;
        }
        // Oracle: the group with the most peers, then the one whose youngest peer connected last.
        std::map<uint64_t, std::vector<const NodeEvictionCandidate*>> groups;
        for (const auto& c : test) groups[c.keyed_net_group].push_back(&c);
        const auto youngest{[](const std::vector<const NodeEvictionCandidate*>& g) {
            return *std::ranges::max_element(g, {}, &NodeEvictionCandidate::connect_time);
        }};
        const auto& best{std::ranges::max_element(groups, [&](const auto& a, const auto& b) {
            if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
            return youngest(a.second)->connect_time < youngest(b.second)->connect_time;
        })->second};
        EXPECT_EQ(SelectNodeToEvict(Shielded(test)), youngest(best)->peer_id) << round;
    }
}

} // namespace
