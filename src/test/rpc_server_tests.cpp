// The RPC command table: dispatch, named parameters, warm-up and running
// state, and the built-in control methods.
#include <rpc/server.h>

#include <common/args.h>
#include <node/context.h>
#include <rpc/method.h>
#include <rpc/server_util.h>
#include <test/util/rpc_error.h>
#include <util/check.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {


UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.Parse(text)) << text;
    return value;
}

/** An entry whose actor records the params it was given and answers with a fixed handled flag. */
struct RecordingCommand {
    explicit RecordingCommand(std::string name, std::vector<std::pair<std::string, bool>> args = {}, bool handles = true)
        : command{"test", &Placeholder}
    {
        command.name = std::move(name);
        command.arg_names = std::move(args);
        command.actor = [this, handles](const JSONRPCRequest& request, UniValue& result, bool last) {
            params = request.params;
            last_flag = last;
            result = UniValue{command.name};
            return handles;
        };
    }
    static RPCMethod Placeholder()
    {
        return RPCMethod{"placeholder", "A test entry.", {}, RPCResult{RPCResult::Type::ANY, "", ""}, RPCExamples{""},
                         [](const RPCMethod&, const JSONRPCRequest&) { return UniValue{}; }};
    }
    CRPCCommand command;
    UniValue params;
    bool last_flag{false};
};

class RPCServerTest : public ::testing::Test
{
protected:
    RPCServerTest()
    {
        ResetRPCServerStateForTesting();
        FinishRPCWarmup();
        g_option_registry.ResetRegistry();
        g_option_registry.SetUnknownOptionFlags(ArgsManager::ANY_VALUE);
    }
    ~RPCServerTest() override
    {
        for (const auto& [name, command] : m_added) g_rpc_table.removeCommand(name, command);
        ResetRPCServerStateForTesting();
    }
    void Add(const std::string& name, const CRPCCommand* command)
    {
        g_rpc_table.appendCommand(name, command);
        m_added.emplace_back(name, command);
    }
    static UniValue Call(const std::string& method, const std::string& params, std::any context = {})
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = Json(params);
        request.context = std::move(context);
        return g_rpc_table.executeRequest(request);
    }

    std::vector<std::pair<std::string, const CRPCCommand*>> m_added;
};

TEST_F(RPCServerTest, TriesEntriesInOrderUntilOneHandles)
{
    RecordingCommand first{"multi", {}, false};
    RecordingCommand second{"multi", {}, true};
    Add("multi", &first.command);
    Add("multi", &second.command);
    EXPECT_EQ(Call("multi", "[]").GetText(), "multi");
    EXPECT_FALSE(first.last_flag);
    EXPECT_TRUE(second.last_flag);

    RecordingCommand declines{"declines", {}, false};
    Add("declines", &declines.command);
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("declines", "[]"); }, -32601, "Method not found"));
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("Declines", "[]"); }, -32601, "Method not found"));

    // An array is passed untouched, however long.
    EXPECT_EQ((Call("multi", "[1,2,3,4,5,6,7]"), second.params.WriteText()), "[1,2,3,4,5,6,7]");
}

TEST_F(RPCServerTest, RemovesEveryOccurrenceAndForgetsEmptyNames)
{
    RecordingCommand entry{"gone"};
    RecordingCommand other{"gone"};
    g_rpc_table.appendCommand("gone", &entry.command);
    g_rpc_table.appendCommand("gone", &entry.command);
    EXPECT_FALSE(g_rpc_table.removeCommand("gone", &other.command));
    EXPECT_FALSE(g_rpc_table.removeCommand("absent", &entry.command));
    EXPECT_TRUE(g_rpc_table.removeCommand("gone", &entry.command));
    const auto names{g_rpc_table.commandNames()};
    EXPECT_EQ(std::ranges::count(names, "gone"), 0);
    EXPECT_TRUE(std::ranges::is_sorted(names));
}

TEST_F(RPCServerTest, PlacesNamedParameters)
{
    RecordingCommand abc{"abc", {{"a", false}, {"b|alias", false}, {"c", false}}};
    RecordingCommand opts{"opts", {{"x", true}, {"y", true}, {"o", false}}};
    Add("abc", &abc.command);
    Add("opts", &opts.command);
    struct Case {
        RecordingCommand* command;
        std::string params;
        std::string positional; // or the -8 message
        bool fails;
    };
    const Case cases[]{
        {&abc, R"({"c":3})", "[null,null,3]", false},
        {&abc, R"({"a":1})", "[1]", false},
        {&abc, R"({})", "[]", false},
        {&abc, R"({"alias":5})", "[null,5]", false},
        {&abc, R"({"b":1,"alias":2})", "Unknown named parameter alias", true},
        {&abc, R"({"a":1,"a":2})", "Parameter a specified multiple times", true},
        {&abc, R"({"zz":1})", "Unknown named parameter zz", true},
        {&abc, R"({"args":[1],"c":3})", "[1,null,3]", false},
        {&abc, R"({"args":[1,2,3],"c":3})", "Parameter c specified twice both as positional and named argument", true},
        {&abc, R"({"args":7,"b":2})", "[null,2]", false},
        {&opts, R"({"y":2})", R"([{"y":2}])", false},
        {&opts, R"({"o":{},"y":2})", "Parameter o conflicts with parameter y", true},
        {&opts, R"({"x":"s","y":2})", R"([{"x":"s","y":2}])", false},
    };
    for (const Case& c : cases) {
        if (c.fails) {
            EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call(c.command->command.name, c.params); }, -8, c.positional)) << c.params;
        } else {
            Call(c.command->command.name, c.params);
            EXPECT_EQ(c.command->params.WriteText(), c.positional) << c.params;
        }
    }
}

