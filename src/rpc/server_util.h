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

class CTxMemPool;
class ChainstateManager;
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
/** The mempool; -33 "Mempool disabled or instance not found" when the context holds none. */
CTxMemPool& EnsureNodeMempool(const node::NodeContext& node);
/** The mining interface; -32603 "Node miner not found" when the context holds none. */
interfaces::Mining& EnsureNodeMiner(const node::NodeContext& node);

#endif // QUENTA_RPC_SERVER_UTIL_H
