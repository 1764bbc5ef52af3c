// Reading the chainstate manager's options from the command line and
// configuration. Thread-safety: as ArgsManager.
#ifndef QUENTA_NODE_CHAINSTATEMANAGER_ARGS_H
#define QUENTA_NODE_CHAINSTATEMANAGER_ARGS_H

#include <kernel/chainstatemanager_opts.h>
#include <util/result.h>

class ArgsManager;

namespace node {

/** "-par" accepts values within this distance of 0. */
inline constexpr int64_t MAX_PAR_MAGNITUDE{1024};
/** Largest "-maxsigcachesize", in MiB. */
inline constexpr int64_t MAX_SIGCACHE_MIB{16384};

/**
 * Copies the given chainstate options into `opts`; options not given leave
 * their field as it was. Returns the first malformed or out-of-range value as
 * an error, with the fields before it already set. `hardware_threads` is the
 * machine's thread count, from which "-par" values below 1 are counted back.
 */
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::ChainstateManagerOpts& opts, int hardware_threads);
/** The same with this machine's thread count. */
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::ChainstateManagerOpts& opts);

} // namespace node

#endif // QUENTA_NODE_CHAINSTATEMANAGER_ARGS_H
