// The base parameters of a network: the little a program needs to know about a
// network without its consensus rules (the default JSON-RPC port and the data
// subdirectory), the process-wide selection of them, and the registration of the
// chain-selection options.
//
// Thread-safety: selection happens during single-threaded start-up; afterwards
// the selected record is only read, without a lock.
#ifndef QUENTA_CHAINPARAMSBASE_H
#define QUENTA_CHAINPARAMSBASE_H

#include <util/chaintype.h>

#include <cstdint>
#include <memory>
#include <string>

class ArgsManager;

/** Per-network defaults shared by every program, immutable once made. */
struct BaseChainParams {
    /** Default TCP port of the JSON-RPC server (the default of -rpcport). */
    const uint16_t rpc_port;
    /** Directory below the base data directory; empty for the base directory itself. */
    const std::string data_subdir;
};

/** A new record with the network's values. */
std::unique_ptr<const BaseChainParams> CreateBaseChainParams(ChainType chain);

/** Makes the network's record the selected one and tells the option registry the network's name. */
void SelectBaseChainParams(ChainType chain);

/** The selected record; an assertion failure before the first selection. Invalidated by the next selection. */
const BaseChainParams& CurrentBaseChainParams();

/** Registers -chain, the network switches and the test-network options. */
void RegisterChainSelectionOptions(ArgsManager& args);

#endif // QUENTA_CHAINPARAMSBASE_H
