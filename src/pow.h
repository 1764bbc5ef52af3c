// Proof of work and the per-block difficulty.
//
// A header is valid proof of work when the yespower hash of its 80 bytes,
// read as a little-endian 256-bit number, is at most the target its nBits
// encodes, and that target lies within the chain's limit. The target a new
// block must carry is recomputed for every block by a linearly weighted
// moving average of the solve times of up to the last 60 blocks, measured
// against a running-maximum timestamp so that out-of-order timestamps cannot
// drive the difficulty down.
//
// Thread-safety: all functions may be called from any thread. The
// proof-of-work result cache behind CheckProofOfWork has its own mutex, held
// only for set operations, never while hashing.
#ifndef QUENTA_POW_H
#define QUENTA_POW_H

#include <arith_uint256.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>

class CBlockHeader;
class CBlockIndex;
namespace Consensus {
struct Params;
} // namespace Consensus

/** Blocks in the moving average's window. */
inline constexpr int LWMA_WINDOW{60};
/** Passing block hashes the result cache holds before it is emptied whole. */
inline constexpr size_t POW_CACHE_MAX_ENTRIES{200'000};

/**
 * The compact target a block on `pindexLast` must carry. `pindexLast` must
 * not be null: the genesis block is never checked this way.
 */
uint32_t GetNextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader& block, const Consensus::Params& params);

/** The compact target from the moving average alone, for the block after `pindexLast`. */
uint32_t NextTargetWeightedAverage(const CBlockIndex* pindexLast, const Consensus::Params& params);

/** The target `bits` encodes; empty when it is negative, zero, overflows or exceeds `pow_limit`. */
std::optional<arith_uint256> DeriveTarget(uint32_t bits, const uint256& pow_limit);

/** Whether `hash`, read as a little-endian number, is at most the valid target `bits` encodes. */
bool HashMeetsTarget(const uint256& hash, uint32_t bits, const Consensus::Params& params);

/**
 * Whether the header's yespower hash meets its nBits. Headers that pass are
 * remembered by block hash, so each is hashed once; failures are not
 * remembered.
 */
bool CheckProofOfWork(const CBlockHeader& header, const Consensus::Params& params);

/**
 * Whether a header's nBits may follow its parent's during headers
 * pre-synchronisation, before the parent's chain is known in full.
 */
bool IsAllowedTargetChange(const Consensus::Params& params, int64_t height, uint32_t old_bits, uint32_t new_bits);

namespace pow_testing {
/** Replacement of the yespower hash in CheckProofOfWork; null restores it. Returns the previous one. */
using PowHashFunction = uint256 (*)(const CBlockHeader&);
PowHashFunction SetPowHashFunction(PowHashFunction function);
size_t ResultCacheSize();
void ClearResultCache();
} // namespace pow_testing

#endif // QUENTA_POW_H
