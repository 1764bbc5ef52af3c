#include <rpc/command.h>

#include <rpc/request.h>

CRPCCommand::CRPCCommand(std::string category_in, MethodFactory factory)
    : category{std::move(category_in)},
      actor{[factory](const JSONRPCRequest& request, UniValue& result, bool /*last_handler*/) {
          RPCMethod method{factory()};
          result = method.HandleRequest(request);
          return true;
      }},
      unique_id{reinterpret_cast<intptr_t>(factory)},
      method_factory{factory}
{
    // One descriptor serves both: factories are stateless, so a second call would build the same one.
    const RPCMethod method{factory()};
    name = method.m_name;
    arg_names = method.ListArgNames();
}
