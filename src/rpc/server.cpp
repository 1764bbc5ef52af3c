#include <rpc/server.h>

#include <common/args.h>
#include <logging.h>
#include <rpc/auth_cookie.h>
#include <rpc/protocol.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <unordered_map>

namespace {

std::atomic<bool> g_rpc_running{false};

GlobalMutex g_rpc_warmup_guard;
bool fRPCInWarmup GUARDED_BY(g_rpc_warmup_guard){true};
std::string g_rpc_warmup_status GUARDED_BY(g_rpc_warmup_guard){"RPC server started"};

// Each of interrupt and stop runs once per process; a concurrent caller waits for the first.
GlobalMutex g_lifecycle_mutex;
bool g_interrupted GUARDED_BY(g_lifecycle_mutex){false};
bool g_stopped GUARDED_BY(g_lifecycle_mutex){false};

int64_t SteadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** Lists a running call for as long as it lives. */
class ActiveCommandRecord
{
public:
    explicit ActiveCommandRecord(const std::string& method)
    {
        LOCK(g_active_commands.mutex);
        g_active_commands.entries.push_back({method, SteadyNanos()});
        m_it = std::prev(g_active_commands.entries.end());
    }
    ~ActiveCommandRecord()
    {
        LOCK(g_active_commands.mutex);
        g_active_commands.entries.erase(m_it);
    }
    ActiveCommandRecord(const ActiveCommandRecord&) = delete;
    ActiveCommandRecord& operator=(const ActiveCommandRecord&) = delete;

private:
    std::list<ActiveCommandEntry>::iterator m_it;
};

UniValue ParamError(const std::string& message) { return MakeJSONRPCError(RPC_INVALID_PARAMETER, message); }

} // namespace

ActiveCommands g_active_commands;

std::map<std::string, CRPCTable::EntryList> CRPCTable::Snapshot() const
{
    std::shared_lock lock{m_mutex};
    return m_commands;
}

void CRPCTable::appendCommand(const std::string& name, const CRPCCommand* command)
{
    CHECK_NONFATAL(!IsRPCRunning());
    std::unique_lock lock{m_mutex};
    m_commands[name].push_back(command);
}

bool CRPCTable::removeCommand(const std::string& name, const CRPCCommand* command)
{
    std::unique_lock lock{m_mutex};
    const auto it{m_commands.find(name)};
    if (it == m_commands.end()) return false;
    const size_t removed{std::erase(it->second, command)};
    if (it->second.empty()) m_commands.erase(it);
    return removed > 0;
}

std::vector<std::string> CRPCTable::commandNames() const
{
    std::shared_lock lock{m_mutex};
    std::vector<std::string> names;
    names.reserve(m_commands.size());
    for (const auto& [name, entries] : m_commands) names.push_back(name);
    return names;
}

UniValue CRPCTable::executeRequest(const JSONRPCRequest& request) const
{
    {
        LOCK(g_rpc_warmup_guard);
        if (fRPCInWarmup) throw MakeJSONRPCError(RPC_IN_WARMUP, g_rpc_warmup_status);
    }
    EntryList entries;
    {
        std::shared_lock lock{m_mutex};
        const auto it{m_commands.find(request.method)};
        if (it != m_commands.end()) entries = it->second;
    }
    UniValue result;
    for (size_t i{0}; i < entries.size(); ++i) {
        if (RunTableEntry(*entries[i], request, result, i + 1 == entries.size())) return result;
    }
    throw MakeJSONRPCError(RPC_METHOD_NOT_FOUND, "Method not found");
}

bool RunTableEntry(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler)
{
    try {
        const ActiveCommandRecord record{request.method};
        if (request.params.IsObject()) {
            return command.actor(NamedParamsToPositional(request, command.arg_names), result, last_handler);
        }
        return command.actor(request, result, last_handler);
    } catch (const UniValue::type_error& e) {
        throw MakeJSONRPCError(RPC_TYPE_ERROR, e.what());
    } catch (const std::exception& e) {
        throw MakeJSONRPCError(RPC_MISC_ERROR, e.what());
    }
}

