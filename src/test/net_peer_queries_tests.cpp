// The connection manager's peer queries: counts by direction, the visitors,
// the self-connection nonce check, marking peers by id, name, address and
// subnet, the network switch, the address samples with their per-endpoint
// cache and ban filter, and the upload-target arithmetic.
#include <addrman.h>
#include <net.h>
#include <node/ui_signals.h>
#include <test/util/connman.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int64_t START_TIME{1'700'000'000};

class PeerQueriesTest : public testing::Test
{
protected:
    ~PeerQueriesTest() override { SetMockTime(0); }

    /** A peer of the given type on a socketpair, at the address given by text and port. */
    CNode* Peer(ConnectionType type, const std::string& address = "1.2.3.4", uint16_t port = 8333)
    {
        auto [ours, theirs]{SockPair()};
        m_far_ends.push_back(theirs);
        return ConnmanTestAccess::AddPeer(m_test.connman(), ours, type,
                                          CAddress{CService{test::NumericAddr(address), port}, NODE_NONE});
    }

    std::vector<NodeId> Visited(bool connected_only)
    {
        std::vector<NodeId> ids;
        const auto collect{[&](CNode* node) { ids.push_back(node->GetId()); }};
        if (connected_only) {
            m_test.connman().ForEachConnectedNode(collect);
        } else {
            m_test.connman().ForEachNode(collect);
        }
        return ids;
    }

    TestConnman m_test;
    std::vector<std::shared_ptr<Sock>> m_far_ends;
};

