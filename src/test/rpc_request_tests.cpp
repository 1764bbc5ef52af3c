// Reading JSON-RPC request objects and building reply, request and batch values.
#include <rpc/request.h>

#include <logging.h>
#include <test/util/log_capture.h>
#include <test/util/rpc_error.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.Parse(text)) << text;
    return value;
}

std::string Text(const std::optional<UniValue>& id) { return id ? id->WriteText() : "absent"; }

TEST(JSONRPCRequestParse, AcceptsWellFormedRequests)
{
    struct Case {
        std::string body;
        std::string id;
        JSONRPCProtocol version;
        std::string params;
        bool notification;
    };
    const Case cases[]{
        {R"({"method":"getblockcount"})", "absent", JSONRPCProtocol::Legacy, "[]", false},
        {R"({"jsonrpc":"2.0","method":"getblockcount"})", "absent", JSONRPCProtocol::Version2, "[]", true},
        {R"({"jsonrpc":"2.0","method":"m","id":null})", "null", JSONRPCProtocol::Version2, "[]", false},
        {R"({"jsonrpc":"1.0","method":"m","id":1,"params":[1,2]})", "1", JSONRPCProtocol::Legacy, "[1,2]", false},
        {R"({"jsonrpc":null,"method":"m","id":"x","params":{"a":1}})", R"("x")", JSONRPCProtocol::Legacy, R"({"a":1})", false},
        {R"({"method":"m","params":null,"id":[1]})", "[1]", JSONRPCProtocol::Legacy, "[]", false},
    };
    for (const Case& c : cases) {
        JSONRPCRequest request;
        request.parse(Json(c.body));
        EXPECT_EQ(request.method, c.body.find("getblockcount") != std::string::npos ? "getblockcount" : "m") << c.body;
        EXPECT_EQ(Text(request.id), c.id) << c.body;
        EXPECT_EQ(request.version, c.version) << c.body;
        EXPECT_EQ(request.params.WriteText(), c.params) << c.body;
        EXPECT_EQ(request.IsNotification(), c.notification) << c.body;
    }
}

TEST(JSONRPCRequestParse, RejectsMalformedRequestsKeepingWhatWasRead)
{
    struct Case {
        std::string body;
        std::string message;
        std::string id_after; // the id the record holds after the failure
    };
    const Case cases[]{
        {R"({"jsonrpc":2,"method":"m","id":3})", "jsonrpc field must be a string", "3"},
        {R"({"jsonrpc":"2.1","method":"m","id":4})", "JSON-RPC version not supported", "4"},
        {R"({"method":null,"id":5})", "Missing method", "5"},
        {R"({"id":6})", "Missing method", "6"},
        {R"({"method":5})", "Method must be a string", "absent"},
        {R"({"method":"m","params":5,"id":7})", "Params must be an array or object", "7"},
        {R"({"method":"m","params":"x"})", "Params must be an array or object", "absent"},
        {R"([{"method":"m"}])", "Invalid Request object", R"("before")"},
        {R"("text")", "Invalid Request object", R"("before")"},
    };
    for (const Case& c : cases) {
        JSONRPCRequest request;
        request.id = UniValue{"before"};
        request.method = "old";
        EXPECT_TRUE(test::ThrowsJSONRPCError([&] { request.parse(Json(c.body)); }, -32600, c.message)) << c.body;
        EXPECT_EQ(Text(request.id), c.id_after) << c.body;
    }
    // A version fault is found before the method is read, so the method keeps its old value.
    JSONRPCRequest request;
    request.method = "old";
    EXPECT_THROW(request.parse(Json(R"({"jsonrpc":"3","method":"new"})")), UniValue);
    EXPECT_EQ(request.method, "old");
    EXPECT_EQ(request.version, JSONRPCProtocol::Legacy);
}

