// The connection manager around its peers: the limits derived from the
// options, anchors and peers.dat across a start and a stop, refused starts,
// the inactivity rules under mock time, the network switch in the
// disconnection pass, inbound admission (bans, discouragement, onion binds,
// eviction, a real loopback accept), transaction-relay eviction, and
// outbound connections through scripted sockets and proxies.
#include <addrdb.h>
#include <addrman.h>
#include <net.h>
#include <net_local_addresses.h>
#include <netbase.h>
#include <test/util/connman.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/scripted_sock.h>
#include <test/util/socks5_server.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

CService Endpoint(const std::string& address, uint16_t port) { return CService{test::NumericAddr(address), port}; }

CConnman::Options DefaultOptions()
{
    return CConnman::Options{.send_buffer_max = 1'000'000, .recv_flood_size = 5'000'000};
}

/** Every socket the node creates is a scripted one whose connect reports `connect_error` (0: success). */
class ScriptedSocketFactory
{
public:
    explicit ScriptedSocketFactory(int connect_error) : m_saved{g_socket_factory}
    {
        g_socket_factory = [connect_error](int, int, int) -> std::unique_ptr<Sock> {
            auto sock{std::make_unique<test::ScriptedSock>(std::deque<std::string>{}, /*eof_at_end=*/false)};
            sock->m_connect_error = connect_error;
            return sock;
        };
    }
    ~ScriptedSocketFactory() { g_socket_factory = m_saved; }

private:
    SockFactory m_saved;
};

class ConnmanLifecycleTest : public testing::Test
{
protected:
    ~ConnmanLifecycleTest() override { SetMockTime(0); }
};

TEST_F(ConnmanLifecycleTest, LimitsFromOptions)
{
    struct Case {
        int connections;
        int relay_percent;
        ConnmanTestAccess::Limits limits;
    };
    const std::vector<Case> cases{
        {0, 50, {0, 0, 1, 1, 0, 0}},
        {8, 50, {8, 0, 1, 9, 0, 0}},
        {9, 50, {8, 1, 1, 10, 0, 0}},
        {11, 50, {8, 2, 1, 11, 0, 0}},
        {125, 50, {8, 2, 1, 11, 114, 57}},
        {200, 50, {8, 2, 1, 11, 189, 94}},
        {200, 0, {8, 2, 1, 11, 189, 0}},
        {200, 100, {8, 2, 1, 11, 189, 189}},
    };
    TestConnman test;
    for (const Case& c : cases) {
        CConnman::Options options{DefaultOptions()};
        options.max_automatic_connections = c.connections;
        options.inbound_relay_percent = c.relay_percent;
        ConnmanTestAccess::ApplyOptions(test.connman(), options);
        EXPECT_EQ(ConnmanTestAccess::GetLimits(test.connman()), c.limits) << c.connections << " " << c.relay_percent;
    }
}

