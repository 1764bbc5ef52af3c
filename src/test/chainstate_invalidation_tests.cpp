// Operator interventions on the chain: invalidating a block rewinds below it
// and marks its chain failed, reconsidering undoes exactly that chain's marks,
// and a precious block wins its tie against equal-work tips.
#include <chain.h>
#include <consensus/validation.h>
#include <test/util/chain_harness.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using test::ChainHarness;

CBlockIndex& Entry(ChainHarness& harness, const CBlock& block)
{
    LOCK(::cs_main);
    return *Assert(harness.chainman->m_blockman.LookupBlockIndex(block.GetHash()));
}

bool Failed(const CBlockIndex& entry)
{
    LOCK(::cs_main);
    return (entry.nStatus & BLOCK_FAILED_VALID) != 0;
}

bool IsCandidate(ChainHarness& harness, CBlockIndex& entry)
{
    LOCK(::cs_main);
    return harness.chainstate().setBlockIndexCandidates.contains(&entry);
}

/** A branch of `count` blocks on `parent`, stored (and connected only when it wins). */
std::vector<CBlock> Branch(ChainHarness& harness, const CBlockIndex& parent, int count)
{
    std::vector<CBlock> branch;
    const CBlockIndex* prev{&parent};
    for (int i{0}; i < count; ++i) {
        branch.push_back(harness.MakeBlock({}, {}, prev));
        EXPECT_TRUE(harness.Connect(branch.back()).IsValid());
        prev = &Entry(harness, branch.back());
    }
    return branch;
}

bool Invalidate(ChainHarness& harness, CBlockIndex& entry)
{
    BlockValidationState state;
    const bool ok{harness.chainstate().InvalidateBlock(state, &entry)};
    EXPECT_TRUE(state.IsValid()) << state.ToString();
    return ok;
}

void Reconsider(ChainHarness& harness, CBlockIndex& entry)
{
    {
        LOCK(::cs_main);
        harness.chainstate().ResetBlockFailureFlags(&entry);
        harness.chainman->RecomputeBestHeader();
    }
    BlockValidationState state;
    ASSERT_TRUE(harness.chainstate().ActivateBestChain(state, nullptr)) << state.ToString();
}

bool Precious(ChainHarness& harness, CBlockIndex& entry)
{
    BlockValidationState state;
    return harness.chainstate().MakeBlockPrecious(state, &entry);
}

TEST(InvalidationTest, GenesisCannotBeInvalidated)
{
    ChainHarness harness;
    harness.MineCoinbases(3);
    CBlockIndex* const genesis{WITH_LOCK(::cs_main, return harness.chainstate().m_chain.Genesis())};
    harness.notifications.block_tips.clear();

    EXPECT_FALSE(Invalidate(harness, *genesis));
    EXPECT_EQ(harness.Tip().nHeight, 3);
    EXPECT_FALSE(Failed(*genesis));
    EXPECT_TRUE(harness.notifications.block_tips.empty());
}

TEST(InvalidationTest, InvalidatingDeepRewindsMarksAndReconsiderRestores)
{
    ChainHarness harness;
    const std::vector<CBlock> chain{harness.MineCoinbases(30)};
    CBlockIndex& target{Entry(harness, chain[9])}; // height 10, tip at 30
    CBlockIndex& old_tip{Entry(harness, chain.back())};
    harness.notifications.block_tips.clear();

    ASSERT_TRUE(Invalidate(harness, target));
    EXPECT_EQ(harness.Tip().nHeight, 9);
    for (int h{10}; h <= 30; ++h) {
        EXPECT_TRUE(Failed(Entry(harness, chain[h - 1]))) << h;
        EXPECT_FALSE(IsCandidate(harness, Entry(harness, chain[h - 1]))) << h;
    }
    EXPECT_FALSE(Failed(Entry(harness, chain[7])));
    {
        LOCK(::cs_main);
        EXPECT_EQ(harness.chainman->m_best_header, &harness.Tip());
        EXPECT_EQ(harness.chainman->m_most_work_invalid, &target);
    }
    // One tip announcement for the whole rewind, naming the parent of the invalidated block.
    ASSERT_EQ(harness.notifications.block_tips.size(), 1u);
    EXPECT_EQ(harness.notifications.block_tips[0].tip->nHeight, 9);

    // Nothing better exists: activation leaves the tip where it is.
    BlockValidationState state;
    ASSERT_TRUE(harness.chainstate().ActivateBestChain(state, nullptr));
    EXPECT_EQ(harness.Tip().nHeight, 9);

    Reconsider(harness, target);
    EXPECT_EQ(&harness.Tip(), &old_tip);
    for (const CBlock& block : chain) EXPECT_FALSE(Failed(Entry(harness, block)));
    LOCK(::cs_main);
    EXPECT_EQ(harness.chainman->m_most_work_invalid, nullptr);
    EXPECT_EQ(harness.chainman->m_best_header, &old_tip);
}

