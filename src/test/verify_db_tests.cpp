// Database verification over a harness chain of 100 blocks: healthy at every
// level, and each kind of damage found by the level that looks for it.

#include <gtest/gtest.h>

#include <verify_db.h>

#include <test/util/chain_harness.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <validation.h>

#include <string>
#include <vector>

namespace {

using test::ChainHarness;
using test::ChainHarnessOptions;

/** A chain of 100 blocks, its coins written down. */
class VerifyDBTest : public testing::Test
{
protected:
    explicit VerifyDBTest(ChainHarnessOptions options = {}) : h{std::move(options)}, blocks{h.MineCoinbases(100)}
    {
        h.chainstate().ForceFlushStateToDisk();
    }

    VerifyDBResult Verify(int level, int depth, CCoinsView* view = nullptr)
    {
        LOCK(::cs_main);
        Chainstate& cs{h.chainstate()};
        CVerifyDB verifier{h.notifications};
        return verifier.VerifyDB(cs, h.params->GetConsensus(), view ? *view : cs.CoinsDB(), level, depth);
    }

    CBlockIndex& At(int height) { return *Assert(WITH_LOCK(::cs_main, return h.chainstate().m_chain[height])); }

    /** Damages one byte of the stored undo record of the block at `height`. */
    void DamageUndo(int height)
    {
        const FlatFilePos pos{WITH_LOCK(::cs_main, return At(height).GetUndoPosition())};
        ASSERT_FALSE(pos.IsNull());
        test::FlipByte(h.DataDir() / "blocks" / strprintf("rev%05u.dat", pos.nFile), pos.nPos + 3);
    }

    ChainHarness h;
    /** The blocks from height 1 on. */
    std::vector<CBlock> blocks;
};

class VerifyDBPrunedTest : public VerifyDBTest
{
protected:
    VerifyDBPrunedTest() : VerifyDBTest{ChainHarnessOptions{.prune_target = node::MIN_DISK_SPACE_FOR_BLOCK_FILES}} {}
};

TEST_F(VerifyDBTest, EveryLevelPassesOnAHealthyChain)
{
    struct Case {
        int level;
        int effective;
    };
    for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{7, 4}}) {
        SCOPED_TRACE(c.level);
        const test::LogCapture log;
        EXPECT_EQ(Verify(c.level, 6), VerifyDBResult::VERIFY_OK);
        EXPECT_EQ(log.LinesWith(strprintf("Verifying last 6 blocks at level %d", c.effective)).size(), 1u);
        EXPECT_EQ(log.LinesWith(strprintf("Verification: checked last 6 blocks at level %d", c.effective)).size(), 1u);
        EXPECT_EQ(log.LinesWith("Verification: no coin database inconsistencies (6 transactions)").size(),
                  c.effective >= 3 ? 1u : 0u);
        EXPECT_TRUE(log.LinesWith("Verification error").empty());
    }
    // Verification writes nothing: the coins still stand at the tip.
    LOCK(::cs_main);
    EXPECT_EQ(h.chainstate().CoinsDB().GetBestBlock(), h.Tip().GetBlockHash());
}

TEST_F(VerifyDBTest, DepthBoundsTheBlocksChecked)
{
    DamageUndo(94);
    const test::LogCapture log;
    // Depth 6 at height 100 checks 100 down to 95 and never reads the undo data of 94.
    EXPECT_EQ(Verify(2, 6), VerifyDBResult::VERIFY_OK);
    EXPECT_EQ(Verify(2, 7), VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB);
    // A depth below 1 or above the height means the whole chain.
    for (const int depth : {0, -5, 1000}) EXPECT_EQ(Verify(2, depth), VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB) << depth;
    EXPECT_EQ(log.LinesWith("Verifying last 100 blocks at level 2").size(), 3u);
    EXPECT_EQ(log.LinesWith("Verification error: found bad undo data at 94, hash=" + At(94).GetBlockHash().ToString()).size(), 4u);
}

TEST_F(VerifyDBTest, FlippedUndoByteIsFoundFromLevelTwo)
{
    DamageUndo(97);
    for (const int level : {0, 1}) EXPECT_EQ(Verify(level, 6), VerifyDBResult::VERIFY_OK) << level;
    for (const int level : {2, 3, 4}) {
        const test::LogCapture log;
        EXPECT_EQ(Verify(level, 6), VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB) << level;
        EXPECT_EQ(log.LinesWith("Verification error: found bad undo data at 97").size(), 1u) << level;
    }
}

