// The node-control methods through an RPC table: the logging category
// tables, the locked-memory statistics, the regtest-only clock and
// scheduler moves with the chain clients that follow them, the index status
// and the echo methods.
#include <chainparams.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <test/util/index_node.h>
#include <test/util/log_capture.h>
#include <test/util/rpc_error.h>
#include <test/util/rpc_table.h>
#include <util/chaintype.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A chain client that records what the clock methods pass on. */
class RecordingClient : public interfaces::ChainClient
{
public:
    explicit RecordingClient(std::vector<std::string>& log, std::string name) : m_log{log}, m_name{std::move(name)} {}
    void setMockTime(int64_t time) override { m_log.push_back(m_name + " time " + std::to_string(time)); }
    void schedulerMockForward(std::chrono::seconds delta) override
    {
        m_log.push_back(m_name + " forward " + std::to_string(delta.count()));
    }

private:
    std::vector<std::string>& m_log;
    const std::string m_name;
};

/**
 * A node context with a served scheduler, validation signals and two recording chain clients, and an
 * RPC table holding the node-control group. Regtest is selected; the logger's categories and the mock
 * clock are restored afterwards.
 */
class NodeControlRPCTest : public testing::Test
{
protected:
    NodeControlRPCTest()
    {
        SelectChainParams(ChainType::CHAIN_REGTEST);
        RegisterNodeRpcMethods(m_rpc.table);

        m_node.scheduler = std::make_unique<CScheduler>();
        m_scheduler_thread = std::thread{[this] { m_node.scheduler->serviceQueue(); }};
        m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*m_node.scheduler));
        m_node.chain_clients.push_back(std::make_unique<RecordingClient>(m_client_log, "first"));
        m_node.chain_clients.push_back(std::make_unique<RecordingClient>(m_client_log, "second"));
    }
    ~NodeControlRPCTest() override
    {
        m_node.scheduler->stop();
        m_scheduler_thread.join();
        m_node.validation_signals.reset();
        GlobalLogger().DisableCategory(BCLog::ALL);
        GlobalLogger().EnableCategory(static_cast<BCLog::LogFlags>(m_saved_categories));
        SetMockTime(0);
    }

    UniValue Call(const std::string& method, const std::string& params) { return m_rpc.Call(method, params, &m_node); }

    /** The category flags the logging method reports, as a map of name to active. */
    static std::vector<std::pair<std::string, bool>> Categories(const UniValue& result)
    {
        std::vector<std::pair<std::string, bool>> out;
        for (size_t i{0}; i < result.Size(); ++i) out.emplace_back(result.Keys()[i], result.Values()[i].IsTrue());
        return out;
    }

    test::RPCTestTable m_rpc;
    const uint64_t m_saved_categories{GlobalLogger().GetCategoryMask()};
    node::NodeContext m_node;
    std::thread m_scheduler_thread;
    std::vector<std::string> m_client_log;
};

TEST_F(NodeControlRPCTest, RegistersControlAndHiddenMethods)
{
    const std::vector<std::string> names{m_rpc.table.commandNames()};
    for (const char* method : {"getmemoryinfo", "logging", "setmocktime", "mockscheduler"}) {
        EXPECT_EQ(std::ranges::count(names, method), 1) << method;
    }
    JSONRPCRequest request;
    const std::string listing{m_rpc.table.helpText("", request)};
    const size_t control{listing.find("== Control ==\n")};
    ASSERT_NE(control, std::string::npos) << listing;
    EXPECT_GT(listing.find("\ngetmemoryinfo ( \"mode\" )\n"), control) << listing;
    EXPECT_GT(listing.find("\nlogging ( [\"include_category\",...] [\"exclude_category\",...] )\n"), control) << listing;
    EXPECT_EQ(listing.find("setmocktime"), std::string::npos);
    EXPECT_EQ(listing.find("mockscheduler"), std::string::npos);
    EXPECT_NE(m_rpc.table.helpText("setmocktime", request).find("Set the local time to given timestamp (-regtest only)"),
              std::string::npos);
}

