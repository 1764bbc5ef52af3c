// The in-process RPC object: request bodies run against the node's command
// table exactly as the HTTP front end runs them.

#include <interfaces/rpc.h>

#include <httprpc.h>
#include <node/context.h>
#include <rpc/request.h>

#include <utility>

namespace node {
namespace {

class RpcImpl : public interfaces::Rpc
{
public:
    explicit RpcImpl(NodeContext& node) : m_node{node} {}

    UniValue executeRpc(UniValue request, std::string uri, std::string user) override
    {
        JSONRPCRequest req;
        req.context = &m_node;
        req.uri = std::move(uri);
        req.auth_user = std::move(user);
        HTTPStatusCode status;
        return ExecuteHTTPRPC(request, req, status);
    }

private:
    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<Rpc> MakeRpc(node::NodeContext& node) { return std::make_unique<node::RpcImpl>(node); }

} // namespace interfaces
