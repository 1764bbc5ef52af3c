// The mempool follows the chain through reorganisations and invalidations:
// transactions of disconnected blocks return (oldest first, relinked to their
// children in the pool), and whatever the next block on the new tip could not
// hold leaves: coinbase spends that are no longer mature, time-locked and
// relative-locked spends whose basis moved. The pool's check runs after every
// step (check interval 1).
#include <chain.h>
#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <kernel/mempool_removal_reason.h>
#include <test/util/chain_harness.h>
#include <test/util/mempool.h>
#include <test/util/mempool_accept_fixture.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using test::AcceptFixture;
using test::ChainHarness;
using test::OutputOf;
using test::SpendableOutput;

CBlockIndex& Entry(ChainHarness& harness, const CBlock& block)
{
    LOCK(::cs_main);
    return *Assert(harness.chainman->m_blockman.LookupBlockIndex(block.GetHash()));
}

bool Invalidate(ChainHarness& harness, CBlockIndex& entry)
{
    BlockValidationState state;
    return harness.chainstate().InvalidateBlock(state, &entry) && state.IsValid();
}

bool InPool(AcceptFixture& f, const CTransactionRef& tx) { return f.pool->exists(tx->GetHash()); }

size_t DescendantCount(AcceptFixture& f, const CTransactionRef& tx)
{
    LOCK(f.pool->cs_mempool);
    CTxMemPool::EntrySet descendants;
    f.pool->CalculateDescendants(*Assert(f.pool->GetIter(tx->GetHash())), descendants);
    return descendants.size();
}

/** A pool transaction, and whether it stays in the pool once the chain changed. */
struct ReorgRow {
    const char* name;
    CTransactionRef tx;
    bool stays;
};

/** Each row is in the pool as it should be, and the rows that left went for the reorganisation. */
void ExpectStaying(AcceptFixture& f, const std::vector<ReorgRow>& rows)
{
    const auto removals{f.pool_signals.Deliver()};
    for (const ReorgRow& row : rows) {
        EXPECT_EQ(InPool(f, row.tx), row.stays) << row.name;
        const bool removed_for_reorg{std::ranges::any_of(removals, [&](const test::RemovalEvent& e) {
            return e.txid == row.tx->GetHash() && e.reason == MemPoolRemovalReason::REORG;
        })};
        EXPECT_EQ(removed_for_reorg, !row.stays) << row.name;
    }
}

TEST(MempoolReorgTest, OneBlockReorganisationReturnsWhatOnlyTheOldBlockHeld)
{
    AcceptFixture f;
    const auto only_a{f.Accept(f.SpendRef({f.Coin()}, 1000, 2))};
    const auto in_both{f.Accept(f.SpendRef({f.Coin()}, 1000))};
    const CBlockIndex& fork{f.harness.Tip()};
    const CBlock block_a{f.harness.Mine({only_a, in_both})};
    // Spends an output of a confirmed transaction: it stays in the pool when its parent leaves the chain.
    const auto child{f.Accept(f.SpendRef({OutputOf(only_a, 1)}, 1000))};
    ASSERT_EQ(f.pool->size(), 1u);

    // B: the shared transaction and one of its own, then one more block to win.
    const auto only_b{f.SpendRef({f.Coin()}, 1000)};
    const CBlock b1{f.harness.MakeBlock({in_both, only_b}, {}, &fork)};
    ASSERT_TRUE(f.harness.Connect(b1).IsValid());
    ASSERT_EQ(f.harness.Tip().GetBlockHash(), block_a.GetHash());
    ASSERT_TRUE(f.harness.Connect(f.harness.MakeBlock({}, {}, &Entry(f.harness, b1))).IsValid());
    ASSERT_EQ(f.harness.Tip().nHeight, fork.nHeight + 2);

    EXPECT_TRUE(InPool(f, only_a));
    EXPECT_TRUE(InPool(f, child));
    EXPECT_FALSE(InPool(f, in_both));
    EXPECT_FALSE(InPool(f, only_b));
    EXPECT_FALSE(InPool(f, block_a.vtx[0]));
    EXPECT_EQ(f.pool->size(), 2u);
    // The returned parent has its child as descendant again.
    EXPECT_EQ(DescendantCount(f, only_a), 2u);
    f.Check();
}