TEST_F(ConnmanLifecycleTest, AnchorsAndPeersFileAcrossStartAndStop)
{
    // The outbound thread tries the anchors: their connects are refused here, never made.
    ScriptedSocketFactory factory{ECONNREFUSED};
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    TestConnman test;
    const fs::path anchors_path{test.net_dir() / "anchors.dat"};
    const fs::path peers_path{test.net_dir() / "peers.dat"};
    fs::remove(peers_path);

    std::vector<CAddress> saved;
    for (int i{1}; i <= 5; ++i) saved.emplace_back(Endpoint("1.2.3." + std::to_string(i), 8333), NODE_NETWORK);
    DumpAnchors(anchors_path, saved);
    ASSERT_TRUE(fs::exists(anchors_path));

    test.Start();
    EXPECT_EQ(log.LinesWith("2 block-relay-only anchors will be tried for connections.").size(), 1u);
    // The later entry of the file first, one per pass.
    for (int i{0}; i < 100 && log.LinesWith("Trying to make an anchor connection").size() < 2; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    const auto tried{log.LinesWith("Trying to make an anchor connection")};
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_NE(tried[0].find("1.2.3.2:8333"), std::string::npos);
    EXPECT_NE(tried[1].find("1.2.3.1:8333"), std::string::npos);
    EXPECT_TRUE(ConnmanTestAccess::Anchors(test.connman()).empty());
    // Read once: a crash before the next stop must not make the node retry the same anchors forever.
    EXPECT_FALSE(fs::exists(anchors_path));

    // The far ends stay open, so no peer leaves before the stop.
    std::vector<std::shared_ptr<Sock>> far_ends;
    const auto add{[&](const char* address, ConnectionType type) {
        auto [ours, theirs]{SockPair()};
        far_ends.push_back(theirs);
        ConnmanTestAccess::AddPeer(test.connman(), ours, type, CAddress{Endpoint(address, 8333), NODE_NETWORK});
    }};
    add("5.6.7.1", ConnectionType::BLOCK_RELAY_ONLY);
    add("5.6.7.9", ConnectionType::OUTBOUND_FULL_RELAY);
    add("5.6.7.2", ConnectionType::BLOCK_RELAY_ONLY);
    add("5.6.7.3", ConnectionType::BLOCK_RELAY_ONLY);

    test.connman().InterruptThreads();
    test.connman().JoinThreads();
    test.connman().StopNodes();
    EXPECT_TRUE(fs::exists(peers_path));
    const std::vector<CAddress> written{ReadAnchors(anchors_path)};
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].ToAddrPortString(), "5.6.7.1:8333");
    EXPECT_EQ(written[1].ToAddrPortString(), "5.6.7.2:8333");
    EXPECT_EQ(ConnmanTestAccess::OutboundSlots(test.connman()), nullptr);

    // A second start makes fresh slots; a second stop writes the files again.
    fs::remove(peers_path);
    test.Start();
    ASSERT_NE(ConnmanTestAccess::OutboundSlots(test.connman()), nullptr);
    EXPECT_EQ(ConnmanTestAccess::OutboundSlots(test.connman())->Available(), 11u);
    test.connman().InterruptThreads();
    test.connman().JoinThreads();
    test.connman().StopNodes();
    EXPECT_TRUE(fs::exists(peers_path));
    // Stopped twice in a row: the second stop writes nothing.
    fs::remove(peers_path);
    fs::remove(anchors_path);
    test.connman().StopNodes();
    EXPECT_FALSE(fs::exists(peers_path));
    EXPECT_FALSE(fs::exists(anchors_path));
}

TEST_F(ConnmanLifecycleTest, StopWithoutStartWritesNothing)
{
    TestConnman test;
    fs::remove(test.net_dir() / "peers.dat");
    fs::remove(test.net_dir() / "anchors.dat");
    test.connman().StopNodes();
    EXPECT_FALSE(fs::exists(test.net_dir() / "peers.dat"));
    EXPECT_FALSE(fs::exists(test.net_dir() / "anchors.dat"));
}

TEST_F(ConnmanLifecycleTest, RefusedStartLeavesNoThread)
{
    {
        TestConnman test;
        test.options().specified_outgoing = {"127.0.0.1:1"};
        test.options().use_addrman_outgoing = true;
        EXPECT_FALSE(test.TryStart());
        EXPECT_FALSE(ConnmanTestAccess::ThreadsRunning(test.connman()));
    }
    {
        // The port is taken by a listener of our own.
        TestConnman holder;
        ASSERT_TRUE(ConnmanTestAccess::BindListenPort(holder.connman(), Endpoint("127.0.0.1", 0)));
        const CService taken{GetBindAddress(*ConnmanTestAccess::ListenSockets(holder.connman()).front().sock)};

        TestConnman test;
        test.options().binds = {Endpoint("127.0.0.1", 0), taken};
        test::LogCapture log;
        EXPECT_FALSE(test.TryStart());
        EXPECT_FALSE(ConnmanTestAccess::ThreadsRunning(test.connman()));
        EXPECT_TRUE(ConnmanTestAccess::ListenSockets(test.connman()).empty());
        EXPECT_EQ(log.LinesWith("Unable to bind to " + taken.ToAddrPortString() +
                                " on this computer. Varnel Core is probably already running.")
                      .size(),
                  1u);
    }
}

