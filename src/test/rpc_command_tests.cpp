// RPC command entries made from method factories, and request records.
#include <rpc/command.h>
#include <rpc/method.h>
#include <rpc/request.h>
#include <test/util/rpc_error.h>

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <thread>
#include <vector>

namespace {

using Type = RPCArg::Type;
constexpr auto REQUIRED{RPCArg::Requirement::REQUIRED};
constexpr auto OPTIONAL{RPCArg::Requirement::OPTIONAL};

RPCMethod echo()
{
    return RPCMethod{"echo", "Returns its argument doubled.",
                     {
                         {"first", Type::NUM, OPTIONAL, ""},
                         {"a|b", Type::NUM, REQUIRED, ""},
                         {"options", Type::OBJ_NAMED_PARAMS, OPTIONAL, "",
                          {{"x", Type::STR, OPTIONAL, ""}, {"y|z", Type::BOOL, OPTIONAL, ""}}},
                     },
                     RPCResult{RPCResult::Type::NUM, "", ""}, RPCExamples{""},
                     [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
                         const int32_t a{self.ArgValue<int32_t>(1)};
                         if (a < 0) throw MakeJSONRPCError(-8, "negative");
                         return 2 * a;
                     }};
}

RPCMethod nothing()
{
    return RPCMethod{"nothing", "Returns null.", {}, RPCResult{RPCResult::Type::JSON_NULL, "", ""}, RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest&) { return UniValue{}; }};
}

JSONRPCRequest Call(std::vector<UniValue> params)
{
    JSONRPCRequest request;
    request.params = UniValue{UniValue::VARR};
    for (auto& p : params) request.params.Append(std::move(p));
    return request;
}

TEST(RpcCommandTests, EntryFromFactory)
{
    const CRPCCommand entry{"control", echo};
    EXPECT_EQ(entry.category, "control");
    EXPECT_EQ(entry.name, "echo");
    const std::vector<std::pair<std::string, bool>> names{{"first", false}, {"a|b", false}, {"x", true}, {"y|z", true}, {"options", false}};
    EXPECT_EQ(entry.arg_names, names);
    EXPECT_EQ(entry.method_factory, &echo);

    const CRPCCommand again{"other", echo};
    EXPECT_EQ(again.unique_id, entry.unique_id);
    EXPECT_EQ(again.arg_names, entry.arg_names);
    EXPECT_NE(CRPCCommand("control", nothing).unique_id, entry.unique_id);

    // A copy is independent of the original; the actor may be replaced.
    CRPCCommand copy{entry};
    copy.actor = [](const JSONRPCRequest&, UniValue&, bool) { return false; };
    UniValue result;
    EXPECT_TRUE(entry.actor(Call({UniValue{}, UniValue{4}}), result, false));
    EXPECT_EQ(result.GetText(), "8");
}

TEST(RpcCommandTests, ActorResults)
{
    const CRPCCommand null_result{"control", nothing};
    UniValue result{"stale"};
    EXPECT_TRUE(null_result.actor(Call({}), result, true));
    EXPECT_TRUE(result.IsNull());

    const CRPCCommand entry{"control", echo};
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { entry.actor(Call({UniValue{}, UniValue{-1}}), result, true); }, -8, "negative"));
    EXPECT_THROW(entry.actor(Call({}), result, true), HelpResult);
}

TEST(RpcCommandTests, ActorOnTwoThreads)
{
    const CRPCCommand entry{"control", echo};
    const auto work = [&](int base, std::vector<int>& out) {
        for (int i{0}; i < 200; ++i) {
            UniValue result;
            entry.actor(Call({UniValue{}, UniValue{base + i}}), result, true);
            out.push_back(result.GetInteger<int>());
        }
    };
    std::vector<int> first;
    std::vector<int> second;
    std::thread t1{work, 0, std::ref(first)};
    std::thread t2{work, 1000, std::ref(second)};
    t1.join();
    t2.join();
    for (int i{0}; i < 200; ++i) {
        EXPECT_EQ(first[i], 2 * i);
        EXPECT_EQ(second[i], 2 * (1000 + i));
    }
}

TEST(RpcCommandTests, RequestCopies)
{
    JSONRPCRequest without_id;
    without_id.id.reset();
    without_id.method = "m";
    EXPECT_FALSE(JSONRPCRequest{without_id}.id.has_value());

    int node{0};
    JSONRPCRequest request;
    request.id = UniValue{7};
    request.params = UniValue{UniValue::VARR};
    request.params.Append("p");
    request.context = &node;
    request.mode = JSONRPCRequest::HELP;
    request.version = JSONRPCProtocol::Version2;
    JSONRPCRequest copy{request};
    request.params.Append("later");
    EXPECT_EQ(copy.id->GetText(), "7");
    EXPECT_EQ(copy.params.Size(), 1u);
    EXPECT_EQ(std::any_cast<int*>(copy.context), &node);
    EXPECT_EQ(copy.mode, JSONRPCRequest::HELP);
    EXPECT_EQ(copy.version, JSONRPCProtocol::Version2);
    EXPECT_FALSE(JSONRPCRequest{}.context.has_value());
    EXPECT_TRUE(JSONRPCRequest{}.id->IsNull());
}

} // namespace
