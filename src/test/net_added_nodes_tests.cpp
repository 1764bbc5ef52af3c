// Added nodes: which texts count as the same node, removal by exact text, the
// connection state reported per entry, and the "addcon" thread connecting to
// a listener of the test's own on 127.0.0.1, blocking while every manual slot
// is taken and running queued reconnections when the list is empty.
#include <chainparams.h>
#include <net.h>
#include <test/util/connman.h>
#include <test/util/net.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** A listener on 127.0.0.1 that counts the connections it accepts (and closes them at its end). */
class LoopbackListener
{
public:
    LoopbackListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len{sizeof(addr)};
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(listen(m_fd, 16), 0);
        EXPECT_EQ(getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        m_port = ntohs(addr.sin_port);
    }
    ~LoopbackListener()
    {
        for (int fd : m_accepted) close(fd);
        close(m_fd);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t Port() const { return m_port; }
    std::string Text() const { return "127.0.0.1:" + std::to_string(m_port); }
    /** Whether a connection arrives within `timeout`; it is accepted and kept open. */
    bool Accept(std::chrono::milliseconds timeout)
    {
        pollfd entry{.fd = m_fd, .events = POLLIN, .revents = 0};
        if (poll(&entry, 1, int(timeout.count())) != 1) return false;
        const int fd{accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)};
        if (fd < 0) return false;
        m_accepted.push_back(fd);
        return true;
    }

private:
    int m_fd{-1};
    uint16_t m_port{0};
    std::vector<int> m_accepted;
};

std::vector<std::string> Destinations(const std::vector<AddedNodeReport>& reports)
{
    std::vector<std::string> result;
    for (const AddedNodeReport& report : reports) result.push_back(report.entry.destination);
    return result;
}

TEST(AddedNodesTest, SameNodeByTextOrNumericEndpoint)
{
    TestConnman test;
    CConnman& connman{test.connman()};
    const std::string default_port{std::to_string(CurrentChainParams().GetDefaultPort())};
    const struct {
        std::string text;
        bool added;
    } steps[]{
        {"1.2.3.4:8000", true},
        {"1.2.3.4:8000", false},
        {"[::ffff:1.2.3.4]:8000", false}, // the same endpoint written otherwise
        {"1.2.3.4", true},
        {"1.2.3.4:" + default_port, false},
        {"1.2.3.4:8001", true},
        {"node.example", true},
        {"node.example", false},
        {"NODE.example", true}, // host names compare as text only
        {"node.example:8000", true},
        {"[2a00::1]", true},
        {"[2a00::1]:" + default_port, false},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(connman.AddAddedNode({step.text, false}), step.added) << step.text;
    }
    EXPECT_EQ(Destinations(connman.ListAddedNodes(true)),
              (std::vector<std::string>{"1.2.3.4:8000", "1.2.3.4", "1.2.3.4:8001", "node.example", "NODE.example",
                                        "node.example:8000", "[2a00::1]"}));
}

TEST(AddedNodesTest, RemovalTakesTheExactText)
{
    TestConnman test;
    CConnman& connman{test.connman()};
    for (const char* text : {"1.2.3.4:8000", "a.example", "b.example"}) ASSERT_TRUE(connman.AddAddedNode({text, false}));

    EXPECT_FALSE(connman.RemoveAddedNodeEntry("1.2.3.4"));
    EXPECT_FALSE(connman.RemoveAddedNodeEntry("A.example"));
    EXPECT_TRUE(connman.RemoveAddedNodeEntry("a.example"));
    EXPECT_FALSE(connman.RemoveAddedNodeEntry("a.example"));
    EXPECT_EQ(Destinations(connman.ListAddedNodes(true)), (std::vector<std::string>{"1.2.3.4:8000", "b.example"}));
}

TEST(AddedNodesTest, OptionsAppendEntriesWithTheTransportChoice)
{
    TestConnman test;
    ConnmanTestAccess::ApplyOptions(test.connman(), CConnman::Options{.local_services = NODE_P2P_V2, .added_nodes = {"a.example"}});
    ConnmanTestAccess::ApplyOptions(test.connman(), CConnman::Options{.added_nodes = {"b.example"}});
    const auto reports{test.connman().ListAddedNodes(true)};
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].entry.use_v2);
    EXPECT_FALSE(reports[1].entry.use_v2);
}