TEST_F(ConnmanLifecycleTest, InactivityRules)
{
    struct Case {
        const char* name;
        std::chrono::nanoseconds since_connect;
        // Offsets before "now"; nullopt for never.
        std::optional<std::chrono::nanoseconds> last_send, last_recv, paused_for;
        bool handshake_complete;
        const char* log; // nullptr: not disconnected
    };
    const std::optional<std::chrono::nanoseconds> never;
    const std::vector<Case> cases{
        {"at the allowance", 60s, never, never, never, false, nullptr},
        {"one ns later, nothing either way", 60s + 1ns, never, never, never, false,
         "socket no message in first 60 seconds, never received from peer, never sent to peer, disconnecting peer="},
        {"sent only", 61s, 1s, never, never, false, "socket no message in first 60 seconds, never received from peer, disconnecting"},
        {"received only", 61s, never, 1s, never, false, "socket no message in first 60 seconds, never sent to peer, disconnecting"},
        {"send idle exactly 20 min", 30min, 20min, 1s, never, true, nullptr},
        {"send idle past 20 min", 30min, 20min + 1s, 1s, never, true, "socket sending timeout: 1201s, disconnecting"},
        {"receive idle past 20 min", 30min, 1s, 20min + 999ms, never, true, "socket receive timeout: 1200s, disconnecting"},
        {"send buffer full past 20 min", 30min, 1s, 1s, 20min + 2s, true, "send buffer full for 1202s, disconnecting"},
        {"send buffer full exactly 20 min", 30min, 1s, 1s, 20min, true, nullptr},
        {"handshake unfinished", 61s, 1s, 1s, never, false, "version handshake timeout, disconnecting"},
        {"healthy", 30min, 1s, 1s, never, true, nullptr},
    };
    TestConnman test;
    SetMockTime(1'700'000'000);
    auto [ours, theirs]{SockPair()};
    CNode* node{ConnmanTestAccess::AddPeer(test.connman(), ours)};
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    for (const Case& c : cases) {
        log.Clear();
        const NodeClock::time_point now{node->m_connect_time + c.since_connect};
        node->m_last_send_time = c.last_send ? now - *c.last_send : NodeClock::time_point{};
        node->m_last_recv_time = c.last_recv ? now - *c.last_recv : NodeClock::time_point{};
        node->m_pause_send = c.paused_for.has_value();
        node->m_send_paused_since = c.paused_for ? now - *c.paused_for : NodeClock::time_point{};
        node->m_handshake_complete = c.handshake_complete;
        EXPECT_EQ(test.connman().InactivityCheck(*node, now), c.log != nullptr) << c.name;
        if (c.log) {
            EXPECT_EQ(log.LinesWith(c.log).size(), 1u) << c.name;
        } else {
            EXPECT_TRUE(log.Lines().empty()) << c.name;
        }
    }
}

TEST_F(ConnmanLifecycleTest, NetworkOffDropsEveryPeer)
{
    TestConnman test;
    std::vector<NodeId> ids;
    std::vector<std::shared_ptr<Sock>> keep;
    for (ConnectionType type : {ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL}) {
        auto [ours, theirs]{SockPair()};
        keep.push_back(theirs);
        ids.push_back(ConnmanTestAccess::AddPeer(test.connman(), ours, type)->GetId());
    }
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    test.connman().SetNetworkActive(false);
    ConnmanTestAccess::DisconnectNodes(test.connman());
    EXPECT_EQ(ConnmanTestAccess::PeerCount(test.connman()), 0u);
    EXPECT_EQ(log.LinesWith("Network not active, disconnecting peer=").size(), 3u);
    EXPECT_EQ(ConnmanTestAccess::ReconnectionCount(test.connman()), 0u);
    for (NodeId id : ids) EXPECT_EQ(test.events().FinalizeCount(id), 1);
}

TEST_F(ConnmanLifecycleTest, ReconnectionKeepsItsSlot)
{
    TestConnman test;
    ConnmanTestAccess::MakeSlots(test.connman());
    CountingSemaphore& slots{*ConnmanTestAccess::OutboundSlots(test.connman())};
    ASSERT_EQ(slots.Available(), 11u);
    const CAddress address{Endpoint("1.2.3.4", 8333), NODE_NETWORK};
    {
        ScriptedSocketFactory factory{/*connect_error=*/0};
        ConnmanTestAccess::QueueReconnection(test.connman(), address, SemaphoreGrant{slots, /*try_only=*/true}, "",
                                             ConnectionType::OUTBOUND_FULL_RELAY);
        EXPECT_EQ(slots.Available(), 10u);
        test.connman().RunPendingReconnections();
    }
    ASSERT_EQ(ConnmanTestAccess::PeerCount(test.connman()), 1u);
    EXPECT_EQ(slots.Available(), 10u);
    EXPECT_EQ(ConnmanTestAccess::OutboundOnNetwork(test.connman(), NET_IPV4), 1u);
    EXPECT_TRUE(test.connman().IsConnectedToEndpoint(address));

    // The disconnection hands the slot back and uncounts the network.
    auto snapshot{ConnmanTestAccess::Snapshot(test.connman())};
    snapshot->Nodes().front()->m_marked_for_disconnect = true;
    snapshot.reset();
    ConnmanTestAccess::DisconnectNodes(test.connman());
    EXPECT_EQ(slots.Available(), 11u);
    EXPECT_EQ(ConnmanTestAccess::OutboundOnNetwork(test.connman(), NET_IPV4), 0u);

    // A reconnection whose connect fails frees its slot as well.
    {
        ScriptedSocketFactory factory{ECONNREFUSED};
        ConnmanTestAccess::QueueReconnection(test.connman(), address, SemaphoreGrant{slots, /*try_only=*/true}, "",
                                             ConnectionType::OUTBOUND_FULL_RELAY);
        test.connman().RunPendingReconnections();
    }
    EXPECT_EQ(slots.Available(), 11u);
    EXPECT_EQ(ConnmanTestAccess::ReconnectionCount(test.connman()), 0u);
}

/** The last attempt the address manager recorded for `address`; the epoch when none. */
NodeSeconds LastAttempt(AddrMan& addrman, const CService& address)
{
    for (const auto& [info, location] : addrman.ListEntries(/*from_tried=*/false)) {
        if (static_cast<const CService&>(info) == address) return info.m_last_attempt;
    }
    ADD_FAILURE() << "not in the address manager: " << address.ToAddrPortString();
    return {};
}

TEST_F(ConnmanLifecycleTest, OutboundAttemptsAndPermissions)
{
    TestConnman test;
    SetMockTime(1'700'000'000);
    const CAddress refused{Endpoint("1.2.3.4", 8333), NODE_NETWORK};
    const CAddress via_proxy{Endpoint("2.3.4.5", 8333), NODE_NETWORK};
    ASSERT_TRUE(test.addrman().Add({refused, via_proxy}, test::NumericAddr("9.9.9.9")));

    {
        // A refused direct connect is an attempt on the address.
        ScriptedSocketFactory factory{ECONNREFUSED};
        EXPECT_FALSE(test.connman().OpenOutboundConnection(refused, /*count_failure=*/true, SemaphoreGrant{}, std::nullopt,
                                                           ConnectionType::OUTBOUND_FULL_RELAY, false));
        EXPECT_EQ(LastAttempt(test.addrman(), refused), NodeSeconds{1'700'000'000s});
        // A proxy that cannot be reached says nothing about the address.
        EXPECT_FALSE(test.connman().OpenOutboundConnection(via_proxy, /*count_failure=*/true, SemaphoreGrant{}, std::nullopt,
                                                           ConnectionType::OUTBOUND_FULL_RELAY, false,
                                                           Proxy{Endpoint("127.0.0.1", 9)}));
        EXPECT_EQ(LastAttempt(test.addrman(), via_proxy), NodeSeconds{});
    }

    {
        // Our own address is never dialled, not even by a manual connection.
        ScriptedSocketFactory factory{/*connect_error=*/0};
        const CService own{Endpoint("3.4.5.6", 8333)};
        ASSERT_TRUE(AddLocal(own, SCORE_MANUAL));
        EXPECT_FALSE(test.connman().OpenOutboundConnection(CAddress{own, NODE_NETWORK}, false, SemaphoreGrant{}, std::nullopt,
                                                           ConnectionType::MANUAL, false));
        RemoveLocal(own);
        EXPECT_EQ(ConnmanTestAccess::PeerCount(test.connman()), 0u);
    }

    // Manual connections get the outbound whitelist's grants; automatic ones none.
    CConnman::Options options{DefaultOptions()};
    options.outbound_whitelist = {WhitelistEntry{.m_permissions = NetPermissionFlags::NoBan, .m_range = ParseSubNet("1.2.3.0/24")}};
    ConnmanTestAccess::ApplyOptions(test.connman(), options);
    ScriptedSocketFactory factory{/*connect_error=*/0};
    ASSERT_TRUE(test.connman().OpenOutboundConnection(CAddress{Endpoint("1.2.3.4", 8333), NODE_NETWORK}, false, SemaphoreGrant{},
                                                      std::nullopt, ConnectionType::MANUAL, false));
    ASSERT_TRUE(test.connman().OpenOutboundConnection(CAddress{Endpoint("1.2.3.5", 8333), NODE_NETWORK}, false, SemaphoreGrant{},
                                                      std::nullopt, ConnectionType::OUTBOUND_FULL_RELAY, false));
    auto snapshot{ConnmanTestAccess::Snapshot(test.connman())};
    ASSERT_EQ(snapshot->Nodes().size(), 2u);
    EXPECT_TRUE(snapshot->Nodes()[0]->HasPermission(NetPermissionFlags::NoBan));
    EXPECT_FALSE(snapshot->Nodes()[1]->HasPermission(NetPermissionFlags::NoBan));
    EXPECT_EQ(ConnmanTestAccess::OutboundOnNetwork(test.connman(), NET_IPV4), 2u);

    // Same address, any port: already connected; the endpoint check needs the port too.
    EXPECT_TRUE(test.connman().IsConnectedToAddress(test::NumericAddr("1.2.3.4")));
    EXPECT_TRUE(test.connman().IsConnectedToEndpoint(Endpoint("1.2.3.4", 8333)));
    EXPECT_FALSE(test.connman().IsConnectedToEndpoint(Endpoint("1.2.3.4", 8334)));
    EXPECT_FALSE(test.connman().OpenOutboundConnection(CAddress{Endpoint("1.2.3.4", 8334), NODE_NETWORK}, false, SemaphoreGrant{},
                                                       std::nullopt, ConnectionType::OUTBOUND_FULL_RELAY, false));
    // A destination text already connected is refused before any connect.
    ASSERT_TRUE(test.connman().OpenOutboundConnection(CAddress{}, false, SemaphoreGrant{}, "7.7.7.7:8333", ConnectionType::MANUAL, false));
    EXPECT_TRUE(test.connman().IsConnectedToHost("7.7.7.7:8333"));
    EXPECT_FALSE(test.connman().OpenOutboundConnection(CAddress{}, false, SemaphoreGrant{}, "7.7.7.7:8333", ConnectionType::MANUAL, false));
    EXPECT_EQ(ConnmanTestAccess::PeerCount(test.connman()), 3u);
}

TEST_F(ConnmanLifecycleTest, ConnectionsOfAChosenType)
{
    TestConnman test;
    CConnman::Options options{DefaultOptions()};
    // 8 full-relay, 1 block-relay-only and 1 feeler, but never more slots than automatic connections: 9.
    options.max_automatic_connections = 9;
    ConnmanTestAccess::ApplyOptions(test.connman(), options);
    ConnmanTestAccess::MakeSlots(test.connman());
    CountingSemaphore& slots{*ConnmanTestAccess::OutboundSlots(test.connman())};
    ASSERT_EQ(slots.Available(), 9u);
    ScriptedSocketFactory factory{/*connect_error=*/0};
    CConnman& connman{test.connman()};
    int next{1};
    const auto open{[&](ConnectionType type) { return connman.AddConnectionOfType("1.2.4." + std::to_string(next++) + ":8333", type, false); }};

    for (ConnectionType refused : {ConnectionType::INBOUND, ConnectionType::MANUAL, ConnectionType::PRIVATE_BROADCAST}) {
        EXPECT_FALSE(open(refused)) << ConnectionTypeName(refused);
    }
    EXPECT_TRUE(open(ConnectionType::BLOCK_RELAY_ONLY));
    EXPECT_FALSE(open(ConnectionType::BLOCK_RELAY_ONLY)) << "one block-relay-only peer is the target";
    // Feelers and address fetches have no target of their own, only the slots.
    for (int i{0}; i < 7; ++i) EXPECT_TRUE(open(i % 2 ? ConnectionType::FEELER : ConnectionType::ADDR_FETCH)) << i;
    EXPECT_EQ(slots.Available(), 1u);
    EXPECT_TRUE(open(ConnectionType::OUTBOUND_FULL_RELAY));
    EXPECT_FALSE(open(ConnectionType::FEELER)) << "every slot is taken";
    EXPECT_EQ(ConnmanTestAccess::PeerCount(connman), 9u);

    // A refused connect still counts as tried, and gives its slot back at once.
    auto snapshot{ConnmanTestAccess::Snapshot(connman)};
    snapshot->Nodes().back()->m_marked_for_disconnect = true;
    snapshot.reset();
    ConnmanTestAccess::DisconnectNodes(connman);
    ASSERT_EQ(slots.Available(), 1u);
    ScriptedSocketFactory refusing{ECONNREFUSED};
    EXPECT_TRUE(open(ConnectionType::FEELER));
    EXPECT_EQ(slots.Available(), 1u);
    EXPECT_EQ(ConnmanTestAccess::PeerCount(connman), 8u);
}

TEST_F(ConnmanLifecycleTest, NameConnectedThroughTheProxy)
{
    // Our own proxy on loopback, spliced to an echo listener; the destination name never reaches a resolver.
    test::EchoServer echo;
    test::Socks5Server proxy{test::Socks5Script{.splice_port = echo.Port()}};
    ASSERT_TRUE(SetHostNameProxy(Proxy{Endpoint("127.0.0.1", proxy.Port())}));
    TestConnman test;
    const uint16_t port{CurrentChainParams().GetDefaultPort()};
    ASSERT_TRUE(test.connman().OpenOutboundConnection(CAddress{}, false, SemaphoreGrant{}, "peer.example", ConnectionType::MANUAL, false));
    ASSERT_TRUE(test.connman().OpenOutboundConnection(CAddress{}, false, SemaphoreGrant{}, "other.example:9000", ConnectionType::MANUAL, false));
    const std::vector<test::Socks5Session> sessions{proxy.Sessions()};
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].destination, "peer.example");
    EXPECT_EQ(sessions[0].port, port);
    EXPECT_EQ(sessions[1].destination, "other.example");
    EXPECT_EQ(sessions[1].port, 9000);
    EXPECT_TRUE(test.connman().IsConnectedToHost("peer.example"));
    EXPECT_TRUE(test.connman().IsConnectedToHost("other.example:9000"));
}

/** A connection manager whose inbound limit is `inbound` slots, with a ban list of its own. */
struct InboundFixture {
    explicit InboundFixture(int inbound)
    {
        CConnman::Options options{DefaultOptions()};
        options.max_automatic_connections = 11 + inbound;
        options.banman = &banman;
        options.onion_binds = {Endpoint("127.0.0.1", 9999)};
        options.inbound_whitelist = {WhitelistEntry{.m_permissions = NetPermissionFlags::ImpliedDefaults,
                                                    .m_range = ParseSubNet("1.2.3.0/24")}};
        ConnmanTestAccess::ApplyOptions(test.connman(), options);
    }
    /** Offers a connection from `peer` on the plain local endpoint; the number of peers afterwards. */
    size_t Offer(const CService& peer, NetPermissionFlags permissions = NetPermissionFlags::None,
                 const CService& local = Endpoint("127.0.0.1", 8444))
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        keep.push_back(std::make_shared<Sock>(fds[1]));
        ConnmanTestAccess::CreateNodeFromAcceptedSocket(test.connman(), std::make_unique<Sock>(fds[0]), permissions, local, peer);
        return ConnmanTestAccess::PeerCount(test.connman());
    }
    CNode* Last()
    {
        auto snapshot{ConnmanTestAccess::Snapshot(test.connman())};
        return snapshot->Nodes().back();
    }
    size_t Marked()
    {
        auto snapshot{ConnmanTestAccess::Snapshot(test.connman())};
        return std::count_if(snapshot->Nodes().begin(), snapshot->Nodes().end(),
                             [](const CNode* node) { return node->m_marked_for_disconnect.load(); });
    }

    TempBanMan banman;
    TestConnman test;
    std::vector<std::shared_ptr<Sock>> keep;
};

TEST_F(ConnmanLifecycleTest, InboundAdmission)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    {
        InboundFixture f{3};
        f.banman.Ban(test::NumericAddr("9.9.9.9"));
        EXPECT_EQ(f.Offer(Endpoint("9.9.9.9", 1000)), 0u);
        EXPECT_EQ(log.LinesWith("connection from 9.9.9.9:1000 dropped (banned)").size(), 1u);
        EXPECT_EQ(f.Offer(Endpoint("9.9.9.9", 1001), NetPermissionFlags::NoBan), 1u);
    }
    {
        // Discouraged peers get in while the count plus one stays below the limit, marked to go first.
        InboundFixture f{3};
        f.banman.MarkDiscouraged(test::NumericAddr("8.8.8.8"));
        EXPECT_EQ(f.Offer(Endpoint("8.8.8.8", 1)), 1u);
        EXPECT_TRUE(f.Last()->m_evict_first);
        EXPECT_EQ(f.Offer(Endpoint("8.8.8.8", 2)), 2u);
        EXPECT_EQ(f.Offer(Endpoint("8.8.8.8", 3)), 2u);
        EXPECT_EQ(log.LinesWith("connection from 8.8.8.8:3 dropped (discouraged)").size(), 1u);
        EXPECT_EQ(f.Offer(Endpoint("8.8.8.8", 4), NetPermissionFlags::NoBan), 3u);
        EXPECT_FALSE(f.Last()->m_evict_first);
    }
    {
        InboundFixture f{1};
        f.banman.MarkDiscouraged(test::NumericAddr("8.8.8.8"));
        EXPECT_EQ(f.Offer(Endpoint("8.8.8.8", 1)), 0u);
    }
    {
        InboundFixture f{3};
        f.test.connman().SetNetworkActive(false);
        EXPECT_EQ(f.Offer(Endpoint("5.5.5.5", 1)), 0u);
        EXPECT_EQ(log.LinesWith("connection from 5.5.5.5:1 dropped: not accepting new connections").size(), 1u);
    }
    {
        // An onion bind hides the peer's address: network class onion and no whitelist grant.
        InboundFixture f{3};
        const CService onion_local{Endpoint("127.0.0.1", 9999)};
        ASSERT_EQ(f.Offer(Endpoint("1.2.3.4", 1), NetPermissionFlags::None, onion_local), 1u);
        CNode* onion{f.Last()};
        EXPECT_EQ(onion->ConnectedThroughNetwork(), NET_ONION);
        EXPECT_EQ(onion->m_network_key, ConnmanTestAccess::NetworkKey(f.test.connman(), NET_ONION, onion_local, 9999));
        EXPECT_FALSE(onion->HasPermission(NetPermissionFlags::NoBan));
        ASSERT_EQ(f.Offer(Endpoint("1.2.3.4", 2)), 2u);
        CNode* plain{f.Last()};
        EXPECT_EQ(plain->ConnectedThroughNetwork(), NET_IPV4);
        EXPECT_EQ(plain->m_network_key, ConnmanTestAccess::NetworkKey(f.test.connman(), NET_IPV4, Endpoint("127.0.0.1", 8444), 8444));
        EXPECT_TRUE(plain->HasPermission(NetPermissionFlags::NoBan));
        EXPECT_EQ(log.LinesWith("connection from 1.2.3.4:2 accepted").size(), 1u);
    }
}

