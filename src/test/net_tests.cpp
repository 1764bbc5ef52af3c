// The connection manager's byte path: the wait set and the pause flags, the
// send and receive steps of one socket turn, PushMessage's optimistic send,
// peers on socketpairs under the real "net" and "msghand" threads, deletion
// of disconnected peers, whitelist permissions and the traffic counters.
#include <chainparams.h>
#include <net.h>
#include <random.h>
#include <test/util/connman.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/v1_wire.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

CSerializedNetMsg Message(const std::string& type, size_t size, uint8_t fill = 0x11)
{
    CSerializedNetMsg msg;
    msg.msg_type = type;
    msg.payload.assign(size, fill);
    return msg;
}

/** Socket events as if a wait had reported `occurred` for the peer's socket. */
Sock::EventsPerSock Occurred(CNode& node, Sock::Event occurred)
{
    Sock::EventsPerSock events;
    LOCK(node.m_socket_mutex);
    events.emplace(node.m_socket, Sock::Events{Sock::RECV | Sock::SEND}).first->second.occurred = occurred;
    return events;
}

size_t Drain(Sock& sock, size_t max = SIZE_MAX)
{
    std::vector<char> buf(65536);
    size_t total{0};
    while (total < max) {
        const ssize_t n{sock.Recv(buf.data(), std::min(buf.size(), max - total), 0)};
        if (n <= 0) break;
        total += size_t(n);
    }
    return total;
}

class ConnmanTest : public testing::Test
{
protected:
    ~ConnmanTest() override { SetMockTime(0); }
};

TEST_F(ConnmanTest, WaitSetFollowsThePauseFlags)
{
    TestConnman test;
    auto [ours, theirs]{SockPair()};
    CNode* node{ConnmanTestAccess::AddPeer(test.connman(), ours)};
    const auto requested{[&] {
        const auto events{ConnmanTestAccess::BuildWaitSet(test.connman(), {node})};
        return events.empty() ? Sock::Event{0} : events.begin()->second.requested;
    }};
    EXPECT_EQ(requested(), Sock::RECV);
    node->m_pause_recv = true;
    EXPECT_EQ(requested(), 0) << "a paused peer with nothing to send is not waited on";
    // More than the socket buffer takes: the rest waits for a send event.
    test.connman().PushMessage(node, Message("block", 4'000'000));
    EXPECT_EQ(requested(), Sock::SEND);
    node->m_pause_recv = false;
    EXPECT_EQ(requested(), Sock::SEND | Sock::RECV);
    node->CloseSocketDisconnect();
    EXPECT_EQ(requested(), 0) << "a closed socket is never waited on";
}

