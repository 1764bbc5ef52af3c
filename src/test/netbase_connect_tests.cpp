// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>

#include <netbase.h>

#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/scripted_sock.h>
#include <test/util/socks5_server.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using test::NumericAddr;

namespace {

/** Replaces g_socket_factory for one test. */
class FactoryOverride
{
public:
    explicit FactoryOverride(SockFactory factory) : m_saved{std::move(g_socket_factory)} { g_socket_factory = std::move(factory); }
    ~FactoryOverride() { g_socket_factory = std::move(m_saved); }

private:
    SockFactory m_saved;
};

/** A listener on 127.0.0.1 made through the node's own socket calls. */
struct Listener {
    Listener()
    {
        sock = CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(sock->Bind(reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(sock->Listen(SOMAXCONN), 0);
        endpoint = GetBindAddress(*sock);
    }
    std::unique_ptr<Sock> sock;
    CService endpoint;
};

/** A loopback endpoint where nothing listens. */
CService ClosedPort()
{
    const Listener listener;
    return listener.endpoint; // closed when the listener goes
}

} // namespace

TEST(ConnectTest, ReachesLoopbackListener)
{
    const Listener listener;
    EXPECT_EQ(listener.endpoint.ToAddrString(), "127.0.0.1");
    ASSERT_NE(listener.endpoint.GetPort(), 0);

    const auto sock{ConnectDirectly(listener.endpoint, /*manual_connection=*/true, 2s)};
    ASSERT_NE(sock, nullptr);
    std::string err;
    EXPECT_TRUE(sock->IsConnected(err));
    const auto accepted{listener.sock->Accept(nullptr, nullptr)};
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(GetBindAddress(*accepted), listener.endpoint);

    // Every socket of the node is non-blocking and has TCP_NODELAY.
    int nodelay{0};
    socklen_t len{sizeof(nodelay)};
    ASSERT_EQ(sock->GetSockOpt(IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
}

TEST(ConnectTest, RefusedConnectionLogsByKind)
{
    const CService closed{ClosedPort()};
    const std::string failed_text{"connect() to " + closed.ToAddrPortString() + " failed"};
    {
        test::LogCapture log;
        EXPECT_EQ(ConnectDirectly(closed, /*manual_connection=*/true, 2s), nullptr);
        // At info level: no category tag.
        EXPECT_THAT(log.Lines(), Contains(failed_text + " after wait: " + SocketErrorText(ECONNREFUSED) + "\n"));
    }
    {
        test::LogCapture log;
        EXPECT_EQ(ConnectDirectly(closed, /*manual_connection=*/false, 2s), nullptr);
        EXPECT_THAT(log.Lines(), Not(Contains(HasSubstr(failed_text))));
    }
    {
        test::LogCapture log;
        log.logger().EnableCategory(BCLog::NET);
        EXPECT_EQ(ConnectDirectly(closed, /*manual_connection=*/false, 2s), nullptr);
        EXPECT_THAT(log.Lines(), Contains("[net] " + failed_text + " after wait: " + SocketErrorText(ECONNREFUSED) + "\n"));
    }
}

TEST(ConnectTest, NeverReadySocketTimesOut)
{
    const FactoryOverride factory{[](int, int, int) {
        auto sock{std::make_unique<test::ScriptedSock>()};
        sock->m_connect_error = EINPROGRESS;
        sock->m_ready = false;
        return sock;
    }};
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    EXPECT_EQ(ConnectDirectly(CService{NumericAddr("127.0.0.1"), 1}, /*manual_connection=*/true, 10ms), nullptr);
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("connection attempt to 127.0.0.1:1 timed out")));
}

TEST(ConnectTest, ImmediateResults)
{
    const auto connect_with{[](int connect_error) {
        const FactoryOverride factory{[connect_error](int, int, int) {
            auto sock{std::make_unique<test::ScriptedSock>()};
            sock->m_connect_error = connect_error;
            return sock;
        }};
        return ConnectDirectly(CService{NumericAddr("127.0.0.1"), 1}, true, 10ms) != nullptr;
    }};
    EXPECT_TRUE(connect_with(0));
    EXPECT_TRUE(connect_with(EISCONN));
    // Pending (the scripted socket then reports ready with no pending error).
    EXPECT_TRUE(connect_with(EINTR));
    test::LogCapture log;
    // EINVAL is a real error here, not a connect in progress.
    EXPECT_FALSE(connect_with(EINVAL));
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("connect() to 127.0.0.1:1 failed: " + SocketErrorText(EINVAL))));
}

TEST(ConnectTest, OnionEndpointCreatesNoSocket)
{
    std::vector<int> families;
    const FactoryOverride factory{[&](int family, int type, int protocol) {
        families.push_back(family);
        return CreateSockOS(family, type, protocol);
    }};
    CNetAddr onion;
    ASSERT_TRUE(onion.SetFromSpecialName("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
    test::LogCapture log;
    EXPECT_EQ(ConnectDirectly(CService{onion, 9050}, true, 1s), nullptr);
    EXPECT_EQ(families, std::vector<int>{AF_UNSPEC});
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("Cannot create a socket for connecting to " + CService{onion, 9050}.ToAddrPortString())));
}