TEST_F(NodeControlRPCTest, LoggingIncludeAndExcludeTables)
{
    GlobalLogger().DisableCategory(BCLog::ALL);
    const std::vector<BCLog::CategoryState> table{GlobalLogger().CategoryList()};
    ASSERT_FALSE(table.empty());
    std::vector<std::string> names;
    for (const auto& row : table) names.push_back(row.category);
    EXPECT_TRUE(std::ranges::is_sorted(names));

    const auto all_set{[&](bool active) {
        std::vector<std::pair<std::string, bool>> out;
        for (const std::string& name : names) out.emplace_back(name, active);
        return out;
    }};
    const auto only_net{[&] {
        std::vector<std::pair<std::string, bool>> out;
        for (const std::string& name : names) out.emplace_back(name, name == "net");
        return out;
    }};

    struct Row {
        const char* params;
        uint64_t before;
        std::vector<std::pair<std::string, bool>> after;
    };
    const std::vector<Row> rows{
        {"[]", BCLog::NONE, all_set(false)},
        {"[]", BCLog::ALL, all_set(true)},
        {"[[\"all\"]]", BCLog::NONE, all_set(true)},
        {"[[\"1\"]]", BCLog::NONE, all_set(true)},
        {"[[\"\"]]", BCLog::NONE, all_set(true)},
        {"[[], [\"all\"]]", BCLog::ALL, all_set(false)},
        {"[[\"all\"], [\"all\"]]", BCLog::NONE, all_set(false)},
        {"[[\"net\"], null]", BCLog::NONE, only_net()},
        {"[null, [\"net\"]]", BCLog::NET, all_set(false)},
        {"[[\"all\"], [\"libevent\"]]", BCLog::NONE, all_set(true)},
        {"[[\"libevent\"]]", BCLog::NET, only_net()},
        {"{\"exclude\": [\"net\"]}", BCLog::NET, all_set(false)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params);
        GlobalLogger().DisableCategory(BCLog::ALL);
        GlobalLogger().EnableCategory(static_cast<BCLog::LogFlags>(row.before));
        const UniValue result{Call("logging", row.params)};
        EXPECT_EQ(Categories(result), row.after);
        EXPECT_EQ(Categories(result).size(), table.size());
    }
}

TEST_F(NodeControlRPCTest, LoggingErrorsKeepWhatCameBefore)
{
    struct Row {
        const char* params;
        int code;
        std::string message;
        uint64_t active_after;
    };
    const std::vector<Row> rows{
        {"[[\"net\", \"nosuchcategory\"]]", -8, "unknown logging category nosuchcategory", BCLog::NET},
        {"[[\"none\"]]", -8, "unknown logging category none", BCLog::NONE},
        {"[[\"0\"]]", -8, "unknown logging category 0", BCLog::NONE},
        {"[[\"all\"], [\"net\", \"NET\"]]", -8, "unknown logging category NET", BCLog::ALL & ~uint64_t{BCLog::NET}},
        {"[[\"net\", 5]]", -3, "JSON value of type number is not of expected type string", BCLog::NET},
        {"[\"net\"]", -3, "", BCLog::NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params);
        GlobalLogger().DisableCategory(BCLog::ALL);
        try {
            Call("logging", row.params);
            ADD_FAILURE() << "no error";
        } catch (const UniValue& error) {
            EXPECT_EQ(error.LookupKey("code").GetInteger<int>(), row.code);
            if (!row.message.empty()) {
                EXPECT_EQ(error.LookupKey("message").GetText(), row.message);
            }
        }
        EXPECT_EQ(GlobalLogger().GetCategoryMask(), row.active_after);
    }
}

TEST_F(NodeControlRPCTest, LibeventIsAcceptedWithAWarning)
{
    test::LogCapture capture;
    GlobalLogger().DisableCategory(BCLog::ALL);
    Call("logging", "[[\"libevent\"], [\"libevent\"]]");
    EXPECT_EQ(GlobalLogger().GetCategoryMask(), uint64_t{BCLog::NONE});
    EXPECT_EQ(capture.LinesWith("libevent").size(), 2u);
}

TEST_F(NodeControlRPCTest, MemoryInfo)
{
    const UniValue stats{Call("getmemoryinfo", "[]")};
    EXPECT_EQ(stats.WriteText(), Call("getmemoryinfo", "[\"stats\"]").WriteText());
    EXPECT_EQ(stats.Keys(), std::vector<std::string>{"locked"});
    const UniValue& locked{stats.LookupKey("locked")};
    EXPECT_EQ(locked.Keys(), (std::vector<std::string>{"used", "free", "total", "locked", "chunks_used", "chunks_free"}));
    EXPECT_EQ(locked.LookupKey("total").GetInteger<uint64_t>(),
              locked.LookupKey("used").GetInteger<uint64_t>() + locked.LookupKey("free").GetInteger<uint64_t>());

    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("getmemoryinfo", "[\"mallocinfo\"]"); }, -8, "mallocinfo mode not available"));
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("getmemoryinfo", "[\"Stats\"]"); }, -8, "unknown mode Stats"));
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("getmemoryinfo", "[\"\"]"); }, -8, "unknown mode "));
}

