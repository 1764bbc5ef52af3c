// Runs JSON-RPC requests against the node's command table in this process,
// as the HTTP front end would.
//
// Thread-safety: a request runs on the calling thread, with the locks its
// command takes.
#ifndef QUENTA_INTERFACES_RPC_H
#define QUENTA_INTERFACES_RPC_H

#include <json/univalue.h>

#include <memory>
#include <string>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class Rpc
{
public:
    virtual ~Rpc() = default;

    /** The reply to a request body (an object for one request, an array for a batch), run for `user` at `uri`. */
    virtual UniValue executeRpc(UniValue request, std::string uri, std::string user) = 0;
};

/** An RPC object over `node`, which must outlive it. */
std::unique_ptr<Rpc> MakeRpc(node::NodeContext& node);

} // namespace interfaces

#endif // QUENTA_INTERFACES_RPC_H