TEST_F(ConnmanLifecycleTest, FullInboundEvicts)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    {
        InboundFixture f{30};
        for (int i{0}; i < 30; ++i) ASSERT_EQ(f.Offer(Endpoint("10." + std::to_string(i) + ".0.1", 1)), size_t(i + 1));
        EXPECT_EQ(f.Marked(), 0u);
        EXPECT_EQ(f.Offer(Endpoint("11.0.0.1", 1)), 31u);
        EXPECT_EQ(f.Marked(), 1u);
        EXPECT_EQ(log.LinesWith("selected inbound connection for eviction").size(), 1u);
    }
    {
        // Nobody may be evicted: the newcomer is turned away, noban or not.
        InboundFixture f{30};
        for (int i{0}; i < 30; ++i) f.Offer(Endpoint("10." + std::to_string(i) + ".0.1", 1), NetPermissionFlags::NoBan);
        EXPECT_EQ(f.Offer(Endpoint("11.0.0.1", 1), NetPermissionFlags::NoBan), 30u);
        EXPECT_EQ(f.Marked(), 0u);
        EXPECT_EQ(log.LinesWith("failed to find an eviction candidate - connection dropped (full)").size(), 1u);
    }
}

TEST_F(ConnmanLifecycleTest, TxRelayEviction)
{
    InboundFixture f{30};
    CConnman::Options options{DefaultOptions()};
    options.max_automatic_connections = 41;
    options.inbound_relay_percent = 0;
    ConnmanTestAccess::ApplyOptions(f.test.connman(), options);
    for (int i{0}; i < 30; ++i) f.Offer(Endpoint("10." + std::to_string(i) + ".0.1", 1));
    auto snapshot{ConnmanTestAccess::Snapshot(f.test.connman())};
    const std::vector<CNode*>& nodes{snapshot->Nodes()};
    // The first 25 relay transactions; the last 5 do not and so are never chosen.
    for (size_t i{0}; i < 25; ++i) nodes[i]->m_relays_txs = true;
    const NodeId asking{nodes[24]->GetId()};
    EXPECT_TRUE(f.test.connman().EvictForTxRelayCapacity(asking));
    for (CNode* node : nodes) {
        if (!node->m_marked_for_disconnect) continue;
        EXPECT_TRUE(node->m_relays_txs);
        EXPECT_NE(node->GetId(), asking);
    }
    EXPECT_EQ(f.Marked(), 1u);
}

