// The consensus checks of a header and of a whole block that need no
// unspent-output set: context-free (`CheckBlockHeader`, `CheckBlock`), against
// the parent entry (`ContextualCheckBlockHeader`, `ContextualCheckBlock`),
// and the malleation test run before any effort is spent on a block
// (`IsBlockMutated`).
//
// Each check fills a BlockValidationState and stops at the first failure, so
// the order of the rules is part of the behaviour: it decides which reject
// reason a block with several faults reports.
//
// Thread-safety: the block checks record what passed in memory-only flags of
// the block object, so a block that other threads can see is checked only
// under `cs_main`. `ContextualCheckBlockHeader` reads the (mockable) node
// clock; the rest are pure functions of their arguments.
#ifndef QUENTA_BLOCK_CHECKS_H
#define QUENTA_BLOCK_CHECKS_H

#include <cstdint>

class BlockValidationState;
class CBlock;
class CBlockHeader;
class CBlockIndex;
namespace Consensus {
struct Params;
} // namespace Consensus

/** Limit on the legacy signature operations of a block, each weighing 4. */
inline constexpr int64_t BLOCK_SIGOP_COST_LIMIT{80'000};
/** How far a header's time may run ahead of the node clock, in seconds. */
inline constexpr int64_t MAX_FUTURE_DRIFT{300};
/** How far a block at an adjustment-interval boundary may go back behind its parent under the time-warp rule, in seconds. */
inline constexpr int64_t TIMEWARP_GRACE{600};

/** The proof of work of the header, when `check_pow` is set ("high-hash"). */
bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params, bool check_pow = true);

/**
 * The header, the signet solution, the Merkle root, sizes, the coinbase, every
 * transaction on its own and the legacy signature-operation count. With both
 * flags on, a pass is remembered in the block object and later calls pass at
 * once.
 */
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow = true, bool check_merkle_root = true);

/**
 * The header against its parent `pindexPrev` (not null): required difficulty,
 * time against the median time past, the time-warp rule, time against the
 * node clock, and the minimum version.
 */
bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params, const CBlockIndex* pindexPrev);

/**
 * The block against its parent `pindexPrev` (null for genesis): finality of
 * every transaction, the height in the coinbase, the witness commitment and
 * the weight.
 */
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, const CBlockIndex* pindexPrev);

/**
 * Whether the block's transactions cannot be the block its header names
 * (Merkle root, duplicate subtree, witness commitment); `check_witness_root`
 * says whether a witness commitment is expected. Logs the reason and keeps no
 * state.
 */
bool IsBlockMutated(const CBlock& block, bool check_witness_root);

#endif // QUENTA_BLOCK_CHECKS_H
