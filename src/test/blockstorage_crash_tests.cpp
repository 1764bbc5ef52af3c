// A writer of blocks killed at random points: whatever the block index says is
// stored must read back intact after a restart.
//
// The writer runs as a separate program (this test binary started again with
// a directory in QUENTA_TEST_BLOCK_WRITER_DIR), so that it owns fresh LevelDB
// threads and the kill hits it at any instruction.

// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <node/blockstorage.h>

#include <consensus/merkle.h>
#include <random.h>
#include <test/util/block_storage.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using node::BlockManager;

constexpr const char* WRITER_DIR_VARIABLE{"QUENTA_TEST_BLOCK_WRITER_DIR"};

BlockManager::Options WriterOptions(const fs::path& dir, const CChainParams& params, kernel::Notifications& notifications)
{
    fs::create_directories(dir / "blocks");
    return {
        .chainparams = params,
        .use_xor = true,
        .prune_target = 0,
        // Small files: many roll-overs, each finalizing the file left behind.
        .fast_prune = true,
        .blocks_dir = dir / "blocks",
        .notifications = notifications,
        .block_tree_db_params = {.path = dir / "blocks" / "index", .cache_size_bytes = 1 << 20, .obfuscate_values = true},
    };
}

/** Appends blocks to the chain in `dir` for ever, flushing files and index every few blocks. */
[[noreturn]] void RunWriter(const fs::path& dir)
{
    const test::FixedPowHash pow_passes;
    util::SignalInterrupt interrupt;
    const auto params{CChainParams::MakeRegTest({})};
    kernel::Notifications notifications;
    BlockManager bm{interrupt, WriterOptions(dir, *params, notifications)};
    LOCK(::cs_main);
    if (!bm.LoadBlockIndexDB({})) std::abort();
    CBlockIndex* tip{nullptr};
    for (auto& [_, entry] : bm.m_block_index) {
        if ((entry.nStatus & BLOCK_HAVE_DATA) && (!tip || entry.nHeight > tip->nHeight)) tip = &entry;
    }
    FastRandomContext rng;
    for (uint32_t n{1};; ++n) {
        const CBlock block{test::MakeBlock(tip ? tip->GetBlockHash() : uint256{}, n, 1 + rng.NextBelow(6000),
                                           static_cast<uint8_t>(rng.Next32()), rng.Next32())};
        CBlockIndex* best{nullptr};
        CBlockIndex* const entry{bm.AddToBlockIndex(block, best)};
        const FlatFilePos pos{bm.WriteBlock(block, entry->nHeight)};
        if (pos.IsNull()) std::abort();
        entry->nBlockFile = pos.nFile;
        entry->nBlockPos = pos.nPos;
        entry->nTx = 1;
        entry->nStatus |= BLOCK_HAVE_DATA;
        entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
        bm.m_dirty_blockindex.insert(entry);
        tip = entry;
        // As the chain-state flush does: block data first, then the index that points at it.
        if (n % 5 == 0) {
            if (!bm.SyncCurrentBlockFile(tip->nHeight)) std::abort();
            bm.WriteBlockIndexDB();
        }
    }
}

TEST(BlockStorageCrash, Writer)
{
    const char* const dir{std::getenv(WRITER_DIR_VARIABLE)};
    if (dir == nullptr) GTEST_SKIP() << "started only by KilledWriterLeavesReadableBlocks";
    RunWriter(dir);
}

/** Starts this program as the writer on `dir`. */
pid_t StartWriter(const fs::path& dir)
{
    const pid_t pid{fork()};
    if (pid != 0) return pid;
    const int null_fd{open("/dev/null", O_WRONLY)};
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    setenv(WRITER_DIR_VARIABLE, dir.c_str(), 1);
    char program[] = "test_quenta_node";
    char filter[] = "--gtest_filter=BlockStorageCrash.Writer";
    char* argv[]{program, filter, nullptr};
    execv("/proc/self/exe", argv);
    _exit(127);
}

TEST(BlockStorageCrash, KilledWriterLeavesReadableBlocks)
{
    const test::FixedPowHash pow_passes;
    test::BlockStorageSetup setup;
    FastRandomContext rng;
    size_t stored_blocks{0};
    for (int round{0}; round < 8; ++round) {
        const pid_t pid{StartWriter(setup.tmp.path())};
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds{150 + rng.NextBelow(350)});
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status{0};
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped by itself: " << status;

        BlockManager bm{setup.interrupt, WriterOptions(setup.tmp.path(), *setup.params, setup.notifications)};
        std::vector<const CBlockIndex*> with_data;
        {
            LOCK(::cs_main);
            ASSERT_TRUE(bm.LoadBlockIndexDB({})) << "round " << round;
            for (const auto& [_, entry] : bm.m_block_index) {
                if (entry.nStatus & BLOCK_HAVE_DATA) with_data.push_back(&entry);
            }
        }
        EXPECT_GE(with_data.size(), stored_blocks) << "round " << round;
        stored_blocks = with_data.size();
        for (const CBlockIndex* entry : with_data) {
            CBlock block;
            ASSERT_TRUE(bm.ReadBlock(block, *entry)) << "round " << round << " height " << entry->nHeight;
            EXPECT_EQ(BlockMerkleRoot(block), block.hashMerkleRoot) << "round " << round << " height " << entry->nHeight;
        }
    }
    // The writer got far enough to cross many block files.
    EXPECT_GT(stored_blocks, 100u);
}

} // namespace