TEST(MempoolReorgTest, NextBlockRulesAfterInvalidatingTheTip)
{
    AcceptFixture f;
    const CTransactionRef parent{f.SpendRef({f.Coin()}, 1000)};
    const CBlock top{f.harness.Mine({parent})};
    const int h{f.TipHeight() - 99}; // tip = h + 99

    // Each is minable in the block after the tip; which still is after going back one block?
    CMutableTransaction locked{f.Spend({f.Coin()}, 1000)};
    locked.nLockTime = static_cast<uint32_t>(f.TipHeight()); // final only above the tip's height
    locked.vin[0].nSequence = 0xfffffffe;
    CMutableTransaction relative{f.Spend({OutputOf(parent)}, 1000)};
    relative.vin[0].nSequence = 1; // one block after its parent's
    const std::vector<ReorgRow> rows{
        {"coinbase of height h, tip back at its h + 98", f.SpendRef({ChainHarness::MinerOutput(f.blocks.at(h - 1))}, 1000), false},
        {"coinbase of height h - 1, tip back at its h + 99", f.SpendRef({ChainHarness::MinerOutput(f.blocks.at(h - 2))}, 1000), true},
        {"height lock at the old tip", MakeTransactionRef(std::move(locked)), false},
        {"relative lock on a parent that returns to the pool", MakeTransactionRef(std::move(relative)), false},
        {"no lock", f.SpendRef({f.Coin()}, 1000), true},
    };
    for (const ReorgRow& row : rows) f.Accept(row.tx);
    f.pool_signals.Deliver();

    ASSERT_TRUE(Invalidate(f.harness, Entry(f.harness, top)));
    ASSERT_EQ(f.TipHeight(), h + 98);
    EXPECT_TRUE(InPool(f, parent));
    ExpectStaying(f, rows);
    f.Check();
}

TEST(MempoolReorgTest, LocksRestingOnTheOldTipGoAndTheOthersStay)
{
    AcceptFixture f;
    // Blocks ten minutes apart from here on, so that each moves the median time past by as much.
    int64_t now{f.harness.Tip().nTime};
    const auto mine = [&](const std::vector<CTransactionRef>& txs) {
        now += 600;
        SetMockTime(now);
        return f.harness.Mine(txs);
    };
    // Its outputs are what the rows spend: coinbase spends would be re-checked for maturity anyway.
    const CTransactionRef parent{f.SpendRef({f.Coin()}, 1000, 10)};
    mine({parent});
    const int coin_height{f.TipHeight()};
    for (int i{0}; i < 12; ++i) mine({});
    const CBlock top{mine({})};
    const CBlockIndex& tip{f.harness.Tip()};
    const int64_t tip_mtp{tip.MedianTimePast()};
    const int64_t below_mtp{tip.pprev->MedianTimePast()};
    ASSERT_EQ(tip_mtp - below_mtp, 600);
    // Relative time locks count from the median time past before the coin's block.
    const int64_t coin_mtp{Assert(tip.GetAncestor(coin_height - 1))->MedianTimePast()};
    const auto time_units = [&](int64_t mtp) { return static_cast<uint32_t>((mtp - coin_mtp) / 512); };

    const auto relative = [&](uint32_t n, uint32_t sequence) {
        CMutableTransaction tx{f.Spend({OutputOf(parent, n)}, 1000)};
        tx.vin[0].nSequence = sequence;
        return MakeTransactionRef(std::move(tx));
    };
    const auto lock_time = [&](uint32_t n, int64_t value, uint32_t sequence) {
        CMutableTransaction tx{f.Spend({OutputOf(parent, n)}, 1000)};
        tx.nLockTime = static_cast<uint32_t>(value);
        tx.vin[0].nSequence = sequence;
        return MakeTransactionRef(std::move(tx));
    };
    const uint32_t type_time{CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG};
    const std::vector<ReorgRow> rows{
        {"relative height lock up to the old tip", relative(0, static_cast<uint32_t>(f.TipHeight() - coin_height + 1)), false},
        {"relative height lock up to the block below", relative(1, static_cast<uint32_t>(f.TipHeight() - coin_height)), true},
        {"relative time lock past the old tip's median time only", relative(2, type_time | (time_units(below_mtp) + 1)), false},
        {"relative time lock past the median time below", relative(3, type_time | time_units(below_mtp)), true},
        {"lock time below the old tip's median time only", lock_time(4, tip_mtp - 1, 0xfffffffe), false},
        {"lock time below the median time below", lock_time(5, below_mtp - 1, 0xfffffffe), true},
        {"lock time void: every input final", lock_time(6, tip_mtp - 1, CTxIn::SEQUENCE_FINAL), true},
        {"lock time at the old tip", lock_time(7, f.TipHeight(), 0xfffffffe), false},
        {"lock time at the block below", lock_time(8, f.TipHeight() - 1, 0xfffffffe), true},
        {"no lock", f.SpendRef({OutputOf(parent, 9)}, 1000), true},
    };
    for (const ReorgRow& row : rows) f.Accept(row.tx);
    f.pool_signals.Deliver();

    ASSERT_TRUE(Invalidate(f.harness, Entry(f.harness, top)));
    ExpectStaying(f, rows);
    f.Check();
}

