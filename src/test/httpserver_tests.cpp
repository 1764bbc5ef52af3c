// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>

#include <httpserver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <httphandlers.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <test/util/http_client.h>
#include <test/util/log_capture.h>
#include <test/util/net.h>
#include <test/util/scripted_sock.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

/** A one-shot gate that handlers wait on until the test opens it. */
class Gate
{
public:
    void Open()
    {
        {
            std::lock_guard lock{m_mutex};
            m_open = true;
        }
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open{false};
};

/** Whether this host can listen on ::1 at all. */
bool HaveIPv6Loopback()
{
    const int fd{socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool ok{bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0};
    close(fd);
    return ok;
}

/** A listening socket on a loopback address, holding its port for the test. */
class PortBlocker
{
public:
    /** Listens on `host` at `port` (0: any free port); fails the test when it cannot. */
    PortBlocker(const std::string& host, uint16_t port)
    {
        const CService address{test::NumericAddr(host), port};
        sockaddr_storage storage{};
        socklen_t length{sizeof(storage)};
        EXPECT_TRUE(address.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &length));
        m_fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one{1};
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (storage.ss_family == AF_INET6) setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        m_ok = bind(m_fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 && listen(m_fd, 1) == 0;
    }
    ~PortBlocker() { close(m_fd); }
    bool Ok() const { return m_ok; }
    uint16_t Port() const
    {
        Sock sock{dup(m_fd)};
        return GetBindAddress(sock).GetPort();
    }

private:
    int m_fd;
    bool m_ok;
};

class HTTPServerTest : public ::testing::Test
{
protected:
    HTTPServerTest()
    {
        SelectBaseChainParams(ChainType::CHAIN_REGTEST);
        g_option_registry.ResetRegistry();
        g_option_registry.SetUnknownOptionFlags(ArgsManager::ANY_VALUE);
        m_log.logger().EnableCategory(BCLog::HTTP);
    }

    ~HTTPServerTest() override
    {
        InterruptHTTPServer();
        StopHTTPServer();
        g_active_http_server.reset();
        for (const auto& [prefix, exact] : m_registered) UnregisterHTTPHandler(prefix, exact);
        g_option_registry.ResetRegistry();
        g_option_registry.SetUnknownOptionFlags(std::nullopt);
    }

    void SetOptions(const std::vector<std::string>& options)
    {
        std::vector<const char*> argv{"test"};
        for (const std::string& option : options) argv.push_back(option.c_str());
        std::string error;
        ASSERT_TRUE(g_option_registry.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }

    void Register(const std::string& prefix, bool exact, HTTPRequestHandler handler)
    {
        RegisterHTTPHandler(prefix, exact, handler);
        m_registered.emplace_back(prefix, exact);
    }

    /** Initialises with ephemeral ports and `options`; the IPv4 loopback endpoint. */
    CService Init(std::vector<std::string> options = {})
    {
        options.insert(options.begin(), "-rpcport=0");
        SetOptions(options);
        EXPECT_TRUE(InitHTTPServer());
        for (const CService& address : g_active_http_server->ListeningAddresses()) {
            if (address.IsIPv4()) return address;
        }
        ADD_FAILURE() << "no IPv4 listener";
        return {};
    }

    /** Init and StartHTTPServer. */
    CService Start(std::vector<std::string> options = {})
    {
        const CService address{Init(std::move(options))};
        StartHTTPServer();
        return address;
    }

    /** Echoes method, path and body under "/echo/". */
    void RegisterEcho()
    {
        Register("/echo/", false, [](HTTPRequest* request, const std::string& path) {
            request->SendReply(HTTP_OK, std::string{MethodName(request->Method())} + " " + path + " " + request->Body());
        });
    }

    test::LogCapture m_log;
    std::vector<std::pair<std::string, bool>> m_registered;
};

std::string Get(const std::string& target, const std::string& extra_headers = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers + "\r\n";
}

TEST_F(HTTPServerTest, PipelinedRequestsAnsweredInOrderWithoutStalls)
{
    RegisterEcho();
    test::HTTPTestClient client{Start()};
    constexpr int COUNT{40};
    std::string requests;
    for (int i{0}; i < COUNT; ++i) requests += Get("/echo/" + std::to_string(i));
    const auto start{std::chrono::steady_clock::now()};
    ASSERT_TRUE(client.Send(requests));
    for (int i{0}; i < COUNT; ++i) {
        const auto reply{client.ReadReply()};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "GET " + std::to_string(i) + " ");
    }
    // Each request waits for the reply to the one before; a missed wake-up would cost a 50 ms pass each.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(HTTPServerTest, KeepAliveAndClose)
{
    RegisterEcho();
    const CService server{Start()};
    {
        test::HTTPTestClient client{server};
        ASSERT_TRUE(client.Send("GET /echo/a HTTP/1.0\r\n\r\n"));
        const auto reply{client.ReadReply()};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "GET a ");
        EXPECT_FALSE(reply->Find("Content-Length"));
        EXPECT_TRUE(client.WaitClosed());
    }
    {
        test::HTTPTestClient client{server};
        ASSERT_TRUE(client.Send("GET /echo/b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + Get("/echo/c", "Connection: Close\r\n") +
                                Get("/echo/never")));
        auto reply{client.ReadReply()};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "GET b ");
        reply = client.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "GET c ");
        EXPECT_EQ(reply->All("Connection"), std::vector<std::string>{"close"});
        // Nothing after a closing reply is answered.
        EXPECT_FALSE(client.ReadReply());
        EXPECT_TRUE(client.WaitClosed());
    }
    {
        test::HTTPTestClient client{server};
        ASSERT_TRUE(client.Send("HEAD /echo/h HTTP/1.1\r\n\r\n" + Get("/echo/after")));
        auto reply{client.ReadReply(/*head=*/true)};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Find("Content-Length"), "7");
        reply = client.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "GET after ");
    }
}

