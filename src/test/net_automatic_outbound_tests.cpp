// Automatic outbound connections and seeding: the fixed-seed table format,
// the DNS seed thread driven through a resolver table, the fixed-seed step,
// the address-fetch queue and the address selection rules of the outbound
// thread. No name service is asked and no connection leaves the process.

#include <addrman.h>
#include <kernel/chainparams.h>
#include <net.h>
#include <netbase.h>
#include <test/util/connman.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/scripted_sock.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ios>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr NodeServiceFlags SEEDED{NodeServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2)};

CService Endpoint(const std::string& address, uint16_t port) { return CService{test::NumericAddr(address), port}; }

/** The regtest parameters with the given DNS seeds and fixed-seed table. */
class SeedParams : public CChainParams
{
public:
    SeedParams(std::vector<std::string> dns, std::vector<uint8_t> fixed)
    {
        const auto regtest{CChainParams::MakeRegTest({})};
        consensus = regtest->GetConsensus();
        message_start = regtest->MessageStart();
        default_port = regtest->GetDefaultPort();
        chain_type = regtest->GetChainType();
        genesis = regtest->GenesisBlock();
        dns_seeds = std::move(dns);
        fixed_seeds = std::move(fixed);
    }
};

/** Answers lookups from a table (host → addresses) and records what was asked. */
class ResolverTable
{
public:
    explicit ResolverTable(std::map<std::string, std::vector<CNetAddr>> table) : m_table{std::move(table)}, m_saved{g_dns_resolver}
    {
        g_dns_resolver = [this](const std::string& host, bool allow_lookup) {
            std::lock_guard lock{m_mutex};
            m_asked.push_back(host);
            if (!allow_lookup) return std::vector<CNetAddr>{};
            const auto it{m_table.find(host)};
            return it == m_table.end() ? std::vector<CNetAddr>{} : it->second;
        };
    }
    ~ResolverTable() { g_dns_resolver = m_saved; }
    std::vector<std::string> Asked()
    {
        std::lock_guard lock{m_mutex};
        return m_asked;
    }

private:
    std::map<std::string, std::vector<CNetAddr>> m_table;
    DNSLookupFn m_saved;
    std::mutex m_mutex;
    std::vector<std::string> m_asked;
};

/** `count` routable IPv4 addresses, each in its own /16 group. */
std::vector<CNetAddr> Addresses(int first_octet, int count)
{
    std::vector<CNetAddr> out;
    for (int i{0}; i < count; ++i) {
        out.push_back(test::NumericAddr(strprintf("%d.%d.%d.1", first_octet, i / 200 + 1, i % 200 + 1)));
    }
    return out;
}

/** The reachable networks are process-wide: a test that narrows them gets them back afterwards. */
class ReachableGuard
{
public:
    ReachableGuard() : m_saved{g_reachable_networks.All()} {}
    ~ReachableGuard()
    {
        g_reachable_networks.RemoveAll();
        for (const Network net : m_saved) g_reachable_networks.Add(net);
    }

private:
    std::unordered_set<Network> m_saved;
};

/** Every socket the node creates is a scripted one whose connect reports `connect_error` (0: success). */
class ScriptedConnects
{
public:
    explicit ScriptedConnects(int connect_error) : m_saved{g_socket_factory}
    {
        g_socket_factory = [connect_error](int, int, int) -> std::unique_ptr<Sock> {
            auto sock{std::make_unique<test::ScriptedSock>(std::deque<std::string>{}, /*eof_at_end=*/false)};
            sock->m_connect_error = connect_error;
            return sock;
        };
    }
    ~ScriptedConnects() { g_socket_factory = m_saved; }

private:
    SockFactory m_saved;
};

const std::vector<uint8_t> ONION_KEY(32, 0x5a);

/** IPv4 1.2.3.4:8333, IPv6 2a01:4f8::1 port 18476 and an onion address on port 9050, in that order. */
std::vector<uint8_t> SeedTable()
{
    std::vector<uint8_t> table{0x01, 0x04, 1, 2, 3, 4, 0x20, 0x8d};
    const std::vector<uint8_t> ipv6{0x02, 0x10, 0x2a, 0x01, 0x04, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x48, 0x2c};
    table.insert(table.end(), ipv6.begin(), ipv6.end());
    table.insert(table.end(), {0x04, 0x20});
    table.insert(table.end(), ONION_KEY.begin(), ONION_KEY.end());
    table.insert(table.end(), {0x23, 0x5a});
    return table;
}

