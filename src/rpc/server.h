// The RPC command table and its dispatcher, the record of running calls, and
// the server's running and warm-up state.
//
// `g_rpc_table` maps each method name to the entries registered for it, in
// registration order; the table never owns an entry, its registrant keeps it
// alive while it is listed. Dispatch turns named parameters into positions,
// records the call for getrpcinfo, refuses every call while the node warms up
// and turns stray exceptions into JSON-RPC error objects.
//
// Thread-safety: any number of threads dispatch at once. The map is guarded by
// a reader-writer lock: dispatch holds it shared only to copy a name's entries,
// so a handler runs with no table lock held (help walks the table from inside
// a call); appending and removing take it exclusively. Appending is refused
// once the server runs. The warm-up state and the running-call registry have
// mutexes of their own, held for constant work.
#ifndef QUENTA_RPC_SERVER_H
#define QUENTA_RPC_SERVER_H

#include <json/univalue.h>
#include <rpc/command.h>
#include <rpc/request.h>
#include <sync.h>

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

class CRPCTable
{
public:
    /** A table holding the built-in control commands. */
    CRPCTable();

    /** Adds an entry under `name`; NonFatalCheckError "!IsRPCRunning()" once the server runs. */
    void appendCommand(const std::string& name, const CRPCCommand* command);
    /** Removes every occurrence of the entry under `name`; false when there was none. */
    bool removeCommand(const std::string& name, const CRPCCommand* command);
    /** The names in byte-wise order. */
    std::vector<std::string> commandNames() const;

    /** Runs a request: its result, or a thrown JSON-RPC error object. */
    UniValue executeRequest(const JSONRPCRequest& request) const;

    /** The help of the command `name`, or the one-line listing of all commands by category when it is empty. */
    std::string helpText(const std::string& name, const JSONRPCRequest& request) const;
    /** The argument-map rows of every command. */
    UniValue collectArgumentMaps(const JSONRPCRequest& request) const;

private:
    using EntryList = std::vector<const CRPCCommand*>;
    /** A copy of the map, so walks run no handler under the lock. */
    std::map<std::string, EntryList> Snapshot() const;

    mutable std::shared_mutex m_mutex;
    std::map<std::string, EntryList> m_commands; // guarded by m_mutex
};

extern CRPCTable g_rpc_table;

/** Runs one entry for one request with named parameters put into positions and errors mapped to error objects. */
bool RunTableEntry(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler);

/** A copy of `request` whose object params are placed by `arg_names`; -8 error objects on conflicts. */
JSONRPCRequest NamedParamsToPositional(const JSONRPCRequest& request,
                                       const std::vector<std::pair<std::string, bool>>& arg_names);

/**
 * Dispatches through g_rpc_table and builds the reply object. With `catch_errors` failures become
 * error replies (a standard exception as code -1); without, they leave the function.
 */
UniValue RunJSONRPCRequest(const JSONRPCRequest& request, bool catch_errors);

/** A call in progress, as getrpcinfo lists it. */
struct ActiveCommandEntry {
    std::string method;
    //! Start on the monotonic clock, in nanoseconds.
    int64_t start_ns;
};

/** The calls in progress, oldest first. */
struct ActiveCommands {
    Mutex mutex;
    std::list<ActiveCommandEntry> entries GUARDED_BY(mutex);
};
extern ActiveCommands g_active_commands;

/** Marks the server running; registration is refused from now on. */
void StartRPC();
/** The first call marks the server stopped; RPCInterruptionCheck throws from then on. */
void InterruptRPC();
/** The first call removes the authentication cookie. The server must be interrupted. */
void StopRPC();
bool IsRPCRunning();
/** Throws the -9 "Shutting down" error object when the server is not running. */
void RPCInterruptionCheck();
/** The text that calls get with their -28 refusal while the node starts. */
void UpdateRPCWarmupStatus(const std::string& status);
/** Whether the node still warms up; copies the status text when `status` is given. */
bool QueryRPCWarmup(std::string* status = nullptr);
/** Ends the warm-up; once only. */
void FinishRPCWarmup();
/** Whether -deprecatedrpc names `name` exactly. */
bool IsRPCDeprecationEnabled(const std::string& name);

/** Tests only: the state of process start (not running, warming up, interrupt and stop not yet run). */
void ResetRPCServerStateForTesting();

#endif // QUENTA_RPC_SERVER_H
