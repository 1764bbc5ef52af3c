// The node's start-up module: the process-wide shutdown signal, the ordered
// start-up of a node (AppInitMain) and its ordered interruption and shutdown.
//
// Thread-safety: InitContext runs once, on the thread that starts the program,
// before any other thread exists. AppInitMain, Interrupt and Shutdown run on
// that same thread (the daemon's main thread, the GUI's init worker), in that
// order; Shutdown also copes with a start-up that stopped part of the way.
// ShutdownRequested and the context's `shutdown_request` may be called from
// any thread.
#ifndef QUENTA_INIT_H
#define QUENTA_INIT_H

#include <util/signalinterrupt.h>

#include <optional>

namespace interfaces {
struct BlockAndHeaderTipInfo;
} // namespace interfaces
namespace node {
struct NodeContext;
} // namespace node

/** The process's shutdown signal, raised by the shutdown signals, the "stop" RPC, the GUI and fatal errors. Created once by InitContext; lives until the process exits. */
extern std::optional<util::SignalInterrupt> g_shutdown;

/**
 * Prepares a freshly constructed context: creates `g_shutdown` (asserting that
 * none exists yet: one per process), points `args` at the process-wide option
 * registry and `shutdown_signal` at `g_shutdown`, and sets `shutdown_request`
 * to raise it.
 */
void InitContext(node::NodeContext& node);

/** Whether the shutdown signal has been raised; a lock-free read. Requires InitContext. */
bool ShutdownRequested(const node::NodeContext& node);

/** Gives the context new chain and mining interfaces over it (the mining one does not wait for the chainstate). */
void CreateNodeInterfaces(node::NodeContext& node);

/**
 * Starts the node: scheduler, validation signals, RPC server in warm-up,
 * network components, chainstate, peer manager, block import, and ends the
 * warm-up. True when the node runs, or when a shutdown was requested while it
 * loaded; false after a start-up error was reported. Either way the caller
 * runs Interrupt and Shutdown next. `tip_info`, when given, receives the tip.
 */
[[nodiscard]] bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);

/** Runs the shutdown commands (each within a bound), then wakes waiters and interrupts the servers and the network. */
void Interrupt(node::NodeContext& node);

/** Stops and frees every component the start-up created, in a fixed order; runs once even if called twice. */
void Shutdown(node::NodeContext& node);

#endif // QUENTA_INIT_H