void ExpectSeededTime(const CAddress& address, std::chrono::seconds min_age, std::chrono::seconds max_age)
{
    const auto now{std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now())};
    EXPECT_LE(address.nTime, now - min_age) << address.ToAddrPortString();
    EXPECT_GT(address.nTime, now - max_age - 5s) << address.ToAddrPortString();
}

TEST(FixedSeeds, ConvertTableKeepsOrderAndMarksEverySeed)
{
    const std::vector<CAddress> seeds{ConvertSeeds(SeedTable())};
    ASSERT_EQ(seeds.size(), 3u);
    EXPECT_EQ(seeds[0].ToAddrPortString(), "1.2.3.4:8333");
    EXPECT_EQ(seeds[1].ToAddrPortString(), "[2a01:4f8::1]:18476");
    EXPECT_TRUE(seeds[2].IsOnion());
    EXPECT_EQ(static_cast<const CNetAddr&>(seeds[2]), test::OnionAddr(std::span<const uint8_t, 32>{ONION_KEY.data(), 32}));
    EXPECT_EQ(seeds[2].GetPort(), 9050);
    for (const CAddress& seed : seeds) {
        EXPECT_EQ(seed.nServices, SEEDED);
        ExpectSeededTime(seed, std::chrono::days{7}, std::chrono::days{14});
    }
    EXPECT_TRUE(ConvertSeeds({}).empty());
}

TEST(FixedSeeds, TruncatedEntryIsAStreamError)
{
    const std::vector<uint8_t> table{SeedTable()};
    // Cut inside the second entry: after its network id, inside its address, inside its port.
    for (const size_t cut : {9u, 10u, 15u, 26u, 27u}) {
        const std::span<const uint8_t> truncated{table.data(), cut};
        try {
            (void)ConvertSeeds(truncated);
            ADD_FAILURE() << "no error at " << cut;
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(std::string{e.what()}.find("SpanReader::read(): end of data"), std::string::npos) << cut << ": " << e.what();
        }
    }
}

class SeedingTest : public testing::Test
{
protected:
    ~SeedingTest() override { SetMockTime(0); }
    test::LogCapture m_log;
};

TEST_F(SeedingTest, DnsSeedsWithEmptyAddrmanAreAllAskedAtOnce)
{
    const SeedParams params{{"a.example", "b.example", "c.example", "d.example"}, {}};
    ResolverTable resolver{{
        {"x9.a.example", Addresses(11, 40)},
        {"x9.b.example", Addresses(12, 2)},
        {"x9.d.example", Addresses(13, 1)},
    }};
    TestConnman test{CConnman::Options{}, &params};
    ConnmanTestAccess::ThreadDNSAddressSeed(test.connman(), /*use_seednodes=*/false);

    // Only the service-bit subdomains are asked, each once, with the name service allowed.
    std::vector<std::string> asked{resolver.Asked()};
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"x9.a.example", "x9.b.example", "x9.c.example", "x9.d.example"}));
    // At most 32 from one seed; the seed that gave nothing is left to a peer at its plain name.
    EXPECT_EQ(m_log.LinesWith("35 addresses found from DNS seeds").size(), 1u);
    EXPECT_TRUE(m_log.LinesWith("Waiting").empty());
    EXPECT_EQ(ConnmanTestAccess::AddrFetches(test.connman()), std::deque<std::string>{"c.example"});

    const std::vector<CAddress> known{test.addrman().GetAddr(0, 0, std::nullopt, /*filtered=*/false)};
    ASSERT_FALSE(known.empty());
    for (const CAddress& address : known) {
        EXPECT_EQ(address.GetPort(), params.GetDefaultPort());
        EXPECT_EQ(address.nServices, SEEDED);
        ExpectSeededTime(address, std::chrono::days{3}, std::chrono::days{7});
    }
}

TEST_F(SeedingTest, DnsSeedsWithKnownAddressesWaitAndGoThreeAtATime)
{
    const SeedParams params{{"a.example", "b.example", "c.example", "d.example"}, {}};
    ResolverTable resolver{{}};
    TestConnman test{CConnman::Options{}, &params};
    ASSERT_TRUE(test.addrman().Add({CAddress{Endpoint("9.9.9.9", 8333), NODE_NETWORK}}, test::NumericAddr("9.9.9.8")));

    std::thread seeding{[&] { ConnmanTestAccess::ThreadDNSAddressSeed(test.connman(), /*use_seednodes=*/false); }};
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(m_log.LinesWith("Waiting 11 seconds before querying DNS seeds.").size(), 1u);
    EXPECT_TRUE(resolver.Asked().empty());
    std::this_thread::sleep_for(7s);
    // One batch of three after the first wait; the fourth waits for the next one.
    EXPECT_EQ(resolver.Asked().size(), 3u);
    EXPECT_EQ(ConnmanTestAccess::AddrFetches(test.connman()).size(), 3u);
    test.connman().InterruptThreads();
    seeding.join();
    EXPECT_EQ(resolver.Asked().size(), 3u);
}

