// Block replay: a coins database left between two best blocks by an
// interrupted write-down is brought to the block that write was heading for,
// with the same coins a clean run has.

#include <gtest/gtest.h>

#include <validation.h>

#include <kernel/coinstats.h>
#include <test/util/chain_harness.h>
#include <test/util/coins_db_records.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <util/fs.h>

#include <string>
#include <vector>

namespace {

using test::ChainHarness;
using test::ChainHarnessOptions;

/** A harness over `datadir` whose databases are on disk, without worker threads (it may run in a forked child). */
ChainHarnessOptions DiskOptions(const fs::path& datadir, bool create_chainstate = true)
{
    return {.script_check_threads = 0, .prevout_fetch_threads = 0, .coins_on_disk = true, .block_tree_on_disk = true,
            .datadir = datadir, .create_chainstate = create_chainstate};
}

/** The serialized hash over every coin of the chainstate's database. */
uint256 UtxoHash(ChainHarness& h)
{
    CCoinsViewDB& db{WITH_LOCK(::cs_main, return h.chainstate().CoinsDB())};
    const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, db, h.chainman->m_blockman)};
    return stats ? stats->hashSerialized : uint256{};
}

/** Loads the block index of a stopped node and opens its coins database, as start-up does before replaying. */
void Restart(ChainHarness& h)
{
    h.chainman.reset();
    h.chainman = h.NewManager();
    LOCK(::cs_main);
    ASSERT_TRUE(h.chainman->m_blockman.LoadBlockIndexDB({}));
    h.chainman->CreateInitialChainstate(nullptr).OpenCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
}

void FlushAll(ChainHarness& h) { h.chainstate().ForceFlushStateToDisk(); }

/**
 * Chain A to 110, where 106 spends the coinbase of block 1, written down every few blocks so
 * that no write-down is large; then branch B from 105 to 145, where B106 spends the coinbases
 * of blocks 1 and 2. B takes over at 111; its coins stay in the cache.
 */
void MineForkedBranches(ChainHarness& h)
{
    std::vector<CBlock> a;
    for (int height{1}; height <= 105; ++height) {
        a.push_back(h.Mine());
        if (height % 5 == 0) FlushAll(h);
    }
    const auto spend{[&](const std::vector<test::SpendableOutput>& inputs) {
        CAmount total{0};
        for (const auto& in : inputs) total += in.out.nValue;
        return MakeTransactionRef(test::SpendOpTrue(
            inputs, {CTxOut{total / 2, test::OpTrueOutputScript()}, CTxOut{total / 2 - 1000, test::OpTrueOutputScript()}}));
    }};
    h.Mine({spend({ChainHarness::MinerOutput(a[0])})});
    for (int height{107}; height <= 110; ++height) h.Mine();
    FlushAll(h);

    const CBlockIndex* parent{WITH_LOCK(::cs_main, return h.chainstate().m_chain[105])};
    for (int height{106}; height <= 145; ++height) {
        std::vector<CTransactionRef> txs;
        if (height == 106) txs.push_back(spend({ChainHarness::MinerOutput(a[0]), ChainHarness::MinerOutput(a[1])}));
        const CBlock block{h.MakeBlock(txs, {}, parent)};
        ASSERT_TRUE(h.Connect(block).IsValid()) << height;
        parent = WITH_LOCK(::cs_main, return h.chainman->m_blockman.LookupBlockIndex(block.GetHash()));
    }
}

/** Leaves the coins database in `datadir` as an interrupted write-down does: the record of both tips, no best block. */
void LeaveHeadBlocks(const fs::path& datadir, const std::vector<uint256>& heads)
{
    test::EditCoinsDb(datadir / "chainstate", [&](CDBBatch& batch) {
        batch.Erase(test::COINS_DB_BEST_BLOCK);
        batch.Write(test::COINS_DB_HEAD_BLOCKS, heads);
    });
}

std::vector<uint256> HeadBlocks(ChainHarness& h) { return WITH_LOCK(::cs_main, return h.chainstate().CoinsDB().GetHeadBlocks()); }

TEST(ChainstateReplayTest, CrashedWriteDownOfAReorgReplaysToTheCleanCoins)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    const test::TempDir crashed;
    // The child writes in batches of at most 2,000 bytes and dies after the first one: the
    // write-down of branch B is left half done, with the database's record naming both tips.
    const auto crashing_run{[&] {
        ChainHarnessOptions options{DiskOptions(crashed.path())};
        options.configure = [](ChainstateManager::Options& o) {
            o.coins_view_options = {.batch_write_bytes = 2000, .simulate_crash_ratio = 1};
        };
        ChainHarness h{options};
        MineForkedBranches(h);
        FlushAll(h);
        std::_Exit(3);
    }};
    EXPECT_EXIT(crashing_run(), testing::ExitedWithCode(0), "");

    uint256 clean_hash;
    uint256 a_tip;
    uint256 b_tip;
    {
        ChainHarness clean{DiskOptions({})};
        MineForkedBranches(clean);
        FlushAll(clean);
        clean_hash = UtxoHash(clean);
        LOCK(::cs_main);
        b_tip = clean.Tip().GetBlockHash();
        ASSERT_EQ(clean.Tip().nHeight, 145);
        for (const auto& [hash, entry] : clean.chainman->m_blockman.m_block_index) {
            if (entry.nHeight == 110 && !clean.chainstate().m_chain.Includes(&entry)) a_tip = hash;
        }
    }

    ChainHarness h{DiskOptions(crashed.path(), /*create_chainstate=*/false)};
    Restart(h);
    ASSERT_EQ(HeadBlocks(h), (std::vector<uint256>{b_tip, a_tip}));
    const test::LogCapture log;
    ASSERT_TRUE(h.chainstate().ReplayBlocks());
    EXPECT_EQ(log.LinesWith("Rolling back from " + a_tip.ToString() + " (110 to 105)").size(), 1u);
    EXPECT_EQ(log.LinesWith("Rolling forward to " + b_tip.ToString() + " (105 to 145)").size(), 1u);
    EXPECT_TRUE(HeadBlocks(h).empty());
    EXPECT_EQ(WITH_LOCK(::cs_main, return h.chainstate().CoinsDB().GetBestBlock()), b_tip);
    EXPECT_EQ(UtxoHash(h), clean_hash);
}

