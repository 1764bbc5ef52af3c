#include <next_block_checks.h>

#include <chain.h>
#include <coins.h>
#include <consensus/tx_verify.h>
#include <logging.h>
#include <txmempool_coins_view.h>
#include <util/check.h>

#include <algorithm>

namespace {

/** Makes `next` a stand-in entry for the block after `tip`: only its height and parent are read. */
void SetNextBlockEntry(CBlockIndex& next, CBlockIndex* tip)
{
    next.pprev = tip;
    next.nHeight = tip->nHeight + 1;
}

} // namespace

std::optional<std::vector<int>> CalculatePrevHeights(const CBlockIndex& tip, const CCoinsView& coins, const CTransaction& tx)
{
    std::vector<int> heights(tx.vin.size());
    for (size_t i{0}; i < tx.vin.size(); ++i) {
        const auto coin{coins.GetCoin(tx.vin[i].prevout)};
        if (!coin) {
            LogInfo("ERROR: %s: Missing input %d in transaction '%s'\n", "CalculatePrevHeights", i, tx.GetHash().ToString());
            return std::nullopt;
        }
        heights[i] = coin->nHeight == MEMPOOL_COIN_HEIGHT ? tip.nHeight + 1 : static_cast<int>(coin->nHeight);
    }
    return heights;
}

std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins, const CTransaction& tx)
{
    AssertLockHeld(::cs_main);
    Assert(tip);
    auto prev_heights{CalculatePrevHeights(*tip, coins, tx)};
    if (!prev_heights) return std::nullopt;

    CBlockIndex next;
    SetNextBlockEntry(next, tip);
    const auto [min_height, min_time]{CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, *prev_heights, next)};

    // Inputs confirmed only in the next block say nothing about which block the locks depend on.
    int max_input_height{0};
    for (const int height : *prev_heights) {
        if (height != next.nHeight) max_input_height = std::max(max_input_height, height);
    }
    LockPoints lock_points;
    lock_points.height = min_height;
    lock_points.time = min_time;
    lock_points.max_input_block = Assert(tip->GetAncestor(max_input_height));
    return lock_points;
}

bool IsFinalForNextBlock(const CBlockIndex& tip, const CTransaction& tx)
{
    AssertLockHeld(::cs_main);
    return IsFinalTx(tx, tip.nHeight + 1, tip.MedianTimePast());
}

bool SequenceLocksPassForNextBlock(CBlockIndex* tip, const LockPoints& lock_points)
{
    AssertLockHeld(::cs_main);
    Assert(tip != nullptr);
    CBlockIndex next;
    SetNextBlockEntry(next, tip);
    return EvaluateSequenceLocks(next, {lock_points.height, lock_points.time});
}