TEST_F(SeedingTest, FixedSeedStep)
{
    ReachableGuard reachable_guard;
    g_reachable_networks.RemoveAll();
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION}) g_reachable_networks.Add(net);
    const SeedParams params{{}, SeedTable()};
    SetMockTime(1'800'000'000);
    const auto now{NodeClock::now()};

    struct Case {
        const char* name;
        bool dnsseed, use_seednodes, add_node, add_fixed_seeds;
        std::chrono::seconds running;
        /** The networks of which addresses are known before the step. */
        std::vector<CAddress> known;
        /** The networks whose seeds were added; empty: nothing added. */
        std::vector<Network> added;
        const char* reason;
    };
    const CAddress ipv4{Endpoint("5.5.5.5", 8333), NODE_NETWORK};
    const CAddress ipv6{Endpoint("2a01:4f8::5", 8333), NODE_NETWORK};
    const std::vector<Case> cases{
        {"no dns seeds, nothing to wait for", false, false, false, true, 0s, {}, {NET_IPV4, NET_IPV6, NET_ONION}, "-dnsseed=0"},
        {"dns seeds get 60 s", true, false, false, true, 60s, {}, {}, ""},
        {"after 60 s", true, false, false, true, 61s, {}, {NET_IPV4, NET_IPV6, NET_ONION}, "60 seconds have passed"},
        {"an added node waits", false, false, true, true, 30s, {}, {}, ""},
        {"a seed node waits", false, true, false, true, 30s, {}, {}, ""},
        {"disabled", false, false, false, false, 61s, {}, {}, ""},
        {"only empty networks", true, false, false, true, 61s, {ipv4, ipv6}, {NET_ONION}, "60 seconds have passed"},
    };
    for (const Case& c : cases) {
        TestConnman test{CConnman::Options{}, &params};
        if (c.add_node) {
            ASSERT_TRUE(test.connman().AddAddedNode({"7.7.7.7", false}));
        }
        if (!c.known.empty()) {
            ASSERT_TRUE(test.addrman().Add(c.known, test::NumericAddr("9.9.9.8")));
        }
        const size_t before{test.addrman().Count()};
        ConnmanTestAccess::FixedSeedState state{.start = now - c.running, .dnsseed = c.dnsseed,
                                                .use_seednodes = c.use_seednodes, .add_fixed_seeds = c.add_fixed_seeds};
        m_log.Clear();
        ConnmanTestAccess::MaybeAddFixedSeeds(test.connman(), state);
        EXPECT_EQ(test.addrman().Count() - before, c.added.size()) << c.name;
        for (const Network net : c.added) EXPECT_GE(test.addrman().Count(net), 1u) << c.name;
        EXPECT_EQ(state.add_fixed_seeds, c.add_fixed_seeds && c.added.empty()) << c.name;
        if (!c.added.empty()) {
            EXPECT_EQ(m_log.LinesWith(c.reason).size(), 1u) << c.name;
            EXPECT_EQ(m_log.LinesWith(strprintf("Added %d fixed seeds from reachable networks.", c.added.size())).size(), 1u) << c.name;
            // At most once per run.
            const size_t count{test.addrman().Count()};
            state.start = now - 3600s;
            ConnmanTestAccess::MaybeAddFixedSeeds(test.connman(), state);
            EXPECT_EQ(test.addrman().Count(), count) << c.name;
        }
    }

    // Every reachable network known: never added, however long the node runs.
    TestConnman full{CConnman::Options{}, &params};
    CAddress onion{CService{test::OnionAddr(std::span<const uint8_t, 32>{ONION_KEY.data(), 32}), 9050}, NODE_NETWORK};
    onion.nTime = std::chrono::time_point_cast<std::chrono::seconds>(now);
    ASSERT_TRUE(full.addrman().Add({ipv4, ipv6, onion}, test::NumericAddr("9.9.9.8")));
    EXPECT_TRUE(ConnmanTestAccess::ReachableNetworksWithoutAddresses(full.connman()).empty());
    ConnmanTestAccess::FixedSeedState state{.start = now - 3600s, .dnsseed = false};
    ConnmanTestAccess::MaybeAddFixedSeeds(full.connman(), state);
    EXPECT_EQ(full.addrman().Count(), 3u);
    EXPECT_TRUE(state.add_fixed_seeds);
}