TEST(JSONRPCRequestParse, LogsMethodUserAndIdWithOptionalPeer)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::RPC);
    JSONRPCRequest request;
    request.auth_user = "alice";
    request.peer_address = "127.0.0.1:5";
    request.parse(Json(R"({"method":"get\u0001count","id":"a\u0002b"})"));
    request.parse(Json(R"({"method":"m","id":true})"));
    request.parse(Json(R"({"method":"m","id":false})"));
    g_log_ip_addresses = true;
    request.parse(Json(R"({"method":"m","id":null})"));
    g_log_ip_addresses = false;
    const auto lines{log.Lines()};
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_NE(lines[0].find("ThreadRPCServer method=getcount user=alice id=ab"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("ThreadRPCServer method=m user=alice id=1"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("ThreadRPCServer method=m user=alice id=\n")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("ThreadRPCServer method=m user=alice peeraddr=127.0.0.1:5 id=\n")) << lines[3];
}

TEST(JSONRPCReply, HasTheKeysOfItsConduct)
{
    const UniValue error{MakeJSONRPCError(-1, "e")};
    EXPECT_EQ(error.WriteText(), R"({"code":-1,"message":"e"})");
    EXPECT_EQ(MakeJSONRPCReply(5, {}, UniValue{1}, JSONRPCProtocol::Legacy).WriteText(), R"({"result":5,"error":null,"id":1})");
    EXPECT_EQ(MakeJSONRPCReply({}, error, UniValue{1}, JSONRPCProtocol::Legacy).WriteText(),
              R"({"result":null,"error":{"code":-1,"message":"e"},"id":1})");
    EXPECT_EQ(MakeJSONRPCReply(5, {}, UniValue{1}, JSONRPCProtocol::Version2).WriteText(), R"({"jsonrpc":"2.0","result":5,"id":1})");
    EXPECT_EQ(MakeJSONRPCReply({}, error, UniValue{}, JSONRPCProtocol::Version2).WriteText(),
              R"({"jsonrpc":"2.0","error":{"code":-1,"message":"e"},"id":null})");
    EXPECT_EQ(MakeJSONRPCReply({}, {}, std::nullopt, JSONRPCProtocol::Version2).WriteText(), R"({"jsonrpc":"2.0","result":null})");
    EXPECT_EQ(MakeJSONRPCRequest("m", Json("[1]"), UniValue{"x"}).WriteText(),
              R"({"method":"m","params":[1],"id":"x","jsonrpc":"2.0"})");
}

TEST(OrderBatchReplies, SortsByIdAndRejectsMalformedBatches)
{
    const auto ordered{OrderBatchReplies(Json(R"([{"id":1,"r":"b"},{"id":0,"r":"a"}])"))};
    ASSERT_EQ(ordered.size(), 2U);
    EXPECT_EQ(ordered[0].WriteText(), R"({"id":0,"r":"a"})");
    EXPECT_EQ(ordered[1].WriteText(), R"({"id":1,"r":"b"})");
    EXPECT_TRUE(OrderBatchReplies(Json("[]")).empty());
    const auto twice{OrderBatchReplies(Json(R"([{"id":0,"r":1},{"id":0,"r":2}])"))};
    EXPECT_EQ(twice[0].WriteText(), R"({"id":0,"r":2})");
    EXPECT_TRUE(twice[1].IsNull());

    const std::pair<std::string, std::string> bad[]{
        {"{}", "Batch must be an array"},
        {"[5]", "Batch member must be an object"},
        {R"([{"id":-1}])", "Batch member id is larger than batch size"},
        {R"([{"id":2},{"id":0}])", "Batch member id is larger than batch size"},
        {R"([{"id":1.5}])", "JSON integer out of range"},
        {R"([{"id":4294967296}])", "JSON integer out of range"},
    };
    for (const auto& [body, message] : bad) {
        try {
            OrderBatchReplies(Json(body));
            ADD_FAILURE() << body;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, message) << body;
        }
    }
    EXPECT_THROW(OrderBatchReplies(Json(R"([{"id":"0"}])")), UniValue::type_error);
}

} // namespace
