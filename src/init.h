// The node's start-up module: the process-wide shutdown signal and the
// preparation of the node context's shutdown plumbing.
//
// Thread-safety: InitContext runs once, on the thread that starts the program,
// before any other thread exists. ShutdownRequested and the context's
// `shutdown_request` may be called from any thread.
#ifndef QUENTA_INIT_H
#define QUENTA_INIT_H

#include <util/signalinterrupt.h>

#include <optional>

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

#endif // QUENTA_INIT_H
