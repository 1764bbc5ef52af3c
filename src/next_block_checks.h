// Tests of an unconfirmed transaction against the block that would follow
// the tip: whether its absolute lock time lets it in, where its relative lock
// times put it (its lock points), and whether those lock points are met.
// Mempool acceptance uses them for every transaction, and the update of the
// mempool after a reorganisation to re-check what stays.
//
// Coins of mempool transactions (height MEMPOOL_COIN_HEIGHT) count as
// confirmed in that next block.
//
// Thread-safety: the caller holds `cs_main` (the tip and its ancestors must
// stay put) and whatever guards the coins view.
#ifndef QUENTA_NEXT_BLOCK_CHECKS_H
#define QUENTA_NEXT_BLOCK_CHECKS_H

#include <kernel/cs_main.h>
#include <kernel/mempool_entry.h>
#include <primitives/transaction.h>
#include <threadsafety.h>

#include <optional>
#include <vector>

class CBlockIndex;
class CCoinsView;

/** The height of the coin each input spends, mempool coins at tip height + 1; empty (and logged) when one is missing. */
std::optional<std::vector<int>> CalculatePrevHeights(const CBlockIndex& tip, const CCoinsView& coins, const CTransaction& tx);

/**
 * The relative-lock requirements of `tx` in the block after `tip` (which must
 * not be null), with the highest block holding one of its confirmed inputs
 * (genesis when every input is unconfirmed); empty when an input is missing.
 */
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins, const CTransaction& tx)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Whether `tx` is final at height tip + 1 with the tip's median time past as the cut-off. */
bool IsFinalForNextBlock(const CBlockIndex& tip, const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Whether the block after `tip` (which must not be null) satisfies the lock points. */
bool SequenceLocksPassForNextBlock(CBlockIndex* tip, const LockPoints& lock_points) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

#endif // QUENTA_NEXT_BLOCK_CHECKS_H
