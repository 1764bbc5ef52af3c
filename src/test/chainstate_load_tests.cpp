// Chainstate loading at start-up: a first start, a restart onto the chain a
// node left on disk, and every way loading or the verification after it turns
// the databases down.

#include <gtest/gtest.h>

#include <node/chainstate.h>

#include <node/caches.h>
#include <test/util/chain_harness.h>
#include <test/util/coins_db_records.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <txdb.h>
#include <util/time.h>
#include <validation.h>

#include <string>
#include <vector>

namespace {

using node::ChainstateLoadOptions;
using node::ChainstateLoadStatus;
using test::ChainHarness;
using test::ChainHarnessOptions;

ChainHarnessOptions DiskOptions(const fs::path& datadir, bool create_chainstate)
{
    return {.coins_on_disk = true, .block_tree_on_disk = true, .datadir = datadir, .create_chainstate = create_chainstate};
}

constexpr node::CacheBudget BUDGET{.coins_db = 2 << 20, .coins_cache = 8 << 20};

struct Loaded {
    ChainstateLoadStatus status;
    std::string message;
};

Loaded Load(ChainHarness& h, const ChainstateLoadOptions& options = {}, const node::CacheBudget& budget = BUDGET)
{
    const auto [status, message]{node::LoadChainstate(*h.chainman, budget, options)};
    return {status, message.original};
}

Loaded Verify(ChainHarness& h, const ChainstateLoadOptions& options = {})
{
    const auto [status, message]{node::VerifyLoadedChainstate(*h.chainman, options)};
    return {status, message.original};
}

/** A node that mined `height` blocks over `dir` and stopped cleanly. */
uint256 MineAndStop(const fs::path& dir, int height)
{
    ChainHarness h{DiskOptions(dir, /*create_chainstate=*/true)};
    h.MineCoinbases(height);
    h.chainstate().ForceFlushStateToDisk();
    return WITH_LOCK(::cs_main, return h.Tip().GetBlockHash());
}

/** A restarted node over `dir`: its manager built, nothing loaded yet. */
ChainHarness Restarted(const fs::path& dir) { return ChainHarness{DiskOptions(dir, /*create_chainstate=*/false)}; }

TEST(ChainstateLoadTest, FirstStartWritesGenesisAndHasNoTip)
{
    ChainHarness h{DiskOptions({}, /*create_chainstate=*/false)};
    const test::LogCapture log;
    const Loaded loaded{Load(h)};
    EXPECT_EQ(loaded.status, ChainstateLoadStatus::LOAD_OK);
    EXPECT_EQ(loaded.message, "");
    {
        LOCK(::cs_main);
        const CBlockIndex* genesis{h.chainman->m_blockman.LookupBlockIndex(h.params->GenesisBlock().GetHash())};
        ASSERT_NE(genesis, nullptr);
        EXPECT_TRUE(genesis->nStatus & BLOCK_HAVE_DATA);
        Chainstate& cs{h.chainstate()};
        EXPECT_EQ(cs.m_chain.Tip(), nullptr);
        EXPECT_TRUE(cs.CoinsTip().GetBestBlock().IsNull());
        // Genesis waits as the one candidate for activation.
        EXPECT_EQ(cs.setBlockIndexCandidates.size(), 1u);
        EXPECT_EQ(cs.m_coinstip_cache_bytes, BUDGET.coins_cache);
    }
    EXPECT_EQ(log.LinesWith("Validating signatures for all blocks.").size(), 1u);
    EXPECT_EQ(log.LinesWith("Initializing chainstate Chainstate [ibd] @ height -1 (null)").size(), 1u);

    const Loaded verified{Verify(h)};
    EXPECT_EQ(verified.status, ChainstateLoadStatus::LOAD_OK);
    EXPECT_TRUE(log.LinesWith("Verifying last").empty());
}

TEST(ChainstateLoadTest, RestartRestoresTheTipFromDisk)
{
    const test::TempDir dir;
    const uint256 tip_hash{MineAndStop(dir.path(), 20)};

    ChainHarness h{Restarted(dir.path())};
    const test::LogCapture log;
    ASSERT_EQ(Load(h).status, ChainstateLoadStatus::LOAD_OK);
    {
        LOCK(::cs_main);
        Chainstate& cs{h.chainstate()};
        ASSERT_NE(cs.m_chain.Tip(), nullptr);
        EXPECT_EQ(cs.m_chain.Tip()->GetBlockHash(), tip_hash);
        EXPECT_EQ(cs.m_chain.Height(), 20);
        EXPECT_EQ(h.chainman->m_best_header, cs.m_chain.Tip());
        EXPECT_EQ(cs.m_last_flushed_block, cs.m_chain.Tip());
        for (int height{0}; height <= 20; ++height) EXPECT_EQ(cs.m_chain[height]->nSequenceId, SEQ_ID_BEST_CHAIN_FROM_DISK);
        EXPECT_TRUE(cs.setBlockIndexCandidates.contains(cs.m_chain.Tip()));
        EXPECT_EQ(h.chainman->m_most_work_invalid, nullptr);
    }
    EXPECT_EQ(log.LinesWith("Loaded best chain: hashBestChain=" + tip_hash.ToString() + " height=20 date=").size(), 1u);
    // The loaded tip is announced once, as part of initial download.
    ASSERT_EQ(h.notifications.block_tips.size(), 1u);
    EXPECT_EQ(h.notifications.block_tips[0].state, SynchronizationState::SYNC_INITIAL_DOWNLOAD);
    EXPECT_EQ(h.notifications.block_tips[0].tip->GetBlockHash(), tip_hash);

    SetMockTime(h.Tip().nTime);
    const Loaded verified{Verify(h, {.check_blocks = 6, .check_level = 4})};
    EXPECT_EQ(verified.status, ChainstateLoadStatus::LOAD_OK);
    EXPECT_EQ(log.LinesWith("Verification: checked last 6 blocks at level 4").size(), 1u);
}

TEST(ChainstateLoadTest, BestHeaderAndMostWorkInvalidComeFromTheTree)
{
    const test::TempDir dir;
    uint256 best_valid;
    uint256 failed;
    {
        ChainHarness h{DiskOptions(dir.path(), /*create_chainstate=*/true)};
        const std::vector<CBlock> blocks{h.MineCoinbases(10)};
        LOCK(::cs_main);
        // A heavier branch from 5 whose block 7 failed: its descendants are failed too.
        const CBlockIndex* parent{h.chainman->m_blockman.LookupBlockIndex(blocks[4].GetHash())};
        CBlockIndex* seventh{nullptr};
        for (int height{6}; height <= 12; ++height) {
            const CBlock block{h.MakeBlock({}, {}, parent)};
            BlockValidationState state;
            CBlockIndex* entry{nullptr};
            ASSERT_TRUE(h.chainman->AcceptBlockHeader(block, state, &entry, /*min_pow_checked=*/true));
            if (height == 7) seventh = entry;
            parent = entry;
        }
        seventh->nStatus |= BLOCK_FAILED_VALID;
        h.chainman->m_blockman.m_dirty_blockindex.insert(seventh);
        failed = seventh->GetBlockHash();
        best_valid = h.Tip().GetBlockHash();
        h.chainman->m_blockman.WriteBlockIndexDB();
        h.chainstate().ForceFlushStateToDisk();
    }
    ChainHarness node{Restarted(dir.path())};
    ASSERT_EQ(Load(node).status, ChainstateLoadStatus::LOAD_OK);
    LOCK(::cs_main);
    ASSERT_NE(node.chainman->m_best_header, nullptr);
    EXPECT_EQ(node.chainman->m_best_header->GetBlockHash(), best_valid);
    ASSERT_NE(node.chainman->m_most_work_invalid, nullptr);
    // The failure reached the branch's tip when the tree was loaded, the entry with the most work.
    EXPECT_EQ(node.chainman->m_most_work_invalid->nHeight, 12);
    EXPECT_TRUE(node.chainman->m_blockman.LookupBlockIndex(failed)->nStatus & BLOCK_FAILED_VALID);
}

TEST(ChainstateLoadTest, BlockTreeOfAnotherChainIsIncompatible)
{
    const test::TempDir dir;
    {
        // A tree holding one block of height 0 that is not this chain's genesis.
        ChainHarness node{Restarted(dir.path())};
        CBlockHeader other{node.params->GenesisBlock()};
        other.nTime += 1;
        const uint256 hash{other.GetHash()};
        CBlockIndex entry{other};
        entry.phashBlock = &hash;
        LOCK(::cs_main);
        node.chainman->m_blockman.m_block_tree_db->WriteBatchSync({}, 0, {&entry});
    }
    ChainHarness node{Restarted(dir.path())};
    const Loaded loaded{Load(node)};
    EXPECT_EQ(loaded.status, ChainstateLoadStatus::LOAD_INCOMPATIBLE_DB);
    EXPECT_EQ(loaded.message, "Incorrect or no genesis block found. Wrong datadir for network?");
}

TEST(ChainstateLoadTest, PrunedBeforeNeedsPruningNow)
{
    const test::TempDir dir;
    MineAndStop(dir.path(), 3);
    {
        ChainHarness node{Restarted(dir.path())};
        LOCK(::cs_main);
        node.chainman->m_blockman.m_block_tree_db->WriteFlag("prunedblockfiles", true);
    }
    {
        ChainHarness node{Restarted(dir.path())};
        const Loaded loaded{Load(node, {.prune = false})};
        EXPECT_EQ(loaded.status, ChainstateLoadStatus::LOAD_FAILED);
        EXPECT_EQ(loaded.message, "You need to rebuild the database using -reindex to go back to unpruned mode.  This will "
                                  "redownload the entire blockchain");
    }
    ChainHarness node{Restarted(dir.path())};
    EXPECT_EQ(Load(node, {.prune = true}).status, ChainstateLoadStatus::LOAD_OK);
}

TEST(ChainstateLoadTest, InterruptWhileLoadingTheTreeGivesNoMessage)
{
    const test::TempDir dir;
    MineAndStop(dir.path(), 3);
    {
        ChainHarness node{Restarted(dir.path())};
        node.interrupt();
        const Loaded loaded{Load(node)};
        EXPECT_EQ(loaded.status, ChainstateLoadStatus::LOAD_INTERRUPTED);
        EXPECT_EQ(loaded.message, "");
    }
    // Raised in the middle of the tree load, once the entries are read.
    ChainHarness node{Restarted(dir.path())};
    test::LogCapture log;
    const auto handle{log.logger().PushBackCallback([&](const std::string& line) {
        if (line.find("Checking all blk files are present") != std::string::npos) node.interrupt();
    })};
    const Loaded loaded{Load(node)};
    log.logger().DeleteCallback(handle);
    EXPECT_EQ(loaded.status, ChainstateLoadStatus::LOAD_INTERRUPTED);
    EXPECT_EQ(loaded.message, "");
}

TEST(ChainstateLoadTest, TipFromTheFuture)
{
    const test::TempDir dir;
    MineAndStop(dir.path(), 3);
    for (const int64_t ahead : {300, 301}) {
        SCOPED_TRACE(ahead);
        ChainHarness node{Restarted(dir.path())};
        ASSERT_EQ(Load(node).status, ChainstateLoadStatus::LOAD_OK);
        SetMockTime(node.Tip().nTime - ahead);
        const Loaded verified{Verify(node)};
        if (ahead == 300) {
            EXPECT_EQ(verified.status, ChainstateLoadStatus::LOAD_OK);
        } else {
            EXPECT_EQ(verified.status, ChainstateLoadStatus::LOAD_FAILED);
            EXPECT_EQ(verified.message,
                      "The block database contains a block which appears to be from the future. This may be due to your "
                      "computer's date and time being set incorrectly. Only rebuild the block database if you are sure "
                      "that your computer's date and time are correct");
        }
    }
}

TEST(ChainstateLoadTest, SkippedLevelThreeFailsOnlyWhenFullVerificationIsRequired)
{
    const test::TempDir dir;
    MineAndStop(dir.path(), 10);
    // A coins cache of one byte cannot hold the coins undone by level 3.
    const node::CacheBudget tiny{.coins_db = 2 << 20, .coins_cache = 1};
    for (const bool required : {false, true}) {
        SCOPED_TRACE(required);
        ChainHarness node{Restarted(dir.path())};
        ASSERT_EQ(Load(node, {}, tiny).status, ChainstateLoadStatus::LOAD_OK);
        SetMockTime(node.Tip().nTime);
        const Loaded verified{Verify(node, {.require_full_verification = required})};
        EXPECT_EQ(verified.status,
                  required ? ChainstateLoadStatus::LOAD_INSUFFICIENT_DBCACHE : ChainstateLoadStatus::LOAD_OK);
        EXPECT_EQ(verified.message, required ? "Insufficient dbcache for block verification" : "");
    }
}

TEST(ChainstateLoadTest, DamagedDatabasesFailToLoadOrVerify)
{
    const test::TempDir dir;
    MineAndStop(dir.path(), 10);

    {
        // A coins database left with a head-blocks record that names a single block.
        const test::TempDir copy;
        fs::copy(dir.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        test::EditCoinsDb(copy.path() / "chainstate",
                          [](CDBBatch& batch) { batch.Write(test::COINS_DB_HEAD_BLOCKS, std::vector<uint256>{uint256{}}); });
        ChainHarness node{Restarted(copy.path())};
        const Loaded loaded{Load(node)};
        EXPECT_EQ(loaded.status, ChainstateLoadStatus::LOAD_FAILED);
        EXPECT_EQ(loaded.message, "Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate.");
    }
    {
        // The coins stand at a block the tree does not know.
        const test::TempDir copy;
        fs::copy(dir.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        test::EditCoinsDb(copy.path() / "chainstate", [](CDBBatch& batch) {
            batch.Write(test::COINS_DB_BEST_BLOCK, uint256::FromHex(std::string(64, '4')).value());
        });
        ChainHarness node{Restarted(copy.path())};
        const Loaded loaded{Load(node)};
        EXPECT_EQ(loaded.status, ChainstateLoadStatus::LOAD_FAILED);
        EXPECT_EQ(loaded.message, "Error initializing block database");
    }
    {
        // Verification finds a damaged undo record.
        ChainHarness node{Restarted(dir.path())};
        ASSERT_EQ(Load(node).status, ChainstateLoadStatus::LOAD_OK);
        const FlatFilePos pos{WITH_LOCK(::cs_main, return node.Tip().GetUndoPosition())};
        test::FlipByte(dir.path() / "blocks" / "rev00000.dat", pos.nPos);
        SetMockTime(node.Tip().nTime);
        const Loaded verified{Verify(node)};
        EXPECT_EQ(verified.status, ChainstateLoadStatus::LOAD_FAILED);
        EXPECT_EQ(verified.message, "Corrupted block database detected");

        node.interrupt();
        const Loaded interrupted{Verify(node, {.check_level = 0})};
        EXPECT_EQ(interrupted.status, ChainstateLoadStatus::LOAD_INTERRUPTED);
        EXPECT_EQ(interrupted.message, "Block verification was interrupted");
    }
}

TEST(ChainstateLoadTest, WipedCoinsLoadNoTipAndSkipVerification)
{
    const test::TempDir dir;
    MineAndStop(dir.path(), 5);
    ChainHarness node{Restarted(dir.path())};
    const ChainstateLoadOptions wipe{.wipe_chainstate_db = true};
    ASSERT_EQ(Load(node, wipe).status, ChainstateLoadStatus::LOAD_OK);
    {
        LOCK(::cs_main);
        EXPECT_EQ(node.chainstate().m_chain.Tip(), nullptr);
        EXPECT_TRUE(node.chainstate().CoinsTip().GetBestBlock().IsNull());
        // Every stored block is a candidate for the chain activation rebuilds the coins with.
        EXPECT_EQ(node.chainstate().setBlockIndexCandidates.size(), 6u);
    }
    const Loaded verified{Verify(node, wipe)};
    EXPECT_EQ(verified.status, ChainstateLoadStatus::LOAD_OK);
}

} // namespace
