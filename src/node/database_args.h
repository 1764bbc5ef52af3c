// Reading the key-value database options from the command line and
// configuration. Thread-safety: as ArgsManager.
#ifndef QUENTA_NODE_DATABASE_ARGS_H
#define QUENTA_NODE_DATABASE_ARGS_H

class ArgsManager;
struct DatabaseOptions;

namespace node {

/** Sets `force_compaction` from "-forcecompactdb" when that option is given. */
void ReadDatabaseArgs(const ArgsManager& args, DatabaseOptions& options);

} // namespace node

#endif // QUENTA_NODE_DATABASE_ARGS_H