TEST_F(ConnmanLifecycleTest, LoopbackListenAndAccept)
{
    TestConnman test;
    ASSERT_TRUE(ConnmanTestAccess::BindListenPort(test.connman(), Endpoint("127.0.0.1", 0)));
    const auto& listener{ConnmanTestAccess::ListenSockets(test.connman()).front()};
    const CService bound{GetBindAddress(*listener.sock)};
    ASSERT_NE(bound.GetPort(), 0);

    const int client{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(bound.GetPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);

    Sock::EventsPerSock events;
    events.emplace(listener.sock, Sock::Events{Sock::RECV});
    ASSERT_TRUE(listener.sock->WaitMultiple(5s, events));
    ConnmanTestAccess::AcceptOnReadyListeners(test.connman(), events);
    ASSERT_EQ(ConnmanTestAccess::PeerCount(test.connman()), 1u);

    auto snapshot{ConnmanTestAccess::Snapshot(test.connman())};
    CNode* node{snapshot->Nodes().front()};
    EXPECT_TRUE(node->IsInboundConn());
    EXPECT_EQ(node->m_address.ToAddrString(), "127.0.0.1");
    EXPECT_EQ(node->m_bind_address, bound);
    // Nothing waits: the next pass accepts nothing and logs nothing.
    test::LogCapture log;
    Sock::EventsPerSock quiet;
    quiet.emplace(listener.sock, Sock::Events{Sock::RECV});
    quiet.begin()->second.occurred = Sock::RECV;
    ConnmanTestAccess::AcceptOnReadyListeners(test.connman(), quiet);
    EXPECT_EQ(ConnmanTestAccess::PeerCount(test.connman()), 1u);
    EXPECT_TRUE(log.LinesWith("accept failed").empty());
    close(client);
}

} // namespace
