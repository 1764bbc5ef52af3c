// The node context: the one object that owns every component of a running
// node. Start-up and chainstate loading fill it, shutdown empties it in a fixed
// order, and the node, chain and mining interfaces, the RPC and the REST
// handlers reach every component through it. A program has exactly one node
// context for the life of the process.
//
// It is a plain structure: no behaviour beyond construction and destruction.
// Every owning field is empty when start-up creates its component (start-up
// asserts this); `args`, `shutdown_signal` and `shutdown_request` are set by
// InitContext before anything else runs.
//
// Thread-safety: filled and emptied on one thread (the daemon's init thread,
// the GUI's initialisation worker). The fields are not locked: other threads
// read a pointer only while its component exists. `exit_status` is atomic
// because fatal errors on any thread store into it; the shutdown signal may be
// raised from any thread.
#ifndef QUENTA_NODE_CONTEXT_H
#define QUENTA_NODE_CONTEXT_H

#include <node/miner.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class AddrMan;
class ArgsManager;
class BanMan;
class BaseIndex;
class CConnman;
class CScheduler;
class CTxMemPool;
class ChainstateManager;
class EccContextHolder;
class FeeRateEstimatorManager;
class NetGroupManager;
class PeerManager;
class TorController;
class ValidationSignals;
namespace interfaces {
class Chain;
class ChainClient;
class Init;
class Mining;
class WalletLoader;
} // namespace interfaces
namespace kernel {
class Context;
} // namespace kernel
namespace util {
class SignalInterrupt;
} // namespace util

namespace node {

class KernelNotifications;
class Warnings;

/** The block-creation options the node keeps: those of the command line, unset fields left unset. */
using MiningOptions = BlockAssembler::Options;

struct NodeContext {
    // Fields are destroyed in reverse order: the thread first, `kernel` last.

    /** One-time process set-up of the validation kernel (hash implementation, random seeding). */
    std::unique_ptr<kernel::Context> kernel;
    /** Keeps the signing context started while it exists; destroyed before `kernel`. */
    std::unique_ptr<EccContextHolder> ecc_context;
    /** The program's init object (not owned). */
    interfaces::Init* init{nullptr};
    /** Asks the node to shut down; returns true when the request was raised. */
    std::function<bool()> shutdown_request;
    /** The process-wide shutdown signal `g_shutdown` (not owned). */
    util::SignalInterrupt* shutdown_signal{nullptr};
    std::unique_ptr<AddrMan> addrman;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<const NetGroupManager> netgroupman;
    /** Empty when incoming transactions are ignored. */
    std::unique_ptr<FeeRateEstimatorManager> fee_estimator_man;
    std::unique_ptr<PeerManager> peerman;
    /** Only while onion listening is on. */
    std::unique_ptr<TorController> tor_controller;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<BanMan> banman;
    /** The process-wide argument manager (not owned). */
    ArgsManager* args{nullptr};
    /** The enabled indexes in creation order (not owned: each lives in its own global). */
    std::vector<BaseIndex*> indexes;
    /** The node's own chain interface. */
    std::unique_ptr<interfaces::Chain> chain;
    /** The wallet loader and any other chain client. */
    std::vector<std::unique_ptr<interfaces::ChainClient>> chain_clients;
    std::unique_ptr<interfaces::Mining> mining;
    MiningOptions mining_args;
    /** Owned through `chain_clients`. */
    interfaces::WalletLoader* wallet_loader{nullptr};
    /** Created first of all components; shutdown stops it early and destroys it late. */
    std::unique_ptr<CScheduler> scheduler;
    /** Long-running RPC loops call it; the RPC server replaces the do-nothing default with its own check. */
    std::function<void()> rpc_interruption_point{[] {}};
    std::unique_ptr<KernelNotifications> notifications;
    std::unique_ptr<ValidationSignals> validation_signals;
    /** The process exit code; fatal errors on any thread store 1. */
    std::atomic<int32_t> exit_status{0};
    std::unique_ptr<Warnings> warnings;
    /** The "initload" thread; joined by shutdown before the context is destroyed. */
    std::thread background_init_thread;

    NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
    /** Frees whatever components are still held. */
    ~NodeContext();
};

} // namespace node

#endif // QUENTA_NODE_CONTEXT_H