TEST_F(SeedingTest, AddrFetchTakesAFreeSlotOrDropsTheText)
{
    ScriptedConnects connects{/*connect_error=*/0};
    TestConnman test;
    ConnmanTestAccess::QueueAddrFetch(test.connman(), "1.2.3.4:8333");
    ConnmanTestAccess::QueueAddrFetch(test.connman(), "1.2.3.5:8333");
    // Without slots (before a start) the first text is used up all the same.
    ConnmanTestAccess::RunNextAddrFetch(test.connman());
    EXPECT_EQ(ConnmanTestAccess::AddrFetches(test.connman()), std::deque<std::string>{"1.2.3.5:8333"});
    EXPECT_EQ(ConnmanTestAccess::PeerCount(test.connman()), 0u);

    ConnmanTestAccess::MakeSlots(test.connman());
    ConnmanTestAccess::RunNextAddrFetch(test.connman());
    EXPECT_TRUE(ConnmanTestAccess::AddrFetches(test.connman()).empty());
    std::vector<PeerConnectionStats> stats;
    test.connman().GetNodeStats(stats);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].m_conn_type, ConnectionType::ADDR_FETCH);
    EXPECT_EQ(stats[0].m_addr_name, "1.2.3.5:8333");
    // An empty queue does nothing.
    ConnmanTestAccess::RunNextAddrFetch(test.connman());
    EXPECT_EQ(ConnmanTestAccess::PeerCount(test.connman()), 1u);
}

class OutboundSelectionTest : public testing::Test
{
protected:
    ~OutboundSelectionTest() override { SetMockTime(0); }
    TestConnman m_test;
    CConnman& connman() { return m_test.connman(); }
    std::vector<unsigned char> Group(const std::string& address)
    {
        return NetGroupManager{{}, {}}.GetGroup(test::NumericAddr(address));
    }
    void Add(const CAddress& address) { ASSERT_TRUE(m_test.addrman().Add({address}, test::NumericAddr("9.9.9.8"))); }
};

TEST_F(OutboundSelectionTest, AnchorsFromTheEndSkippingUsedGroups)
{
    ConnmanTestAccess::SetAnchors(connman(), {CAddress{Endpoint("1.2.3.1", 8333), NODE_NETWORK},
                                              CAddress{Endpoint("5.6.7.1", 8333), NODE_NETWORK},
                                              CAddress{Endpoint("1.3.3.1", 8333), NODE_NETWORK}});
    // The last anchor shares a group with a connected peer: dropped, not retried.
    const CAddress chosen{ConnmanTestAccess::SelectOutboundAddress(connman(), ConnectionType::BLOCK_RELAY_ONLY, /*anchor=*/true,
                                                                   std::nullopt, {Group("1.3.9.9")})};
    EXPECT_EQ(chosen.ToAddrPortString(), "5.6.7.1:8333");
    EXPECT_EQ(ConnmanTestAccess::Anchors(connman()).size(), 1u);
    // Anchors exhausted by unusable entries: ordinary selection takes over (here from an empty address manager).
    ConnmanTestAccess::SetAnchors(connman(), {CAddress{Endpoint("1.3.3.1", 8333), NODE_NETWORK}});
    EXPECT_FALSE(ConnmanTestAccess::SelectOutboundAddress(connman(), ConnectionType::BLOCK_RELAY_ONLY, true, std::nullopt,
                                                          {Group("1.3.9.9")})
                     .IsValid());
    EXPECT_TRUE(ConnmanTestAccess::Anchors(connman()).empty());
}