TEST_F(VerifyDBTest, TinyCacheSkipsLevelThreeButKeepsTheLowerLevels)
{
    LOCK(::cs_main);
    Chainstate& cs{h.chainstate()};
    // The cache holds a coin again; the budget cannot take any undone coin on top.
    (void)cs.CoinsTip().AccessCoin(ChainHarness::MinerOutput(blocks.back()).outpoint);
    cs.m_coinstip_cache_bytes = 0;
    {
        const test::LogCapture log;
        EXPECT_EQ(Verify(4, 6), VerifyDBResult::VERIFY_SKIPPED_LEVEL3);
        EXPECT_EQ(log.LinesWith("Skipped verification of level >=3 (insufficient database cache size). Consider increasing "
                                "-dbcache.")
                      .size(),
                  1u);
        EXPECT_EQ(log.LinesWith("Verification: checked last 6 blocks at level 4").size(), 1u);
        EXPECT_TRUE(log.LinesWith("no coin database inconsistencies").empty());
    }
    DamageUndo(96);
    EXPECT_EQ(Verify(3, 6), VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB);
}

TEST_F(VerifyDBTest, CoinsThatDisagreeWithTheBlocksAreCorruption)
{
    // The coins miss the output block 98 created: undoing 98 is unclean. The good transactions
    // count only the blocks undone after it (97, 96, 95).
    CCoinsViewCache damaged{&WITH_LOCK(::cs_main, return h.chainstate().CoinsDB())};
    ASSERT_TRUE(damaged.SpendCoin(ChainHarness::MinerOutput(blocks[97]).outpoint));
    const test::LogCapture log;
    EXPECT_EQ(Verify(3, 6, &damaged), VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB);
    EXPECT_EQ(log.LinesWith("Verification error: coin database inconsistencies found (last 3 blocks, 3 good transactions "
                            "before that)")
                  .size(),
              1u);
}

TEST_F(VerifyDBTest, ReportsProgressAndStopsOnInterrupt)
{
    {
        const test::LogCapture log;
        EXPECT_EQ(Verify(3, 6), VerifyDBResult::VERIFY_OK);
        std::vector<int> percents;
        for (const auto& report : h.notifications.progress_reports) {
            EXPECT_EQ(report.title, report.percent == 100 ? "" : "Verifying blocks…");
            percents.push_back(report.percent);
        }
        // Tip 100 to 95, then 94 where the walk stops; the verifier's end reports 100.
        EXPECT_EQ(percents, (std::vector<int>{0, 1, 16, 33, 50, 66, 83, 99, 100}));
        std::vector<std::string> lines;
        for (const std::string& line : log.LinesWith("Verification progress: ")) lines.push_back(line);
        EXPECT_EQ(lines, (std::vector<std::string>{"Verification progress: 0%\n", "Verification progress: 16%\n",
                                                   "Verification progress: 33%\n", "Verification progress: 50%\n",
                                                   "Verification progress: 66%\n", "Verification progress: 83%\n",
                                                   "Verification progress: 99%\n"}));
    }
    h.interrupt();
    EXPECT_EQ(Verify(4, 6), VerifyDBResult::VERIFY_INTERRUPTED);
}

TEST(VerifyDBShortChainTest, NothingToCheckBelowHeightOne)
{
    ChainHarness h;
    const test::LogCapture log;
    LOCK(::cs_main);
    Chainstate& cs{h.chainstate()};
    CVerifyDB verifier{h.notifications};
    EXPECT_EQ(verifier.VerifyDB(cs, h.params->GetConsensus(), cs.CoinsTip(), 4, 6), VerifyDBResult::VERIFY_OK);
    cs.m_chain.Clear();
    EXPECT_EQ(verifier.VerifyDB(cs, h.params->GetConsensus(), cs.CoinsTip(), 4, 6), VerifyDBResult::VERIFY_OK);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(VerifyDBPrunedTest, StopsAtTheFirstBlockWithoutData)
{
    WITH_LOCK(::cs_main, At(97).nStatus &= ~BLOCK_HAVE_DATA);
    const test::LogCapture log;
    EXPECT_EQ(Verify(3, 6), VerifyDBResult::VERIFY_SKIPPED_MISSING_BLOCKS);
    EXPECT_EQ(log.LinesWith("Block verification stopping at height 97 (no data).").size(), 1u);
    EXPECT_EQ(log.LinesWith("Verification: checked last 3 blocks at level 3").size(), 1u);
}

} // namespace
