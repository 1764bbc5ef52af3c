// The node-control methods: the debug-log categories, the locked-memory
// statistics, and the regtest-only mock clock and scheduler moves that
// functional tests use to make time pass; the status of the optional
// indexes; and the echo methods that test the RPC path.
#include <chainparams.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/command.h>
#include <rpc/help_texts.h>
#include <rpc/method.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <scheduler.h>
#include <support/lockedpool.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/time.h>
#include <validationinterface.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Type = RPCArg::Type;
constexpr auto OPTIONAL{RPCArg::Requirement::OPTIONAL};
constexpr auto REQUIRED{RPCArg::Requirement::REQUIRED};

/** Enables or disables each named category in order; an unknown name stops the walk with what came before applied. */
void ChangeLogCategories(const UniValue& categories, bool enable)
{
    for (const UniValue& category : categories.Values()) {
        const std::string& name{category.AsString()};
        BCLog::Logger& logger{GlobalLogger()};
        const bool known{enable ? logger.EnableCategory(name) : logger.DisableCategory(name)};
        if (!known) throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "unknown logging category " + name);
    }
}

RPCMethod logging()
{
    return RPCMethod{
        "logging",
        "Gets and sets the logging configuration.\n"
        "When called without an argument, returns the list of categories with status that are currently being debug logged or not.\n"
        "When called with arguments, adds or removes categories from debug logging and return the lists above.\n"
        "The arguments are evaluated in order \"include\", \"exclude\".\n"
        "If an item is both included and excluded, it will thus end up being excluded.\n"
        "The valid logging categories are: " +
            GlobalLogger().CategoryListText() +
            "\n"
            "In addition, the following are available as category names with special meanings:\n"
            "  - \"all\",  \"1\" : represent all logging categories.\n",
        {
            {"include", Type::ARR, OPTIONAL, "The categories to add to debug logging",
             {{"include_category", Type::STR, OPTIONAL, "the valid logging category"}}},
            {"exclude", Type::ARR, OPTIONAL, "The categories to remove from debug logging",
             {{"exclude_category", Type::STR, OPTIONAL, "the valid logging category"}}},
        },
        RPCResult{RPCResult::Type::OBJ_MAP, "", "keys are the logging categories, and values indicates its status",
                  {{RPCResult::Type::BOOL, "category", "if being debug logged or not. false:inactive, true:active"}}},
        RPCExamples{CliHelpExample("logging", "\"[\\\"all\\\"]\" \"[\\\"http\\\"]\"") +
                    JsonRpcHelpExample("logging", "[\"all\"], [\"leveldb\"]")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& include{request.params.ElementAt(0)};
            const UniValue& exclude{request.params.ElementAt(1)};
            if (include.IsArray()) ChangeLogCategories(include, /*enable=*/true);
            if (exclude.IsArray()) ChangeLogCategories(exclude, /*enable=*/false);

            UniValue result{UniValue::VOBJ};
            for (const auto& [category, active] : GlobalLogger().CategoryList()) result.SetKeyValue(category, active);
            return result;
        }};
}

