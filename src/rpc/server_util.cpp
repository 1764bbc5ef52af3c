#include <rpc/server_util.h>

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <common/args.h>
#include <interfaces/mining.h>
#include <net.h>
#include <node/context.h>
#include <node/miner.h>
#include <policy/fees/estimator_man.h>
#include <pow.h>
#include <primitives/block.h>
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

CTxMemPool& EnsureAnyNodeMempool(const std::any& context)
{
    return EnsureNodeMempool(EnsureAnyNodeContext(context));
}

PeerManager& EnsureNodePeerman(const node::NodeContext& node)
{
    if (!node.peerman) throw MakeJSONRPCError(RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
    return *node.peerman;
}

CConnman& EnsureNodeConnman(const node::NodeContext& node)
{
    if (!node.connman) throw MakeJSONRPCError(RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
    return *node.connman;
}

ArgsManager& EnsureNodeArgs(const node::NodeContext& node)
{
    if (!node.args) throw MakeJSONRPCError(RPC_INTERNAL_ERROR, "Node args not found");
    return *node.args;
}

ArgsManager& EnsureAnyNodeArgs(const std::any& context)
{
    return EnsureNodeArgs(EnsureAnyNodeContext(context));
}

BanMan& EnsureNodeBanman(const node::NodeContext& node)
{
    if (!node.banman) throw MakeJSONRPCError(RPC_DATABASE_ERROR, "Error: Ban database not loaded");
    return *node.banman;
}

BanMan& EnsureAnyNodeBanman(const std::any& context)
{
    return EnsureNodeBanman(EnsureAnyNodeContext(context));
}

FeeRateEstimatorManager& EnsureNodeFeeEstimator(const node::NodeContext& node)
{
    if (!node.fee_estimator_man) throw MakeJSONRPCError(RPC_INTERNAL_ERROR, "Fee estimation disabled");
    return *node.fee_estimator_man;
}

FeeRateEstimatorManager& EnsureAnyNodeFeeEstimator(const std::any& context)
{
    return EnsureNodeFeeEstimator(EnsureAnyNodeContext(context));
}

AddrMan& EnsureNodeAddrman(const node::NodeContext& node)
{
    if (!node.addrman) throw MakeJSONRPCError(RPC_CLIENT_P2P_DISABLED, "Error: Address manager functionality missing or disabled");
    return *node.addrman;
}

AddrMan& EnsureAnyNodeAddrman(const std::any& context)
{
    return EnsureNodeAddrman(EnsureAnyNodeContext(context));
}

interfaces::Mining& EnsureNodeMiner(const node::NodeContext& node)
{
    if (!node.mining) throw MakeJSONRPCError(RPC_INTERNAL_ERROR, "Node miner not found");
    return *node.mining;
}

void PrepareNextBlockIndex(CBlockIndex& tip, const Consensus::Params& params, CBlockIndex& next)
{
    CBlockHeader header;
    header.hashPrevBlock = tip.GetBlockHash();
    node::UpdateBlockTime(&header, params, &tip);
    next.pprev = &tip;
    next.nTime = header.nTime;
    next.nBits = GetNextWorkRequired(&tip, header, params);
    next.nNonce = 0;
    next.nHeight = tip.nHeight + 1;
}