/** One way of damaging a cleanly written database, and what replay makes of it. */
struct ReplayCase {
    std::string name;
    /** The head-blocks record to leave (heights, -1 for the zero hash, -2 for an unknown block); none: untouched. */
    std::optional<std::vector<int>> heads;
    bool replayed;
    std::vector<std::string> lines;
    std::vector<std::string> absent_lines;
    /** The percentages of the "Replaying blocks…" reports, when checked. */
    std::optional<std::vector<int>> progress{};
    /** Empty the block file first. */
    bool lose_block_data{false};
};

TEST(ChainstateReplayTest, HeadBlocksRecords)
{
    const test::TempDir pristine;
    uint256 clean_hash;
    std::vector<uint256> hashes; // by height
    {
        ChainHarness h{DiskOptions(pristine.path())};
        const CBlock first{h.Mine()};
        h.MineCoinbases(100);
        h.Mine({MakeTransactionRef(test::SpendOpTrue({ChainHarness::MinerOutput(first)},
                                                     {CTxOut{first.vtx[0]->vout[0].nValue - 1000, test::OpTrueOutputScript()}}))});
        h.MineCoinbases(8);
        FlushAll(h);
        clean_hash = UtxoHash(h);
        LOCK(::cs_main);
        for (int height{0}; height <= 110; ++height) hashes.push_back(h.chainstate().m_chain[height]->GetBlockHash());
    }
    const auto hash_at{[&](int height) {
        if (height == -1) return uint256{};
        if (height == -2) return uint256::FromHex(std::string(64, '4')).value();
        return hashes[height];
    }};

    const std::vector<ReplayCase> cases{
        {"consistent", std::nullopt, true, {}, {"Replaying blocks"}},
        {"one hash", std::vector<int>{110}, false, {"ReplayBlocks(): unknown inconsistent state"}, {"Replaying blocks"}},
        {"three hashes", std::vector<int>{110, 100, 90}, false, {"ReplayBlocks(): unknown inconsistent state"}, {}},
        {"old equal to new", std::vector<int>{110, 110}, true, {"Replaying blocks"}, {"Rolling back", "Rolling forward"}},
        {"old an ancestor of new", std::vector<int>{110, 106}, true,
         {"Rolling forward to " + hashes[110].ToString() + " (106 to 110)", "Rolled forward to " + hashes[110].ToString()},
         {"Rolling back"}, std::vector<int>{0, 25, 50, 75, 100}},
        {"from an empty database", std::vector<int>{110, -1}, true, {"Rolling forward to " + hashes[110].ToString() + " (0 to 110)"},
         {"Rolling back"}},
        {"unknown new block", std::vector<int>{-2, 100}, false, {"ReplayBlocks(): reorganization to unknown block requested"}, {}},
        {"unknown old block", std::vector<int>{110, -2}, false, {"ReplayBlocks(): reorganization from unknown block requested"}, {}},
        {"missing block data to re-apply", std::vector<int>{110, 100}, false, {"ReplayBlock(): ReadBlock failed at 101, hash="},
         {}, std::nullopt, /*lose_block_data=*/true},
        {"missing block data to undo", std::vector<int>{100, 110}, false,
         {"RollbackBlock(): ReadBlock() failed at 110, hash=" + hashes[110].ToString()}, {}, std::nullopt,
         /*lose_block_data=*/true},
    };
    for (const ReplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        fs::copy(pristine.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::vector<uint256> heads;
        if (c.heads) {
            for (const int height : *c.heads) heads.push_back(hash_at(height));
            LeaveHeadBlocks(dir.path(), heads);
        }
        if (c.lose_block_data) fs::resize_file(dir.path() / "blocks" / "blk00000.dat", 0);

        ChainHarness h{DiskOptions(dir.path(), /*create_chainstate=*/false)};
        Restart(h);
        const test::LogCapture log;
        EXPECT_EQ(h.chainstate().ReplayBlocks(), c.replayed);
        for (const std::string& line : c.lines) EXPECT_EQ(log.LinesWith(line).size(), 1u) << line;
        for (const std::string& line : c.absent_lines) EXPECT_TRUE(log.LinesWith(line).empty()) << line;
        if (c.replayed) {
            EXPECT_TRUE(HeadBlocks(h).empty());
            EXPECT_EQ(WITH_LOCK(::cs_main, return h.chainstate().CoinsDB().GetBestBlock()), hashes[110]);
            EXPECT_EQ(UtxoHash(h), clean_hash);
        } else {
            // Nothing is written: the next start tries again.
            EXPECT_EQ(HeadBlocks(h), heads);
        }
        if (!c.heads) {
            EXPECT_TRUE(h.notifications.progress_reports.empty());
        }
        if (c.progress) {
            std::vector<int> replaying;
            for (const auto& report : h.notifications.progress_reports) {
                if (report.title == "Replaying blocks…") replaying.push_back(report.percent);
                EXPECT_FALSE(report.resume_possible);
            }
            EXPECT_EQ(replaying, *c.progress);
            EXPECT_EQ(h.notifications.progress_reports.back(), (test::RecordingNotifications::Progress{"", 100, false}));
        }
    }
}

} // namespace