TEST(MempoolReorgTest, SpenderOfATransactionConfirmedAgainElsewhereRestsOnTheNewBlock)
{
    AcceptFixture f;
    const CTransactionRef parent{f.SpendRef({f.Coin()}, 1000)};
    const CBlockIndex& fork{f.harness.Tip()};
    f.harness.Mine({parent});
    CMutableTransaction locked{f.Spend({OutputOf(parent)}, 1000)};
    locked.vin[0].nSequence = 1; // one block after its parent's
    const auto child{f.Accept(MakeTransactionRef(std::move(locked)))};

    // The other branch confirms the parent one block higher; it never returns to the pool.
    const CBlock b1{f.harness.MakeBlock({}, {}, &fork)};
    ASSERT_TRUE(f.harness.Connect(b1).IsValid());
    const CBlock b2{f.harness.MakeBlock({parent}, {}, &Entry(f.harness, b1))};
    ASSERT_TRUE(f.harness.Connect(b2).IsValid());
    ASSERT_EQ(f.harness.Tip().GetBlockHash(), b2.GetHash());

    EXPECT_FALSE(InPool(f, parent));
    ASSERT_TRUE(InPool(f, child));
    {
        LOCK(f.pool->cs_mempool);
        const LockPoints& lock_points{(*Assert(f.pool->GetIter(child->GetHash())))->GetLockPoints()};
        EXPECT_EQ(lock_points.max_input_block, &Entry(f.harness, b2));
        EXPECT_EQ(lock_points.height, fork.nHeight + 2);
    }
    f.Check();
}

TEST(MempoolReorgTest, DeepInvalidationReaddsOnlyTheNewestTenBlocks)
{
    AcceptFixture f;
    const int first_height{f.TipHeight() + 1};
    std::vector<CTransactionRef> confirmed;
    for (int i{0}; i < 21; ++i) {
        confirmed.push_back(f.SpendRef({f.Coin()}, 1000, 2));
        f.harness.Mine({confirmed.back()});
    }
    // A pool spender of the lowest block's transaction, which will not return.
    const auto orphaned{f.Accept(f.SpendRef({OutputOf(confirmed.front(), 1)}, 1000))};
    f.pool_signals.Deliver();

    CBlockIndex& first{*WITH_LOCK(::cs_main, return f.harness.chainstate().m_chain[first_height])};
    ASSERT_TRUE(Invalidate(f.harness, first));
    EXPECT_EQ(f.TipHeight(), first_height - 1);
    for (int i{0}; i < 21; ++i) EXPECT_EQ(InPool(f, confirmed[i]), i >= 11) << "block " << first_height + i;
    EXPECT_FALSE(InPool(f, orphaned));
    const auto removals{f.pool_signals.Deliver()};
    EXPECT_TRUE(std::ranges::any_of(removals, [&](const test::RemovalEvent& e) {
        return e.txid == orphaned->GetHash() && e.reason == MemPoolRemovalReason::REORG;
    }));
    f.Check();

    // Reconsidering brings the chain back, and its blocks take their transactions out of the pool.
    {
        LOCK(::cs_main);
        f.harness.chainstate().ResetBlockFailureFlags(&first);
        f.harness.chainman->RecomputeBestHeader();
    }
    BlockValidationState state;
    ASSERT_TRUE(f.harness.chainstate().ActivateBestChain(state, nullptr));
    EXPECT_EQ(f.TipHeight(), first_height + 20);
    EXPECT_EQ(f.pool->size(), 0u);
    f.Check();
}

TEST(MempoolReorgTest, ReaddedTransactionsAreTrimmedToTheLimitAtTheEnd)
{
    kernel::MemPoolOptions opts;
    opts.size_limit_bytes = 1;
    AcceptFixture f{opts};
    const CBlock top{f.harness.Mine({f.SpendRef({f.Coin()}, 1000), f.SpendRef({f.Coin()}, 2000)})};
    f.pool_signals.Deliver();

    ASSERT_TRUE(Invalidate(f.harness, Entry(f.harness, top)));
    // Each returned past the limit, and the final trim took them out again.
    EXPECT_EQ(f.pool->size(), 0u);
    const auto removals{f.pool_signals.Deliver()};
    EXPECT_EQ(removals.size(), 2u);
    for (const test::RemovalEvent& e : removals) EXPECT_EQ(e.reason, MemPoolRemovalReason::SIZELIMIT);
    f.Check();
}

} // namespace
