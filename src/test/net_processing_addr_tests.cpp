#include <net_processing_impl.h>

#include <addrman.h>
#include <banman.h>
#include <netbase.h>
#include <streams.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/peer_manager.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

using test::NumericAddr;
using test::PeerManagerHarness;
using TestPeer = PeerManagerHarness::TestPeer;

namespace {

constexpr int64_t NOW{1'700'000'000};

/** A routable IPv4 address that offers full blocks, seen at `time`; consecutive ones lie in different groups. */
CAddress Listed(int n, int64_t time = NOW, NodeServiceFlags services = NodeServiceFlags(NODE_NETWORK | NODE_WITNESS))
{
    const CNetAddr ip{NumericAddr(strprintf("20.%d.%d.1", n % 250, n / 250))};
    return CAddress{CService{ip, 8333}, services, NodeSeconds{std::chrono::seconds{time}}};
}

/** An onion address, which has no legacy form. */
CAddress Onion()
{
    std::array<uint8_t, 32> key;
    key.fill(0x5a);
    return CAddress{CService{test::AddrFromBIP155(4, key), 8333}, NODE_NETWORK, NodeSeconds{std::chrono::seconds{NOW}}};
}

std::vector<CAddress> ListedRange(int first, int count, int64_t time = NOW)
{
    std::vector<CAddress> out;
    for (int i{0}; i < count; ++i) out.push_back(Listed(first + i, time));
    return out;
}

std::vector<uint8_t> AddrPayload(const std::vector<CAddress>& addresses, bool v2 = false)
{
    DataStream s;
    if (v2) {
        s << CAddress::V2_NETWORK(addresses);
    } else {
        s << CAddress::V1_NETWORK(addresses);
    }
    const auto* data{reinterpret_cast<const uint8_t*>(s.data())};
    return {data, data + s.size()};
}

std::vector<CAddress> ReadAddrs(const test::WireMessage& msg)
{
    DataStream s{msg.payload};
    std::vector<CAddress> out;
    if (msg.type == "addrv2") {
        s >> CAddress::V2_NETWORK(out);
    } else {
        s >> CAddress::V1_NETWORK(out);
    }
    return out;
}

std::vector<uint8_t> VersionFrom()
{
    DataStream s;
    s << int32_t{70017} << uint64_t{NODE_NETWORK | NODE_WITNESS} << NOW << uint64_t{0} << CNetAddr::V1(CService{})
      << uint64_t{NODE_NETWORK | NODE_WITNESS} << CNetAddr::V1(CService{}) << uint64_t{0x5151} << std::string{"/t/"}
      << int32_t{0} << true;
    const auto* data{reinterpret_cast<const uint8_t*>(s.data())};
    return {data, data + s.size()};
}

class AddrRelayTest : public ::testing::Test
{
protected:
    AddrRelayTest()
    {
        SetMockTime(NOW);
        log.logger().EnableCategory(BCLog::NET);
    }
    ~AddrRelayTest() override { SetMockTime(0); }

    /** A peer that completed the handshake, with everything the node sent so far read. */
    TestPeer& Connected(ConnectionType type, NetPermissionFlags permissions = NetPermissionFlags::None,
                        bool wants_addrv2 = false, CAddress address = PeerManagerHarness::Loopback())
    {
        auto& peer{h.Add(type, address, permissions)};
        h.Turn(peer);
        h.Deliver(peer, "version", VersionFrom());
        if (wants_addrv2) h.Deliver(peer, "sendaddrv2");
        h.Deliver(peer, "verack");
        h.TurnAll(peer);
        EXPECT_TRUE(peer.node->m_handshake_complete);
        (void)h.Sent(peer);
        return peer;
    }
    PeerRef Record(const TestPeer& peer) { return PeerManagerTestAccess::GetPeer(h.peerman(), peer.id()); }
    void SendAddrs(TestPeer& peer, const std::vector<CAddress>& addresses, bool v2 = false)
    {
        h.Deliver(peer, v2 ? "addrv2" : "addr", AddrPayload(addresses, v2));
        h.Turn(peer);
    }
    std::vector<CAddress> Stored() { return h.addrman().GetAddr(0, 0, std::nullopt, /*filtered=*/false); }
    /** The ids of peers holding `address` in their send queue. */
    std::set<NodeId> QueuedAt(const std::vector<TestPeer*>& peers, const CAddress& address)
    {
        std::set<NodeId> ids;
        for (TestPeer* peer : peers) {
            if (std::ranges::count(Record(*peer)->m_addr_send_queue, address)) ids.insert(peer->id());
        }
        return ids;
    }

    test::LogCapture log;
    PeerManagerHarness h;
};

TEST_F(AddrRelayTest, TokenBucket)
{
    struct Case {
        const char* name;
        NetPermissionFlags permissions;
        int64_t wait;
        int count;
        uint64_t processed;
        uint64_t rate_limited;
    };
    const std::vector<Case> cases{
        // One token at the start.
        {"fresh", NetPermissionFlags::None, 0, 10, 1, 9},
        {"exempt", NetPermissionFlags::Addr, 0, 10, 10, 0},
        // 0.1 token a second on top of the first one.
        {"after 45 s", NetPermissionFlags::None, 45, 10, 5, 5},
        {"after a day", NetPermissionFlags::None, 86400, 1000, 1000, 0},
    };
    int first{0};
    for (const Case& c : cases) {
        SetMockTime(NOW);
        auto& peer{Connected(ConnectionType::INBOUND, c.permissions)};
        SetMockTime(NOW + c.wait);
        const size_t stored_before{Stored().size()};
        SendAddrs(peer, ListedRange(first, c.count, NOW));
        first += c.count;
        const PeerRef record{Record(peer)};
        EXPECT_EQ(record->m_addr_processed_count, c.processed) << c.name;
        EXPECT_EQ(record->m_addr_rate_limited_count, c.rate_limited) << c.name;
        // Large batches may lose a few to slot collisions in the address manager.
        if (c.count <= 10) {
            EXPECT_EQ(Stored().size() - stored_before, c.processed) << c.name;
        }
        EXPECT_EQ(log.LinesWith(strprintf("Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d",
                                          c.count, c.processed, c.rate_limited, peer.id()))
                      .size(),
                  1u)
            << c.name;
        EXPECT_TRUE(record->m_addr_relay_on) << c.name;
    }
}

TEST_F(AddrRelayTest, GetaddrGrantAndMessageSizeLimit)
{
    // Our getaddr to an outbound peer grants 1000 tokens on top of the one it started with.
    auto& peer{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    const PeerRef record{Record(peer)};
    EXPECT_TRUE(record->m_sent_getaddr);
    EXPECT_DOUBLE_EQ(record->m_addr_tokens, 1001.0);
    SendAddrs(peer, ListedRange(0, 1000));
    EXPECT_EQ(record->m_addr_processed_count, 1000u);
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
    // A full answer may be followed by more.
    EXPECT_TRUE(record->m_sent_getaddr);
    // Over the cap the bucket is not refilled, whatever time passed.
    record->m_addr_tokens = 1500;
    SetMockTime(NOW + 1000);
    SendAddrs(peer, ListedRange(1000, 3));
    EXPECT_DOUBLE_EQ(record->m_addr_tokens, 1497.0);
    EXPECT_FALSE(record->m_sent_getaddr);

    auto& other{Connected(ConnectionType::INBOUND, NetPermissionFlags::None, false, PeerManagerHarness::Routable())};
    const size_t stored{Stored().size()};
    SendAddrs(other, ListedRange(2000, 1001));
    EXPECT_EQ(log.LinesWith("addr message size = 1001").size(), 1u);
    EXPECT_EQ(Record(other)->m_addr_processed_count, 0u);
    EXPECT_EQ(Stored().size(), stored);
    h.Turn(other);
    EXPECT_TRUE(other.node->m_marked_for_disconnect);
    EXPECT_TRUE(h.banman()->IsAddressDiscouraged(PeerManagerHarness::Routable()));
}

TEST_F(AddrRelayTest, WhatIsStoredAndWhatIsSkipped)
{
    auto& peer{Connected(ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    const CAddress banned{Listed(1)};
    const CAddress discouraged{Listed(2)};
    h.banman()->Ban(banned);
    h.banman()->MarkDiscouraged(discouraged);
    const std::vector<CAddress> sent{
        Listed(0),
        banned,
        discouraged,
        Listed(3, NOW, NODE_NONE),
        Listed(4, NOW, NodeServiceFlags(NODE_WITNESS | NODE_BLOOM)),
        Listed(5, NOW, NODE_NETWORK_LIMITED),
        Listed(6, 100000000),
        Listed(7, NOW + 601),
        Listed(8, NOW + 600),
    };
    SendAddrs(peer, sent);
    EXPECT_EQ(Record(peer)->m_addr_processed_count, 5u);

    std::map<CService, int64_t> stored;
    for (const CAddress& address : Stored()) stored[address] = address.nTime.time_since_epoch().count();
    // Received addresses are dated two hours back; invalid times become five days ago first.
    constexpr int64_t penalty{2 * 60 * 60};
    constexpr int64_t bad_time{NOW - 5 * 24 * 60 * 60 - penalty};
    const std::map<CService, int64_t> expected{
        {Listed(0), NOW - penalty},
        {Listed(5), NOW - penalty},
        {Listed(6), bad_time},
        {Listed(7), bad_time},
        {Listed(8), NOW + 600 - penalty},
    };
    EXPECT_EQ(stored, expected);
}

TEST_F(AddrRelayTest, ForwardingOnlyFreshAddressesFromSmallMessages)
{
    auto& source{Connected(ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    std::vector<TestPeer*> others;
    for (int i{0}; i < 4; ++i) others.push_back(&Connected(ConnectionType::OUTBOUND_FULL_RELAY));
    std::vector<TestPeer*> all{others};
    all.push_back(&source);

    struct Case {
        const char* name;
        std::vector<CAddress> addresses;
        bool forwarded;
    };
    const std::vector<Case> cases{
        {"ten fresh", ListedRange(0, 10, NOW - 599), true},
        {"eleven fresh", ListedRange(100, 11), false},
        {"ten minutes old", ListedRange(200, 1, NOW - 600), false},
        {"bad time", ListedRange(300, 1, 100000000), false},
        {"ahead of the skew", ListedRange(400, 1, NOW + 601), false},
    };
    for (const Case& c : cases) {
        SendAddrs(source, c.addresses);
        for (const CAddress& address : c.addresses) {
            const std::set<NodeId> targets{QueuedAt(all, address)};
            // Reachable addresses go to exactly two peers, never back to the source.
            EXPECT_EQ(targets.size(), c.forwarded ? 2u : 0u) << c.name;
            EXPECT_FALSE(targets.contains(source.id())) << c.name;
        }
    }
    // All of them were stored, forwarded or not.
    EXPECT_EQ(Stored().size(), 10u + 11 + 3);
}

TEST_F(AddrRelayTest, TargetsStayWithinARotationSlot)
{
    auto& source{Connected(ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    std::vector<TestPeer*> others;
    for (int i{0}; i < 6; ++i) {
        others.push_back(&Connected(ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::None, /*wants_addrv2=*/true));
    }
    const auto clear_queues{[&] {
        for (TestPeer* peer : others) Record(*peer)->m_addr_send_queue.clear();
    }};

    std::vector<CAddress> addresses{ListedRange(0, 10)};
    // An onion address while onion is unreachable: one or two targets.
    addresses.push_back(Onion());
    g_reachable_networks.Remove(NET_ONION);
    std::vector<std::set<NodeId>> first;
    for (const CAddress& address : addresses) {
        SendAddrs(source, {address}, /*v2=*/true);
        first.push_back(QueuedAt(others, address));
    }
    g_reachable_networks.Add(NET_ONION);
    clear_queues();
    // A minute later, within the same day slot: the same peers again.
    SetMockTime(NOW + 60);
    std::set<std::set<NodeId>> distinct;
    for (size_t i{0}; i < addresses.size(); ++i) {
        if (i + 1 == addresses.size()) g_reachable_networks.Remove(NET_ONION);
        SendAddrs(source, {addresses[i]}, /*v2=*/true);
        EXPECT_EQ(QueuedAt(others, addresses[i]), first[i]) << i;
        distinct.insert(first[i]);
    }
    g_reachable_networks.Add(NET_ONION);
    EXPECT_GE(first.back().size(), 1u);
    EXPECT_LE(first.back().size(), 2u);
    // The choice depends on the address: ten addresses do not all go to one pair.
    EXPECT_GT(distinct.size(), 1u);
}

TEST_F(AddrRelayTest, GetaddrIsAnsweredOnceAndOnlyInbound)
{
    ASSERT_TRUE(h.addrman().Add(ListedRange(0, 50), NumericAddr("9.9.9.9")));
    auto& inbound{Connected(ConnectionType::INBOUND)};
    h.Deliver(inbound, "getaddr");
    h.Turn(inbound);
    auto sent{h.Sent(inbound)};
    ASSERT_EQ(PeerManagerHarness::Types(sent), (std::vector<std::string>{"addr"}));
    // At most 23 percent of what we know.
    EXPECT_EQ(ReadAddrs(sent[0]).size(), h.addrman().Count() * 23 / 100);
    EXPECT_TRUE(Record(inbound)->m_addr_relay_on);

    SetMockTime(NOW + 3600);
    h.Deliver(inbound, "getaddr");
    h.Turn(inbound);
    EXPECT_TRUE(h.Sent(inbound).empty());
    EXPECT_EQ(log.LinesWith(strprintf("Ignoring repeated \"getaddr\". peer=%d", inbound.id())).size(), 1u);

    for (const ConnectionType type : {ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL}) {
        auto& outbound{Connected(type)};
        h.Deliver(outbound, "getaddr");
        h.Turn(outbound);
        h.Turn(outbound);
        const auto types{PeerManagerHarness::Types(h.Sent(outbound))};
        EXPECT_EQ(std::ranges::count(types, "addr"), 0) << ConnectionTypeName(type);
        EXPECT_EQ(log.LinesWith(strprintf("Ignoring \"getaddr\" from %s connection. peer=%d", ConnectionTypeName(type),
                                          outbound.id()))
                      .size(),
                  1u);
    }
}

TEST_F(AddrRelayTest, SendQueueFiltersKnownAddressesAndPicksTheEncoding)
{
    auto& source{Connected(ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    auto& v1{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    auto& v2{Connected(ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::None, /*wants_addrv2=*/true)};
    const CAddress onion{Onion()};
    // Two reachable addresses, each forwarded to both other peers where they can decode it.
    SendAddrs(source, {Listed(0), onion}, /*v2=*/true);
    EXPECT_EQ(Record(v1)->m_addr_send_queue, (std::vector<CAddress>{Listed(0)}));
    EXPECT_EQ(Record(v2)->m_addr_send_queue.size(), 2u);

    // Before the unanswered handshake ping times out.
    SetMockTime(NOW + 1100);
    h.Turn(v1);
    h.Turn(v2);
    const auto sent_v1{h.Sent(v1)};
    const auto sent_v2{h.Sent(v2)};
    ASSERT_EQ(sent_v1.size(), 1u);
    ASSERT_EQ(sent_v2.size(), 1u);
    EXPECT_EQ(sent_v1[0].type, "addr");
    EXPECT_EQ(sent_v2[0].type, "addrv2");
    EXPECT_EQ(ReadAddrs(sent_v1[0]), (std::vector<CAddress>{Listed(0)}));
    std::vector<CAddress> got{ReadAddrs(sent_v2[0])};
    std::ranges::sort(got, [](const CAddress& a, const CAddress& b) { return static_cast<const CService&>(a) < b; });
    EXPECT_EQ(got, (std::vector<CAddress>{Listed(0), onion}));
    EXPECT_TRUE(Record(v1)->m_addr_send_queue.empty());

    // What the peer was sent is known to it and not sent again; duplicates in the queue go out once.
    const PeerRef record{Record(v1)};
    record->m_addr_send_queue = {Listed(0), Listed(1), Listed(1)};
    WITH_LOCK(record->m_addr_send_mutex, record->m_addr_next_send = std::chrono::microseconds{0});
    h.Turn(v1);
    const auto again{h.Sent(v1)};
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(ReadAddrs(again[0]), (std::vector<CAddress>{Listed(1)}));
}

TEST_F(AddrRelayTest, SendQueueNeverGrowsPastItsCap)
{
    auto& source{Connected(ConnectionType::INBOUND, NetPermissionFlags::Addr)};
    auto& target{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    const PeerRef record{Record(target)};
    record->m_addr_send_queue = ListedRange(10000, 1000);
    // With one other peer, every fresh reachable address goes to it.
    for (int i{0}; i < 5; ++i) SendAddrs(source, {Listed(i)});
    EXPECT_EQ(record->m_addr_send_queue.size(), 1000u);
    for (int i{0}; i < 5; ++i) EXPECT_EQ(std::ranges::count(record->m_addr_send_queue, Listed(i)), 1) << i;
}

TEST_F(AddrRelayTest, ConnectionTypes)
{
    struct Case {
        ConnectionType type;
        int count;
        bool stored;
        bool closed;
    };
    const std::vector<Case> cases{
        // Feelers never get this far: they are closed right after the version.
        {ConnectionType::BLOCK_RELAY_ONLY, 2, false, false},
        // An address fetch ends once the peer answered with more than one address.
        {ConnectionType::ADDR_FETCH, 1, true, false},
        {ConnectionType::ADDR_FETCH, 2, true, true},
    };
    int first{0};
    for (const Case& c : cases) {
        const std::string name{ConnectionTypeName(c.type)};
        log.Clear();
        auto& peer{Connected(c.type)};
        const size_t stored{Stored().size()};
        SendAddrs(peer, ListedRange(first, c.count));
        first += c.count;
        EXPECT_EQ(Stored().size() - stored, c.stored ? size_t(c.count) : 0u) << name;
        EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), c.closed) << name;
        EXPECT_EQ(log.LinesWith("addrfetch connection completed").size(), c.closed ? 1u : 0u) << name;
        if (!c.stored) {
            EXPECT_EQ(log.LinesWith(strprintf("ignoring addr message from %s peer=%d", name, peer.id())).size(), 1u) << name;
            EXPECT_FALSE(Record(peer)->m_addr_relay_on) << name;
        }
    }
}

} // namespace