TEST(InvalidationTest, OffChainInvalidationMarksTheBranchAndAnnouncesNothing)
{
    ChainHarness harness;
    const std::vector<CBlock> chain{harness.MineCoinbases(20)};
    // A shorter branch from 15: stored, never the tip.
    const std::vector<CBlock> side{Branch(harness, Entry(harness, chain[14]), 3)};
    CBlockIndex& side_root{Entry(harness, side[0])};
    ASSERT_EQ(harness.Tip().GetBlockHash(), chain.back().GetHash());
    harness.notifications.block_tips.clear();

    ASSERT_TRUE(Invalidate(harness, side_root));
    EXPECT_EQ(harness.Tip().GetBlockHash(), chain.back().GetHash());
    for (const CBlock& block : side) {
        EXPECT_TRUE(Failed(Entry(harness, block)));
        EXPECT_FALSE(IsCandidate(harness, Entry(harness, block)));
    }
    EXPECT_TRUE(harness.notifications.block_tips.empty());
}

TEST(InvalidationTest, ReconsiderLeavesOtherBranchesFailed)
{
    ChainHarness harness;
    const std::vector<CBlock> chain{harness.MineCoinbases(20)};
    const std::vector<CBlock> side{Branch(harness, Entry(harness, chain[14]), 2)};
    ASSERT_TRUE(Invalidate(harness, Entry(harness, side[0])));
    ASSERT_TRUE(Invalidate(harness, Entry(harness, chain[17])));
    EXPECT_EQ(harness.Tip().nHeight, 17);

    Reconsider(harness, Entry(harness, chain.back()));
    EXPECT_EQ(harness.Tip().GetBlockHash(), chain.back().GetHash());
    EXPECT_TRUE(Failed(Entry(harness, side[0])));
    EXPECT_TRUE(Failed(Entry(harness, side[1])));
}

TEST(InvalidationTest, EqualWorkBranchTakesOverAfterInvalidation)
{
    ChainHarness harness;
    const std::vector<CBlock> chain{harness.MineCoinbases(20)};
    // Same length as the active chain, but it arrived later: it loses the tie.
    const std::vector<CBlock> rival{Branch(harness, Entry(harness, chain[9]), 10)};
    ASSERT_EQ(harness.Tip().GetBlockHash(), chain.back().GetHash());

    ASSERT_TRUE(Invalidate(harness, Entry(harness, chain[10])));
    EXPECT_TRUE(IsCandidate(harness, Entry(harness, rival.back())));
    BlockValidationState state;
    ASSERT_TRUE(harness.chainstate().ActivateBestChain(state, nullptr));
    EXPECT_EQ(harness.Tip().GetBlockHash(), rival.back().GetHash());
}

TEST(InvalidationTest, PreciousAlternatesBetweenEqualTipsAndRestartsAfterGrowth)
{
    ChainHarness harness;
    const std::vector<CBlock> chain{harness.MineCoinbases(10)};
    CBlockIndex& a{Entry(harness, chain.back())};
    CBlockIndex& b{Entry(harness, Branch(harness, Entry(harness, chain[8]), 1).back())};
    ASSERT_EQ(&harness.Tip(), &a);

    // Less work than the tip: nothing to do.
    EXPECT_TRUE(Precious(harness, Entry(harness, chain[8])));
    EXPECT_EQ(&harness.Tip(), &a);
    EXPECT_EQ(WITH_LOCK(::cs_main, return harness.chainman->m_precious_sequence_id), -1);

    // Each call hands out a smaller id, so the block chosen last always wins.
    for (CBlockIndex* chosen : {&b, &a, &b, &a, &b}) {
        ASSERT_TRUE(Precious(harness, *chosen));
        EXPECT_EQ(&harness.Tip(), chosen);
    }
    EXPECT_EQ(WITH_LOCK(::cs_main, return harness.chainman->m_precious_sequence_id), -6);
    EXPECT_EQ(WITH_LOCK(::cs_main, return b.nSequenceId), -5);

    // Once the chain grew, the count starts again at -1.
    const CBlock grown{harness.Mine()};
    ASSERT_TRUE(Precious(harness, Entry(harness, grown)));
    EXPECT_EQ(WITH_LOCK(::cs_main, return Entry(harness, grown).nSequenceId), -1);
    EXPECT_EQ(WITH_LOCK(::cs_main, return harness.chainman->m_precious_sequence_id), -2);
}

} // namespace