TEST_F(HTTPServerTest, MalformedAndOversizeRequestsAreAnsweredAndClosed)
{
    RegisterEcho();
    const CService server{Start()};
    const struct {
        std::string request;
        int status;
    } rows[]{
        {"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", 400},
        {"BREW / HTTP/3.0\r\n\r\n", 400},
        {"POST /echo/ HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n", 413},
        {"POST /echo/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2000001\r\n", 413},
        {"POST /echo/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        test::HTTPTestClient client{server};
        ASSERT_TRUE(client.Send(row.request));
        const auto reply{client.ReadReply()};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, row.status);
        EXPECT_EQ(reply->body, "");
        EXPECT_EQ(reply->Find("Cache-Control"), "no-store");
        EXPECT_TRUE(client.WaitClosed());
    }
}

TEST_F(HTTPServerTest, HandlerRegistry)
{
    Register("/", true, [](HTTPRequest* request, const std::string& path) { request->SendReply(HTTP_OK, "root[" + path + "]"); });
    Register("/wallet/", false, [](HTTPRequest* request, const std::string& path) { request->SendReply(HTTP_OK, "wallet[" + path + "]"); });
    Register("/rest/tx/", false, [](HTTPRequest* request, const std::string& path) { request->SendReply(HTTP_OK, "first[" + path + "]"); });
    Register("/rest/tx/", false, [](HTTPRequest* request, const std::string& path) { request->SendReply(HTTP_OK, "second[" + path + "]"); });
    test::HTTPTestClient client{Start()};
    const auto ask{[&](const std::string& request) {
        EXPECT_TRUE(client.Send(request));
        auto reply{client.ReadReply()};
        return reply ? std::to_string(reply->status) + " " + reply->body : "none";
    }};
    EXPECT_EQ(ask(Get("/")), "200 root[]");
    EXPECT_EQ(ask(Get("/wallet/w1")), "200 wallet[w1]");
    EXPECT_EQ(ask(Get("/WALLET/w1")), "404 ");
    EXPECT_EQ(ask(Get("/other")), "404 ");
    EXPECT_EQ(ask(Get("/rest/tx/abc.json?x=1")), "200 first[abc.json?x=1]");
    EXPECT_EQ(ask("PUT /wallet/p HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"), "200 wallet[p]");
    UnregisterHTTPHandler("/rest/tx/", false);
    EXPECT_EQ(ask(Get("/rest/tx/abc")), "200 second[abc]");
    UnregisterHTTPHandler("/rest/tx/", true); // no such entry: nothing changes
    EXPECT_EQ(ask(Get("/rest/tx/abc")), "200 second[abc]");
    EXPECT_EQ(ask("DELETE / HTTP/1.1\r\n\r\n"), "405 ");
}

