// Block generation inside the node: the nonce search that turns a block
// template into a block with valid proof of work and hands it to validation.
//
// Thread-safety: GrindBlock holds no lock while it searches; validation takes
// the locks it needs. The interrupt signal is read once per failing hash.
#ifndef QUENTA_RPC_MINING_H
#define QUENTA_RPC_MINING_H

#include <kernel/cs_main.h>
#include <primitives/block.h>
#include <threadsafety.h>

#include <cstdint>
#include <functional>
#include <memory>

class ChainstateManager;
namespace Consensus {
struct Params;
} // namespace Consensus

/** Whether a header's proof of work meets its own compact target. */
using PowCheck = std::function<bool(const CBlockHeader& header, const Consensus::Params& params)>;

/** The node's check: the header's yespower hash against its compact bits. */
bool CheckHeaderProofOfWork(const CBlockHeader& header, const Consensus::Params& params);

/**
 * Searches the nonce of `block` upwards from its current value, never hashing
 * 0xFFFFFFFF. Each failing hash costs one of `max_tries`; a solving hash costs
 * none. Returns false when the tries run out (at once when none are left) or
 * the chainstate manager's interrupt is raised; true otherwise, with
 * `block_out` holding the solved block, or empty when the nonce range ran out.
 * With `process_new_block` a solved block goes to ProcessNewBlock; a refusal
 * throws the JSON-RPC error -32603 "ProcessNewBlock, block not accepted".
 */
bool GrindBlock(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries,
                std::shared_ptr<const CBlock>& block_out, bool process_new_block,
                const PowCheck& pow_check = CheckHeaderProofOfWork) LOCKS_EXCLUDED(::cs_main);

#endif // QUENTA_RPC_MINING_H