TEST_F(OutboundSelectionTest, FiltersOnTheOnlyCandidate)
{
    struct Case {
        const char* name;
        CAddress address;
        ConnectionType type;
        std::vector<std::string> used;
        std::vector<std::string> added_nodes;
        bool tried_just_now;
        bool chosen;
    };
    const CAddress plain{Endpoint("20.1.1.1", 8333), NODE_NETWORK};
    const std::vector<Case> cases{
        {"plain", plain, ConnectionType::OUTBOUND_FULL_RELAY, {}, {}, false, true},
        {"group in use", plain, ConnectionType::OUTBOUND_FULL_RELAY, {"20.1.9.9"}, {}, false, false},
        {"feeler ignores groups", plain, ConnectionType::FEELER, {"20.1.9.9"}, {}, false, true},
        {"feeler needs a block-serving service", CAddress{Endpoint("20.1.1.1", 8333), NODE_WITNESS}, ConnectionType::FEELER, {}, {}, false, false},
        {"feeler takes a limited node", CAddress{Endpoint("20.1.1.1", 8333), NODE_NETWORK_LIMITED}, ConnectionType::FEELER, {}, {}, false, true},
        // Only the first 50 tries pass over a port of another service.
        {"bad port, later tries", CAddress{Endpoint("20.1.1.1", 22), NODE_NETWORK}, ConnectionType::OUTBOUND_FULL_RELAY, {}, {}, false, true},
        // Only the first 30 tries pass over an address tried in the last 10 minutes.
        {"tried just now", plain, ConnectionType::OUTBOUND_FULL_RELAY, {}, {}, true, true},
        {"added node by address", plain, ConnectionType::OUTBOUND_FULL_RELAY, {}, {"20.1.1.1"}, false, false},
        {"added node by endpoint", plain, ConnectionType::OUTBOUND_FULL_RELAY, {}, {"20.1.1.1:8333"}, false, false},
        {"added node on another port", plain, ConnectionType::OUTBOUND_FULL_RELAY, {}, {"20.1.1.1:1"}, false, true},
    };
    for (const Case& c : cases) {
        TestConnman test;
        ASSERT_TRUE(test.addrman().Add({c.address}, test::NumericAddr("9.9.9.8")));
        if (c.tried_just_now) test.addrman().RecordAttempt(c.address, /*count_failure=*/false);
        for (const std::string& node : c.added_nodes) ASSERT_TRUE(test.connman().AddAddedNode({node, false}));
        std::set<std::vector<unsigned char>> used;
        for (const std::string& peer : c.used) used.insert(Group(peer));
        const CAddress chosen{ConnmanTestAccess::SelectOutboundAddress(test.connman(), c.type, false, std::nullopt, used)};
        EXPECT_EQ(chosen.IsValid(), c.chosen) << c.name;
        if (c.chosen) {
            EXPECT_EQ(static_cast<const CService&>(chosen), static_cast<const CService&>(c.address)) << c.name;
        }
    }
}

TEST_F(OutboundSelectionTest, AddedNodeFilterStopsAtTwentyFourEntries)
{
    const CService endpoint{Endpoint("20.1.1.1", 8333)};
    ASSERT_TRUE(connman().AddAddedNode({"20.1.1.1:8333", false}));
    for (int i{1}; i < 23; ++i) ASSERT_TRUE(connman().AddAddedNode({strprintf("30.0.0.%d", i), false}));
    EXPECT_TRUE(ConnmanTestAccess::IsAddedNodeAddress(connman(), endpoint));
    ASSERT_TRUE(connman().AddAddedNode({"30.0.0.99", false}));
    EXPECT_FALSE(ConnmanTestAccess::IsAddedNodeAddress(connman(), endpoint));
}

TEST_F(OutboundSelectionTest, UnderservedNetworkAndSecondOutbound)
{
    ReachableGuard reachable_guard;
    EXPECT_FALSE(ConnmanTestAccess::PickUnderservedNetwork(connman()));
    Add(CAddress{Endpoint("20.1.1.1", 8333), NODE_NETWORK});
    Add(CAddress{Endpoint("2a01:4f8::7", 8333), NODE_NETWORK});
    ConnmanTestAccess::SetMultipleOutboundCount(connman(), NET_IPV4, 1);
    for (int i{0}; i < 20; ++i) EXPECT_EQ(ConnmanTestAccess::PickUnderservedNetwork(connman()), NET_IPV6);
    g_reachable_networks.Remove(NET_IPV6);
    EXPECT_FALSE(ConnmanTestAccess::PickUnderservedNetwork(connman()));

    EXPECT_FALSE(ConnmanTestAccess::MultipleOutboundOnNetwork(connman(), NET_IPV4));
    ConnmanTestAccess::SetMultipleOutboundCount(connman(), NET_IPV4, 2);
    EXPECT_TRUE(ConnmanTestAccess::MultipleOutboundOnNetwork(connman(), NET_IPV4));
    ConnmanTestAccess::SetMultipleOutboundCount(connman(), NET_IPV4, 0);
}

} // namespace
