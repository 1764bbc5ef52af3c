// The table of the node's own addresses: admission and scoring, removal and
// confirmation, the listen port, and the choice of the endpoint advertised to
// a peer, with privacy networks kept apart and the peer's own view taken now
// and then.
#include <chainparams.h>
#include <common/args.h>
#include <net_local_addresses.h>
#include <net_node.h>
#include <netbase.h>
#include <netif.h>
#include <test/util/net.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::array<uint8_t, 32> ONION_KEY{1, 2, 3};
const std::array<uint8_t, 32> I2P_KEY{7, 8, 9};

CService Endpoint(const std::string& address, uint16_t port) { return CService{test::NumericAddr(address), port}; }

class LocalAddressesTest : public testing::Test
{
protected:
    LocalAddressesTest()
    {
        SelectChainParams(ChainType::CHAIN_REGTEST);
        g_option_registry.ResetRegistry();
        g_option_registry.SetUnknownOptionFlags(ArgsManager::ANY_VALUE);
        Reset();
    }
    ~LocalAddressesTest() override
    {
        Reset();
        g_option_registry.ResetRegistry();
        g_option_registry.SetUnknownOptionFlags(std::nullopt);
    }

    static void Reset()
    {
        WITH_LOCK(g_local_addresses_mutex, g_local_addresses.clear());
        g_listen = true;
        g_discover = true;
        for (int net{0}; net < NET_MAX; ++net) g_reachable_networks.Add(Network(net));
    }

    static void SetOptions(const std::vector<std::string>& options)
    {
        g_option_registry.ResetRegistry();
        g_option_registry.SetUnknownOptionFlags(ArgsManager::ANY_VALUE);
        std::vector<const char*> argv{"test"};
        for (const std::string& option : options) argv.push_back(option.c_str());
        std::string error;
        ASSERT_TRUE(g_option_registry.ParseCommandLine(int(argv.size()), argv.data(), error)) << error;
    }

    static std::optional<LocalAddressInfo> Entry(const CNetAddr& address)
    {
        LOCK(g_local_addresses_mutex);
        const auto it{g_local_addresses.find(address)};
        return it == g_local_addresses.end() ? std::nullopt : std::optional{it->second};
    }

    /** A peer without a socket at `address`; the onion flag only for inbound peers. */
    std::unique_ptr<CNode> Peer(const CNetAddr& address, ConnectionType type = ConnectionType::INBOUND,
                                bool inbound_onion = false)
    {
        return std::make_unique<CNode>(++m_last_id, nullptr, CAddress{CService{address, 8333}, NODE_NONE}, 0, 0, CService{},
                                       "", type, inbound_onion, 0);
    }

    NodeId m_last_id{0};
};

TEST_F(LocalAddressesTest, AddLocalAdmission)
{
    const CService onion{test::OnionAddr(ONION_KEY), 9000};
    const struct {
        CService endpoint;
        int score;
        bool discover;
        bool onion_reachable;
        bool even_if_unreachable;
        bool added;
    } cases[]{
        {Endpoint("10.0.0.1", 9000), SCORE_MANUAL, true, true, false, false},  // private range
        {Endpoint("127.0.0.1", 9000), SCORE_MANUAL, true, true, false, false}, // loopback
        {Endpoint("1.2.3.4", 9000), SCORE_BIND, false, true, false, false},
        {Endpoint("1.2.3.4", 9000), SCORE_MAPPED, false, true, false, false},
        {Endpoint("1.2.3.4", 9000), SCORE_MANUAL, false, true, false, true},
        {Endpoint("1.2.3.4", 9000), SCORE_INTERFACE, true, true, false, true},
        {onion, SCORE_MANUAL, true, false, false, false},
        {onion, SCORE_MANUAL, true, false, true, true},
        {onion, SCORE_MANUAL, true, true, false, true},
    };
    for (const auto& c : cases) {
        Reset();
        g_discover = c.discover;
        if (!c.onion_reachable) g_reachable_networks.Remove(NET_ONION);
        EXPECT_EQ(AddLocal(c.endpoint, c.score, c.even_if_unreachable), c.added) << c.endpoint.ToAddrPortString() << " " << c.score;
        EXPECT_EQ(IsLocalAddress(c.endpoint), c.added);
    }
}