TEST_F(HTTPServerTest, FailingHandlersGet500AndClose)
{
    Register("/std", true, [](HTTPRequest*, const std::string&) { throw std::runtime_error{"bad <thing>"}; });
    Register("/other", true, [](HTTPRequest*, const std::string&) { throw 42; });
    Register("/silent", true, [](HTTPRequest*, const std::string&) {});
    Register("/late", true, [](HTTPRequest* request, const std::string&) {
        request->SendReply(HTTP_OK, "done");
        throw std::runtime_error{"after the reply"};
    });
    const CService server{Start()};
    const struct {
        std::string target, body;
        bool closes;
        int status{500};
    } rows[]{{"/std", "bad <thing>", true}, {"/other", "unknown error", true}, {"/silent", "no reply", true}, {"/late", "done", false, 200}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        test::HTTPTestClient client{server};
        ASSERT_TRUE(client.Send(Get(row.target)));
        const auto reply{client.ReadReply()};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, row.status);
        EXPECT_EQ(reply->body, row.body);
        if (row.closes) {
            EXPECT_EQ(reply->All("Connection"), std::vector<std::string>{"close"});
            EXPECT_EQ(reply->Find("Cache-Control"), "no-store");
            EXPECT_EQ(reply->Find("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_TRUE(client.WaitClosed());
        }
    }
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Unexpected error while processing request for '/std'. Error msg: 'bad <thing>'")));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Unknown error while processing request for '/other'")));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("The handler for '/silent' returned without a reply")));
}

TEST_F(HTTPServerTest, IdleTimeoutIsStrictlyLonger)
{
    RegisterEcho();
    test::HTTPTestClient client{Start({"-rpcservertimeout=1"})};
    const auto asked{std::chrono::steady_clock::now()};
    ASSERT_TRUE(client.Send(Get("/echo/")));
    ASSERT_TRUE(client.ReadReply());
    EXPECT_TRUE(client.StaysQuiet(900ms));
    EXPECT_TRUE(client.WaitClosed(5s));
    EXPECT_GT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("HTTP client idle timeout 127.0.0.1:")));
}

TEST_F(HTTPServerTest, NoIdleTimeoutWhenDisabledOrHandling)
{
    Register("/slow", true, [&](HTTPRequest* request, const std::string&) {
        std::this_thread::sleep_for(2500ms);
        request->SendReply(HTTP_OK, "slow");
    });
    const CService server{Start({"-rpcservertimeout=1"})};
    test::HTTPTestClient slow{server};
    ASSERT_TRUE(slow.Send(Get("/slow")));
    const auto reply{slow.ReadReply()};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "slow");

    InterruptHTTPServer();
    StopHTTPServer();
    test::HTTPTestClient idle{Start({"-rpcservertimeout=0"})};
    EXPECT_TRUE(idle.StaysQuiet(2500ms));
    EXPECT_THAT(m_log.Lines(), Not(Contains(HasSubstr("idle timeout"))));
}

TEST_F(HTTPServerTest, MaxConnectionsLeavesTheRestInTheBacklog)
{
    RegisterEcho();
    const CService server{Start({"-rpcmaxconnections=1"})};
    auto first{std::make_unique<test::HTTPTestClient>(server)};
    ASSERT_TRUE(first->Send(Get("/echo/1")));
    ASSERT_TRUE(first->ReadReply());
    test::HTTPTestClient second{server};
    ASSERT_TRUE(second.Send(Get("/echo/2")));
    EXPECT_TRUE(second.StaysQuiet(300ms));
    first.reset();
    const auto reply{second.ReadReply()};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "GET 2 ");
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("(id=1)")));
}

