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
};

/** The error object {"code": code, "message": message}; methods throw it as it is. */
UniValue MakeJSONRPCError(int32_t code, const std::string& message);

#endif // QUENTA_RPC_REQUEST_H