TEST_F(LocalAddressesTest, CjdnsTextBecomesCjdnsEntry)
{
    EXPECT_TRUE(AddLocal(Endpoint("fc00::1", 9000), SCORE_MANUAL));
    EXPECT_TRUE(IsLocalAddress(test::CjdnsAddr("fc00::1")));
    EXPECT_FALSE(IsLocalAddress(test::NumericAddr("fc00::1")));
}

TEST_F(LocalAddressesTest, RepetitionRaisesScoreAndTakesPort)
{
    const CNetAddr address{test::NumericAddr("1.2.3.4")};
    EXPECT_TRUE(AddLocal(CService{address, 1000}, SCORE_MANUAL));
    EXPECT_EQ(Entry(address), (LocalAddressInfo{4, 1000}));
    EXPECT_TRUE(AddLocal(CService{address, 2000}, SCORE_MANUAL));
    EXPECT_EQ(Entry(address), (LocalAddressInfo{5, 2000}));
    EXPECT_TRUE(AddLocal(CService{address, 3000}, SCORE_MAPPED)) << "a lower score is accepted and ignored";
    EXPECT_EQ(Entry(address), (LocalAddressInfo{5, 2000}));

    constexpr int MAX{std::numeric_limits<int32_t>::max()};
    EXPECT_TRUE(AddLocal(CService{address, 4000}, MAX));
    EXPECT_EQ(Entry(address), (LocalAddressInfo{MAX, 4000})) << "held at the maximum";
    EXPECT_TRUE(BumpLocalScore(CService{address, 1}));
    EXPECT_EQ(Entry(address), (LocalAddressInfo{MAX, 4000}));
}

TEST_F(LocalAddressesTest, BumpAndRemoveIgnoreThePort)
{
    const CNetAddr address{test::NumericAddr("1.2.3.4")};
    EXPECT_FALSE(BumpLocalScore(CService{address, 1000}));
    ASSERT_TRUE(AddLocal(CService{address, 1000}, SCORE_BIND));
    EXPECT_TRUE(BumpLocalScore(CService{address, 5555}));
    EXPECT_EQ(Entry(address), (LocalAddressInfo{3, 1000}));

    RemoveLocal(CService{address, 2000});
    EXPECT_FALSE(IsLocalAddress(address));
    RemoveLocal(CService{address, 2000}); // nothing left: no effect
    EXPECT_TRUE(LocalAddressesSnapshot().empty());
}

TEST_F(LocalAddressesTest, AddressFormUsesTheListenPort)
{
    SetOptions({"-port=9123"});
    ASSERT_TRUE(AddLocal(test::NumericAddr("1.2.3.4"), SCORE_MANUAL));
    EXPECT_EQ(Entry(test::NumericAddr("1.2.3.4")), (LocalAddressInfo{4, 9123}));
}

TEST_F(LocalAddressesTest, ListenPort)
{
    const uint16_t chain_default{CurrentChainParams().GetDefaultPort()};
    const struct {
        std::vector<std::string> options;
        uint16_t port;
    } cases[]{
        {{}, chain_default},
        {{"-port=7777"}, 7777},
        {{"-bind=1.2.3.4", "-bind=[::1]"}, chain_default},
        {{"-bind=1.2.3.4", "-port=7777"}, 7777},
        {{"-bind=1.2.3.4", "-bind=5.6.7.8:9000", "-bind=5.6.7.8:9001", "-port=7777"}, 9000},
        {{"-bind=some.host.name:9000", "-port=7777"}, 7777}, // never resolved
        {{"-whitebind=noban@1.2.3.4:9500", "-port=7777"}, 7777},
        {{"-whitebind=noban@1.2.3.4:9500", "-whitebind=relay@1.2.3.4:9600", "-port=7777"}, 9600},
        {{"-whitebind=1.2.3.4:9600"}, 9600}, // only an explicit noban is skipped
        {{"-whitebind=relay@1.2.3.4:9600", "-bind=1.2.3.4:9000"}, 9000},
    };
    for (const auto& c : cases) {
        SetOptions(c.options);
        EXPECT_EQ(GetListenPort(), c.port) << testing::PrintToString(c.options);
    }
}

