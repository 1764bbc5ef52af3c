#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <test/util/block_storage.h>
#include <test/util/chain_harness.h>
#include <test/util/fault_env.h>
#include <test/util/log_capture.h>
#include <test/util/regtest_headers.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using test::ChainHarness;

constexpr uint64_t MIB{1 << 20};

/** Puts the harness's chain tip on a header `height` blocks above genesis (no block data needed). */
void TipOnHeaders(ChainHarness& harness, int height)
{
    const std::vector<CBlockHeader> headers{test::HeaderChain(harness.params->GenesisBlock(), harness.params->GetConsensus(), height)};
    SetMockTime(headers.back().nTime);
    BlockValidationState state;
    ASSERT_TRUE(harness.chainman->ProcessNewBlockHeaders(headers, true, state));
    LOCK(::cs_main);
    harness.chainstate().m_chain.AssignTip(*harness.chainman->m_blockman.LookupBlockIndex(headers.back().GetHash()));
}

TEST(BlockPruningTest, PruneRangeKeepsTheRecentBlocks)
{
    test::FixedPowHash pow;
    ChainHarness harness;
    EXPECT_EQ(WITH_LOCK(::cs_main, return harness.chainstate().GetPruneRange(3000)), std::make_pair(0, 0));
    TipOnHeaders(harness, 3100);
    LOCK(::cs_main);
    EXPECT_EQ(harness.chainstate().GetPruneRange(3000), std::make_pair(0, 2812));
    EXPECT_EQ(harness.chainstate().GetPruneRange(100), std::make_pair(0, 100));
}

TEST(BlockPruningTest, PruneLockAndChainstateCountBoundAutomaticPruning)
{
    test::FixedPowHash pow;
    for (const bool two_chainstates : {false, true}) {
        SCOPED_TRACE(two_chainstates);
        ChainHarness harness{{.prune_target = 600 * MIB}};
        TipOnHeaders(harness, 5000);
        {
            LOCK(::cs_main);
            node::BlockManager& blockman{harness.chainman->m_blockman};
            blockman.UpdatePruneLock("index", {.height_first = 1000});
            blockman.UpdatePruneLock("unbounded", {});
            blockman.m_check_for_pruning = true;
            if (two_chainstates) {
                harness.chainman->m_chainstates.push_back(std::make_unique<Chainstate>(nullptr, blockman, *harness.chainman));
            }
        }
        test::LogCapture log;
        log.logger().EnableCategory(BCLog::PRUNE);
        BlockValidationState state;
        ASSERT_TRUE(harness.chainstate().FlushStateToDisk(state, FlushStateMode::NONE));
        EXPECT_EQ(log.LinesWith("limited pruning"), std::vector<std::string>{"[prune] index limited pruning to height 989\n"});
        const std::vector<std::string> lines{log.LinesWith("blk/rev pairs")};
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(two_chainstates ? "[normal] target=550MiB" : "[normal] target=600MiB"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("min_height=0 max_prune_height=989 removed 0 blk/rev pairs"), std::string::npos) << lines[0];
        EXPECT_FALSE(WITH_LOCK(::cs_main, return harness.chainman->m_blockman.m_check_for_pruning));
    }
}

/** A harness in manual prune mode with small block files, holding `count` blocks of about 5 KB. */
std::unique_ptr<ChainHarness> FilledPrunedChain(int count, leveldb::Env* coins_env = nullptr)
{
    auto harness{std::make_unique<ChainHarness>(test::ChainHarnessOptions{
        .coins_on_disk = coins_env == nullptr, .coins_env = coins_env, .prune_target = node::PRUNE_TARGET_MANUAL, .fast_prune = true})};
    const std::vector<unsigned char> filler(5'000, 0x42);
    for (int i{0}; i < count; ++i) {
        harness->Connect(harness->MakeBlock({}, [&](CMutableTransaction& cb) {
            cb.vout.emplace_back(0, CScript{} << OP_RETURN << filler);
        }));
    }
    return harness;
}

TEST(BlockPruningTest, ManualPruneDeletesOldFilesAfterWritingTheState)
{
    test::FixedPowHash pow;
    const auto harness{FilledPrunedChain(330)};
    const fs::path blocks{harness->tmp.path() / "blocks"};
    ASSERT_TRUE(fs::exists(blocks / "blk00000.dat"));
    ASSERT_TRUE(fs::exists(blocks / "rev00000.dat"));

    PruneBlockFilesManual(harness->chainstate(), 330);
    EXPECT_FALSE(fs::exists(blocks / "blk00000.dat"));
    EXPECT_FALSE(fs::exists(blocks / "rev00000.dat"));
    LOCK(::cs_main);
    node::BlockManager& blockman{harness->chainman->m_blockman};
    const CBlockIndex& tip{harness->Tip()};
    EXPECT_FALSE(tip.GetAncestor(1)->nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_RECORD));
    EXPECT_TRUE(blockman.IsBlockPruned(*tip.GetAncestor(1)));
    // The newest 288 blocks stay.
    EXPECT_TRUE(tip.GetAncestor(330 - 288)->nStatus & BLOCK_HAVE_DATA);
    EXPECT_TRUE(blockman.m_have_pruned);
    bool flag{false};
    EXPECT_EQ(blockman.m_block_tree_db->ReadFlag("prunedblockfiles", flag), kernel::RecordStatus::FOUND);
    EXPECT_TRUE(flag);
    EXPECT_EQ(harness->chainstate().CoinsDB().GetBestBlock(), tip.GetBlockHash());
}

TEST(BlockPruningTest, FailedCoinsWriteLeavesThePrunedFiles)
{
    test::FixedPowHash pow;
    test::FaultEnv env;
    const auto harness{FilledPrunedChain(330, &env)};
    const fs::path blocks{harness->tmp.path() / "blocks"};
    env.fail_writes = true;
    PruneBlockFilesManual(harness->chainstate(), 330);
    EXPECT_EQ(harness->notifications.fatal_errors.size(), 1u);
    // The coins could not be written: the files they may still need stay on disk.
    EXPECT_TRUE(fs::exists(blocks / "blk00000.dat"));
    EXPECT_TRUE(fs::exists(blocks / "rev00000.dat"));
}

TEST(BlockPruningTest, CleanupKeepsTheUnbrokenRunOfNumberedBlockFiles)
{
    test::BlockStorageSetup setup;
    const auto blockman{setup.Make()};
    const std::vector<std::string> kept{"blk00000.dat", "blk00001.dat", "blk00002.txt", "blkabcde.dat", "blk000004.dat"};
    const std::vector<std::string> deleted{"blk00003.dat", "rev00000.dat", "rev00001.dat"};
    for (const auto* names : {&kept, &deleted}) {
        for (const std::string& name : *names) std::ofstream{setup.blocks_dir / name} << "x";
    }
    blockman->CleanupBlockRevFiles();
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(setup.blocks_dir / name)) << name;
    for (const std::string& name : deleted) EXPECT_FALSE(fs::exists(setup.blocks_dir / name)) << name;
}

} // namespace
