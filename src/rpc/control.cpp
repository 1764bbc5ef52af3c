// The server's own methods (help, stop, uptime, getrpcinfo and the OpenRPC
// pair), the table walks behind help, and the table's construction with them.
#include <rpc/server.h>

#include <logging.h>
#include <node/context.h>
#include <rpc/help_texts.h>
#include <rpc/method.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/string.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

namespace {

using Type = RPCArg::Type;
constexpr auto OPTIONAL{RPCArg::Requirement::OPTIONAL};

//! The longest hold-back of stop's reply: the bound within which the HTTP server's stop expects a worker to finish.
constexpr int64_t MAX_STOP_WAIT_MS{30'000};

RPCMethod help()
{
    return RPCMethod{
        "help",
        "List all commands, or get help for a specified command.\n",
        {{"command", Type::STR, RPCArg::DefaultHint{"all commands"}, "The command to get help on"}},
        {
            RPCResult{RPCResult::Type::STR, "", "The help text"},
            RPCResult{RPCResult::Type::ANY, "", "The command conversions. (Hidden in dump_all_command_conversions)",
                      {}, RPCResultOptions{.elision = RPCResultOptions::ElidedSilently{}}},
        },
        RPCExamples{""},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::optional<std::string_view> command{self.OptionalArg<std::string_view>("command")};
            if (command == "dump_all_command_conversions") return g_rpc_table.collectArgumentMaps(request);
            return g_rpc_table.helpText(std::string{command.value_or("")}, request);
        }};
}

RPCMethod stop()
{
    static const std::string STOPPING{"Varnel Core stopping"};
    return RPCMethod{
        "stop",
        "Request a graceful shutdown of Varnel Core.",
        {{"wait", Type::NUM, OPTIONAL, "how long to wait in ms", RPCArgOptions{.hide_in_help = true}}},
        RPCResult{RPCResult::Type::STR, "", "A string with the content '" + STOPPING + "'"},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& jsonRequest) -> UniValue {
            // The checks' texts are what a client reads when the node cannot be asked to stop.
            CHECK_NONFATAL((CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown_request))());
            const UniValue& wait{jsonRequest.params.ElementAt(0)};
            if (wait.IsNum()) {
                // Clamped: a worker asleep for days would hold up the server's stop, which joins it.
                const int64_t ms{std::min<int64_t>(wait.GetInteger<int32_t>(), MAX_STOP_WAIT_MS)};
                if (ms > 0) PauseThreadMicros(ms * 1000);
            }
            return STOPPING;
        }};
}

RPCMethod uptime()
{
    return RPCMethod{
        "uptime",
        "Returns the total uptime of the server.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The number of seconds that the server has been running"},
        RPCExamples{CliHelpExample("uptime", "") + JsonRpcHelpExample("uptime", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            return std::chrono::duration_cast<std::chrono::seconds>(GetUptime()).count();
        }};
}

RPCMethod getrpcinfo()
{
    return RPCMethod{
        "getrpcinfo",
        "Returns details of the RPC server.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "active_commands", "All active commands",
                       {{RPCResult::Type::OBJ, "", "Information about an active command",
                         {
                             {RPCResult::Type::STR, "method", "The name of the RPC command"},
                             {RPCResult::Type::NUM, "duration", "The running time in microseconds"},
                         }}}},
                      {RPCResult::Type::STR, "logpath", "The complete file path to the debug log"},
                  }},
        RPCExamples{CliHelpExample("getrpcinfo", "") + JsonRpcHelpExample("getrpcinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            LOCK(g_active_commands.mutex);
            UniValue active{UniValue::VARR};
            for (const ActiveCommandEntry& entry : g_active_commands.entries) {
                const int64_t now{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count()};
                UniValue item{UniValue::VOBJ};
                item.AppendKeyValue("method", entry.method);
                item.AppendKeyValue("duration", (now - entry.start_ns) / 1000);
                active.Append(std::move(item));
            }
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("active_commands", std::move(active));
            result.AppendKeyValue("logpath", PathToString(GlobalLogger().m_file_path));
            return result;
        }};
}

