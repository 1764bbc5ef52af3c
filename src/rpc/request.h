// One JSON-RPC call as the server hands it to a method, and the error
// object that methods throw.
//
// A request is a plain record that owns all its fields; copies are deep (the
// context holder copies what it holds, which for the node is a pointer).
// Thread-safety: a record belongs to the thread that made or copied it.
#ifndef QUENTA_RPC_REQUEST_H
#define QUENTA_RPC_REQUEST_H

#include <json/univalue.h>

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** Which JSON-RPC conduct applies to a call. */
enum class JSONRPCProtocol : int32_t {
    Legacy = 0,   //!< JSON-RPC 1.0 and 1.1
    Version2 = 1, //!< JSON-RPC 2.0
};

class JSONRPCRequest
{
public:
    /** What the method is asked for. */
    enum Mode : int32_t {
        EXECUTE = 0,     //!< run it
        HELP = 1,        //!< answer with its help text
        GET_ARG_MAP = 2, //!< answer with its argument map
    };

    //! Absent for a call without an "id" member; present (maybe null) otherwise.
    std::optional<UniValue> id{UniValue{}};
    std::string method;
    //! The positional argument values; the dispatcher has put named ones into their positions.
    UniValue params;
    Mode mode{EXECUTE};
    //! The HTTP target the call came on ("/" or "/wallet/" and a wallet name).
    std::string uri;
    std::string auth_user;
    std::string peer_address;
    //! The node context the methods reach the node through; empty outside the server.
    std::any context;
    JSONRPCProtocol version{JSONRPCProtocol::Legacy};

    /**
     * Reads a request object: id first (so every later error reply carries it), then version,
     * method and params. Throws the -32600 error object on a malformed request; the fields read
     * before the fault keep their new values, the later ones their old.
     */
    void parse(const UniValue& value);

    /** A JSON-RPC 2.0 call without an id: it runs, but gets no reply. */
    bool IsNotification() const { return !id && version == JSONRPCProtocol::Version2; }
};

/** The error object {"code": code, "message": message}; methods throw it as it is. */
UniValue MakeJSONRPCError(int32_t code, const std::string& message);

/**
 * The reply object: for Legacy "result" and "error" (one of them null), for Version2
 * "jsonrpc": "2.0" and exactly one of the two; "id" only when the id is present.
 */
UniValue MakeJSONRPCReply(UniValue result, UniValue error, const std::optional<UniValue>& id, JSONRPCProtocol version);

/** A client's request object {"method", "params", "id", "jsonrpc": "2.0"}, keys in that order. */
UniValue MakeJSONRPCRequest(const std::string& method, const UniValue& params, const UniValue& id);

/**
 * A client's batch reply sorted into slots by member id (0 to size-1); unfilled slots are null
 * and a later member with the same id wins. Throws std::runtime_error on a malformed batch.
 */
std::vector<UniValue> OrderBatchReplies(const UniValue& replies);

#endif // QUENTA_RPC_REQUEST_H