TEST_F(HTTPServerTest, PeerOutsideTheAllowListIsClosedUnanswered)
{
    RegisterEcho();
    const CService server{Init()};
    // Only ::1 may connect, so a connection from 127.0.0.1 stands for a foreign network.
    g_active_http_server->m_allow_list = {CSubNet{test::NumericAddr("::1")}};
    StartHTTPServer();
    {
        test::HTTPTestClient client{server};
        client.Send(Get("/echo/"));
        EXPECT_FALSE(client.ReadReply());
        EXPECT_TRUE(client.WaitClosed());
    }
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Connection from 127.0.0.1:")));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("rejected: Client network is not allowed HTTP access")));
    EXPECT_THAT(m_log.Lines(), Not(Contains(HasSubstr("HTTP Connection accepted"))));

    // The allowed peer's connection is the first adopted one: the rejected one took no id.
    for (const CService& address : g_active_http_server->ListeningAddresses()) {
        if (!address.IsIPv6()) continue;
        test::HTTPTestClient client{address};
        ASSERT_TRUE(client.Send(Get("/echo/v6")));
        const auto reply{client.ReadReply()};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "GET v6 ");
        EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("HTTP Connection accepted from [::1]:")));
        EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("(id=0)")));
    }
}

TEST_F(HTTPServerTest, FullWorkQueueAnswers503)
{
    Gate gate;
    std::atomic<int> started{0};
    Register("/block", true, [&](HTTPRequest* request, const std::string&) {
        ++started;
        gate.Wait();
        request->SendReply(HTTP_OK, "released");
    });
    const CService server{Start({"-rpcthreads=1", "-rpcworkqueue=1"})};
    test::HTTPTestClient busy{server}, queued{server}, refused{server};
    ASSERT_TRUE(busy.Send(Get("/block")));
    while (started == 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(queued.Send(Get("/block")));
    while (g_http_worker_pool.WorkQueueSize() == 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(refused.Send(Get("/block")));
    const auto reply{refused.ReadReply()};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "Work queue depth exceeded");
    gate.Open();
    for (test::HTTPTestClient* client : {&busy, &queued}) {
        const auto released{client->ReadReply()};
        ASSERT_TRUE(released);
        EXPECT_EQ(released->body, "released");
    }
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Request rejected because http work queue depth exceeded")));
}

TEST_F(HTTPServerTest, InterruptedServerRejectsEverything)
{
    RegisterEcho();
    test::HTTPTestClient client{Start()};
    InterruptHTTPServer();
    for (const std::string& request : {Get("/echo/x"), Get("/nowhere"), std::string{"DELETE /echo/ HTTP/1.1\r\n\r\n"}}) {
        ASSERT_TRUE(client.Send(request));
        const auto reply{client.ReadReply()};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 503);
        EXPECT_EQ(reply->body, "");
    }
}

TEST_F(HTTPServerTest, StopWaitsForRepliesButNotForIdleClients)
{
    Register("/slow", true, [](HTTPRequest* request, const std::string&) {
        std::this_thread::sleep_for(300ms);
        request->SendReply(HTTP_OK, "finished");
    });
    const CService server{Start()};
    test::HTTPTestClient idle{server}, working{server};
    ASSERT_TRUE(idle.Send(Get("/slow")));
    ASSERT_TRUE(idle.ReadReply());
    ASSERT_TRUE(working.Send(Get("/slow")));
    std::this_thread::sleep_for(100ms);
    const auto start{std::chrono::steady_clock::now()};
    InterruptHTTPServer();
    StopHTTPServer();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const auto reply{working.ReadReply()};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "finished");
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_THAT(m_log.Lines(), Not(Contains(HasSubstr("Force-disconnecting"))));
}

TEST_F(HTTPServerTest, StopWithAStuckClientIsBounded)
{
    // The idle timeout (30 s by default) would race the 30 s stop deadline.
    test::HTTPTestClient stuck{Start({"-rpcservertimeout=0"})};
    ASSERT_TRUE(stuck.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(100ms);
    const auto start{std::chrono::steady_clock::now()};
    InterruptHTTPServer();
    StopHTTPServer();
    const auto took{std::chrono::steady_clock::now() - start};
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 40s); // the margin allows for a loaded test machine
    EXPECT_TRUE(stuck.WaitClosed());
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Timeout waiting for HTTP clients to disconnect gracefully, continuing shutdown")));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Force-disconnecting 1 HTTP client(s) that did not disconnect gracefully")));
}

