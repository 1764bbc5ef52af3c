// Reading the chainstate coins database options from the command line and
// configuration. Thread-safety: as ArgsManager.
#ifndef QUENTA_NODE_COINS_VIEW_ARGS_H
#define QUENTA_NODE_COINS_VIEW_ARGS_H

class ArgsManager;
struct CoinsViewOptions;

namespace node {

/** Sets `batch_write_bytes` from "-dbbatchsize" and `simulate_crash_ratio` from "-dbcrashratio", each when given. */
void ReadCoinsViewArgs(const ArgsManager& args, CoinsViewOptions& options);

} // namespace node

#endif // QUENTA_NODE_COINS_VIEW_ARGS_H
