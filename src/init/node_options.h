// The node's option registry: every option the node programs accept, with its
// help text, flags and help category. The parser refuses any option that is
// not registered, and -help and -help-debug are printed from these entries
// alone, so both node programs register the same set before they read the
// command line.
//
// Thread-safety: start-up only, on the start-up thread, before the registry
// is read.
#ifndef QUENTA_INIT_NODE_OPTIONS_H
#define QUENTA_INIT_NODE_OPTIONS_H

class ArgsManager;

/**
 * Registers every node option in `args` (which must have none registered yet),
 * the wallet's through the program's wallet part, and the names that are
 * accepted but never listed. "-ipcbind" exists only when `can_listen_ipc`.
 * The help texts show the defaults of every chain, whichever is selected.
 */
void RegisterNodeOptions(ArgsManager& args, bool can_listen_ipc);

#endif // QUENTA_INIT_NODE_OPTIONS_H