TEST_F(ConnmanTest, SendPauseIsStampedOnce)
{
    CConnman::Options options{.send_buffer_max = 1000};
    TestConnman test{options};
    auto [ours, theirs]{SockPair()};
    CNode* node{ConnmanTestAccess::AddPeer(test.connman(), ours)};
    node->CloseSocketDisconnect(); // nothing leaves, so the buffers stay full
    SetMockTime(1'700'000'000);
    test.connman().PushMessage(node, Message("block", 2000));
    EXPECT_TRUE(node->m_pause_send);
    EXPECT_EQ(node->m_send_paused_since.load(), NodeClock::time_point{1'700'000'000s});
    SetMockTime(1'700'000'100);
    test.connman().PushMessage(node, Message("block", 2000));
    EXPECT_TRUE(node->m_pause_send);
    EXPECT_EQ(node->m_send_paused_since.load(), NodeClock::time_point{1'700'000'000s});
}

TEST_F(ConnmanTest, ReadsAtMost64KiBPerTurn)
{
    TestConnman test;
    auto [ours, theirs]{SockPair()};
    CNode* node{ConnmanTestAccess::AddPeer(test.connman(), ours)};
    const auto wire{test::V1WireBytes(Message("block", 70'000 - 24))};
    ASSERT_EQ(wire.size(), 70'000u);
    CThreadInterrupt interrupt;
    theirs->SendAll(std::span{wire}, 5s, interrupt);

    const auto events{Occurred(*node, Sock::RECV)};
    ConnmanTestAccess::SocketHandlerConnected(test.connman(), {node}, events);
    EXPECT_EQ(WITH_LOCK(node->m_recv_mutex, return node->m_bytes_received), 65'536u);
    EXPECT_FALSE(node->PollProcessQueue());
    ConnmanTestAccess::SocketHandlerConnected(test.connman(), {node}, events);
    EXPECT_EQ(WITH_LOCK(node->m_recv_mutex, return node->m_bytes_received), 70'000u);
    EXPECT_EQ(test.connman().GetTotalBytesRecv(), 70'000u);
    const auto polled{node->PollProcessQueue()};
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->first.m_payload_size, 70'000u - 24);
}

TEST_F(ConnmanTest, StalledWriterIsNotReadThatTurn)
{
    TestConnman test;
    auto [ours, theirs]{SockPair()};
    CNode* node{ConnmanTestAccess::AddPeer(test.connman(), ours)};
    test.connman().PushMessage(node, Message("block", 4'000'000));
    const uint64_t first{WITH_LOCK(node->m_send_mutex, return node->m_bytes_sent)};
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, 4'000'024u);
    const auto ping{test::V1WireBytes(Message("ping", 8))};
    ASSERT_EQ(theirs->Send(ping.data(), 24, 0), 24);

    // Room for part of the rest: the send makes progress but leaves data, so no read.
    Drain(*theirs, 100'000);
    const auto events{Occurred(*node, Sock::RECV | Sock::SEND)};
    ConnmanTestAccess::SocketHandlerConnected(test.connman(), {node}, events);
    EXPECT_GT(WITH_LOCK(node->m_send_mutex, return node->m_bytes_sent), first);
    EXPECT_EQ(WITH_LOCK(node->m_recv_mutex, return node->m_bytes_received), 0u);
    // No room at all: nothing is written, and the peer is read.
    ConnmanTestAccess::SocketHandlerConnected(test.connman(), {node}, events);
    EXPECT_EQ(WITH_LOCK(node->m_recv_mutex, return node->m_bytes_received), 24u);
}

TEST_F(ConnmanTest, OptimisticSendWritesBeforePushReturns)
{
    TestConnman test;
    auto [ours, theirs]{SockPair()};
    CNode* node{ConnmanTestAccess::AddPeer(test.connman(), ours)};
    test.connman().PushMessage(node, Message("ping", 8));
    char buf[64];
    EXPECT_EQ(theirs->Recv(buf, sizeof(buf), 0), 32);
    LOCK(node->m_send_mutex);
    EXPECT_EQ(node->m_bytes_sent, 32u);
    EXPECT_EQ(node->m_sent_bytes_by_type["ping"], 32u);
    EXPECT_TRUE(node->m_send_queue.empty());
    EXPECT_EQ(node->m_send_memusage, 0u);
    EXPECT_EQ(std::get<2>(ConnmanTestAccess::UploadCycle(test.connman())), 32u);
}

TEST_F(ConnmanTest, PrivateBroadcastPeerGetsOnlyItsTypes)
{
    TestConnman test;
    auto [ours, theirs]{SockPair()};
    CNode* node{ConnmanTestAccess::AddPeer(test.connman(), ours, ConnectionType::PRIVATE_BROADCAST)};
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::PRIVATEBROADCAST);
    test.connman().PushMessage(node, Message("getdata", 37));
    EXPECT_EQ(log.LinesWith("Omitting send of message 'getdata', peer=0").size(), 1u);
    test.connman().PushMessage(node, Message("tx", 60));
    EXPECT_EQ(Drain(*theirs), 84u);
}

TEST_F(ConnmanTest, PeerClosingMidSendIsASendError)
{
    TestConnman test;
    auto [ours, theirs]{SockPair()};
    CNode* node{ConnmanTestAccess::AddPeer(test.connman(), ours)};
    test.connman().PushMessage(node, Message("block", 4'000'000));
    ASSERT_FALSE(node->m_marked_for_disconnect);
    theirs.reset(); // the peer goes away with our data half sent
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    ConnmanTestAccess::SocketHandlerConnected(test.connman(), {node}, Occurred(*node, Sock::SEND));
    // Reaching this line means no SIGPIPE ended the process.
    EXPECT_EQ(log.LinesWith("socket send error, disconnecting peer=0: ").size(), 1u);
    EXPECT_TRUE(node->m_marked_for_disconnect);
}

TEST_F(ConnmanTest, OrderlyCloseAndDeletion)
{
    TestConnman test;
    auto [ours, theirs]{SockPair()};
    CNode* node{ConnmanTestAccess::AddPeer(test.connman(), ours)};
    const NodeId id{node->GetId()};
    theirs.reset();
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    ConnmanTestAccess::SocketHandlerConnected(test.connman(), {node}, Occurred(*node, Sock::RECV));
    EXPECT_EQ(log.LinesWith("socket closed, disconnecting peer=0").size(), 1u);
    EXPECT_TRUE(node->m_marked_for_disconnect);

    // A held snapshot keeps the peer alive after it left the list.
    auto snapshot{ConnmanTestAccess::Snapshot(test.connman())};
    ConnmanTestAccess::DisconnectNodes(test.connman());
    EXPECT_EQ(ConnmanTestAccess::PeerCount(test.connman()), 0u);
    EXPECT_EQ(test.events().FinalizeCount(id), 0);
    EXPECT_EQ(snapshot->Nodes().front()->GetId(), id);
    snapshot.reset();
    ConnmanTestAccess::DisconnectNodes(test.connman());
    EXPECT_EQ(test.events().FinalizeCount(id), 1);
    ConnmanTestAccess::DisconnectNodes(test.connman());
    EXPECT_EQ(test.events().FinalizeCount(id), 1);
}

/** Sends `count` messages from one peer to another under the running loops; the other echoes them. */
void Exchange(TestConnman& test, std::shared_ptr<Sock> a_sock, std::shared_ptr<Sock> b_sock, int count, int large)
{
    CNode* a{ConnmanTestAccess::AddPeer(test.connman(), a_sock, ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode* b{ConnmanTestAccess::AddPeer(test.connman(), b_sock)};
    test.events().EchoFor(b->GetId());
    test.Start();

    FastRandomContext rng{/*deterministic=*/true};
    std::vector<EchoNetEvents::Received> sent;
    std::map<std::string, uint64_t> wire_by_type;
    std::set<size_t> large_at;
    while (int(large_at.size()) < large) large_at.insert(rng.NextBelow(count));
    for (int i{0}; i < count; ++i) {
        const bool unknown{rng.NextBelow(20) == 0};
        const std::string type{unknown ? "madeup" : MESSAGE_TYPE_LIST[rng.NextBelow(MESSAGE_TYPE_LIST.size())]};
        std::vector<unsigned char> payload(large_at.contains(i) ? 4'000'000 : rng.NextBelow(1500));
        rng.FillBytes(payload);
        sent.push_back({type, payload});
        wire_by_type[unknown ? OTHER_MESSAGE_TYPE : type] += payload.size() + 24;
        // Respect the send buffer limit as a message processor would.
        while (a->m_pause_send) std::this_thread::sleep_for(1ms);
        CSerializedNetMsg msg;
        msg.msg_type = type;
        msg.payload = std::move(payload);
        test.connman().PushMessage(a, std::move(msg));
    }

    const auto at_b{test.events().WaitFor(b->GetId(), count, 300s)};
    const auto at_a{test.events().WaitFor(a->GetId(), count, 300s)};
    ASSERT_EQ(at_b.size(), size_t(count));
    ASSERT_EQ(at_a.size(), size_t(count));
    for (int i{0}; i < count; ++i) {
        ASSERT_EQ(at_b[i].type, sent[i].type) << i;
        ASSERT_EQ(at_b[i].payload, sent[i].payload) << i;
        ASSERT_EQ(at_a[i].type, sent[i].type) << i;
        ASSERT_EQ(at_a[i].payload, sent[i].payload) << i;
    }
    for (CNode* node : {a, b}) {
        const auto sent_by_type{WITH_LOCK(node->m_send_mutex, return node->m_sent_bytes_by_type)};
        const auto recv_by_type{WITH_LOCK(node->m_recv_mutex, return node->mapRecvBytesPerMsgType)};
        for (const auto& [type, bytes] : wire_by_type) {
            EXPECT_EQ(recv_by_type.at(type), bytes) << type;
            EXPECT_EQ(sent_by_type.at(type == OTHER_MESSAGE_TYPE ? "madeup" : type), bytes) << type;
        }
    }
    std::vector<PeerConnectionStats> stats;
    test.connman().GetNodeStats(stats);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].m_bytes_sent, stats[1].m_bytes_recv);
    EXPECT_EQ(stats[1].m_bytes_sent, stats[0].m_bytes_recv);
    EXPECT_EQ(stats[0].m_conn_type, ConnectionType::OUTBOUND_FULL_RELAY);
    EXPECT_EQ(stats[0].m_mapped_as, 0u);
}

TEST_F(ConnmanTest, TwoPeersExchangeMessagesInOrder)
{
    TestConnman test;
    auto [a, b]{SockPair()};
    Exchange(test, a, b, 10'000, 6);
}

TEST_F(ConnmanTest, DescriptorsAbove1023AreServed)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1200) {
        if (limit.rlim_max < 1200) GTEST_SKIP() << "descriptor limit below 1200";
        limit.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<int> filler;
    while (filler.size() < 1100) {
        const int fd{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
    }
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_GT(fds[0], 1023);
    EXPECT_GT(fds[1], 1023);
    {
        TestConnman test;
        Exchange(test, std::make_shared<Sock>(fds[0]), std::make_shared<Sock>(fds[1]), 200, 1);
    }
    for (int fd : filler) close(fd);
}

TEST_F(ConnmanTest, WhitelistPermissions)
{
    const auto entry{[](const std::string& text) {
        WhitelistEntry parsed;
        PeerDirection direction;
        bilingual_str error;
        EXPECT_TRUE(WhitelistEntry::Parse(text, parsed, direction, error)) << text;
        return parsed;
    }};
    const std::vector<WhitelistEntry> list{entry("1.2.3.0/24"), entry("mempool,bloom@1.2.0.0/16"), entry("noban@5.5.5.5")};
    struct Case {
        bool forcerelay, relay;
        std::string address;
        uint32_t flags;
    };
    const std::vector<Case> cases{
        {false, false, "1.2.3.4", 0x72},
        {false, true, "1.2.3.4", 0x7A},
        {true, true, "1.2.3.4", 0x7E},
        {true, false, "1.2.3.4", 0x7E},
        {true, true, "1.2.4.4", 0x22},
        {true, true, "5.5.5.5", 0x50},
        {true, true, "9.9.9.9", 0x0},
    };
    for (const auto& c : cases) {
        TestConnman test{CConnman::Options{.whitelist_forcerelay = c.forcerelay, .whitelist_relay = c.relay}};
        NetPermissionFlags flags{NetPermissionFlags::None};
        ConnmanTestAccess::AddWhitelistPermissions(test.connman(), flags, test::NumericAddr(c.address), list);
        EXPECT_EQ(uint32_t(flags), c.flags) << c.address << " " << c.forcerelay << c.relay;
    }
    // A listening endpoint's implied defaults alone: 0x70, plus relay 0x8, plus forcerelay 0xC.
    for (const auto& [forcerelay, relay, expected] : {std::tuple{false, false, 0x70u}, {false, true, 0x78u}, {true, true, 0x7Cu}}) {
        TestConnman test{CConnman::Options{.whitelist_forcerelay = forcerelay, .whitelist_relay = relay}};
        NetPermissionFlags flags{NetPermissionFlags::ImpliedDefaults};
        ConnmanTestAccess::AddWhitelistPermissions(test.connman(), flags, std::nullopt, list);
        EXPECT_EQ(uint32_t(flags), expected);
    }
}

TEST_F(ConnmanTest, UploadCycle)
{
    TestConnman test;
    CConnman& connman{test.connman()};
    EXPECT_EQ(ConnmanTestAccess::UploadCycleTimeLeft(connman), 0s) << "no target";
    SetMockTime(1000);
    connman.RecordBytesSent(10);
    EXPECT_EQ(ConnmanTestAccess::UploadCycle(connman), std::tuple(1000s, 10u, 10u));
    EXPECT_EQ(ConnmanTestAccess::UploadCycleTimeLeft(connman), 0s) << "no target, even during a cycle";
    SetMockTime(87400);
    connman.RecordBytesSent(5);
    EXPECT_EQ(ConnmanTestAccess::UploadCycle(connman), std::tuple(1000s, 15u, 15u));
    SetMockTime(87401);
    connman.RecordBytesSent(5);
    EXPECT_EQ(ConnmanTestAccess::UploadCycle(connman), std::tuple(87401s, 5u, 20u));

    TestConnman with_target{CConnman::Options{.max_upload_target = 1'000'000}};
    EXPECT_EQ(ConnmanTestAccess::UploadCycleTimeLeft(with_target.connman()), 86400s) << "no cycle yet";
    with_target.connman().RecordBytesSent(1);
    SetMockTime(87401 + 400);
    EXPECT_EQ(ConnmanTestAccess::UploadCycleTimeLeft(with_target.connman()), 86000s);
    SetMockTime(87401 + 90000);
    EXPECT_EQ(ConnmanTestAccess::UploadCycleTimeLeft(with_target.connman()), 0s);
}

TEST_F(ConnmanTest, PortsAndInactivityTimer)
{
    TestConnman test;
    CConnman& connman{test.connman()};
    const uint16_t port{CurrentChainParams().GetDefaultPort()};
    EXPECT_EQ(connman.DefaultPortForNetwork(NET_I2P), 0);
    EXPECT_EQ(connman.DefaultPortForNetwork(NET_IPV4), port);
    EXPECT_EQ(connman.DefaultPortForText(std::string(52, 'a') + ".b32.i2p"), 0);
    EXPECT_EQ(connman.DefaultPortForText("1.2.3.4"), port);

    SetMockTime(1'700'000'000);
    auto [ours, theirs]{SockPair()};
    CNode* node{ConnmanTestAccess::AddPeer(connman, ours)};
    const NodeClock::time_point deadline{node->m_connect_time + 60s};
    EXPECT_FALSE(connman.ShouldRunInactivityChecks(*node, deadline));
    EXPECT_TRUE(connman.ShouldRunInactivityChecks(*node, deadline + 1ns));
}

} // namespace