RPCMethod getmemoryinfo()
{
    return RPCMethod{
        "getmemoryinfo",
        "Returns an object containing information about memory usage.\n",
        {{"mode", Type::STR, RPCArg::Default{"stats"},
          "determines what kind of information is returned.\n"
          "  - \"stats\" returns general statistics about memory usage in the daemon.\n"
          "  - \"mallocinfo\" returns an XML string describing low-level heap state (only available if compiled with glibc)."}},
        {
            RPCResult{"mode \"stats\"", RPCResult::Type::OBJ, "", "",
                      {{RPCResult::Type::OBJ, "locked", "Information about locked memory manager",
                        {
                            {RPCResult::Type::NUM, "used", "Number of bytes used"},
                            {RPCResult::Type::NUM, "free", "Number of bytes available in current arenas"},
                            {RPCResult::Type::NUM, "total", "Total number of bytes managed"},
                            {RPCResult::Type::NUM, "locked",
                             "Amount of bytes that succeeded locking. If this number is smaller than total, locking pages "
                             "failed at some point and key data could be swapped to disk."},
                            {RPCResult::Type::NUM, "chunks_used", "Number allocated chunks"},
                            {RPCResult::Type::NUM, "chunks_free", "Number unused chunks"},
                        }}}},
            RPCResult{"mode \"mallocinfo\"", RPCResult::Type::STR, "", "\"<malloc version=\"1\">...\""},
        },
        RPCExamples{CliHelpExample("getmemoryinfo", "") + JsonRpcHelpExample("getmemoryinfo", "")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            const std::string_view mode{self.ArgValue<std::string_view>("mode")};
            if (mode == "mallocinfo") throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "mallocinfo mode not available");
            if (mode != "stats") throw MakeJSONRPCError(RPC_INVALID_PARAMETER, strprintf("unknown mode %s", mode));

            const LockedPool::Statistics stats{LockedPoolManager::Instance().statistics()};
            UniValue locked{UniValue::VOBJ};
            locked.AppendKeyValue("used", uint64_t{stats.used});
            locked.AppendKeyValue("free", uint64_t{stats.free});
            locked.AppendKeyValue("total", uint64_t{stats.total});
            locked.AppendKeyValue("locked", uint64_t{stats.locked});
            locked.AppendKeyValue("chunks_used", uint64_t{stats.chunks_used});
            locked.AppendKeyValue("chunks_free", uint64_t{stats.chunks_free});
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("locked", std::move(locked));
            return result;
        }};
}

/** Both clock methods serve regression tests only; the refusal comes before any argument is read. */
void RequireMockableChain(std::string_view method)
{
    if (!CurrentChainParams().AllowsMockTime()) {
        throw std::runtime_error(strprintf("%s is for regression testing (-regtest mode) only", method));
    }
}

RPCMethod setmocktime()
{
    return RPCMethod{
        "setmocktime",
        "Set the local time to given timestamp (-regtest only)\n",
        {{"timestamp", Type::NUM, REQUIRED, "UNIX epoch time\nPass 0 to go back to using the system time."}},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            RequireMockableChain("setmocktime");
            // Validation, block and mempool work all run under cs_main: none of it sees the clock jump mid-way.
            LOCK(::cs_main);
            const int64_t time{request.params.ElementAt(0).GetInteger<int64_t>()};
            constexpr int64_t MAX_MOCK_TIME{std::numeric_limits<uint32_t>::max()};
            if (time < 0 || time > MAX_MOCK_TIME) {
                throw MakeJSONRPCError(RPC_INVALID_PARAMETER,
                                       strprintf("Mocktime must be in the range [0, %s], not %s.", MAX_MOCK_TIME, time));
            }
            SetMockTime(time);
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            for (const auto& client : node.chain_clients) client->setMockTime(time);
            return UniValue{};
        }};
}

RPCMethod mockscheduler()
{
    return RPCMethod{
        "mockscheduler",
        "Bump the scheduler into the future (-regtest only)\n",
        {{"delta_time", Type::NUM, REQUIRED, "Number of seconds to forward the scheduler into the future."}},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            RequireMockableChain("mockscheduler");
            const int64_t delta{request.params.ElementAt(0).GetInteger<int64_t>()};
            // The scheduler aborts on a move outside this range: the check here keeps the node running.
            if (delta < 1 || delta > 3600) throw std::runtime_error("delta_time must be between 1 and 3600 seconds (1 hr)");

            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            CHECK_NONFATAL(node_context.scheduler)->MockForward(std::chrono::seconds{delta});
            CHECK_NONFATAL(node_context.validation_signals)->SyncWithValidationInterfaceQueue();
            for (const auto& client : node_context.chain_clients) client->schedulerMockForward(std::chrono::seconds{delta});
            return UniValue{};
        }};
}

/** The pairs of `summary`'s object under its name, or none when `filter` names another index. */
UniValue IndexStatusToJSON(const IndexStatusSummary& summary, const std::string& filter)
{
    UniValue result{UniValue::VOBJ};
    if (!filter.empty() && filter != summary.name) return result;
    UniValue entry{UniValue::VOBJ};
    entry.AppendKeyValue("synced", summary.synced);
    entry.AppendKeyValue("best_block_height", summary.best_block_height);
    result.AppendKeyValue(summary.name, std::move(entry));
    return result;
}

