// Preparing the process before the node starts its components.
//
// Shutdown signals: SIGINT, SIGTERM and SIGHUP are blocked in every thread and
// taken by one watcher thread that waits for them with sigwait. SIGINT and
// SIGTERM raise the shutdown signal `g_shutdown`; SIGHUP asks the logger to
// reopen its file (for log rotation). Nothing runs inside a signal handler, so
// raising the shutdown signal (a mutex and a condition variable) and logging
// are safe. A signal that arrives again raises the signal again, which
// changes nothing.
//
// Thread-safety: BlockShutdownSignals must be called by the program's entry
// point before any thread starts, because a thread inherits the signal mask of
// the thread that creates it and a signal delivered to a thread that has it
// unblocked ends the process. SetupProcessBasics runs once, on the start-up
// thread.
#ifndef QUENTA_INIT_PROCESS_SETUP_H
#define QUENTA_INIT_PROCESS_SETUP_H

#include <atomic>
#include <cstdint>

class ArgsManager;

/** Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every thread it starts later. */
void BlockShutdownSignals();

/**
 * Starts networking (on failure reports "Initializing networking failed." and
 * returns false), starts the watcher thread for the shutdown signals (once per
 * process) and makes a failed memory allocation log "Out of memory.
 * Terminating." and end the process. `args` and `exit_status` are not used on
 * this platform.
 */
[[nodiscard]] bool SetupProcessBasics(const ArgsManager& args, std::atomic<int32_t>& exit_status);

#endif // QUENTA_INIT_PROCESS_SETUP_H
