// A program's init object: the first object its entry point creates, and the
// factory of the interfaces through which the program's parts reach the node.
// It also names the program and says whether the process takes part in
// inter-process communication.
//
// The base class carries the defaults that a program keeps when it does not
// override an operation: no interface objects, no IPC facility.
//
// Thread-safety: made and used on the thread that starts the program; the
// interfaces it returns state their own contracts.
#ifndef QUENTA_INTERFACES_INIT_H
#define QUENTA_INTERFACES_INIT_H

#include <memory>

namespace ipc {
class Ipc;
} // namespace ipc
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class Chain;
class Echo;
class Mining;
class Node;
class Rpc;
class WalletLoader;

class Init
{
public:
    virtual ~Init();

    /** The following factories return none unless the program overrides them. */
    virtual std::unique_ptr<Node> makeNode();
    virtual std::unique_ptr<Chain> makeChain();
    virtual std::unique_ptr<Mining> makeMining();
    virtual std::unique_ptr<WalletLoader> makeWalletLoader(Chain& chain);
    virtual std::unique_ptr<Echo> makeEcho();
    virtual std::unique_ptr<Rpc> makeRpc();

    /** The process's IPC facility; none here: the process has none. */
    virtual ipc::Ipc* ipc();
    /** Whether the process can accept IPC connections; false here. */
    virtual bool canListenIpc();
    /** The program's executable name ("quentad", "quenta-qt"), a static text. */
    virtual const char* exeName() = 0;
    /** Serves clients of the retired mining interface: always throws std::runtime_error telling them to update. */
    virtual std::unique_ptr<Mining> makeMiningOld2();
};

/**
 * The daemon's init object, bound to `node`, which must outlive it. Prepares
 * the context (InitContext: once per process) and points it back to the
 * object. The command line and exit status are not read here: the entry point
 * parses them later.
 */
std::unique_ptr<Init> MakeNodeInit(node::NodeContext& node, int argc, char* argv[], int& exit_status);

} // namespace interfaces

#endif // QUENTA_INTERFACES_INIT_H
