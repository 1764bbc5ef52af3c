// The block subsidy, the development fund's share of it, and the two rules a
// block's coinbase must meet with them.
//
// Every block may create the subsidy of its height through its coinbase; a
// fixed percentage of that subsidy must go, inside the same coinbase, to the
// development-fund output script of the chain parameters, until the fund's
// end height. Fees never enter the fund's share.
//
// Thread-safety: pure functions.
#ifndef QUENTA_SUBSIDY_H
#define QUENTA_SUBSIDY_H

#include <consensus/amount.h>

class BlockValidationState;
class CTransaction;
namespace Consensus {
struct Params;
} // namespace Consensus

/** Subsidy of every block outside the early period before the first halving: 5000 coins. */
inline constexpr CAmount BASE_BLOCK_SUBSIDY{5000 * COIN};

/** What a block at `height` (not negative) may create: halving every nHalvingInterval blocks, flat in the early period. */
CAmount GetBlockSubsidy(int height, const Consensus::Params& params);

/** What the coinbase of a block at `height` must pay to the development-fund script; 0 when nothing is owed. */
CAmount GetDevFundAmount(int height, const Consensus::Params& params);

/**
 * The coinbase rules, applied once every transaction of the block at `height`
 * has been processed and `fees` summed over them: the coinbase may pay out at
 * most fees plus the subsidy ("bad-cb-amount"), and its outputs to the
 * development-fund script, byte for byte, must add up to at least the fund's
 * share ("bad-cb-devfund"). A state that is no longer valid is left alone, so
 * the first failure of the block stays the one reported. Returns whether the
 * state is valid afterwards.
 */
bool CheckCoinbaseRewards(const CTransaction& coinbase, CAmount fees, int height, const Consensus::Params& params, BlockValidationState& state);

#endif // QUENTA_SUBSIDY_H