TEST_F(RPCServerTest, MapsHandlerExceptions)
{
    CRPCCommand thrower{"test", &RecordingCommand::Placeholder};
    thrower.name = "thrower";
    Add("thrower", &thrower);
    const std::pair<std::function<void()>, std::pair<int, std::string>> cases[]{
        {[] { (void)UniValue{}.AsString(); }, {-3, ""}},
        {[] { throw std::runtime_error{"boom"}; }, {-1, "boom"}},
        {[] { throw MakeJSONRPCError(-42, "own"); }, {-42, "own"}},
    };
    for (const auto& c : cases) {
        const auto& expected{c.second};
        thrower.actor = [&c](const JSONRPCRequest&, UniValue&, bool) { c.first(); return true; };
        try {
            Call("thrower", "[]");
            ADD_FAILURE();
        } catch (const UniValue& error) {
            EXPECT_EQ(error.LookupKey("code").GetInteger<int>(), expected.first);
            if (!expected.second.empty()) {
                EXPECT_EQ(error.LookupKey("message").GetText(), expected.second);
            }
        }
    }
    // The running-call record goes with the failed call.
    EXPECT_TRUE(WITH_LOCK(g_active_commands.mutex, return g_active_commands.entries.empty()));

    JSONRPCRequest request;
    request.method = "thrower";
    request.id = UniValue{3};
    request.version = JSONRPCProtocol::Version2;
    EXPECT_EQ(RunJSONRPCRequest(request, true).WriteText(), R"({"jsonrpc":"2.0","error":{"code":-42,"message":"own"},"id":3})");
    EXPECT_THROW(RunJSONRPCRequest(request, false), UniValue);
}

TEST_F(RPCServerTest, WarmUpRefusesEveryCallWithTheLatestStatus)
{
    ResetRPCServerStateForTesting();
    std::string status;
    EXPECT_TRUE(QueryRPCWarmup());
    EXPECT_TRUE(QueryRPCWarmup(&status));
    EXPECT_EQ(status, "RPC server started");
    EXPECT_TRUE(test::ThrowsJSONRPCError([] { Call("help", "[]"); }, -28, "RPC server started"));
    UpdateRPCWarmupStatus("Loading block index…");
    EXPECT_TRUE(test::ThrowsJSONRPCError([] { Call("uptime", "[]"); }, -28, "Loading block index…"));
    FinishRPCWarmup();
    EXPECT_FALSE(QueryRPCWarmup());
    EXPECT_TRUE(Call("uptime", "[]").IsNum());
}

TEST_F(RPCServerTest, RunningStateGuardsRegistrationAndInterruption)
{
    EXPECT_FALSE(IsRPCRunning());
    EXPECT_TRUE(test::ThrowsJSONRPCError(RPCInterruptionCheck, -9, "Shutting down"));
    StartRPC();
    EXPECT_TRUE(IsRPCRunning());
    EXPECT_NO_THROW(RPCInterruptionCheck());
    RecordingCommand late{"late"};
    const auto names_before{g_rpc_table.commandNames()};
    try {
        g_rpc_table.appendCommand("late", &late.command);
        ADD_FAILURE();
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("!IsRPCRunning()"), std::string::npos) << e.what();
    }
    EXPECT_EQ(g_rpc_table.commandNames(), names_before);
    InterruptRPC();
    EXPECT_TRUE(test::ThrowsJSONRPCError(RPCInterruptionCheck, -9, "Shutting down"));
    // Interruption does not stop dispatch.
    EXPECT_TRUE(Call("uptime", "[]").IsNum());
    InterruptRPC();
    StopRPC();
    StopRPC();
}

TEST_F(RPCServerTest, DeprecationSwitchMatchesExactly)
{
    g_option_registry.ForceSetOption("-deprecatedrpc", "xyz");
    EXPECT_FALSE(IsRPCDeprecationEnabled("warnings"));
    EXPECT_TRUE(IsRPCDeprecationEnabled("xyz"));
    EXPECT_FALSE(IsRPCDeprecationEnabled("Xyz"));
    EXPECT_FALSE(IsRPCDeprecationEnabled(""));
}

