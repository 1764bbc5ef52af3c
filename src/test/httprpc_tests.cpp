// The JSON-RPC endpoint over real loopback connections: methods, credentials,
// parse errors, legacy and 2.0 conduct, notifications, batches and whitelists.
#include <httprpc.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <httphandlers.h>
#include <httpserver.h>
#include <rpc/auth.h>
#include <rpc/method.h>
#include <rpc/server.h>
#include <test/util/http_client.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// HMAC-SHA256 keyed with "salt" over "secret", in lower-case hex.
const std::string SECRET_HASH{"98e5340f0f4f96d2b80c2a90da0d03cf46c35e9492918cc7af73d9a39efa5981"};

std::atomic<int> g_calls{0};

RPCMethod getblockcount()
{
    return RPCMethod{"getblockcount", "Returns a fixed height.", {}, RPCResult{RPCResult::Type::NUM, "", ""}, RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
                         ++g_calls;
                         return 7;
                     }};
}

RPCMethod getbestblockhash()
{
    return RPCMethod{"getbestblockhash", "Returns a fixed hash.", {}, RPCResult{RPCResult::Type::STR, "", ""}, RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
                         ++g_calls;
                         return "00";
                     }};
}

class HTTPRPCTest : public ::testing::Test
{
protected:
    HTTPRPCTest()
    {
        SelectBaseChainParams(ChainType::CHAIN_REGTEST);
        ResetRPCServerStateForTesting();
        FinishRPCWarmup();
        ResetRPCAuthenticationForTesting();
        g_rpc_table.appendCommand("getblockcount", &m_getblockcount);
        g_rpc_table.appendCommand("getbestblockhash", &m_getbestblockhash);
        g_calls = 0;
    }
    ~HTTPRPCTest() override
    {
        InterruptHTTPServer();
        StopHTTPRPC();
        StopHTTPServer();
        g_active_http_server.reset();
        g_rpc_table.removeCommand("getblockcount", &m_getblockcount);
        g_rpc_table.removeCommand("getbestblockhash", &m_getbestblockhash);
        ResetRPCAuthenticationForTesting();
        ResetRPCServerStateForTesting();
        g_option_registry.ResetRegistry();
        g_option_registry.SetUnknownOptionFlags(std::nullopt);
        g_option_registry.ClearCachedPaths();
    }

    /** Starts the server and the endpoint with alice:secret and `options`; the IPv4 endpoint. */
    CService Start(std::vector<std::string> options = {})
    {
        g_option_registry.ResetRegistry();
        g_option_registry.SetUnknownOptionFlags(ArgsManager::ANY_VALUE);
        options.insert(options.begin(), {"test", "-regtest", "-datadir=" + PathToString(m_dir.path()), "-rpcport=0",
                                         "-norpccookiefile", "-rpcauth=alice:salt$" + SECRET_HASH,
                                         "-rpcauth=bob:salt$" + SECRET_HASH});
        std::vector<const char*> argv;
        for (const std::string& option : options) argv.push_back(option.c_str());
        std::string error;
        EXPECT_TRUE(g_option_registry.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        g_option_registry.ClearCachedPaths();
        EXPECT_TRUE(InitHTTPServer());
        EXPECT_TRUE(StartHTTPRPC(std::any{}));
        StartHTTPServer();
        for (const CService& address : g_active_http_server->ListeningAddresses()) {
            if (address.IsIPv4()) return address;
        }
        ADD_FAILURE() << "no IPv4 listener";
        return {};
    }

public:
    static std::string Request(const std::string& method, const std::string& body, const std::string& user = "alice:secret",
                               const std::string& target = "/")
    {
        std::string text{method + " " + target + " HTTP/1.1\r\nHost: x\r\n"};
        if (!user.empty()) text += "Authorization: Basic " + EncodeBase64(user) + "\r\n";
        return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    static test::HTTPTestReply Exchange(const CService& address, const std::string& request)
    {
        test::HTTPTestClient client{address};
        EXPECT_TRUE(client.Send(request));
        auto reply{client.ReadReply()};
        EXPECT_TRUE(reply);
        return reply.value_or(test::HTTPTestReply{});
    }

protected:
    CRPCCommand m_getblockcount{"blockchain", &getblockcount};
    CRPCCommand m_getbestblockhash{"blockchain", &getbestblockhash};
    test::TempDir m_dir;
    test::LogCapture m_log;
};

struct Row {
    std::string body;
    int status;
    std::string reply; // exact body without the final newline; empty: no body
};

void CheckRows(const CService& address, const std::vector<Row>& rows, const std::string& user = "alice:secret")
{
    for (const Row& row : rows) {
        const auto reply{HTTPRPCTest::Exchange(address, HTTPRPCTest::Request("POST", row.body, user))};
        EXPECT_EQ(reply.status, row.status) << row.body;
        if (row.reply.empty()) {
            EXPECT_EQ(reply.body, "") << row.body;
            EXPECT_FALSE(reply.Find("Content-Type") == std::optional<std::string>{"application/json"}) << row.body;
        } else {
            EXPECT_EQ(reply.body, row.reply + "\n") << row.body;
            EXPECT_EQ(reply.Find("Content-Type"), std::optional<std::string>{"application/json"}) << row.body;
        }
    }
}

TEST_F(HTTPRPCTest, AnswersBodiesWithStatusAndExactReply)
{
    const CService address{Start()};
    CheckRows(address, std::vector<Row>{
        {"", 500, R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})"},
        {"{", 500, R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})"},
        {"5", 500, R"({"result":null,"error":{"code":-32700,"message":"Top-level object parse error"},"id":null})"},
        {R"({"method":"getblockcount","id":1})", 200, R"({"result":7,"error":null,"id":1})"},
        {R"({"method":"getblockcount"})", 200, R"({"result":7,"error":null})"},
        {R"({"method":"nosuch","id":1})", 404, R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"nosuch","id":1})", 200, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"getblockcount"})", 204, ""},
        {R"({"jsonrpc":"2.0","id":1})", 400, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Missing method"},"id":1})"},
        {"[]", 200, "[]"},
        {R"([{"jsonrpc":"2.0","method":"getblockcount"}])", 204, ""},
        {"[5]", 200, R"([{"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null}])"},
        {R"([{"jsonrpc":"2.0","id":7,"method":"getblockcount"},5])", 200,
         R"([{"jsonrpc":"2.0","result":7,"id":7},{"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null}])"},
        {R"([{"id":1}])", 200, R"([{"result":null,"error":{"code":-32600,"message":"Missing method"},"id":1}])"},
        {R"([{"method":"getblockcount","id":0},{"method":"nosuch","id":1}])", 200,
         R"([{"result":7,"error":null,"id":0},{"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1}])"},
    });
    // The notifications ran although nothing answered them.
    EXPECT_EQ(g_calls.load(), 6);
}