TEST_F(NodeControlRPCTest, SetMockTimeRange)
{
    EXPECT_TRUE(Call("setmocktime", "[4294967295]").IsNull());
    EXPECT_EQ(CurrentMockTime(), 4294967295);
    EXPECT_EQ(m_client_log, (std::vector<std::string>{"first time 4294967295", "second time 4294967295"}));

    struct Row {
        const char* params;
        int code;
        const char* message;
    };
    const std::vector<Row> rows{
        {"[4294967296]", -8, "Mocktime must be in the range [0, 4294967295], not 4294967296."},
        {"[-1]", -8, "Mocktime must be in the range [0, 4294967295], not -1."},
        {"[1.5]", -1, "JSON integer out of range"},
        {"[9223372036854775808]", -1, "JSON integer out of range"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params);
        EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("setmocktime", row.params); }, row.code, row.message));
        EXPECT_EQ(CurrentMockTime(), 4294967295);
    }

    Call("setmocktime", "[0]");
    EXPECT_EQ(CurrentMockTime(), 0);
    EXPECT_GT(GetTimeSeconds(), 1'700'000'000);
}

TEST_F(NodeControlRPCTest, ClockMethodsOnlyOnRegtest)
{
    for (const ChainType chain : {ChainType::CHAIN_MAIN, ChainType::CHAIN_TEST, ChainType::CHAIN_TESTNET4, ChainType::CHAIN_SIGNET}) {
        SCOPED_TRACE(ChainTypeName(chain));
        SelectChainParams(chain);
        for (const char* params : {"[100]", "[1.5]", "[-5]", "[0]"}) {
            EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("setmocktime", params); }, -1,
                                                 "setmocktime is for regression testing (-regtest mode) only"));
            EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("mockscheduler", params); }, -1,
                                                 "mockscheduler is for regression testing (-regtest mode) only"));
        }
    }
    SelectChainParams(ChainType::CHAIN_REGTEST);
    EXPECT_EQ(CurrentMockTime(), 0);
    EXPECT_TRUE(m_client_log.empty());
}

TEST_F(NodeControlRPCTest, MockSchedulerRunsDueTasks)
{
    for (const char* params : {"[0]", "[3601]", "[-1]"}) {
        EXPECT_TRUE(test::ThrowsJSONRPCError([&] { Call("mockscheduler", params); }, -1,
                                             "delta_time must be between 1 and 3600 seconds (1 hr)"));
    }
    EXPECT_TRUE(m_client_log.empty());

    std::atomic<bool> ran{false};
    m_node.scheduler->ScheduleFromNow([&] { ran = true; }, std::chrono::seconds{600});
    EXPECT_TRUE(Call("mockscheduler", "[300]").IsNull());
    EXPECT_TRUE(Call("mockscheduler", "[1]").IsNull());
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_FALSE(ran);
    Call("mockscheduler", "[299]");
    for (int i{0}; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    EXPECT_TRUE(ran);
    EXPECT_EQ(m_client_log, (std::vector<std::string>{"first forward 300", "second forward 300", "first forward 1",
                                                      "second forward 1", "first forward 299", "second forward 299"}));
    Call("mockscheduler", "[3600]");
}

TEST_F(NodeControlRPCTest, MockSchedulerNeedsSchedulerAndSignals)
{
    std::unique_ptr<ValidationSignals> signals{std::move(m_node.validation_signals)};
    try {
        Call("mockscheduler", "[1]");
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error.LookupKey("code").GetInteger<int>(), -1);
        EXPECT_NE(error.LookupKey("message").GetText().find("node_context.validation_signals"), std::string::npos);
    }
    m_node.validation_signals = std::move(signals);

    node::NodeContext bare;
    JSONRPCRequest request;
    request.method = "mockscheduler";
    ASSERT_TRUE(request.params.Parse("[1]"));
    request.context = &bare;
    try {
        m_rpc.table.executeRequest(request);
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error.LookupKey("code").GetInteger<int>(), -1);
        EXPECT_NE(error.LookupKey("message").GetText().find("node_context.scheduler"), std::string::npos);
    }
    request.context = {};
    EXPECT_TRUE(test::ThrowsJSONRPCError([&] { m_rpc.table.executeRequest(request); }, -32603, "Node context not found"));
}

} // namespace

