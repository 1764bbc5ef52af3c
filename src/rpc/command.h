// An entry of the RPC command table: a method name with the actor that runs
// it, made from the factory of the method's descriptor.
//
// Thread-safety: an entry is immutable once the table holds it, and its actor
// may run on several threads at once: each call builds its own descriptor, so
// calls share nothing but the (stateless) factory.
#ifndef QUENTA_RPC_COMMAND_H
#define QUENTA_RPC_COMMAND_H

#include <json/univalue.h>
#include <rpc/method.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class JSONRPCRequest;

class CRPCCommand
{
public:
    //! Runs the command; true when it handled the request. The flag tells whether this is the name's last entry.
    using Actor = std::function<bool(const JSONRPCRequest& request, UniValue& result, bool last_handler)>;
    //! Builds a method's descriptor; must have no side effects, as it runs for every request.
    using MethodFactory = RPCMethod (*)();

    /**
     * An entry whose actor serves each request with a fresh descriptor from
     * `factory`; name and argument names come from the descriptor.
     */
    CRPCCommand(std::string category, MethodFactory factory);

    //! The group under which help lists the command, for example "control".
    std::string category;
    std::string name;
    Actor actor;
    //! (names text, named-only) in positional order, as RPCMethod::ListArgNames gives them.
    std::vector<std::pair<std::string, bool>> arg_names;
    //! Tells entries apart when several carry the same name: the factory's address.
    intptr_t unique_id;
    //! The factory the entry was made from; null for an entry made any other way.
    MethodFactory method_factory;
};

#endif // QUENTA_RPC_COMMAND_H
