#include <rpc/server_util.h>

#include <interfaces/mining.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <txmempool.h>

node::NodeContext& EnsureAnyNodeContext(const std::any& context)
{
    // Exactly the pointer type: a base, derived or const pointer is not a node context here.
    auto* const node_context{std::any_cast<node::NodeContext*>(&context)};
    if (!node_context || !*node_context) throw MakeJSONRPCError(RPC_INTERNAL_ERROR, "Node context not found");
    return **node_context;
}

ChainstateManager& EnsureNodeChainman(const node::NodeContext& node)
{
    if (!node.chainman) throw MakeJSONRPCError(RPC_INTERNAL_ERROR, "Node chainman not found");
    return *node.chainman;
}

ChainstateManager& EnsureAnyNodeChainman(const std::any& context)
{
    return EnsureNodeChainman(EnsureAnyNodeContext(context));
}

CTxMemPool& EnsureNodeMempool(const node::NodeContext& node)
{
    if (!node.mempool) throw MakeJSONRPCError(RPC_CLIENT_MEMPOOL_DISABLED, "Mempool disabled or instance not found");
    return *node.mempool;
}

interfaces::Mining& EnsureNodeMiner(const node::NodeContext& node)
{
    if (!node.mining) throw MakeJSONRPCError(RPC_INTERNAL_ERROR, "Node miner not found");
    return *node.mining;
}
