// Block generation inside the node: the nonce search that turns a block
// template into a block with valid proof of work and hands it to validation,
// and the loop that mines a number of blocks from the node's templates.
//
// Thread-safety: neither holds a lock while it searches; the mining interface
// and validation take the locks they need. The interrupt signal is read once
// per failing hash and before each template request.
#ifndef QUENTA_RPC_MINING_H
#define QUENTA_RPC_MINING_H

#include <kernel/cs_main.h>
#include <json/univalue.h>
#include <primitives/block.h>
#include <script/script.h>
#include <threadsafety.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class ChainstateManager;
namespace interfaces {
class Mining;
} // namespace interfaces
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

/**
 * Mines up to `nGenerate` blocks paying `coinbase_script`, each from a fresh template of `miner`,
 * all within one budget of `max_tries` failing hashes. Returns the hashes of the blocks that
 * validation accepted, in order: fewer when the tries run out or the interrupt is raised, none
 * for a count of 0 or less. A template whose nonces ran out is replaced, never ground again
 * unchanged. A block validation refuses ends the call with the error of GrindBlock.
 */
UniValue generateBlocks(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& coinbase_script,
                        int nGenerate, uint64_t max_tries, const PowCheck& pow_check = CheckHeaderProofOfWork)
    LOCKS_EXCLUDED(::cs_main);

/**
 * The output script a descriptor text stands for. The node has no descriptor language yet, so
 * every text is "not a descriptor": false, with that reason in `error`.
 */
bool getScriptFromDescriptor(std::string_view descriptor, CScript& script, std::string& error);

#endif // QUENTA_RPC_MINING_H
