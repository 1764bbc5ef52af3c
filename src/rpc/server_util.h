// Access from an RPC handler to the node it serves.
//
// A request served by the node carries a `node::NodeContext*` in its context;
// each accessor returns the node context or one of its components, or throws
// the JSON-RPC error that the caller would otherwise build itself. A component
// is absent before start-up creates it and after shutdown releases it.
// Thread-safety: stateless; the node context outlives the RPC server.
#ifndef QUENTA_RPC_SERVER_UTIL_H
#define QUENTA_RPC_SERVER_UTIL_H

#include <any>

class AddrMan;
class ArgsManager;
class BanMan;
class CBlockIndex;
class CConnman;
class CTxMemPool;
class ChainstateManager;
class FeeRateEstimatorManager;
class PeerManager;
namespace Consensus {
struct Params;
} // namespace Consensus
namespace interfaces {
class Mining;
} // namespace interfaces
namespace node {
struct NodeContext;
} // namespace node

/** The node context of a request; -32603 "Node context not found" unless it holds a non-null node::NodeContext*. */
node::NodeContext& EnsureAnyNodeContext(const std::any& context);

/** The chainstate manager; -32603 "Node chainman not found" when the context holds none. */
ChainstateManager& EnsureNodeChainman(const node::NodeContext& node);
/** EnsureAnyNodeContext, then EnsureNodeChainman. */
ChainstateManager& EnsureAnyNodeChainman(const std::any& context);
/** The mining interface; -32603 "Node miner not found" when the context holds none. */
interfaces::Mining& EnsureNodeMiner(const node::NodeContext& node);

/** The mempool; -33 "Mempool disabled or instance not found" when the context holds none. */
CTxMemPool& EnsureNodeMempool(const node::NodeContext& node);
/** EnsureAnyNodeContext, then EnsureNodeMempool. */
CTxMemPool& EnsureAnyNodeMempool(const std::any& context);

/** The peer manager; -31 "Error: Peer-to-peer functionality missing or disabled" when the context holds none. */
PeerManager& EnsureNodePeerman(const node::NodeContext& node);
/** The connection manager; -31 with the peer manager's text when the context holds none. */
CConnman& EnsureNodeConnman(const node::NodeContext& node);

/** The argument manager; -32603 "Node args not found" when the context holds none. */
ArgsManager& EnsureNodeArgs(const node::NodeContext& node);
/** EnsureAnyNodeContext, then EnsureNodeArgs. */
ArgsManager& EnsureAnyNodeArgs(const std::any& context);
/** The ban manager; -20 "Error: Ban database not loaded" when the context holds none. */
BanMan& EnsureNodeBanman(const node::NodeContext& node);
/** EnsureAnyNodeContext, then EnsureNodeBanman. */
BanMan& EnsureAnyNodeBanman(const std::any& context);
/** The fee-rate estimators; -32603 "Fee estimation disabled" when the context holds none. */
FeeRateEstimatorManager& EnsureNodeFeeEstimator(const node::NodeContext& node);
/** EnsureAnyNodeContext, then EnsureNodeFeeEstimator. */
FeeRateEstimatorManager& EnsureAnyNodeFeeEstimator(const std::any& context);
/** The address manager; -31 "Error: Address manager functionality missing or disabled" when the context holds none. */
AddrMan& EnsureNodeAddrman(const node::NodeContext& node);
/** EnsureAnyNodeContext, then EnsureNodeAddrman. */
AddrMan& EnsureAnyNodeAddrman(const std::any& context);

/**
 * Fills `next` (default-constructed by the caller) as the index entry of an
 * empty block on `tip`: height, predecessor, the time UpdateBlockTime would
 * give (never before the earliest allowed, mock time honoured), its bits and
 * nonce 0. Requires cs_main, for the ancestors the bits are computed from.
 */
void PrepareNextBlockIndex(CBlockIndex& tip, const Consensus::Params& params, CBlockIndex& next);

#endif // QUENTA_RPC_SERVER_UTIL_H