TEST(ProxyTest, TableRefusesInvalidProxies)
{
    EXPECT_FALSE(SetNetworkProxy(NET_IPV4, Proxy{}));
    EXPECT_FALSE(GetNetworkProxy(NET_IPV4).has_value());
    EXPECT_FALSE(SetNetworkProxy(NET_IPV4, Proxy{std::string{"/tmp/tor.sock"}, true}));
    EXPECT_FALSE(SetHostNameProxy(Proxy{std::string{"/tmp/tor.sock"}}));
    EXPECT_FALSE(HasHostNameProxy());
    EXPECT_FALSE(Proxy{std::string{"/tmp/tor.sock"}}.IsValid());
    EXPECT_EQ(Proxy{std::string{"/tmp/tor.sock"}}.ToString(), "/tmp/tor.sock");
    EXPECT_EQ(Proxy{std::string{"/tmp/tor.sock"}}.Connect(), nullptr);

    const Proxy onion_proxy{CService{NumericAddr("127.0.0.1"), 9050}, true};
    EXPECT_EQ(onion_proxy.ToString(), "127.0.0.1:9050");
    ASSERT_TRUE(SetNetworkProxy(NET_ONION, onion_proxy));
    EXPECT_FALSE(SetNetworkProxy(NET_ONION, Proxy{}));
    ASSERT_TRUE(GetNetworkProxy(NET_ONION).has_value());
    EXPECT_EQ(GetNetworkProxy(NET_ONION)->m_endpoint, onion_proxy.m_endpoint);
    EXPECT_TRUE(GetNetworkProxy(NET_ONION)->m_randomize_credentials);

    EXPECT_TRUE(IsProxyAddress(NumericAddr("127.0.0.1")));
    EXPECT_FALSE(IsProxyAddress(NumericAddr("127.0.0.2")));
    ASSERT_TRUE(SetHostNameProxy(Proxy{CService{NumericAddr("127.0.0.3"), 1080}}));
    EXPECT_TRUE(HasHostNameProxy());
    EXPECT_EQ(GetHostNameProxy()->ToString(), "127.0.0.3:1080");
    EXPECT_FALSE(IsProxyAddress(NumericAddr("127.0.0.3")));
}

TEST(ProxyTest, UnreachableProxy)
{
    const Proxy proxy{ClosedPort()};
    bool failed{false};
    test::LogCapture log;
    EXPECT_EQ(ConnectViaProxy(proxy, "example.com", 80, failed), nullptr);
    EXPECT_TRUE(failed);
    // Reaching the proxy is a connection the user asked for: it shows in the normal log.
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("connect() to " + proxy.ToString() + " failed")));
}

TEST(ProxyTest, RefusedDestinationLeavesFlag)
{
    test::Socks5Server server{test::Socks5Script{.reply_code = 0x05}};
    const Proxy proxy{CService{NumericAddr("127.0.0.1"), server.Port()}};
    bool failed{false};
    EXPECT_EQ(ConnectViaProxy(proxy, "example.com", 80, failed), nullptr);
    EXPECT_FALSE(failed);
    failed = true;
    EXPECT_EQ(ConnectViaProxy(proxy, "example.com", 80, failed), nullptr);
    EXPECT_TRUE(failed);
}

TEST(ProxyTest, StreamIsolationCredentials)
{
    test::Socks5Server server{test::Socks5Script{.method = 0x02}};
    const Proxy proxy{CService{NumericAddr("127.0.0.1"), server.Port()}, /*randomize_credentials=*/true};
    bool failed{false};
    for (int i{0}; i < 3; ++i) EXPECT_NE(ConnectViaProxy(proxy, "example.com", 80, failed), nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> connected{0};
    for (int i{0}; i < 8; ++i) {
        threads.emplace_back([&] {
            bool thread_failed{false};
            if (ConnectViaProxy(proxy, "example.com", 80, thread_failed)) ++connected;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(connected, 8);

    const auto sessions{server.Sessions()};
    ASSERT_EQ(sessions.size(), 11u);
    const std::string first{*sessions[0].username};
    ASSERT_EQ(first.size(), 18u);
    const std::string prefix{first.substr(0, 17)};
    EXPECT_EQ(prefix.find_first_not_of("0123456789abcdef"), 16u);
    EXPECT_EQ(prefix[16], '-');
    std::set<int> numbers;
    for (const auto& session : sessions) {
        ASSERT_TRUE(session.username && session.password);
        EXPECT_EQ(*session.username, *session.password);
        ASSERT_EQ(session.username->substr(0, 17), prefix);
        numbers.insert(std::stoi(session.username->substr(17)));
    }
    // Sequential connections count 0, 1, 2; concurrent ones each get their own number.
    EXPECT_EQ(sessions[0].username->substr(17), "0");
    EXPECT_EQ(sessions[1].username->substr(17), "1");
    EXPECT_EQ(sessions[2].username->substr(17), "2");
    EXPECT_EQ(numbers.size(), 11u);
    EXPECT_EQ(*numbers.rbegin(), 10);
}

TEST(ProxyTest, TunnelCarriesBytes)
{
    const test::EchoServer echo;
    test::Socks5Server server{test::Socks5Script{.splice_port = echo.Port()}};
    const Proxy proxy{CService{NumericAddr("127.0.0.1"), server.Port()}};
    bool failed{false};
    const auto sock{ConnectViaProxy(proxy, "peer.example", 8333, failed)};
    ASSERT_NE(sock, nullptr);
    CThreadInterrupt interrupt;
    const std::string line{"hello through the proxy\n"};
    sock->SendAll(std::span{line}, 2s, interrupt);
    EXPECT_EQ(sock->RecvUntil('\n', 2s, interrupt, 1000), "hello through the proxy");
    ASSERT_EQ(server.Sessions().size(), 1u);
    EXPECT_EQ(server.Sessions()[0].destination, "peer.example");
    EXPECT_EQ(server.Sessions()[0].port, 8333);
    EXPECT_FALSE(server.Sessions()[0].username.has_value());
}