TEST_F(RPCServerTest, HelpListsControlCommandsAndSingleCommands)
{
    const std::string listing{Call("help", "[]").GetText()};
    EXPECT_TRUE(listing.starts_with("== Control ==\ngetopenrpcinfo")) << listing;
    EXPECT_FALSE(listing.ends_with("\n"));
    EXPECT_TRUE(listing.ends_with("\nuptime")) << listing;
    EXPECT_NE(listing.find("\nstop\n"), std::string::npos) << listing;

    CRPCCommand hidden{"hidden", &RecordingCommand::Placeholder};
    hidden.name = "zhidden";
    Add("zhidden", &hidden);
    CRPCCommand other{"zother", &RecordingCommand::Placeholder};
    other.name = "another";
    other.unique_id = 1;
    Add("another", &other);
    const std::string with_category{Call("help", "[]").GetText()};
    EXPECT_EQ(with_category.find("zhidden"), std::string::npos);
    EXPECT_NE(with_category.find("\n\n== Zother ==\nplaceholder"), std::string::npos) << with_category;
    EXPECT_TRUE(Call("help", R"(["zhidden"])").GetText().starts_with("placeholder\n\nA test entry.")) << Call("help", R"(["zhidden"])").GetText();

    EXPECT_EQ(Call("help", R"(["x"])").GetText(), "help: unknown command: x");
    EXPECT_TRUE(Call("help", R"(["stop"])").GetText().starts_with("stop\n\nRequest a graceful shutdown of Varnel Core."));
    EXPECT_TRUE(Call("help", R"({"command":"dump_all_command_conversions"})").IsArray());
}

TEST_F(RPCServerTest, UptimeAndRpcInfo)
{
    const int64_t before{std::chrono::duration_cast<std::chrono::seconds>(GetUptime()).count()};
    const int64_t up{Call("uptime", "[]").GetInteger<int64_t>()};
    EXPECT_GE(up, before);
    EXPECT_LE(up, before + 1);

    const UniValue info{Call("getrpcinfo", "[]")};
    const UniValue& active{info.LookupKey("active_commands")};
    ASSERT_EQ(active.Size(), 1U);
    EXPECT_EQ(active.ElementAt(0).LookupKey("method").GetText(), "getrpcinfo");
    EXPECT_LT(active.ElementAt(0).LookupKey("duration").GetInteger<int64_t>(), 1'000'000);
    EXPECT_TRUE(info.LookupKey("logpath").IsStr());
    EXPECT_EQ(info.Keys(), (std::vector<std::string>{"active_commands", "logpath"}));

    EXPECT_TRUE(test::ThrowsJSONRPCError([] { Call("getopenrpcinfo", "[true]"); }, -1, "not implemented yet"));
    EXPECT_TRUE(test::ThrowsJSONRPCError([] { Call("rpc.discover", "[]"); }, -1, "not implemented yet"));
}

TEST_F(RPCServerTest, StopRequestsShutdownBeforeItsClampedWait)
{
    EXPECT_TRUE(test::ThrowsJSONRPCError([] { Call("stop", "[]"); }, -32603, "Node context not found"));
    EXPECT_TRUE(test::ThrowsJSONRPCError([] { Call("stop", "[]", std::any{5}); }, -32603, "Node context not found"));

    node::NodeContext node;
    node::NodeContext* node_ptr{&node};
    try {
        Call("stop", "[]", node_ptr);
        ADD_FAILURE();
    } catch (const UniValue& error) {
        EXPECT_EQ(error.LookupKey("code").GetInteger<int>(), -1);
        EXPECT_NE(error.LookupKey("message").GetText().find("EnsureAnyNodeContext(jsonRequest.context).shutdown_request"),
                  std::string::npos);
    }
    std::atomic<int> requests{0};
    node.shutdown_request = [&] { ++requests; return true; };
    EXPECT_EQ(Call("stop", "[]", node_ptr).GetText(), "Varnel Core stopping");
    EXPECT_EQ(Call("stop", "[-5]", node_ptr).GetText(), "Varnel Core stopping");
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(Call("stop", "[100]", node_ptr).GetText(), "Varnel Core stopping");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{100});
    EXPECT_EQ(requests.load(), 3);
    // Out of range fails after the shutdown was requested.
    EXPECT_THROW(Call("stop", "[4294967296]", node_ptr), UniValue);
    EXPECT_EQ(requests.load(), 4);

    node.shutdown_request = [] { return false; };
    try {
        Call("stop", "[]", node_ptr);
        ADD_FAILURE();
    } catch (const UniValue& error) {
        EXPECT_NE(error.LookupKey("message").GetText().find("(CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown_request))()"),
                  std::string::npos);
    }
}

TEST_F(RPCServerTest, DispatchDuringRemovalIsClean)
{
    RecordingCommand churn{"churn"};
    std::atomic<bool> done{false};
    std::thread caller{[&] {
        while (!done) {
            try {
                Call("churn", "[]");
            } catch (const UniValue&) {
            }
        }
    }};
    for (int i{0}; i < 2000; ++i) {
        g_rpc_table.appendCommand("churn", &churn.command);
        g_rpc_table.removeCommand("churn", &churn.command);
    }
    done = true;
    caller.join();
}

} // namespace
