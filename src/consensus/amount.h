// Amounts of money in base units.
#ifndef QUENTA_CONSENSUS_AMOUNT_H
#define QUENTA_CONSENSUS_AMOUNT_H

#include <cstdint>

/** An amount in base units (tovins); may be negative as an intermediate value. */
using CAmount = int64_t;

/** Base units per coin. */
inline constexpr CAmount COIN{100'000'000};

/**
 * No amount larger than this (21,000,000,000 coins) is valid. This is a sanity
 * bound, not the supply: consensus code rejects any amount outside it.
 */
inline constexpr CAmount MAX_MONEY{21'000'000'000 * COIN};

inline constexpr bool MoneyRange(CAmount value) { return value >= 0 && value <= MAX_MONEY; }

#endif // QUENTA_CONSENSUS_AMOUNT_H
