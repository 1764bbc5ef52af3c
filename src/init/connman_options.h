// The start-up step that turns the node's options into the options the
// connection manager starts with: limits, buffers, listening endpoints,
// whitelists, seed nodes, added nodes and the -connect destinations.
//
// Thread-safety: runs on the start-up thread before the network starts.
#ifndef QUENTA_INIT_CONNMAN_OPTIONS_H
#define QUENTA_INIT_CONNMAN_OPTIONS_H

#include <net.h>

class ArgsManager;
class CChainParams;

/**
 * Fills `options` from `args`, except the fields that point into the node
 * (message processor, ban manager, user interface), the local services and
 * the upload target.
 * A bad value is reported as a start-up error and the result is false;
 * warnings are reported and filling goes on.
 */
[[nodiscard]] bool ConnmanOptionsFromArgs(const ArgsManager& args, const CChainParams& params, CConnman::Options& options);

#endif // QUENTA_INIT_CONNMAN_OPTIONS_H