TEST_F(PeerQueriesTest, CountsByDirection)
{
    for (int i{0}; i < 3; ++i) Peer(ConnectionType::INBOUND);
    for (ConnectionType type : {ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::BLOCK_RELAY_ONLY, ConnectionType::MANUAL,
                                ConnectionType::FEELER, ConnectionType::ADDR_FETCH}) {
        Peer(type)->m_marked_for_disconnect = type == ConnectionType::FEELER;
    }
    const struct {
        PeerDirection direction;
        size_t count;
    } cases[]{{PeerDirection::In, 3}, {PeerDirection::Out, 5}, {PeerDirection::Both, 8}, {PeerDirection::None, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(m_test.connman().GetNodeCount(c.direction), c.count) << int(c.direction);
    }
}

TEST_F(PeerQueriesTest, VisitorsSkipPeersInHandshakeOrMarked)
{
    CNode* in_handshake{Peer(ConnectionType::INBOUND)};
    CNode* connected{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode* marked{Peer(ConnectionType::INBOUND)};
    connected->m_handshake_complete = true;
    marked->m_handshake_complete = true;
    marked->m_marked_for_disconnect = true;

    EXPECT_EQ(Visited(/*connected_only=*/true), std::vector<NodeId>{connected->GetId()});
    EXPECT_EQ(Visited(/*connected_only=*/false),
              (std::vector<NodeId>{in_handshake->GetId(), connected->GetId(), marked->GetId()}));

    int calls{0};
    const auto count_call{[&](CNode*) { ++calls; return true; }};
    EXPECT_FALSE(m_test.connman().ForNode(in_handshake->GetId(), count_call));
    EXPECT_FALSE(m_test.connman().ForNode(marked->GetId(), count_call));
    EXPECT_FALSE(m_test.connman().ForNode(/*id=*/999, count_call));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(m_test.connman().ForNode(connected->GetId(), count_call));
    EXPECT_FALSE(m_test.connman().ForNode(connected->GetId(), [](CNode*) { return false; }))
        << "the function's own result is returned";
    EXPECT_EQ(calls, 1);

    // A visitor may ask the manager again: the node list lock is recursive.
    size_t nested{0};
    m_test.connman().ForEachConnectedNode([&](CNode*) { nested = m_test.connman().GetNodeCount(PeerDirection::Both); });
    EXPECT_EQ(nested, 3u);
}

TEST_F(PeerQueriesTest, OnlyOurOwnHandshakingOutboundNonceIsNotForeign)
{
    CNode* outbound{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode* finished{Peer(ConnectionType::MANUAL)};
    finished->m_handshake_complete = true;
    CNode* inbound{Peer(ConnectionType::INBOUND)};
    CNode* private_broadcast{Peer(ConnectionType::PRIVATE_BROADCAST)};

    EXPECT_FALSE(m_test.connman().IsForeignNonce(outbound->GetLocalNonce()));
    for (const CNode* node : {finished, inbound, private_broadcast}) {
        EXPECT_TRUE(m_test.connman().IsForeignNonce(node->GetLocalNonce())) << node->GetId();
    }
    EXPECT_TRUE(m_test.connman().IsForeignNonce(outbound->GetLocalNonce() ^ 1));
}

TEST_F(PeerQueriesTest, DisconnectNodeMarksWithoutDeleting)
{
    CNode* a{Peer(ConnectionType::INBOUND, "1.2.3.4", 1000)};
    CNode* b{Peer(ConnectionType::INBOUND, "1.2.3.4", 2000)};
    CNode* c{Peer(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.9")};
    CNode* broadcast{Peer(ConnectionType::PRIVATE_BROADCAST, "1.2.3.5")};
    CNode* other{Peer(ConnectionType::INBOUND, "5.6.7.8")};
    const auto marked{[&] {
        std::vector<CNode*> result;
        for (CNode* node : {a, b, c, broadcast, other}) {
            if (node->m_marked_for_disconnect) result.push_back(node);
            node->m_marked_for_disconnect = false;
        }
        return result;
    }};

    EXPECT_TRUE(m_test.connman().DisconnectNode(std::string{"1.2.3.4:2000"}));
    EXPECT_EQ(marked(), std::vector<CNode*>{b}) << "by name: only the exact text, port included";
    EXPECT_FALSE(m_test.connman().DisconnectNode(std::string{"1.2.3.4"}));
    EXPECT_FALSE(m_test.connman().DisconnectNode(std::string{"1.2.3.4:2000 "}));

    EXPECT_TRUE(m_test.connman().DisconnectNode(test::NumericAddr("1.2.3.4")));
    EXPECT_EQ(marked(), (std::vector<CNode*>{a, b})) << "by address: every port";

    const CSubNet subnet{test::NumericAddr("1.2.3.0"), 24};
    EXPECT_TRUE(m_test.connman().DisconnectNode(subnet, /*include_private_broadcast=*/false));
    EXPECT_EQ(marked(), (std::vector<CNode*>{a, b, c}));
    EXPECT_TRUE(m_test.connman().DisconnectNode(subnet, /*include_private_broadcast=*/true));
    EXPECT_EQ(marked(), (std::vector<CNode*>{a, b, c, broadcast}));
    EXPECT_TRUE(m_test.connman().DisconnectNode(test::NumericAddr("1.2.3.5")))
        << "the address form includes private-broadcast peers";
    EXPECT_EQ(marked(), std::vector<CNode*>{broadcast});
    EXPECT_FALSE(m_test.connman().DisconnectNode(CSubNet{test::NumericAddr("9.9.9.0"), 24}, true));

    EXPECT_TRUE(m_test.connman().DisconnectNode(other->GetId()));
    EXPECT_EQ(marked(), std::vector<CNode*>{other});
    EXPECT_FALSE(m_test.connman().DisconnectNode(NodeId{999}));

    EXPECT_EQ(ConnmanTestAccess::PeerCount(m_test.connman()), 5u) << "marking leaves the list to the disconnection pass";
}

TEST_F(PeerQueriesTest, DisconnectLogsHideAddressesUnlessAllowed)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    Peer(ConnectionType::INBOUND, "1.2.3.4", 1000);
    for (const bool log_ips : {false, true}) {
        g_log_ip_addresses = log_ips;
        log.Clear();
        EXPECT_TRUE(m_test.connman().DisconnectNode(std::string{"1.2.3.4:1000"}));
        EXPECT_TRUE(m_test.connman().DisconnectNode(CSubNet{test::NumericAddr("1.2.3.0"), 24}, false));
        const std::string by_address{log_ips ? "disconnect by address=1.2.3.4:1000 match, " : "disconnect by address match, "};
        const std::string by_subnet{log_ips ? "disconnect by subnet=1.2.3.0/24 match, " : "disconnect by subnet match, "};
        EXPECT_EQ(log.LinesWith(by_address).size(), 1u) << log_ips;
        EXPECT_EQ(log.LinesWith(by_subnet).size(), 1u) << log_ips;
    }
    g_log_ip_addresses = false;
}

TEST_F(PeerQueriesTest, NetworkSwitchSignalsOnlyChanges)
{
    NodeUiSignals signals;
    std::vector<bool> raised;
    signals.NotifyNetworkActiveChanged.connect([&](bool active) { raised.push_back(active); });
    CConnman::Options options{.client_interface = &signals};
    ConnmanTestAccess::ApplyOptions(m_test.connman(), options);

    test::LogCapture log;
    EXPECT_TRUE(m_test.connman().IsNetworkActive());
    m_test.connman().SetNetworkActive(true);
    m_test.connman().SetNetworkActive(false);
    m_test.connman().SetNetworkActive(false);
    m_test.connman().SetNetworkActive(true);
    EXPECT_EQ(raised, (std::vector<bool>{false, true}));
    EXPECT_TRUE(m_test.connman().GetNetworkActive());
    EXPECT_EQ(log.LinesWith("SetNetworkActive: true").size(), 2u);
    EXPECT_EQ(log.LinesWith("SetNetworkActive: false").size(), 2u);
}

TEST_F(PeerQueriesTest, ConstructorTakesTheInitialSwitchAndOptionsTheOutboundMode)
{
    NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    CConnman connman{1, 2, addrman, netgroup, CurrentChainParams(), /*network_active=*/false};
    EXPECT_FALSE(connman.IsNetworkActive());
    EXPECT_TRUE(connman.UsesAutomaticOutbound());
    ConnmanTestAccess::ApplyOptions(connman, CConnman::Options{.use_addrman_outgoing = false});
    EXPECT_FALSE(connman.UsesAutomaticOutbound());
}

/** Fills the address manager with routable IPv4 addresses of distinct groups. */
void FillAddrman(AddrMan& addrman, int count, int first = 1)
{
    std::vector<CAddress> addresses;
    for (int i{first}; i < first + count; ++i) {
        addresses.emplace_back(CService{test::NumericAddr(strprintf("%d.%d.1.1", 20 + i / 200, i % 200 + 1)), 8333},
                               NODE_NETWORK);
        addresses.back().nTime = NodeSeconds{std::chrono::seconds{GetTimeSeconds()}} - 1h;
    }
    ASSERT_TRUE(addrman.Add(addresses, test::NumericAddr("9.9.9.9")));
}

TEST_F(PeerQueriesTest, AddressesLeaveOutBannedAndDiscouraged)
{
    SetMockTime(START_TIME);
    FillAddrman(m_test.addrman(), 50);
    const auto all{m_test.connman().GetAddresses(0, 0, std::nullopt)};
    ASSERT_GE(all.size(), 10u);

    TempBanMan banman;
    ConnmanTestAccess::ApplyOptions(m_test.connman(), CConnman::Options{.banman = &banman});
    banman.Ban(all[0]);
    banman.MarkDiscouraged(all[1]);
    const auto filtered{m_test.connman().GetAddresses(0, 0, std::nullopt)};
    EXPECT_EQ(filtered.size(), all.size() - 2);
    for (size_t i : {0, 1}) {
        EXPECT_EQ(std::ranges::count(filtered, all[i]), 0) << i;
    }
    EXPECT_EQ(std::ranges::count(filtered, all[2]), 1);
}

TEST_F(PeerQueriesTest, AddressRequestsShareOneSamplePerLocalEndpoint)
{
    SetMockTime(START_TIME);
    FillAddrman(m_test.addrman(), 100);
    CNode* first{Peer(ConnectionType::INBOUND, "1.2.3.4")};
    CNode* second{Peer(ConnectionType::INBOUND, "5.6.7.8")};
    CNode* other_network{Peer(ConnectionType::INBOUND, "2001:db8::1")};
    ASSERT_EQ(first->m_network_key, second->m_network_key);
    ASSERT_NE(first->m_network_key, other_network->m_network_key);

    const auto sample{m_test.connman().GetAddresses(*first, 10, 100)};
    ASSERT_EQ(sample.size(), 10u);
    // The address manager changes; a requester through the same endpoint, even
    // with other limits, still gets the same answer.
    FillAddrman(m_test.addrman(), 100, 300);
    const size_t total{m_test.connman().GetAddresses(0, 0, std::nullopt).size()};
    ASSERT_GT(total, 100u);
    EXPECT_EQ(m_test.connman().GetAddresses(*second, 1000, 100), sample);
    EXPECT_EQ(m_test.connman().GetAddresses(*other_network, 1000, 100).size(), total);

    SetMockTime(START_TIME + 21 * 3600);
    EXPECT_EQ(m_test.connman().GetAddresses(*second, 1000, 100), sample) << "kept at least 21 hours";
    SetMockTime(START_TIME + 27 * 3600);
    EXPECT_EQ(m_test.connman().GetAddresses(*second, 1000, 100).size(), total) << "redrawn within 27 hours";
}

class UploadTargetTest : public testing::Test
{
protected:
    ~UploadTargetTest() override { SetMockTime(0); }
};

TEST_F(UploadTargetTest, Queries)
{
    const uint64_t target{5'000'000};
    TestConnman test{CConnman::Options{.send_buffer_max = 1'000'000, .recv_flood_size = 5'000'000, .max_upload_target = target}};
    CConnman& connman{test.connman()};
    SetMockTime(START_TIME);
    EXPECT_EQ(connman.GetMaxOutboundTarget(), target);
    EXPECT_EQ(connman.GetMaxOutboundTimeLeftInCycle(), 86400s) << "before the first cycle";
    EXPECT_TRUE(connman.OutboundTargetReached(/*historical_block_serving=*/true)) << "86400 s of buffer";
    EXPECT_FALSE(connman.OutboundTargetReached(false));
    EXPECT_EQ(connman.GetOutboundTargetBytesLeft(), target);

    connman.RecordBytesSent(1000);
    EXPECT_EQ(connman.GetTotalBytesSent(), 1000u);
    EXPECT_EQ(connman.GetOutboundTargetBytesLeft(), target - 1000);

    // Seconds left in the cycle → whether historical serving stops with the
    // cycle's 1000 bytes sent.
    const struct {
        int64_t left;
        bool reached;
    } cases[]{
        {1200, true},  // buffer 2 × 4000000 ≥ target
        {600, false},  // buffer 4000000: reached from 1000000 bytes on
        {599, false},  // buffer 0: the plain test
        {60, false},
        {0, false},
    };
    for (const auto& c : cases) {
        SetMockTime(START_TIME + 86400 - c.left);
        EXPECT_EQ(connman.GetMaxOutboundTimeLeftInCycle(), std::chrono::seconds{c.left});
        EXPECT_EQ(connman.OutboundTargetReached(true), c.reached) << c.left;
        EXPECT_FALSE(connman.OutboundTargetReached(false));
    }
    SetMockTime(START_TIME + 86400 - 600);
    connman.RecordBytesSent(1'000'000 - 1000 - 1);
    EXPECT_FALSE(connman.OutboundTargetReached(true));
    connman.RecordBytesSent(1);
    EXPECT_TRUE(connman.OutboundTargetReached(true)) << "target minus the buffer is sent";
    connman.RecordBytesSent(target - 1'000'000 - 1);
    EXPECT_FALSE(connman.OutboundTargetReached(false));
    EXPECT_EQ(connman.GetOutboundTargetBytesLeft(), 1u);
    connman.RecordBytesSent(2);
    EXPECT_TRUE(connman.OutboundTargetReached(false));
    EXPECT_EQ(connman.GetOutboundTargetBytesLeft(), 0u) << "never below 0";
    EXPECT_EQ(connman.GetTotalBytesSent(), target + 1);

    SetMockTime(START_TIME + 86400 + 1);
    EXPECT_EQ(connman.GetMaxOutboundTimeLeftInCycle(), 0s) << "never negative";
}

TEST_F(UploadTargetTest, NoTargetIsNeverReached)
{
    TestConnman test;
    test.connman().RecordBytesSent(10'000'000);
    EXPECT_EQ(test.connman().GetMaxOutboundTarget(), 0u);
    EXPECT_EQ(test.connman().GetOutboundTargetBytesLeft(), 0u);
    EXPECT_EQ(test.connman().GetMaxOutboundTimeLeftInCycle(), 0s);
    EXPECT_FALSE(test.connman().OutboundTargetReached(true));
    EXPECT_FALSE(test.connman().OutboundTargetReached(false));
}

} // namespace
