#include <chain.h>
#include <consensus/validation.h>
#include <test/util/chain_harness.h>
#include <test/util/chainstate_setup.h>
#include <test/util/check_failure.h>
#include <test/util/regtest_headers.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using test::ChainHarness;

/**
 * Three blocks on the active chain, and a side branch off block 1: a header without data
 * and a stored child of it, which waits in the unlinked blocks for its parent's data.
 */
struct Tree {
    explicit Tree(int32_t check_block_index)
        : harness{{.configure = [check_block_index](ChainstateManager::Options& opts) { opts.check_block_index = check_block_index; }}}
    {
        const std::vector<CBlock> mined{harness.MineCoinbases(3)};
        const CBlock header_only{harness.MakeBlock({}, {}, &Entry(mined[0]))};
        BlockValidationState state;
        Assert(harness.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{header_only}, true, state));
        const CBlock waiting{harness.MakeBlock({}, {}, &Entry(header_only))};
        Assert(harness.Store(waiting).IsValid());
        LOCK(::cs_main);
        missing = &Entry(header_only);
        unlinked = &Entry(waiting);
        tip = harness.chainstate().m_chain.Tip();
    }

    CBlockIndex& Entry(const CBlock& block)
    {
        LOCK(::cs_main);
        return *Assert(harness.chainman->m_blockman.LookupBlockIndex(block.GetHash()));
    }

    /** Runs the check with failed assertions thrown; the text of the one that failed, if any. */
    testing::AssertionResult Check(const std::string& expected)
    {
        LOCK(::cs_main);
        if (expected.empty()) {
            harness.chainman->CheckBlockTreeConsistency();
            return testing::AssertionSuccess();
        }
        return test::FailsAssertion(expected, [&] {
            AssertLockHeld(::cs_main);
            harness.chainman->CheckBlockTreeConsistency();
        });
    }

    ChainHarness harness;
    CBlockIndex* missing{nullptr};
    CBlockIndex* unlinked{nullptr};
    CBlockIndex* tip{nullptr};
};

TEST(BlockTreeConsistencyTest, EachBrokenInvariantIsNamed)
{
    struct Row {
        std::string name;
        std::function<void(Tree&)> corrupt;
        /** The text of the failed check; empty when the tree must pass. */
        std::string expected;
    };
    const std::vector<Row> rows{
        {"sound tree", [](Tree&) {}, ""},
        {"a failed block whose child is not marked",
         [](Tree& t) {
             LOCK(::cs_main);
             t.tip->pprev->nStatus |= BLOCK_FAILED_VALID;
         },
         "pindex->nStatus & BLOCK_FAILED_VALID"},
        {"the tip missing from the candidates",
         [](Tree& t) {
             LOCK(::cs_main);
             t.harness.chainstate().setBlockIndexCandidates.erase(t.tip);
         },
         "c->setBlockIndexCandidates.contains(pindex)"},
        {"a candidate below the tip",
         [](Tree& t) {
             LOCK(::cs_main);
             t.harness.chainstate().setBlockIndexCandidates.insert(t.tip->pprev);
         },
         "!c->setBlockIndexCandidates.contains(pindex)"},
        {"a wrong chain transaction count",
         [](Tree& t) {
             LOCK(::cs_main);
             ++t.tip->m_chain_tx_count;
         },
         "pindex->m_chain_tx_count == pindex->nTx + pindex->pprev->m_chain_tx_count"},
        {"a failed best header",
         [](Tree& t) {
             LOCK(::cs_main);
             t.harness.chainman->m_best_header->nStatus |= BLOCK_FAILED_VALID;
         },
         "!(m_best_header->nStatus & BLOCK_FAILED_VALID)"},
        {"an undo record without block data",
         [](Tree& t) {
             LOCK(::cs_main);
             t.missing->nStatus |= BLOCK_HAVE_UNDO_RECORD;
         },
         "pindex->nStatus & BLOCK_HAVE_DATA"},
        {"a stored block waiting for its parent twice",
         [](Tree& t) {
             LOCK(::cs_main);
             t.harness.chainman->m_blockman.m_blocks_unlinked.emplace(t.missing, t.unlinked);
         },
         "!foundInUnlinked"},
        {"a stored block no longer waiting for its parent",
         [](Tree& t) {
             LOCK(::cs_main);
             t.harness.chainman->m_blockman.m_blocks_unlinked.clear();
         },
         "foundInUnlinked"},
        {"a block without data waiting",
         [](Tree& t) {
             LOCK(::cs_main);
             t.harness.chainman->m_blockman.m_blocks_unlinked.emplace(t.missing->pprev, t.missing);
         },
         "!foundInUnlinked"},
        {"a valid block with more work than the best header",
         [](Tree& t) {
             LOCK(::cs_main);
             t.harness.chainman->m_best_header = t.tip->pprev;
         },
         "(pindex->nStatus & BLOCK_FAILED_VALID) || pindex->nChainWork <= m_best_header->nChainWork"},
        {"failed blocks with more work than the best header",
         [](Tree& t) {
             LOCK(::cs_main);
             t.harness.chainman->m_best_header = t.tip->pprev;
             t.tip->nStatus |= BLOCK_FAILED_VALID;
             t.unlinked->nStatus |= BLOCK_FAILED_VALID;
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tree tree{1};
        row.corrupt(tree);
        EXPECT_TRUE(tree.Check(row.expected));
    }
}

TEST(BlockTreeConsistencyTest, ZeroOrLessNeverChecksOneAlwaysDoes)
{
    for (const int32_t setting : {0, -1, -2147483647}) {
        SCOPED_TRACE(setting);
        Tree tree{setting};
        EXPECT_FALSE(tree.harness.chainman->ShouldCheckBlockIndex());
        {
            LOCK(::cs_main);
            tree.harness.chainman->m_best_header->nStatus |= BLOCK_FAILED_VALID;
        }
        EXPECT_TRUE(tree.Check(""));
    }
    Tree always{1};
    for (int i{0}; i < 100; ++i) EXPECT_TRUE(always.harness.chainman->ShouldCheckBlockIndex());
}

TEST(BlockTreeConsistencyTest, OneCallInNIsCheckedOnAverage)
{
    Tree tree{8};
    int checked{0};
    for (int i{0}; i < 8000; ++i) checked += tree.harness.chainman->ShouldCheckBlockIndex();
    // 1000 expected; the bounds lie more than ten standard deviations (about 30) away.
    EXPECT_GT(checked, 650);
    EXPECT_LT(checked, 1350);
}

TEST(BlockTreeConsistencyTest, BeforeTheFirstActivationOnlyTheGenesisBlockMayBeKnown)
{
    test::ChainstateSetup setup{0, [](ChainstateManager::Options& opts) { opts.check_block_index = 1; }};
    ChainstateManager& chainman{*setup.chainman};
    WITH_LOCK(::cs_main, chainman.CreateInitialChainstate(nullptr));
    ASSERT_TRUE(chainman.LoadGenesisBlock());
    {
        LOCK(::cs_main);
        chainman.CheckBlockTreeConsistency();
    }
    const CBlockHeader genesis{chainman.GetParams().GenesisBlock()};
    BlockValidationState state;
    EXPECT_TRUE(test::FailsAssertion("m_blockman.m_block_index.size() <= 1", [&] {
        (void)chainman.ProcessNewBlockHeaders(test::HeaderChain(genesis, chainman.GetConsensus(), 1), true, state);
    }));
}

} // namespace
