// Importing framed blocks: extra files the user names, whatever their bytes,
// and the reindex that reads the node's own block files again.

#include <gtest/gtest.h>

#include <node/block_import.h>

#include <logging.h>
#include <node/caches.h>
#include <node/chainstate.h>
#include <streams.h>
#include <test/util/chain_harness.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <txdb.h>
#include <util/time.h>
#include <validation.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test::ChainHarness;
using test::ChainHarnessOptions;

/** The blocks 1..count a harness mines: every harness mines the same ones. */
std::vector<CBlock> MineElsewhere(int count)
{
    ChainHarness other;
    return other.MineCoinbases(count);
}

/** Records as the block files hold them: message start, size, block. */
std::string Frame(const CChainParams& params, const std::vector<CBlock>& blocks)
{
    DataStream stream;
    for (const CBlock& block : blocks) {
        stream << params.MessageStart() << static_cast<uint32_t>(SerializedSize(TX_WITH_WITNESS(block))) << TX_WITH_WITNESS(block);
    }
    return std::string{stream.str()};
}

/** The number in the summary line "Loaded %i blocks from external file in %dms", or -1. */
int LoadedCount(const test::LogCapture& log)
{
    const std::vector<std::string> lines{log.LinesWith(" blocks from external file in ")};
    if (lines.size() != 1) return -1;
    int count{-1};
    std::sscanf(lines[0].c_str(), "Loaded %d blocks", &count);
    return count;
}

/** One extra file and what its import does. */
struct ExtraFileCase {
    std::string name;
    std::string contents;
    int loaded;
    /** How many of the first blocks are stored afterwards. */
    int stored;
    std::vector<std::string> debug_lines{};
};

TEST(BlockImportTest, ExtraFiles)
{
    const std::vector<CBlock> blocks{MineElsewhere(2)};
    const auto params{CChainParams::MakeRegTest({})};
    const std::string one{Frame(*params, {blocks[0]})};
    const std::string both{Frame(*params, blocks)};
    const auto frame_of_size{[&](uint32_t size) {
        DataStream stream;
        stream << params->MessageStart() << size;
        return std::string{stream.str()} + std::string(80, '\x11');
    }};
    const std::string b1{blocks[0].GetHash().ToString()};
    const std::string b2{blocks[1].GetHash().ToString()};

    const std::vector<ExtraFileCase> cases{
        {"in order", both, 2, 2},
        {"child first", Frame(*params, {blocks[1], blocks[0]}), 1, 1,
         {"LoadExternalBlockFile: Out of order block " + b2 + ", parent " + b1 + " not known"}},
        {"garbage between records", "garbage" + one + std::string(500, '\xa1') + Frame(*params, {blocks[1]}) + "x", 2, 2},
        {"size 79", frame_of_size(79) + both, 2, 2},
        {"size 4,000,001", frame_of_size(4'000'001) + both, 2, 2},
        {"truncated tail", both.substr(0, both.size() - 30), 1, 1,
         {"LoadExternalBlockFile: unexpected data at file offset 0x"}},
        {"empty", {}, 0, 0},
        {"already stored", Frame(*params, {params->GenesisBlock()}), 0, 0},
    };
    for (const ExtraFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChainHarness h;
        const fs::path path{h.DataDir() / "extra.dat"};
        test::WriteFile(path, c.contents);
        test::LogCapture log;
        log.logger().EnableCategory(BCLog::REINDEX);
        AutoFile file{std::fopen(path.c_str(), "rb")};
        h.chainman->LoadExternalBlockFile(file);
        EXPECT_EQ(LoadedCount(log), c.loaded);
        for (const std::string& line : c.debug_lines) EXPECT_EQ(log.LinesWith(line).size(), 1u) << line;
        if (c.debug_lines.empty()) {
            EXPECT_TRUE(log.LinesWith("unexpected data").empty());
            EXPECT_TRUE(log.LinesWith("Out of order").empty());
        }
        LOCK(::cs_main);
        for (size_t i{0}; i < blocks.size(); ++i) {
            const CBlockIndex* entry{h.chainman->m_blockman.LookupBlockIndex(blocks[i].GetHash())};
            EXPECT_EQ(entry && (entry->nStatus & BLOCK_HAVE_DATA), static_cast<int>(i) < c.stored) << i;
        }
    }
}

TEST(BlockImportTest, InterruptEndsTheScanWithoutSummary)
{
    const std::vector<CBlock> blocks{MineElsewhere(1)};
    ChainHarness h;
    const fs::path path{h.DataDir() / "extra.dat"};
    test::WriteFile(path, Frame(*h.params, blocks));
    h.interrupt();
    const test::LogCapture log;
    AutoFile file{std::fopen(path.c_str(), "rb")};
    h.chainman->LoadExternalBlockFile(file);
    EXPECT_EQ(LoadedCount(log), -1);
    EXPECT_EQ(WITH_LOCK(::cs_main, return h.chainman->m_blockman.LookupBlockIndex(blocks[0].GetHash())), nullptr);
}