TEST_F(HTTPServerTest, ClientResettingMidReplyLeavesTheServerRunning)
{
    const std::string big(10'000'000, 'x');
    Register("/big", true, [&](HTTPRequest* request, const std::string&) { request->SendReply(HTTP_OK, big); });
    RegisterEcho();
    const CService server{Start()};
    for (int i{0}; i < 3; ++i) {
        test::HTTPTestClient client{server};
        ASSERT_TRUE(client.Send(Get("/big")));
        EXPECT_FALSE(client.StaysQuiet(5s));
        client.Reset();
    }
    test::HTTPTestClient after{server};
    ASSERT_TRUE(after.Send(Get("/big") + Get("/echo/ok")));
    auto reply{after.ReadReply()};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), big.size());
    reply = after.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "GET ok ");
}

TEST_F(HTTPServerTest, DefaultBindIsLoopback)
{
    Init({"-rpcbind=127.0.0.2"});
    std::vector<std::string> bound;
    for (const CService& address : g_active_http_server->ListeningAddresses()) bound.push_back(address.ToAddrString());
    if (HaveIPv6Loopback()) {
        EXPECT_EQ(bound, (std::vector<std::string>{"::1", "127.0.0.1"}));
    } else {
        EXPECT_EQ(bound, std::vector<std::string>{"127.0.0.1"});
    }
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone to connect")));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Binding RPC on address ::1 port 0")));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Allowing HTTP connections from: 127.0.0.0/8 ::1/128 \n")));
}

TEST_F(HTTPServerTest, BindOptions)
{
    const struct {
        std::vector<std::string> options;
        bool result;
        std::vector<std::string> bound;
        std::string log;
    } rows[]{
        {{"-rpcallowip=192.168.0.0/16"}, true, {"127.0.0.1"}, "Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense"},
        {{"-rpcallowip=10.0.0.0/8", "-rpcbind=127.0.0.1", "-rpcbind=localhost"}, true, {"127.0.0.1"},
         "Could not bind RPC on address localhost port 0: Address lookup failed."},
        {{"-rpcallowip=10.0.0.0/8", "-rpcbind=localhost"}, false, {}, "Unable to bind any endpoint for RPC server"},
        {{"-rpcallowip=10.0.0.0/8", "-rpcbind=127.0.0.1:abc"}, false, {}, "Invalid port specified in -rpcbind: '127.0.0.1:abc'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.options.back());
        g_option_registry.ResetRegistry();
        SetOptions(row.options);
        g_option_registry.ForceSetOption("-rpcport", "0");
        EXPECT_EQ(InitHTTPServer(), row.result);
        std::vector<std::string> bound;
        for (const CService& address : g_active_http_server->ListeningAddresses()) {
            if (address.IsIPv4()) bound.push_back(address.ToAddrString());
        }
        EXPECT_EQ(bound, row.bound);
        EXPECT_THAT(m_log.Lines(), Contains(HasSubstr(row.log)));
    }
}

TEST_F(HTTPServerTest, InvalidAllowIPIsAStartupError)
{
    std::vector<std::string> messages;
    auto connection{g_ui_signals.ThreadSafeMessageBox.connect(
        [&](const bilingual_str& message, uint32_t) { messages.push_back(message.original); })};
    SetOptions({"-rpcport=0", "-rpcallowip=10.0.0.0/8", "-rpcallowip=not-a-subnet"});
    EXPECT_FALSE(InitHTTPServer());
    connection.disconnect();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0], "Invalid -rpcallowip subnet specification: not-a-subnet. Valid values are a single IP (e.g. 1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.");
    EXPECT_TRUE(g_active_http_server->ListeningAddresses().empty());
}

TEST_F(HTTPServerTest, TakenPortIsReported)
{
    const PortBlocker v4{"127.0.0.1", 0};
    ASSERT_TRUE(v4.Ok());
    const uint16_t port{v4.Port()};
    const bool have_v6{HaveIPv6Loopback()};
    const PortBlocker v6{"::1", port};
    if (have_v6 && !v6.Ok()) GTEST_SKIP() << "port " << port << " is taken on ::1 by someone else";
    SetOptions({"-rpcport=" + std::to_string(port)});
    EXPECT_FALSE(InitHTTPServer());
    const std::string text{"127.0.0.1:" + std::to_string(port)};
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Binding RPC on address " + text + " failed: Unable to bind to " + text +
                                                  " on this computer. Varnel Core is probably already running.")));
    EXPECT_THAT(m_log.Lines(), Contains(HasSubstr("Unable to bind any endpoint for RPC server")));
}