JSONRPCRequest NamedParamsToPositional(const JSONRPCRequest& request,
                                       const std::vector<std::pair<std::string, bool>>& arg_names)
{
    JSONRPCRequest out{request};
    out.params = UniValue{UniValue::VARR};
    const UniValue& in{request.params};

    std::unordered_map<std::string, const UniValue*> remaining;
    for (size_t i{0}; i < in.Size(); ++i) {
        const std::string& key{in.Keys()[i]};
        if (!remaining.emplace(key, &in.Values()[i]).second) throw ParamError("Parameter " + key + " specified multiple times");
    }

    size_t holes{0};
    size_t initial_hole_size{0};
    const std::string* initial_param{nullptr};
    UniValue options{UniValue::VOBJ};
    for (const auto& [pattern, named_only] : arg_names) {
        // The first of the names that the request gives is the match; later aliases stay unused.
        std::optional<std::pair<std::string, const UniValue*>> match;
        size_t start{0};
        while (!match) {
            const size_t bar{pattern.find('|', start)};
            const std::string name{pattern.substr(start, bar == std::string::npos ? std::string::npos : bar - start)};
            if (const auto it{remaining.find(name)}; it != remaining.end()) match.emplace(name, it->second);
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (named_only) {
            if (match) {
                if (options.FindKey(match->first)) throw ParamError("Parameter " + match->first + " specified multiple times");
                options.AppendKeyValue(match->first, *match->second);
                remaining.erase(match->first);
            }
            continue;
        }
        if (!match && options.Empty()) {
            ++holes;
            if (out.params.Empty()) initial_hole_size = holes;
            continue;
        }
        for (; holes > 0; --holes) out.params.Append(UniValue{});
        if (!initial_param) initial_param = &pattern;
        if (match) {
            if (!options.Empty()) {
                throw ParamError("Parameter " + match->first + " conflicts with parameter " + options.Keys().front());
            }
            out.params.Append(*match->second);
            remaining.erase(match->first);
        }
        if (!options.Empty()) {
            out.params.Append(std::move(options));
            options = UniValue{UniValue::VOBJ};
        }
    }

    if (const auto it{remaining.find("args")}; it != remaining.end()) {
        const UniValue& args{*it->second};
        remaining.erase(it);
        if (args.IsArray()) {
            if (args.Size() > initial_hole_size && initial_param) {
                throw ParamError("Parameter " + *initial_param + " specified twice both as positional and named argument");
            }
            UniValue merged{args};
            for (size_t i{args.Size()}; i < out.params.Size(); ++i) merged.Append(out.params.Values()[i]);
            out.params = std::move(merged);
        }
    }
    if (!remaining.empty()) throw ParamError("Unknown named parameter " + remaining.begin()->first);
    return out;
}

UniValue RunJSONRPCRequest(const JSONRPCRequest& request, bool catch_errors)
{
    UniValue result;
    if (catch_errors) {
        try {
            result = g_rpc_table.executeRequest(request);
        } catch (UniValue& error) {
            return MakeJSONRPCReply({}, std::move(error), request.id, request.version);
        } catch (const std::exception& e) {
            return MakeJSONRPCReply({}, MakeJSONRPCError(RPC_MISC_ERROR, e.what()), request.id, request.version);
        }
    } else {
        result = g_rpc_table.executeRequest(request);
    }
    return MakeJSONRPCReply(std::move(result), {}, request.id, request.version);
}

void StartRPC()
{
    LogDebug(BCLog::RPC, "Starting RPC\n");
    g_rpc_running.store(true);
}

void InterruptRPC()
{
    LOCK(g_lifecycle_mutex);
    if (std::exchange(g_interrupted, true)) return;
    LogDebug(BCLog::RPC, "Interrupting RPC\n");
    g_rpc_running.store(false);
}

void StopRPC()
{
    Assert(!g_rpc_running.load());
    LOCK(g_lifecycle_mutex);
    if (std::exchange(g_stopped, true)) return;
    LogDebug(BCLog::RPC, "Stopping RPC\n");
    DeleteAuthCookie();
    LogDebug(BCLog::RPC, "RPC stopped.\n");
}

bool IsRPCRunning() { return g_rpc_running.load(); }

void RPCInterruptionCheck()
{
    if (!IsRPCRunning()) throw MakeJSONRPCError(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
}

void UpdateRPCWarmupStatus(const std::string& status)
{
    LOCK(g_rpc_warmup_guard);
    g_rpc_warmup_status = status;
}

bool QueryRPCWarmup(std::string* status)
{
    LOCK(g_rpc_warmup_guard);
    if (status) *status = g_rpc_warmup_status;
    return fRPCInWarmup;
}

void FinishRPCWarmup()
{
    LOCK(g_rpc_warmup_guard);
    Assert(fRPCInWarmup);
    fRPCInWarmup = false;
}

bool IsRPCDeprecationEnabled(const std::string& name)
{
    const std::vector<std::string> enabled{g_option_registry.GetOptionValues("-deprecatedrpc")};
    return std::ranges::find(enabled, name) != enabled.end();
}

void ResetRPCServerStateForTesting()
{
    LOCK2(g_lifecycle_mutex, g_rpc_warmup_guard);
    g_rpc_running.store(false);
    g_interrupted = false;
    g_stopped = false;
    fRPCInWarmup = true;
    g_rpc_warmup_status = "RPC server started";
}