RPCMethod getindexinfo()
{
    return RPCMethod{
        "getindexinfo",
        "Returns the status of one or all available indices currently running in the node.\n",
        {
            {"index_name", Type::STR, OPTIONAL, "Filter results for an index with a specific name."},
        },
        RPCResult{RPCResult::Type::OBJ_MAP, "", "",
                  {{RPCResult::Type::OBJ, "name", "The name of the index",
                    {
                        {RPCResult::Type::BOOL, "synced", "Whether the index is synced or not"},
                        {RPCResult::Type::NUM, "best_block_height", "The block height to which the index is synced"},
                    }}}},
        RPCExamples{CliHelpExample("getindexinfo", "") + JsonRpcHelpExample("getindexinfo", "") +
                    CliHelpExample("getindexinfo", "txindex") + JsonRpcHelpExample("getindexinfo", "\"txindex\"")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            const std::string filter{self.OptionalArg<std::string_view>("index_name").value_or("")};
            UniValue result{UniValue::VOBJ};
            if (g_transaction_index) result.AppendAllKeyValues(IndexStatusToJSON(g_transaction_index->Summarize(), filter));
            if (g_coin_statistics_index) {
                result.AppendAllKeyValues(IndexStatusToJSON(g_coin_statistics_index->Summarize(), filter));
            }
            if (g_txo_spender_index) result.AppendAllKeyValues(IndexStatusToJSON(g_txo_spender_index->Summarize(), filter));
            VisitBlockFilterIndexes([&](const BlockFilterIndex& index) {
                result.AppendAllKeyValues(IndexStatusToJSON(index.Summarize(), filter));
            });
            return result;
        }};
}

/** `echo` and `echojson`: one description under two names. */
RPCMethod EchoMethod(const std::string& name)
{
    std::vector<RPCArg> args;
    for (int i{0}; i < 10; ++i) {
        args.emplace_back(strprintf("arg%d", i), Type::STR, OPTIONAL, "", RPCArgOptions{.no_type_check = true});
    }
    return RPCMethod{
        name,
        "Simply echo back the input arguments. This command is for testing.\n"
        "\nIt will return an internal bug report when arg9='trigger_internal_bug' is passed.\n"
        "\nThe difference between echo and echojson is that echojson has argument conversion enabled in the client-side table in "
        "quenta-cli and the GUI. There is no server-side difference.",
        std::move(args),
        RPCResult{RPCResult::Type::ANY, "", "Returns whatever was passed in"},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            if (const UniValue& arg9{request.params.ElementAt(9)}; arg9.IsStr() && arg9.GetText() == "trigger_internal_bug") {
                throw NonFatalCheckError{"request.params[9].get_str() != \"trigger_internal_bug\"", util::SourceLocation::current()};
            }
            return request.params;
        }};
}

RPCMethod echo() { return EchoMethod("echo"); }
RPCMethod echojson() { return EchoMethod("echojson"); }

RPCMethod echoipc()
{
    return RPCMethod{
        "echoipc",
        "Echo back the input argument, passing it through a spawned process in a multiprocess build.\n"
        "This command is for testing.\n",
        {{"arg", Type::STR, REQUIRED, "The string to echo"}},
        RPCResult{RPCResult::Type::STR, "echo", "The echoed string."},
        RPCExamples{CliHelpExample("echo", "\"Hello world\"") + JsonRpcHelpExample("echo", "\"Hello world\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            interfaces::Init& init{*CHECK_NONFATAL(EnsureAnyNodeContext(request.context).init)};
            const std::unique_ptr<interfaces::Echo> echo{CHECK_NONFATAL(init.makeEcho())};
            return echo->echo(request.params.ElementAt(0).AsString());
        }};
}

} // namespace

void RegisterNodeRpcMethods(CRPCTable& table)
{
    static const std::array<CRPCCommand, 8> commands{{
        {"control", &getmemoryinfo},
        {"control", &logging},
        {"util", &getindexinfo},
        {"hidden", &setmocktime},
        {"hidden", &mockscheduler},
        {"hidden", &echo},
        {"hidden", &echojson},
        {"hidden", &echoipc},
    }};
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