/** A node whose block files are written by hand and must be reindexed. */
class ReindexTest : public testing::Test
{
protected:
    ReindexTest() : blocks{MineElsewhere(6)}, h{ChainHarnessOptions{.block_tree_on_disk = true, .create_chainstate = false}}
    {
        // The clock of the node that mined them: no block lies in the future.
        SetMockTime(blocks.back().nTime);
    }

    /** Writes block file `n` holding `records`, obfuscated as the node's own files are. */
    void WriteBlockFile(int n, const std::vector<CBlock>& records)
    {
        AutoFile file{h.chainman->m_blockman.OpenBlockFile(FlatFilePos{n, 0})};
        ASSERT_FALSE(file.IsNull());
        for (const CBlock& block : records) {
            file << h.params->MessageStart() << static_cast<uint32_t>(SerializedSize(TX_WITH_WITNESS(block)))
                 << TX_WITH_WITNESS(block);
        }
    }

    /** Marks the reindex pending, as a "-reindex" start does, and loads the (empty) chainstate. */
    void StartReindex()
    {
        WITH_LOCK(::cs_main, h.chainman->m_blockman.m_block_tree_db->WriteReindexing(true));
        h.chainman->m_blockman.m_blockfiles_indexed = false;
        const auto [status, message]{
            node::LoadChainstate(*h.chainman, node::CacheBudget{.coins_db = 1 << 20, .coins_cache = 4 << 20}, {})};
        ASSERT_EQ(status, node::ChainstateLoadStatus::LOAD_OK);
    }

    bool ReindexRecord()
    {
        bool reindexing{false};
        WITH_LOCK(::cs_main, h.chainman->m_blockman.m_block_tree_db->ReadReindexing(reindexing));
        return reindexing;
    }

    bool Stored(const CBlock& block)
    {
        LOCK(::cs_main);
        const CBlockIndex* entry{h.chainman->m_blockman.LookupBlockIndex(block.GetHash())};
        return entry && (entry->nStatus & BLOCK_HAVE_DATA);
    }

    std::vector<CBlock> blocks;
    ChainHarness h;
};

TEST_F(ReindexTest, ReadsEveryFileAndConnectsTheChain)
{
    const CBlock& genesis{h.params->GenesisBlock()};
    WriteBlockFile(0, {genesis, blocks[0]});
    // A child stored before its parent, and a parent in a later file than its child.
    WriteBlockFile(1, {blocks[2], blocks[1]});
    WriteBlockFile(2, {blocks[4]});
    WriteBlockFile(3, {blocks[3], blocks[5]});
    StartReindex();

    const test::LogCapture log;
    node::ImportBlocks(*h.chainman, {});
    for (const auto& [file, percent] : std::vector<std::pair<int, int>>{{0, 0}, {1, 25}, {2, 50}, {3, 75}}) {
        EXPECT_EQ(log.LinesWith(strprintf("Reindexing block file blk%05u.dat (%d%% complete)...", file, percent)).size(), 1u);
    }
    EXPECT_EQ(log.LinesWith("Reindexing finished").size(), 1u);
    EXPECT_FALSE(ReindexRecord());
    EXPECT_TRUE(h.chainman->m_blockman.m_blockfiles_indexed);
    EXPECT_FALSE(h.chainman->m_blockman.m_importing);
    for (const CBlock& block : blocks) EXPECT_TRUE(Stored(block));
    // Blocks are recorded where they lie, not written again.
    EXPECT_FALSE(fs::exists(h.DataDir() / "blocks" / "blk00004.dat"));
    EXPECT_EQ(h.Tip().GetBlockHash(), blocks.back().GetHash());
}

TEST_F(ReindexTest, CountStopsAtTheFirstMissingFile)
{
    WriteBlockFile(0, {h.params->GenesisBlock(), blocks[0]});
    WriteBlockFile(1, {blocks[1]});
    WriteBlockFile(3, {blocks[2]});
    StartReindex();
    const test::LogCapture log;
    node::ImportBlocks(*h.chainman, {});
    EXPECT_EQ(log.LinesWith("Reindexing block file blk00001.dat (50% complete)...").size(), 1u);
    EXPECT_TRUE(log.LinesWith("blk00003.dat").empty());
    EXPECT_TRUE(Stored(blocks[1]));
    EXPECT_FALSE(Stored(blocks[2]));
    EXPECT_FALSE(ReindexRecord());
}

TEST_F(ReindexTest, NoBlockFilesStoresGenesis)
{
    StartReindex();
    node::ImportBlocks(*h.chainman, {});
    EXPECT_FALSE(ReindexRecord());
    EXPECT_TRUE(Stored(h.params->GenesisBlock()));
    EXPECT_EQ(h.Tip().nHeight, 0);
}