TEST_F(HTTPServerTest, ZeroLimitsActAsOne)
{
    Start({"-rpcthreads=0", "-rpcworkqueue=0", "-rpcmaxconnections=0"});
    EXPECT_EQ(g_work_queue_depth.load(), 1);
    EXPECT_EQ(g_active_http_server->m_max_connections, 1);
    EXPECT_EQ(g_http_worker_pool.WorkersCount(), 1U);
}

} // namespace

namespace {

/** A connection over a scripted socket whose peer has sent `input`. */
std::shared_ptr<HTTPRemoteClient> ScriptedClient(const std::shared_ptr<test::ScriptedSock>& sock)
{
    auto client{std::make_shared<HTTPRemoteClient>(0, CService{}, sock, nullptr)};
    client->Receive();
    return client;
}

TEST(HTTPRemoteClientTest, OneRequestAtATimeAndNotAheadOfUnsentReplies)
{
    auto sock{std::make_shared<test::ScriptedSock>(std::deque<std::string>{Get("/1") + Get("/2") + Get("/3")}, false)};
    const auto client{ScriptedClient(sock)};
    auto first{HTTPRemoteClient::TryReadRequest(client)};
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Target(), "/1");
    EXPECT_FALSE(HTTPRemoteClient::TryReadRequest(client));
    EXPECT_FALSE(client->WantsToReceive());

    // A reply the peer does not read holds the next request back while more than the body limit waits.
    sock->m_max_send = 0;
    first->SendReply(HTTP_OK, std::string(quenta_http::MAX_BODY_SIZE, 'r'));
    EXPECT_TRUE(client->SendReady());
    EXPECT_FALSE(HTTPRemoteClient::TryReadRequest(client));
    sock->m_max_send = 1 << 20;
    EXPECT_TRUE(client->MaybeSendBytesFromBuffer());
    auto second{HTTPRemoteClient::TryReadRequest(client)};
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Target(), "/2");

    // Nothing after a reply that closes the connection is served.
    second->AddReplyHeader("Connection", "close");
    second->SendReply(HTTP_OK, "");
    EXPECT_FALSE(HTTPRemoteClient::TryReadRequest(client));
    while (client->SendReady()) client->MaybeSendBytesFromBuffer();
    EXPECT_TRUE(client->m_disconnect);
}

TEST(HTTPRemoteClientTest, DropRules)
{
    using std::chrono::seconds;
    const auto steady_now{[] { return std::chrono::duration_cast<seconds>(SteadyClockNow().time_since_epoch()); }};
    // The connection's last activity is the whole second `now`: retried when a second boundary falls in between.
    std::shared_ptr<HTTPRemoteClient> client;
    seconds now;
    do {
        now = steady_now();
        client = ScriptedClient(std::make_shared<test::ScriptedSock>(std::deque<std::string>{Get("/")}, false));
    } while (steady_now() != now);
    EXPECT_FALSE(client->MaybeDisconnect(now + seconds{30}, seconds{30}, false));
    EXPECT_TRUE(client->MaybeDisconnect(now + seconds{31}, seconds{30}, false));
    EXPECT_FALSE(client->MaybeDisconnect(now + seconds{1000}, seconds{0}, false));
    // Busy (bytes arrived, no reply sent yet) survives shutdown; a handled request is safe from idleness.
    EXPECT_FALSE(client->MaybeDisconnect(now, seconds{30}, true));
    const auto request{HTTPRemoteClient::TryReadRequest(client)};
    ASSERT_TRUE(request);
    EXPECT_FALSE(client->MaybeDisconnect(now + seconds{1000}, seconds{30}, false));
    request->SendReply(HTTP_OK, "");
    EXPECT_TRUE(client->MaybeDisconnect(now, seconds{30}, true));
    EXPECT_TRUE(client->MaybeDisconnect(now + seconds{1000}, seconds{30}, false));
}

} // namespace
