#include <arith_uint256.h>
#include <chain.h>
#include <consensus/validation.h>
#include <test/util/block_storage.h>
#include <test/util/chain_harness.h>
#include <test/util/regtest_headers.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using test::ChainHarness;

/** Submits `block` as a peer would that was not asked for it, or as a miner. */
bool Submit(ChainHarness& harness, const CBlock& block, bool requested, bool* new_block = nullptr)
{
    return harness.chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), requested, /*min_pow_checked=*/true, new_block);
}

const CBlockIndex* Entry(ChainHarness& harness, const CBlock& block)
{
    LOCK(::cs_main);
    return harness.chainman->m_blockman.LookupBlockIndex(block.GetHash());
}

uint64_t StoredBytes(ChainHarness& harness) { return WITH_LOCK(::cs_main, return harness.chainman->m_blockman.CalculateCurrentUsage()); }

TEST(BlockAcceptanceTest, DuplicateAndGenesisWriteNothing)
{
    ChainHarness harness;
    const CBlock block{harness.Mine()};
    const uint64_t stored{StoredBytes(harness)};
    bool new_block{true};
    EXPECT_TRUE(Submit(harness, block, /*requested=*/true, &new_block));
    EXPECT_FALSE(new_block);
    EXPECT_TRUE(harness.chainman->LoadGenesisBlock());
    EXPECT_EQ(StoredBytes(harness), stored);
}

TEST(BlockAcceptanceTest, UnrequestedBlocksKeepOnlyTheirHeader)
{
    test::FixedPowHash pow;
    struct Row {
        std::string name;
        bool high_minimum_work;
        /** Headers between the tip and the block's parent. */
        int headers_between;
        /** Build on the tip's grandparent rather than the tip. */
        bool less_work;
    };
    const std::vector<Row> rows{
        {"less work than the tip", false, 0, true},
        {"289 above the tip", false, RECENT_BLOCKS_KEPT, false},
        {"below the minimum chain work", true, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChainHarness harness{{.configure = [&](ChainstateManager::Options& options) {
            if (row.high_minimum_work) options.minimum_chain_work = arith_uint256{1} << 200;
        }}};
        harness.MineCoinbases(2);
        const CBlockIndex* parent{WITH_LOCK(::cs_main, return row.less_work ? harness.Tip().pprev->pprev : &harness.Tip())};
        if (row.headers_between > 0) {
            const std::vector<CBlockHeader> headers{
                test::HeaderChain(parent->GetBlockHeader(), harness.params->GetConsensus(), row.headers_between)};
            SetMockTime(headers.back().nTime);
            BlockValidationState state;
            ASSERT_TRUE(harness.chainman->ProcessNewBlockHeaders(headers, true, state));
            parent = Entry(harness, CBlock{headers.back()});
        }
        const CBlock block{harness.MakeBlock({}, {}, parent)};
        const uint64_t stored{StoredBytes(harness)};
        bool new_block{true};
        EXPECT_TRUE(Submit(harness, block, /*requested=*/false, &new_block));
        EXPECT_FALSE(new_block);
        const CBlockIndex* entry{Entry(harness, block)};
        ASSERT_NE(entry, nullptr);
        EXPECT_FALSE(WITH_LOCK(::cs_main, return entry->nStatus & BLOCK_HAVE_DATA));
        EXPECT_EQ(StoredBytes(harness), stored);

        // Asked for, the same block is stored.
        EXPECT_TRUE(Submit(harness, block, /*requested=*/true, &new_block));
        EXPECT_TRUE(new_block);
        EXPECT_TRUE(WITH_LOCK(::cs_main, return entry->nStatus & BLOCK_HAVE_DATA));
    }
}

TEST(BlockAcceptanceTest, ChildWaitsForItsParent)
{
    ChainHarness harness;
    harness.MineCoinbases(1);
    const CBlock parent{harness.MakeBlock()};
    BlockValidationState state;
    ASSERT_TRUE(harness.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{parent}, true, state));
    const CBlock child{harness.MakeBlock({}, {}, Entry(harness, parent))};

    EXPECT_TRUE(Submit(harness, child, true));
    const CBlockIndex* parent_entry{Entry(harness, parent)};
    const CBlockIndex* child_entry{Entry(harness, child)};
    {
        LOCK(::cs_main);
        EXPECT_TRUE(child_entry->nStatus & BLOCK_HAVE_DATA);
        EXPECT_FALSE(child_entry->HaveNumChainTxs());
        EXPECT_EQ(harness.chainman->m_blockman.m_blocks_unlinked.count(const_cast<CBlockIndex*>(parent_entry)), 1u);
    }
    EXPECT_TRUE(Submit(harness, parent, true));
    LOCK(::cs_main);
    EXPECT_TRUE(harness.chainman->m_blockman.m_blocks_unlinked.empty());
    EXPECT_EQ(parent_entry->m_chain_tx_count, 3u);
    EXPECT_EQ(child_entry->m_chain_tx_count, 4u);
    EXPECT_LT(parent_entry->nSequenceId, child_entry->nSequenceId);
    EXPECT_TRUE(harness.chainstate().setBlockIndexCandidates.contains(const_cast<CBlockIndex*>(child_entry)));
}

TEST(BlockAcceptanceTest, OnlyContextualFailuresMarkTheHeader)
{
    ChainHarness harness;
    harness.MineCoinbases(1);

    CBlock wrong_root{harness.MakeBlock()};
    BlockValidationState state;
    ASSERT_TRUE(harness.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{wrong_root}, true, state));
    CMutableTransaction coinbase{*wrong_root.vtx[0]};
    coinbase.vout[0].nValue -= 1;
    wrong_root.vtx[0] = MakeTransactionRef(std::move(coinbase));
    EXPECT_FALSE(Submit(harness, wrong_root, true));
    EXPECT_EQ(WITH_LOCK(::cs_main, return Entry(harness, wrong_root)->nStatus & (BLOCK_FAILED_VALID | BLOCK_HAVE_DATA)), 0u);

    CBlock wrong_height{harness.MakeBlock({}, [](CMutableTransaction& cb) { cb.vin[0].scriptSig = CScript{} << 7 << 0; })};
    EXPECT_FALSE(Submit(harness, wrong_height, true));
    const CBlockIndex* entry{Entry(harness, wrong_height)};
    ASSERT_NE(entry, nullptr);
    LOCK(::cs_main);
    EXPECT_TRUE(entry->nStatus & BLOCK_FAILED_VALID);
    EXPECT_EQ(harness.chainman->m_most_work_invalid, entry);
}

} // namespace
