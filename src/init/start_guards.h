// The checks that refuse to start a node that cannot run safely: self-tests of
// the random source and the elliptic-curve code, and the locks on the data and
// blocks directories that keep a second node off them.
//
// Every refusal is reported with ReportInitError and makes the call return
// false.
//
// Thread-safety: start-up only, on the start-up thread. The directory locks
// are process-wide and, once taken, held until the process exits; taking a
// lock this process already holds succeeds.
#ifndef QUENTA_INIT_START_GUARDS_H
#define QUENTA_INIT_START_GUARDS_H

#include <util/fs.h>

class ArgsManager;
namespace kernel {
class Context;
} // namespace kernel

/**
 * Runs the random-source and elliptic-curve self-tests (the signing context
 * must be started), then probes the directory locks without keeping them, so
 * that a second node on a data directory in use stops here.
 */
[[nodiscard]] bool RunSanityChecks(const kernel::Context& kernel, const ArgsManager& args);

/** Locks ".lock" in `directory`, or with `probe_only` only tests that it could. */
[[nodiscard]] bool LockDataDirectory(const fs::path& directory, bool probe_only);

/** Locks the network data directory, then, when that succeeded, the blocks directory. */
[[nodiscard]] bool LockNodeDirectories(const ArgsManager& args, bool probe_only);

/** Takes both directory locks for the rest of the process's life. */
[[nodiscard]] bool AcquireDirectoryLocks(const ArgsManager& args);

#endif // QUENTA_INIT_START_GUARDS_H