TEST_F(HTTPRPCTest, RefusesOtherMethodsAndMissingOrWrongCredentials)
{
    const CService address{Start()};
    const auto get{Exchange(address, Request("GET", ""))};
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "JSONRPC server handles only POST requests");

    const std::string body{R"({"method":"getblockcount","id":1})"};
    auto start{std::chrono::steady_clock::now()};
    const auto anonymous{Exchange(address, Request("POST", body, ""))};
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.Find("WWW-Authenticate"), std::optional<std::string>{"Basic realm=\"jsonrpc\""});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);

    for (const std::string& user : std::vector<std::string>{"alice:wrong", "alice" + std::string(256, 'x') + ":secret", "alicex:secret"}) {
        start = std::chrono::steady_clock::now();
        const auto refused{Exchange(address, Request("POST", body, user))};
        EXPECT_EQ(refused.status, 401) << user;
        EXPECT_EQ(refused.body, "");
        EXPECT_TRUE(refused.Find("WWW-Authenticate")) << user;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << user;
    }
    EXPECT_EQ(g_calls.load(), 0);
    bool warned{false};
    for (const std::string& line : m_log.Lines()) warned |= line.find("ThreadRPCServer incorrect password attempt from 127.0.0.1:") != std::string::npos;
    EXPECT_TRUE(warned);

    const auto wallet{Exchange(address, Request("POST", body, "bob:secret", "/wallet/w1"))};
    EXPECT_EQ(wallet.status, 200);
    EXPECT_EQ(wallet.body, "{\"result\":7,\"error\":null,\"id\":1}\n");
}

TEST_F(HTTPRPCTest, WhitelistsRefuseBeforeAnythingRuns)
{
    const CService address{Start({"-rpcwhitelist=alice:getblockcount", "-rpcwhitelistdefault=0"})};
    CheckRows(address, std::vector<Row>{
        {R"({"method":"getblockcount","id":1})", 200, R"({"result":7,"error":null,"id":1})"},
        {R"({"method":"getbestblockhash","id":1})", 403, ""},
        {R"([{"method":"getblockcount","id":1},{"method":"getbestblockhash","id":2}])", 403, ""},
        {"[5]", 400, R"({"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null})"},
        {R"([{"id":1}])", 500, R"({"result":null,"error":{"code":-32700,"message":"JSON value of type null is not of expected type string"},"id":null})"},
        {"{", 500, R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})"},
    });
    EXPECT_EQ(g_calls.load(), 1);
    // bob has no whitelist and the default is off: he may call anything.
    CheckRows(address, std::vector<Row>{
        {R"({"method":"getbestblockhash","id":1})", 200, R"({"result":"00","error":null,"id":1})"},
        {"[5]", 200, R"([{"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null}])"},
    }, "bob:secret");
}

TEST_F(HTTPRPCTest, WhitelistDefaultRefusesUsersWithoutOne)
{
    const CService address{Start({"-rpcwhitelist=alice:getblockcount"})};
    CheckRows(address, std::vector<Row>{
        {R"({"method":"getblockcount","id":1})", 403, ""},
        {"5", 403, ""},
        {"{", 500, R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})"},
    }, "bob:secret");
    EXPECT_EQ(g_calls.load(), 0);
}

TEST_F(HTTPRPCTest, BadPasswordFloodKeepsNoWorkerAsleep)
{
    const CService address{Start({"-rpcthreads=4"})};
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> attackers;
    for (int i{0}; i < 8; ++i) {
        attackers.emplace_back([&] {
            test::HTTPTestClient client{address};
            while (!done) {
                const auto start{std::chrono::steady_clock::now()};
                if (!client.Send(Request("POST", R"({"method":"getblockcount"})", "alice:wrong"))) return;
                const auto reply{client.ReadReply()};
                if (!reply || reply->status != 401) return;
                // Each refusal still waits its full delay.
                if (std::chrono::steady_clock::now() - start >= 250ms) ++refused;
            }
        });
    }
    std::this_thread::sleep_for(100ms); // every attacker has a refusal pending
    test::HTTPTestClient client{address};
    const auto start{std::chrono::steady_clock::now()};
    ASSERT_TRUE(client.Send(Request("POST", R"({"method":"getblockcount","id":1})")));
    const auto reply{client.ReadReply()};
    const auto elapsed{std::chrono::steady_clock::now() - start};
    done = true;
    for (std::thread& attacker : attackers) attacker.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_LT(elapsed, 100ms);
    EXPECT_GE(refused.load(), 8);
}

} // namespace