TEST_F(ReindexTest, InterruptKeepsTheReindexPending)
{
    WriteBlockFile(0, {h.params->GenesisBlock(), blocks[0]});
    WriteBlockFile(1, {blocks[1]});
    StartReindex();
    h.interrupt();
    const test::LogCapture log;
    node::ImportBlocks(*h.chainman, {});
    EXPECT_EQ(log.LinesWith("Interrupt requested. Exit reindexing.").size(), 1u);
    EXPECT_TRUE(log.LinesWith("blk00001.dat").empty());
    EXPECT_TRUE(ReindexRecord());
    EXPECT_FALSE(h.chainman->m_blockman.m_blockfiles_indexed);
    EXPECT_FALSE(h.chainman->m_blockman.m_importing);
}

TEST_F(ReindexTest, UnopenableFileKeepsTheReindexPendingAndStops)
{
    WriteBlockFile(0, {h.params->GenesisBlock(), blocks[0]});
    WriteBlockFile(2, {blocks[1]});
    // A socket where block file 1 should be: it exists, but no open succeeds, whoever runs the test.
    const fs::path socket_path{h.DataDir() / "blocks" / "blk00001.dat"};
    const int fd{socket(AF_UNIX, SOCK_STREAM, 0)};
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    StartReindex();

    const test::LogCapture log;
    node::ImportBlocks(*h.chainman, {});
    close(fd);
    EXPECT_EQ(log.LinesWith("Could not open block file " + PathToString(socket_path)).size(), 1u);
    EXPECT_EQ(h.notifications.fatal_errors.size(), 1u);
    EXPECT_TRUE(ReindexRecord());
    EXPECT_FALSE(h.chainman->m_blockman.m_blockfiles_indexed);
    EXPECT_TRUE(log.LinesWith("Reindexing finished").empty());
    EXPECT_FALSE(Stored(blocks[1]));
}

TEST(BlockImportTest, ImportsNamedFilesInOrderAndSkipsMissingOnes)
{
    const std::vector<CBlock> blocks{MineElsewhere(3)};
    ChainHarness h{ChainHarnessOptions{.create_chainstate = false}};
    SetMockTime(blocks.back().nTime);
    const auto [status, message]{node::LoadChainstate(*h.chainman, node::CacheBudget{.coins_db = 1 << 20, .coins_cache = 4 << 20}, {})};
    ASSERT_EQ(status, node::ChainstateLoadStatus::LOAD_OK);
    const fs::path first{h.DataDir() / "first.dat"};
    const fs::path second{h.DataDir() / "second.dat"};
    const fs::path missing{h.DataDir() / "missing.dat"};
    // A bootstrap file starts with genesis, which gives the new node its chain; the second
    // file's block needs the first file's blocks.
    test::WriteFile(first, Frame(*h.params, {h.params->GenesisBlock(), blocks[0], blocks[1]}));
    test::WriteFile(second, Frame(*h.params, {blocks[2]}));

    const test::LogCapture log;
    const std::vector<fs::path> paths{first, missing, second};
    node::ImportBlocks(*h.chainman, paths);
    EXPECT_EQ(log.LinesWith("Could not open blocks file " + PathToString(missing)).size(), 1u);
    EXPECT_EQ(log.LinesWith("Importing blocks file " + PathToString(second) + "...").size(), 1u);
    EXPECT_TRUE(log.LinesWith("Reindexing").empty());
    EXPECT_EQ(h.Tip().GetBlockHash(), blocks[2].GetHash());
    EXPECT_FALSE(h.chainman->m_blockman.m_importing);
}

TEST(BlockImportTest, PruningNodeConnectsAsItImports)
{
    const std::vector<CBlock> blocks{MineElsewhere(2)};
    for (const bool prune : {false, true}) {
        SCOPED_TRACE(prune);
        ChainHarness h{ChainHarnessOptions{.prune_target = prune ? node::MIN_DISK_SPACE_FOR_BLOCK_FILES : 0}};
        const fs::path path{h.DataDir() / "extra.dat"};
        test::WriteFile(path, Frame(*h.params, blocks));
        AutoFile file{std::fopen(path.c_str(), "rb")};
        h.chainman->LoadExternalBlockFile(file);
        // Without pruning the chain waits for the activation at the end of the import.
        EXPECT_EQ(h.Tip().nHeight, prune ? 2 : 0);
    }
}

TEST(BlockImportDeathTest, MisuseIsAnInternalError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ChainHarness h{ChainHarnessOptions{.script_check_threads = 0, .prevout_fetch_threads = 0}};
    const fs::path path{h.DataDir() / "extra.dat"};
    test::WriteFile(path, {});
    AutoFile file{std::fopen(path.c_str(), "rb")};
    FlatFilePos pos{0, 0};
    EXPECT_DEATH(h.chainman->LoadExternalBlockFile(file, &pos, nullptr), "!dbp == !blocks_with_unknown_parent");
    h.chainman->m_blockman.m_importing = true;
    EXPECT_DEATH(node::ImportBlocks(*h.chainman, {}), "m_importing == false");
}

} // namespace
