// Reading the mempool's options from the command line and configuration.
// Thread-safety: as ArgsManager.
#ifndef QUENTA_NODE_MEMPOOL_ARGS_H
#define QUENTA_NODE_MEMPOOL_ARGS_H

#include <util/result.h>

class ArgsManager;
class CChainParams;
namespace kernel {
struct MemPoolOptions;
} // namespace kernel

namespace node {

/**
 * Overwrites the fields of `mempool_opts` whose options are given; the rest
 * keep their values. Fails with the message for the user on an amount that
 * does not parse, on "-acceptnonstdtxn" on the main chain, and on a number
 * outside what its field can hold (checked before it is narrowed or scaled).
 * Fields are written option by option, so after a failure some may already
 * hold new values: the caller discards the record.
 */
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& argsman, const CChainParams& chainparams,
                                                     kernel::MemPoolOptions& mempool_opts);

} // namespace node

#endif // QUENTA_NODE_MEMPOOL_ARGS_H