namespace {

TEST_F(NodeControlRPCTest, EchoReturnsItsParameters)
{
    for (const std::string method : {"echo", "echojson"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(Call(method, "[]").WriteText(), "[]");
        EXPECT_EQ(Call(method, "[1,true]").WriteText(), "[1,true]");
        EXPECT_EQ(Call(method, "[null,{\"a\":[2]},\"x\"]").WriteText(), "[null,{\"a\":[2]},\"x\"]");
        EXPECT_EQ(Call(method, "[0,1,2,3,4,5,6,7,8,5]").WriteText(), "[0,1,2,3,4,5,6,7,8,5]");
        try {
            Call(method, "[0,1,2,3,4,5,6,7,8,\"trigger_internal_bug\"]");
            ADD_FAILURE() << "no error";
        } catch (const UniValue& error) {
            EXPECT_EQ(error.LookupKey("code").GetText(), "-1");
            const std::string& message{error.LookupKey("message").GetText()};
            EXPECT_NE(message.find("Internal bug detected: request.params[9].get_str() != \"trigger_internal_bug\""),
                      std::string::npos)
                << message;
        }
        // Ten parameters at most.
        EXPECT_THROW(Call(method, "[0,1,2,3,4,5,6,7,8,9,10]"), UniValue);
    }
    JSONRPCRequest request;
    const std::string listing{m_rpc.table.helpText("", request)};
    EXPECT_EQ(listing.find("echo"), std::string::npos);
    EXPECT_NE(m_rpc.table.helpText("echo", request).find("Simply echo back the input arguments."), std::string::npos);
}

TEST_F(NodeControlRPCTest, IndexInfoReportsTheRunningIndexes)
{
    EXPECT_EQ(Call("getindexinfo", "[]").WriteText(), "{}");
    EXPECT_EQ(Call("getindexinfo", "[\"txindex\"]").WriteText(), "{}");

    test::IndexNode node;
    node.harness.MineCoinbases(3);
    g_transaction_index = std::make_unique<TxIndex>(node.MakeChain(), node.IndexesDir(), 1 << 20, /*memory_only=*/true);
    g_txo_spender_index = std::make_unique<TxoSpenderIndex>(node.MakeChain(), node.IndexesDir(), 1 << 20, /*memory_only=*/true);
    ASSERT_TRUE(g_transaction_index->Initialize());
    // Not started: nothing indexed yet.
    ASSERT_TRUE(g_txo_spender_index->Initialize());
    const std::string unsynced{"{\"synced\":false,\"best_block_height\":0}"};
    EXPECT_EQ(Call("getindexinfo", "[]").WriteText(), "{\"txindex\":" + unsynced + ",\"txospenderindex\":" + unsynced + "}");
    ASSERT_TRUE(g_transaction_index->StartBackgroundSync());
    ASSERT_TRUE(node.WaitSynced(*g_transaction_index));
    struct Case {
        std::string params;
        std::string result;
    };
    for (const Case& c : std::vector<Case>{
             {"[\"txindex\"]", "{\"txindex\":{\"synced\":true,\"best_block_height\":3}}"},
             {"[\"txospenderindex\"]", "{\"txospenderindex\":" + unsynced + "}"},
             {"[\"\"]", "{\"txindex\":{\"synced\":true,\"best_block_height\":3},\"txospenderindex\":" + unsynced + "}"},
             {"[null]", "{\"txindex\":{\"synced\":true,\"best_block_height\":3},\"txospenderindex\":" + unsynced + "}"},
             {"[\"TXINDEX\"]", "{}"},
             {"[\"coinstatsindex\"]", "{}"},
         }) {
        EXPECT_EQ(Call("getindexinfo", c.params).WriteText(), c.result) << c.params;
    }
    EXPECT_THROW(Call("getindexinfo", "[5]"), UniValue);
    g_txo_spender_index.reset();
    g_transaction_index.reset();
    node.SyncQueue();
}

} // namespace
