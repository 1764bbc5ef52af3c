// Block-level consensus limits shared by validation, mining and relay.
#ifndef QUENTA_CONSENSUS_CONSENSUS_H
#define QUENTA_CONSENSUS_CONSENSUS_H

#include <cstdint>

/** A byte of non-witness data weighs this many weight units; a witness byte weighs one. */
inline constexpr int WITNESS_SCALE_FACTOR{4};

/** The largest weight a block may have (see GetBlockWeight). */
inline constexpr unsigned int MAX_BLOCK_WEIGHT{4'000'000};

/** Blocks that must follow a coinbase's block before its outputs may be spent. */
inline constexpr int COINBASE_MATURITY{100};

#endif // QUENTA_CONSENSUS_CONSENSUS_H
