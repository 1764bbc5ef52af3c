// The pieces of the network methods that benchmarks and tests use on their own.
//
// Thread-safety: pure functions of their arguments.
#ifndef QUENTA_RPC_NET_H
#define QUENTA_RPC_NET_H

#include <json/univalue.h>

struct PeerConnectionStats;
struct PeerSyncStats;

/** One getpeerinfo entry from the connection manager's and the peer manager's records of a peer. */
UniValue PeerInfoEntry(const PeerConnectionStats& stats, const PeerSyncStats& sync);

#endif // QUENTA_RPC_NET_H