TEST_F(LocalAddressesTest, DiscoverAddsRoutableInterfaceAddressesWhenAllowed)
{
    const auto saved{g_interface_addresses_query};
    g_interface_addresses_query = [] {
        return std::vector<CNetAddr>{test::NumericAddr("192.168.1.2"), test::NumericAddr("1.2.3.4"),
                                     test::NumericAddr("fe80::1", 2), test::NumericAddr("2a00::5")};
    };
    SetOptions({"-port=7777"});
    g_discover = false;
    Discover();
    EXPECT_TRUE(LocalAddressesSnapshot().empty());
    g_discover = true;
    Discover();
    EXPECT_EQ(LocalAddressesSnapshot(), (std::map<CNetAddr, LocalAddressInfo>{
                                            {test::NumericAddr("1.2.3.4"), {SCORE_INTERFACE, 7777}},
                                            {test::NumericAddr("2a00::5"), {SCORE_INTERFACE, 7777}},
                                        }));
    g_interface_addresses_query = saved;
}

TEST_F(LocalAddressesTest, PrivacyNetworksStayApart)
{
    const CNetAddr onion{test::OnionAddr(ONION_KEY)};
    ASSERT_TRUE(AddLocal(CService{test::NumericAddr("1.2.3.4"), 9000}, SCORE_MANUAL));
    ASSERT_TRUE(AddLocal(CService{onion, 9001}, SCORE_MANUAL));

    const auto onion_inbound{Peer(test::NumericAddr("127.0.0.1"), ConnectionType::INBOUND, /*inbound_onion=*/true)};
    EXPECT_EQ(SelectLocalAddress(*onion_inbound), (CService{onion, 9001}));
    const auto i2p_peer{Peer(test::I2PAddr(I2P_KEY), ConnectionType::OUTBOUND_FULL_RELAY)};
    EXPECT_FALSE(SelectLocalAddress(*i2p_peer).IsValid()) << "no I2P entry: nothing";
    const auto ipv4_peer{Peer(test::NumericAddr("5.6.7.8"))};
    EXPECT_EQ(SelectLocalAddress(*ipv4_peer), Endpoint("1.2.3.4", 9000));

    RemoveLocal(Endpoint("1.2.3.4", 9000));
    SetOptions({"-port=7777"});
    const CService none{SelectLocalAddress(*ipv4_peer)};
    EXPECT_FALSE(none.IsValid()) << "the onion entry, even alone, is not offered";
    EXPECT_EQ(none.GetPort(), 7777);
    EXPECT_EQ(GetLocalAddrForPeer(*ipv4_peer), std::nullopt);
}

TEST_F(LocalAddressesTest, BestReachabilityThenScoreThenKeyOrder)
{
    ASSERT_TRUE(AddLocal(Endpoint("2a00::1", 1), SCORE_INTERFACE));
    ASSERT_TRUE(AddLocal(Endpoint("1.2.3.4", 2), SCORE_BIND));
    ASSERT_TRUE(AddLocal(Endpoint("1.2.3.5", 3), SCORE_BIND));
    ASSERT_TRUE(AddLocal(Endpoint("9.9.9.9", 4), SCORE_INTERFACE));

    const auto ipv6_peer{Peer(test::NumericAddr("2a01::1"))};
    EXPECT_EQ(SelectLocalAddress(*ipv6_peer), Endpoint("2a00::1", 1)) << "reachability before score";
    const auto ipv4_peer{Peer(test::NumericAddr("5.6.7.8"))};
    EXPECT_EQ(SelectLocalAddress(*ipv4_peer), Endpoint("1.2.3.4", 2)) << "equal score: the earlier key stays";
    ASSERT_TRUE(BumpLocalScore(Endpoint("1.2.3.5", 0)));
    EXPECT_EQ(SelectLocalAddress(*ipv4_peer), Endpoint("1.2.3.5", 3)) << "equal reachability: the higher score";

    g_listen = false;
    SetOptions({"-port=7777"});
    EXPECT_EQ(SelectLocalAddress(*ipv4_peer), (CService{CNetAddr{}, 7777}));
}