TEST(AddedNodesTest, ConnectionStateByEndpointOrName)
{
    TestConnman test;
    CConnman& connman{test.connman()};
    const uint16_t port{CurrentChainParams().GetDefaultPort()};
    std::vector<std::shared_ptr<Sock>> far_ends;
    const auto peer{[&](ConnectionType type, const std::string& address, uint16_t peer_port, const std::string& text = "") {
        auto [ours, theirs]{SockPair()};
        far_ends.push_back(theirs);
        return ConnmanTestAccess::AddPeer(connman, ours, type, CAddress{CService{test::NumericAddr(address), peer_port}, NODE_NONE},
                                          NetPermissionFlags::None, text);
    }};
    peer(ConnectionType::MANUAL, "1.2.3.4", 8000);
    peer(ConnectionType::INBOUND, "5.6.7.8", port);
    peer(ConnectionType::MANUAL, "9.9.9.9", 7000, "node.example");
    peer(ConnectionType::MANUAL, "9.9.9.8", port);
    for (const char* text : {"1.2.3.4:8000", "5.6.7.8", "1.2.3.4:8001", "node.example", "Node.example", "9.9.9.8:1"}) {
        ASSERT_TRUE(connman.AddAddedNode({text, false}));
    }

    const auto reports{connman.ListAddedNodes(/*include_connected=*/true)};
    const struct {
        std::string destination;
        std::optional<CService> resolved;
        bool inbound;
    } expected[]{
        {"1.2.3.4:8000", CService{test::NumericAddr("1.2.3.4"), 8000}, false},
        {"5.6.7.8", CService{test::NumericAddr("5.6.7.8"), port}, true},
        {"1.2.3.4:8001", std::nullopt, false},                             // the port must match
        {"node.example", CService{test::NumericAddr("9.9.9.9"), 7000}, false}, // by the peer's name
        {"Node.example", std::nullopt, false},                             // names compare exactly
        {"9.9.9.8:1", std::nullopt, false},
    };
    ASSERT_EQ(reports.size(), std::size(expected));
    for (size_t i{0}; i < reports.size(); ++i) {
        const auto& e{expected[i]};
        EXPECT_EQ(reports[i].entry.destination, e.destination);
        EXPECT_EQ(reports[i].connected, e.resolved.has_value()) << e.destination;
        EXPECT_EQ(reports[i].resolved, e.resolved.value_or(CService{})) << e.destination;
        EXPECT_EQ(reports[i].inbound, e.inbound) << e.destination;
    }
    EXPECT_EQ(Destinations(connman.ListAddedNodes(/*include_connected=*/false)),
              (std::vector<std::string>{"1.2.3.4:8001", "Node.example", "9.9.9.8:1"}));
}

TEST(AddedNodesThreadTest, WaitsForAManualSlotWithoutHoldingTheList)
{
    LoopbackListener listener;
    TestConnman test;
    CountingSemaphore& slots{ConnmanTestAccess::MakeManualSlots(test.connman())};
    std::vector<SemaphoreGrant> held;
    for (int i{0}; i < MAX_ADDNODE_CONNECTIONS; ++i) held.emplace_back(slots);
    test.Start();

    // The thread is blocked on the slots; the list stays usable meanwhile.
    ASSERT_TRUE(test.connman().AddAddedNode({listener.Text(), false}));
    EXPECT_EQ(test.connman().ListAddedNodes(false).size(), 1u);
    EXPECT_FALSE(listener.Accept(1500ms)) << "no slot, no connection";

    held.pop_back();
    ASSERT_TRUE(listener.Accept(10s));
    const auto deadline{std::chrono::steady_clock::now() + 10s};
    std::vector<AddedNodeReport> reports;
    do {
        std::this_thread::sleep_for(10ms);
        reports = test.connman().ListAddedNodes(true);
    } while (!(reports.size() == 1 && reports[0].connected) && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(reports[0].connected);
    EXPECT_EQ(reports[0].resolved, (CService{test::NumericAddr("127.0.0.1"), listener.Port()}));
    EXPECT_FALSE(reports[0].inbound);
    EXPECT_TRUE(test.connman().ListAddedNodes(false).empty());
    EXPECT_EQ(test.connman().GetNodeCount(PeerDirection::Out), 1u);
}

TEST(AddedNodesThreadTest, RunsQueuedReconnectionsWhenNothingIsAdded)
{
    LoopbackListener listener;
    TestConnman test;
    test.Start();
    std::this_thread::sleep_for(500ms); // past the thread's first turn
    ConnmanTestAccess::QueueReconnection(test.connman(), CAddress{CService{test::NumericAddr("127.0.0.1"), listener.Port()}, NODE_NONE},
                                         SemaphoreGrant{}, "", ConnectionType::MANUAL);
    EXPECT_TRUE(listener.Accept(5s)) << "the empty list's turn comes every 2 seconds";
    EXPECT_EQ(ConnmanTestAccess::ReconnectionCount(test.connman()), 0u);
}

} // namespace