// The OpenRPC document is not built yet; both methods take their real arguments meanwhile.
const RPCResult OPENRPC_DOCUMENT{RPCResult::Type::OBJ, "", "", {}, RPCResultOptions{.no_type_check = true}};

UniValue OpenRPCNotImplemented(const RPCMethod&, const JSONRPCRequest&)
{
    throw MakeJSONRPCError(RPC_MISC_ERROR, "not implemented yet");
}

RPCMethod getopenrpcinfo()
{
    return RPCMethod{
        "getopenrpcinfo",
        "Returns an OpenRPC document for currently available RPC commands.\n",
        {{"show_hidden", Type::BOOL, RPCArg::Default{false}, "Also include hidden RPC commands and arguments."}},
        OPENRPC_DOCUMENT,
        RPCExamples{CliHelpExample("getopenrpcinfo", "") + JsonRpcHelpExample("getopenrpcinfo", "")},
        OpenRPCNotImplemented};
}

RPCMethod rpc_discover()
{
    return RPCMethod{
        "rpc.discover",
        "Returns an OpenRPC schema as a description of this service.\n",
        {},
        OPENRPC_DOCUMENT,
        RPCExamples{CliHelpExample("rpc.discover", "") + JsonRpcHelpExample("rpc.discover", "")},
        OpenRPCNotImplemented};
}

/** Built on first use, so the entries never depend on the order in which files are initialised. */
const std::vector<CRPCCommand>& BuiltInCommands()
{
    static const std::vector<CRPCCommand> commands{
        {"control", &getopenrpcinfo},
        {"control", &rpc_discover},
        {"control", &getrpcinfo},
        {"control", &help},
        {"control", &stop},
        {"control", &uptime},
    };
    return commands;
}

} // namespace

CRPCTable::CRPCTable()
{
    for (const CRPCCommand& command : BuiltInCommands()) appendCommand(command.name, &command);
}

CRPCTable g_rpc_table;

std::string CRPCTable::helpText(const std::string& name, const JSONRPCRequest& request) const
{
    std::vector<std::pair<std::string, const CRPCCommand*>> commands;
    for (const auto& [command_name, entries] : Snapshot()) {
        commands.emplace_back(entries.front()->category + command_name, entries.front());
    }
    std::ranges::sort(commands, [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second) < std::tie(b.first, b.second);
    });

    JSONRPCRequest help_request{request};
    help_request.mode = JSONRPCRequest::HELP;
    help_request.params = UniValue{};

    std::string output;
    std::string category;
    std::set<intptr_t> seen;
    for (const auto& [key, command] : commands) {
        if (command->name != name && (!name.empty() || command->category == "hidden")) continue;
        help_request.method = command->name;
        if (!seen.insert(command->unique_id).second) continue;
        try {
            UniValue unused;
            command->actor(help_request, unused, true);
        } catch (const HelpResult& help) {
            std::string text{help.what()};
            if (name.empty()) {
                text = text.substr(0, text.find('\n'));
                if (command->category != category) {
                    if (!category.empty()) output += '\n';
                    category = command->category;
                    output += "== " + CapitalizeFirst(category) + " ==\n";
                }
            }
            output += text + '\n';
        }
    }
    if (output.empty()) output = "help: unknown command: " + name + '\n';
    output.pop_back();
    return output;
}

UniValue CRPCTable::collectArgumentMaps(const JSONRPCRequest& request) const
{
    JSONRPCRequest map_request{request};
    map_request.mode = JSONRPCRequest::GET_ARG_MAP;
    UniValue maps{UniValue::VARR};
    for (const auto& [name, entries] : Snapshot()) {
        UniValue result;
        for (size_t i{0}; i < entries.size(); ++i) {
            if (!RunTableEntry(*entries[i], map_request, result, i + 1 == entries.size())) continue;
            if (!result.IsArray() && !result.IsObject()) throw std::runtime_error{"JSON value is not an object or array as expected"};
            for (const UniValue& row : result.Values()) maps.Append(row);
            break;
        }
    }
    return maps;
}