TEST_F(LocalAddressesTest, PeersViewIsTakenWhenWeKnowNothingRoutable)
{
    SetOptions({"-port=7777"});
    const CService reported{Endpoint("8.8.4.4", 50000)};
    const struct {
        ConnectionType type;
        CService advertised;
    } cases[]{
        {ConnectionType::INBOUND, reported},
        {ConnectionType::OUTBOUND_FULL_RELAY, Endpoint("8.8.4.4", 7777)},
        {ConnectionType::MANUAL, Endpoint("8.8.4.4", 7777)},
    };
    for (const auto& c : cases) {
        const auto peer{Peer(test::NumericAddr("5.6.7.8"), c.type)};
        peer->SetReportedLocalAddress(reported);
        EXPECT_EQ(GetLocalAddrForPeer(*peer), c.advertised) << ConnectionTypeName(c.type);
    }
}

TEST_F(LocalAddressesTest, PeersViewIsIgnoredUnlessEveryConditionHolds)
{
    const auto advertised_for{[&](const CNetAddr& peer_address, const CService& reported) {
        const auto peer{Peer(peer_address)};
        peer->SetReportedLocalAddress(reported);
        return GetLocalAddrForPeer(*peer);
    }};
    const CNetAddr routable_peer{test::NumericAddr("5.6.7.8")};
    const CService reported{Endpoint("8.8.4.4", 50000)};

    EXPECT_EQ(advertised_for(test::NumericAddr("10.1.1.1"), reported), std::nullopt) << "peer not routable";
    EXPECT_EQ(advertised_for(routable_peer, Endpoint("192.168.1.1", 1)), std::nullopt) << "report not routable";
    g_reachable_networks.Remove(NET_IPV4);
    EXPECT_EQ(advertised_for(routable_peer, reported), std::nullopt) << "report's network not reachable";
    g_reachable_networks.Add(NET_IPV4);
    g_discover = false;
    EXPECT_EQ(advertised_for(routable_peer, reported), std::nullopt) << "discovery off";
    g_discover = true;
    EXPECT_EQ(advertised_for(routable_peer, reported), reported);
}

TEST_F(LocalAddressesTest, PeersViewWinsLessOftenOnceOurAddressIsConfirmed)
{
    const CService ours{Endpoint("1.2.3.4", 9000)};
    const CService reported{Endpoint("8.8.4.4", 50000)};
    const auto peer{Peer(test::NumericAddr("5.6.7.8"))};
    peer->SetReportedLocalAddress(reported);
    constexpr int DRAWS{800};
    const auto replaced{[&] {
        int count{0};
        for (int i{0}; i < DRAWS; ++i) {
            const auto advertised{GetLocalAddrForPeer(*peer)};
            EXPECT_TRUE(advertised == ours || advertised == reported);
            count += advertised == reported;
        }
        return count;
    }};

    ASSERT_TRUE(AddLocal(ours, SCORE_MANUAL));
    const int unconfirmed{replaced()}; // one in two: mean 400, deviation 14
    EXPECT_GT(unconfirmed, 300);
    EXPECT_LT(unconfirmed, 500);
    ASSERT_TRUE(BumpLocalScore(ours));
    const int confirmed{replaced()}; // one in eight: mean 100, deviation 9
    EXPECT_GT(confirmed, 40);
    EXPECT_LT(confirmed, 170);
}

} // namespace
