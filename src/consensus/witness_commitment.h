// Where a block commits to its witness data: an output of the coinbase whose
// script is OP_RETURN, a 36-byte push, the header AA 21 A9 ED and the 32-byte
// commitment hash (possibly followed by more bytes). When several outputs
// qualify, the last one is the commitment.
//
// Thread-safety: pure functions.
#ifndef QUENTA_CONSENSUS_WITNESS_COMMITMENT_H
#define QUENTA_CONSENSUS_WITNESS_COMMITMENT_H

#include <array>
#include <cstddef>
#include <cstdint>

class CBlock;

/** Shortest output script that can carry a witness commitment. */
inline constexpr size_t WITNESS_COMMITMENT_MIN_SIZE{38};
/** The six bytes that open a witness-commitment output script. */
inline constexpr std::array<uint8_t, 6> WITNESS_COMMITMENT_PREFIX{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
inline constexpr int NO_WITNESS_COMMITMENT{-1};

/** Index of the commitment among the coinbase's outputs, or NO_WITNESS_COMMITMENT (also for a block without transactions). */
int GetWitnessCommitmentIndex(const CBlock& block);

#endif // QUENTA_CONSENSUS_WITNESS_COMMITMENT_H
