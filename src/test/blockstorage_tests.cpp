// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <node/blockstorage.h>

#include <common/args.h>
#include <node/blockmanager_args.h>
#include <streams.h>
#include <test/util/block_storage.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <util/strencodings.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using node::BlockfileCursor;
using node::BlockfileType;
using node::BlockManager;
using node::ReadRawError;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

std::string Hex(const CBlock& block)
{
    DataStream stream{};
    stream << TX_WITH_WITNESS(block);
    return HexStr(stream);
}

std::vector<uint8_t> FileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Options.

struct PruneCase {
    std::string value;
    uint64_t target;
    std::string error;
};

TEST(BlockManagerArgs, PruneValues)
{
    const PruneCase cases[]{
        {"0", 0, ""},
        {"1", node::PRUNE_TARGET_MANUAL, ""},
        {"549", 0, "Prune configured below the minimum of 550 MiB.  Please use a higher number."},
        {"550", 576'716'800, ""},
        {"-1", 0, "Prune cannot be configured with a negative value."},
        {"8796093022207", 8796093022207ULL << 20, ""},
        {"8796093022208", 0, "Prune configured above the maximum of 8796093022207 MiB."},
        {"99999999999999999999999", 0, "Prune configured above the maximum of 8796093022207 MiB."},
    };
    test::BlockStorageSetup setup;
    for (const PruneCase& c : cases) {
        ArgsManager args;
        args.AddArg("-prune=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        const std::string option{"-prune=" + c.value};
        const char* argv[]{"quentad", option.c_str()};
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(2, argv, error)) << error;
        BlockManager::Options opts{setup.Options()};
        const util::Result<void> result{node::ApplyArgsManOptions(args, opts)};
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.value;
            EXPECT_EQ(opts.prune_target, c.target) << c.value;
        } else {
            ASSERT_FALSE(result) << c.value;
            EXPECT_EQ(result.error().original, c.error);
        }
    }
}

TEST(BlockManagerArgs, OtherOptions)
{
    test::BlockStorageSetup setup;
    ArgsManager args;
    for (const char* name : {"-prune=<n>", "-blocksxor", "-fastprune", "-forcecompactdb"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    }
    BlockManager::Options opts{setup.Options()};
    ASSERT_TRUE(node::ApplyArgsManOptions(args, opts));
    EXPECT_TRUE(opts.use_xor);
    EXPECT_FALSE(opts.fast_prune);
    EXPECT_EQ(opts.prune_target, 0u);
    EXPECT_FALSE(opts.block_tree_db_params.options.force_compaction);

    const char* argv[]{"quentad", "-blocksxor=0", "-fastprune", "-forcecompactdb"};
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(4, argv, error)) << error;
    ASSERT_TRUE(node::ApplyArgsManOptions(args, opts));
    EXPECT_FALSE(opts.use_xor);
    EXPECT_TRUE(opts.fast_prune);
    EXPECT_TRUE(opts.block_tree_db_params.options.force_compaction);
}

// The block index.

class BlockIndexTest : public testing::Test, protected test::BlockStorageSetup
{
protected:
    std::unique_ptr<BlockManager> bm{Make()};
};

TEST_F(BlockIndexTest, InsertAndLookUp)
{
    LOCK(::cs_main);
    EXPECT_EQ(bm->InsertBlockIndex(uint256{}), nullptr);
    const uint256 hash{uint256::FromHex(std::string(63, '0') + "7").value()};
    EXPECT_EQ(bm->LookupBlockIndex(hash), nullptr);
    CBlockIndex* const entry{bm->InsertBlockIndex(hash)};
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetBlockHash(), hash);
    EXPECT_EQ(entry->nSequenceId, SEQ_ID_INIT_FROM_DISK);
    EXPECT_EQ(entry->nHeight, 0);
    EXPECT_EQ(entry->nStatus, 0u);
    EXPECT_EQ(entry->pprev, nullptr);
    EXPECT_EQ(bm->InsertBlockIndex(hash), entry);
    EXPECT_EQ(bm->LookupBlockIndex(hash), entry);
    EXPECT_THAT(bm->GetAllBlockIndices(), ElementsAre(entry));
    // Nothing is marked for writing: loading fills entries from the database.
    EXPECT_THAT(bm->m_dirty_blockindex, IsEmpty());
}

TEST_F(BlockIndexTest, AddToBlockIndex)
{
    LOCK(::cs_main);
    CBlockIndex* best{nullptr};
    const CBlock genesis{test::MakeBlock(uint256{}, 100, 1)};
    CBlockIndex* const g{bm->AddToBlockIndex(genesis, best)};
    EXPECT_EQ(best, g);
    EXPECT_EQ(g->GetBlockHash(), genesis.GetHash());
    EXPECT_EQ(g->nHeight, 0);
    EXPECT_EQ(g->pprev, nullptr);
    EXPECT_EQ(g->nChainWork, GetBlockProof(genesis.nBits));
    EXPECT_TRUE(g->IsValid(BLOCK_VALID_TREE));
    EXPECT_FALSE(g->IsValid(BLOCK_VALID_TRANSACTIONS));

    // A child with an earlier time keeps the larger time as its maximum.
    const CBlock child{test::MakeBlock(genesis.GetHash(), 90, 1)};
    CBlockIndex* const c{bm->AddToBlockIndex(child, best)};
    EXPECT_EQ(c->pprev, g);
    EXPECT_EQ(c->nHeight, 1);
    EXPECT_EQ(c->pskip, g);
    EXPECT_EQ(c->nMaxTime, 100u);
    EXPECT_EQ(c->nChainWork, GetBlockProof(child.nBits) * 2);
    EXPECT_EQ(best, c);
    EXPECT_THAT(bm->m_dirty_blockindex, testing::UnorderedElementsAre(g, c));

    // A header already present changes nothing.
    bm->m_dirty_blockindex.clear();
    CBlockIndex* other_best{g};
    EXPECT_EQ(bm->AddToBlockIndex(child, other_best), c);
    EXPECT_EQ(other_best, g);
    EXPECT_THAT(bm->m_dirty_blockindex, IsEmpty());

    // A header with an unknown parent stands alone at height 0 with its own work.
    const CBlock orphan{test::MakeBlock(uint256::FromHex(std::string(64, 'a')).value(), 50, 1)};
    CBlockIndex* const o{bm->AddToBlockIndex(orphan, best)};
    EXPECT_EQ(o->pprev, nullptr);
    EXPECT_EQ(o->nHeight, 0);
    EXPECT_EQ(o->nMaxTime, 50u);
    EXPECT_EQ(o->nChainWork, GetBlockProof(orphan.nBits));
    EXPECT_EQ(best, c);
    EXPECT_THAT(bm->GetAllBlockIndices(), testing::UnorderedElementsAre(g, c, o));
}

TEST(BlockIndexOrder, WorkComparatorTies)
{
    CBlockIndex a, b;
    a.nChainWork = 10;
    b.nChainWork = 11;
    const node::CBlockIndexWorkComparator less;
    EXPECT_TRUE(less(&a, &b));
    EXPECT_FALSE(less(&b, &a));

    // Equal work: the lower sequence id is better (sorts later).
    b.nChainWork = 10;
    a.nSequenceId = 5;
    b.nSequenceId = 3;
    EXPECT_TRUE(less(&a, &b));
    EXPECT_FALSE(less(&b, &a));

    // Equal ids: the lower address is better.
    b.nSequenceId = 5;
    CBlockIndex* const low{&a < &b ? &a : &b};
    CBlockIndex* const high{&a < &b ? &b : &a};
    EXPECT_TRUE(less(high, low));
    EXPECT_FALSE(less(low, high));
    EXPECT_FALSE(less(&a, &a));

    EXPECT_TRUE(node::CBlockIndexHeightOnlyComparator{}(&a, &(b.nHeight = 1, b)));
}

TEST_F(BlockIndexTest, DataAvailabilityAndPrunedBlocks)
{
    LOCK(::cs_main);
    CBlockIndex* best{nullptr};
    std::vector<CBlockIndex*> chain;
    uint256 prev;
    for (uint32_t h{0}; h < 6; ++h) {
        const CBlock block{test::MakeBlock(prev, h, 1)};
        chain.push_back(bm->AddToBlockIndex(block, best));
        prev = block.GetHash();
        chain.back()->nTx = 1;
        chain.back()->nStatus |= BLOCK_HAVE_DATA;
        // Genesis never has undo data.
        if (h > 0) chain.back()->nStatus |= BLOCK_HAVE_UNDO_RECORD;
    }
    constexpr uint32_t data_and_undo{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_RECORD};
    EXPECT_TRUE(bm->CheckBlockDataAvailability(*chain[5], *chain[0], data_and_undo));
    EXPECT_TRUE(bm->CheckBlockDataAvailability(*chain[5], *chain[0], BLOCK_HAVE_DATA));
    EXPECT_EQ(bm->GetFirstBlock(*chain[5], data_and_undo), chain[1]);
    EXPECT_EQ(bm->GetFirstBlock(*chain[5], BLOCK_HAVE_DATA, chain[2]), chain[2]);

    // A gap in the data breaks the run.
    chain[3]->nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
    EXPECT_FALSE(bm->CheckBlockDataAvailability(*chain[5], *chain[0], BLOCK_HAVE_DATA));
    EXPECT_EQ(bm->GetFirstBlock(*chain[5], BLOCK_HAVE_DATA), chain[4]);
    EXPECT_TRUE(bm->CheckBlockDataAvailability(*chain[5], *chain[4], BLOCK_HAVE_DATA));
    EXPECT_FALSE(bm->CheckBlockDataAvailability(*chain[3], *chain[0], BLOCK_HAVE_DATA));

    // Pruned means: data once there (transactions known) and pruning has happened.
    EXPECT_FALSE(bm->IsBlockPruned(*chain[3]));
    bm->m_have_pruned = true;
    EXPECT_TRUE(bm->IsBlockPruned(*chain[3]));
    EXPECT_FALSE(bm->IsBlockPruned(*chain[4]));
    chain[3]->nTx = 0;
    EXPECT_FALSE(bm->IsBlockPruned(*chain[3]));
}

TEST_F(BlockIndexTest, RunsCursorsAndPruneLocks)
{
    LOCK(::cs_main);
    EXPECT_EQ(bm->BlockfileTypeForHeight(0), BlockfileType::NORMAL);
    EXPECT_EQ(bm->BlockfileTypeForHeight(1'000'000), BlockfileType::NORMAL);
    bm->m_snapshot_height = 100;
    EXPECT_EQ(bm->BlockfileTypeForHeight(99), BlockfileType::NORMAL);
    EXPECT_EQ(bm->BlockfileTypeForHeight(100), BlockfileType::ASSUMED);
    EXPECT_EQ(bm->GetBlockfileCursor(BlockfileType::NORMAL), (BlockfileCursor{0, 0}));
    EXPECT_EQ(bm->GetBlockfileCursor(BlockfileType::ASSUMED), std::nullopt);
    EXPECT_EQ(bm->MaxBlockfileNum(), 0);
    EXPECT_THROW(bm->GetBlockFileInfo(0), std::out_of_range);

    EXPECT_EQ(strprintf("%s %s", BlockfileType::NORMAL, BlockfileType::ASSUMED), "normal assumed");
    EXPECT_EQ(strprintf("%s", BlockfileCursor{3, 7}), "BlockfileCursor(file_num=3, undo_height=7)");

    bm->UpdatePruneLock("index", {.height_first = 10});
    bm->UpdatePruneLock("index", {.height_first = 20});
    EXPECT_EQ(bm->m_prune_locks.at("index").height_first, 20);
    EXPECT_TRUE(bm->DeletePruneLock("index"));
    EXPECT_FALSE(bm->DeletePruneLock("index"));
    EXPECT_EQ(node::PruneLockInfo{}.height_first, std::numeric_limits<int32_t>::max());
}

// The blocks-directory key.

class XorKeyTest : public testing::Test, protected test::BlockStorageSetup
{
protected:
    fs::path KeyPath() const { return blocks_dir / "xor.dat"; }
    void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes)
    {
        fs::create_directories(path.parent_path());
        std::ofstream out{path, std::ios::binary};
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string ErrorOf(bool use_xor)
    {
        try {
            (void)node::InitBlocksdirXorKey(Options(use_xor));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(XorKeyTest, FreshDirectoryGetsARandomKey)
{
    // Dot-named files (a lock file, a leftover temporary key) do not make a directory old.
    WriteFile(blocks_dir / ".lock", {});
    WriteFile(blocks_dir / ".xor.dat.tmp", {1, 2, 3});
    const test::LogCapture capture;
    const Obfuscation key{node::InitBlocksdirXorKey(Options())};
    EXPECT_TRUE(key);
    const std::vector<uint8_t> stored{FileBytes(KeyPath())};
    ASSERT_EQ(stored.size(), 8u);
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("Using obfuscation key for blocksdir *.dat files (" +
                                                       PathToString(blocks_dir) + "): '" + HexStr(stored) + "'")));
    EXPECT_FALSE(fs::exists(blocks_dir / ".xor.dat.tmp"));
    // The stored key is used from then on.
    EXPECT_TRUE(node::InitBlocksdirXorKey(Options()));
    EXPECT_EQ(FileBytes(KeyPath()), stored);
}

TEST_F(XorKeyTest, DisabledKeyIsZero)
{
    EXPECT_FALSE(node::InitBlocksdirXorKey(Options(/*use_xor=*/false)));
    EXPECT_EQ(FileBytes(KeyPath()), std::vector<uint8_t>(8, 0));
    // A zero key stays usable whatever the option says later.
    EXPECT_FALSE(node::InitBlocksdirXorKey(Options(/*use_xor=*/true)));
}

TEST_F(XorKeyTest, StoredKeyWinsAndLongFilesAreCut)
{
    WriteFile(KeyPath(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const Obfuscation key{node::InitBlocksdirXorKey(Options())};
    std::array<std::byte, 8> bytes{};
    key(bytes);
    EXPECT_EQ(HexStr(bytes), "0102030405060708");
}

TEST_F(XorKeyTest, ShortKeyFileStopsStartUp)
{
    WriteFile(KeyPath(), {1, 2, 3});
    EXPECT_THAT(ErrorOf(true), HasSubstr("end of"));
}

TEST_F(XorKeyTest, StoredKeyCannotBeDisabled)
{
    WriteFile(KeyPath(), {1, 0, 0, 0, 0, 0, 0, 2});
    EXPECT_EQ(ErrorOf(false), "The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: "
                              "'0100000000000002', stored path: '" + PathToString(KeyPath()) + "'.");
}

TEST_F(XorKeyTest, PlainBlockFilesWithoutKeyGetTheZeroKey)
{
    const MessageStartChars& magic{params->MessageStart()};
    WriteFile(blocks_dir / "blk00003.dat", {magic[0], magic[1], magic[2], magic[3], 0x10, 0, 0, 0});
    WriteFile(blocks_dir / "blk00004.dat", {9, 9, 9, 9});
    EXPECT_FALSE(node::InitBlocksdirXorKey(Options(/*use_xor=*/true)));
    EXPECT_EQ(FileBytes(KeyPath()), std::vector<uint8_t>(8, 0));
}

TEST_F(XorKeyTest, OtherContentWithoutBlockFilesGetsTheZeroKey)
{
    fs::create_directories(blocks_dir / "index");
    EXPECT_FALSE(node::InitBlocksdirXorKey(Options(/*use_xor=*/true)));
    EXPECT_EQ(FileBytes(KeyPath()), std::vector<uint8_t>(8, 0));
}

TEST_F(XorKeyTest, ObfuscatedBlockFilesWithoutKeyStopStartUp)
{
    {
        auto bm{Make()};
        LOCK(::cs_main);
        ASSERT_FALSE(bm->WriteBlock(test::MakeBlock(uint256{}, 1, 10), 0).IsNull());
    }
    const std::vector<uint8_t> key{FileBytes(KeyPath())};
    ASSERT_NE(key, std::vector<uint8_t>(8, 0));
    fs::remove(KeyPath());
    EXPECT_EQ(ErrorOf(true), "The XOR key file " + PathToString(KeyPath()) + " is missing, but the block files in " +
                                 PathToString(blocks_dir) + " were written with an obfuscation key. Restore the key file, "
                                 "or remove the blocks directory to download the blocks again.");
    // No new key was written over the lost one.
    EXPECT_FALSE(fs::exists(KeyPath()));
}

// Writing and reading blocks.

class BlockFileTest : public testing::Test, protected test::BlockStorageSetup
{
protected:
    test::FixedPowHash pow_passes;

    FlatFilePos Write(BlockManager& bm, const CBlock& block, int height)
    {
        LOCK(::cs_main);
        return bm.WriteBlock(block, height);
    }

    /** Writes raw record bytes at a record start, through the blocks-directory key. */
    void WriteRecord(BlockManager& bm, const FlatFilePos& record_start, const std::vector<uint8_t>& bytes)
    {
        AutoFile file{bm.OpenBlockFile(record_start)};
        ASSERT_FALSE(file.IsNull());
        file.write(std::as_bytes(std::span{bytes}));
        ASSERT_EQ(file.fclose(), 0);
    }

    std::vector<uint8_t> Header(uint32_t size) const
    {
        const MessageStartChars& m{params->MessageStart()};
        return {m[0], m[1], m[2], m[3], uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    }
};

TEST_F(BlockFileTest, WriteAndReadBackWithARandomKey)
{
    auto bm{Make()};
    std::vector<std::pair<CBlock, FlatFilePos>> written;
    uint256 prev;
    uint64_t expected_pos{8};
    for (uint32_t h{0}; h < 20; ++h) {
        const CBlock block{test::MakeBlock(prev, 1000 + h, 10 + 997 * h, uint8_t(h))};
        const FlatFilePos pos{Write(*bm, block, h)};
        EXPECT_EQ(pos, (FlatFilePos{0, expected_pos}));
        expected_pos += test::BlockSize(block) + 8;
        written.emplace_back(block, pos);
        prev = block.GetHash();
    }
    for (const auto& [block, pos] : written) {
        CBlock read;
        ASSERT_TRUE(bm->ReadBlock(read, pos, block.GetHash()));
        EXPECT_EQ(Hex(read), Hex(block));
        const auto raw{bm->ReadRawBlock(pos)};
        ASSERT_TRUE(raw);
        EXPECT_EQ(HexStr(*raw), Hex(block));
    }
    {
        LOCK(::cs_main);
        const CBlockFileInfo& info{*bm->GetBlockFileInfo(0)};
        EXPECT_EQ(info.nBlocks, 20u);
        EXPECT_EQ(info.nSize, expected_pos - 8);
        EXPECT_EQ(info.nHeightFirst, 0u);
        EXPECT_EQ(info.nHeightLast, 19u);
        EXPECT_EQ(info.nTimeFirst, 1000u);
        EXPECT_EQ(info.nTimeLast, 1019u);
        EXPECT_THAT(bm->m_dirty_fileinfo, ElementsAre(0));
    }

    // On disk every byte is XORed with the key at its file offset.
    const std::vector<uint8_t> key{FileBytes(blocks_dir / "xor.dat")};
    const std::vector<uint8_t> file{FileBytes(blocks_dir / "blk00000.dat")};
    ASSERT_GE(file.size(), node::BLOCKFILE_CHUNK_SIZE);
    const MessageStartChars& magic{params->MessageStart()};
    for (size_t i{0}; i < 4; ++i) EXPECT_EQ(file[i] ^ key[i], magic[i]);
    EXPECT_NE(std::vector<uint8_t>(file.begin(), file.begin() + 4), std::vector<uint8_t>(magic.begin(), magic.end()));
    const std::string plain{Hex(written[3].first)};
    const size_t at{static_cast<size_t>(written[3].second.nPos)};
    std::vector<uint8_t> unmasked(file.begin() + at, file.begin() + at + plain.size() / 2);
    for (size_t i{0}; i < unmasked.size(); ++i) unmasked[i] ^= key[(at + i) % 8];
    EXPECT_EQ(HexStr(unmasked), plain);
}

TEST_F(BlockFileTest, RecordThatExactlyFillsTheFileGoesToTheNext)
{
    const CBlock block{test::MakeBlock(uint256{}, 1, 100)};
    const uint64_t record{test::BlockSize(block) + 8};
    for (const bool exact : {true, false}) {
        test::BlockStorageSetup s;
        auto bm{s.Make()};
        // Account for earlier blocks up to just below (or exactly at) the point where this record fills the file.
        const uint64_t used{node::MAX_BLOCKFILE_SIZE - record - (exact ? 0 : 1)};
        std::ofstream{s.blocks_dir / "blk00000.dat"}.close();
        fs::resize_file(s.blocks_dir / "blk00000.dat", used);
        LOCK(::cs_main);
        bm->RecordExistingBlock(block, 0, FlatFilePos{0, used - test::BlockSize(block)});
        ASSERT_EQ(bm->GetBlockFileInfo(0)->nSize, used);
        const FlatFilePos pos{bm->WriteBlock(block, 1)};
        if (exact) {
            EXPECT_EQ(pos, (FlatFilePos{1, 8}));
            EXPECT_EQ(bm->GetBlockfileCursor(BlockfileType::NORMAL), (BlockfileCursor{1, 0}));
            // The file left behind was finalized at its used size.
            EXPECT_EQ(fs::file_size(s.blocks_dir / "blk00000.dat"), used);
        } else {
            EXPECT_EQ(pos, (FlatFilePos{0, used + 8}));
            EXPECT_EQ(bm->GetBlockFileInfo(0)->nSize, node::MAX_BLOCKFILE_SIZE - 1);
        }
        CBlock read;
        EXPECT_TRUE(bm->ReadBlock(read, pos, block.GetHash()));
        EXPECT_THAT(s.notifications.flush_errors, IsEmpty());
        EXPECT_THAT(s.notifications.fatal_errors, IsEmpty());
    }
}

TEST_F(BlockFileTest, FastPruneGivesALargeRecordAFileOfItsOwn)
{
    auto bm{Make(/*use_xor=*/true, /*fast_prune=*/true)};
    const CBlock big{test::MakeBlock(uint256{}, 1, 69'900)};
    const CBlock small{test::MakeBlock(big.GetHash(), 2, 10)};
    ASSERT_GE(test::BlockSize(big) + 8, node::FAST_PRUNE_MAX_BLOCKFILE_SIZE);
    EXPECT_EQ(Write(*bm, big, 0), (FlatFilePos{0, 8}));
    EXPECT_EQ(Write(*bm, small, 1), (FlatFilePos{1, 8}));
    EXPECT_EQ(Write(*bm, small, 2), (FlatFilePos{1, 8 + test::BlockSize(small) + 8}));
    // A second large record cannot join a file that holds anything.
    EXPECT_EQ(Write(*bm, big, 3), (FlatFilePos{2, 8}));
    // Finalized files are trimmed to what they hold.
    EXPECT_EQ(fs::file_size(blocks_dir / "blk00000.dat"), test::BlockSize(big) + 8);
    CBlock read;
    EXPECT_TRUE(bm->ReadBlock(read, FlatFilePos{0, 8}, big.GetHash()));
}

TEST_F(BlockFileTest, AssumedRunStartsAboveEveryFileInUse)
{
    auto bm{Make()};
    test::LogCapture capture;
    capture.logger().EnableCategory(BCLog::BLOCKSTORAGE);
    {
        LOCK(::cs_main);
        bm->m_snapshot_height = 10;
    }
    EXPECT_EQ(Write(*bm, test::MakeBlock(uint256{}, 1, 10), 5).nFile, 0);
    EXPECT_EQ(Write(*bm, test::MakeBlock(uint256{}, 2, 10), 10).nFile, 1);
    EXPECT_EQ(Write(*bm, test::MakeBlock(uint256{}, 3, 10), 6).nFile, 0);
    EXPECT_EQ(Write(*bm, test::MakeBlock(uint256{}, 4, 10), 11).nFile, 1);
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("[assumed] initializing blockfile cursor to BlockfileCursor(file_num=1, undo_height=0)")));
    LOCK(::cs_main);
    EXPECT_EQ(bm->GetBlockfileCursor(BlockfileType::ASSUMED), (BlockfileCursor{1, 0}));
    EXPECT_EQ(bm->MaxBlockfileNum(), 1);
}

TEST_F(BlockFileTest, ReadRawBlockErrors)
{
    auto bm{Make()};
    const CBlock block{test::MakeBlock(uint256{}, 1, 50)};
    const FlatFilePos pos{Write(*bm, block, 0)};
    const uint64_t size{test::BlockSize(block)};
    const std::string whole{Hex(block)};

    WriteRecord(*bm, FlatFilePos{5, 0}, {'a', 'b', 'c', 'd', 1, 0, 0, 0, 0});
    WriteRecord(*bm, FlatFilePos{6, 0}, Header(0x02000001));
    WriteRecord(*bm, FlatFilePos{7, 0}, [&] { auto h{Header(1000)}; h.resize(18, 1); return h; }());

    struct Case {
        FlatFilePos pos;
        std::optional<std::pair<uint64_t, uint64_t>> part;
        std::optional<ReadRawError> error;
        std::string log;
    };
    const std::string magic_hex{HexStr(params->MessageStart())};
    const Case cases[]{
        {FlatFilePos{0, 7}, {}, ReadRawError::ReadFailed, "Failed for FlatFilePos(nFile=0, nPos=7) while reading raw block storage header"},
        {FlatFilePos{}, {}, ReadRawError::ReadFailed, "Failed for FlatFilePos(nFile=-1, nPos=0) while reading raw block storage header"},
        {FlatFilePos{9, 8}, {}, ReadRawError::ReadFailed, "OpenBlockFile failed for FlatFilePos(nFile=9, nPos=8) while reading raw block"},
        {FlatFilePos{5, 8}, {}, ReadRawError::ReadFailed,
         "Block magic mismatch for FlatFilePos(nFile=5, nPos=8): 61626364 versus expected " + magic_hex + " while reading raw block"},
        {FlatFilePos{6, 8}, {}, ReadRawError::ReadFailed,
         "Block data is larger than maximum deserialization size for FlatFilePos(nFile=6, nPos=8): 33554433 versus 33554432 while reading raw block"},
        {FlatFilePos{7, 8}, {}, ReadRawError::ReadFailed, "Read from block file failed: "},
        {pos, std::pair<uint64_t, uint64_t>{0, 0}, ReadRawError::InvalidRange, ""},
        {pos, std::pair<uint64_t, uint64_t>{0, size + 1}, ReadRawError::InvalidRange, ""},
        {pos, std::pair<uint64_t, uint64_t>{1, size}, ReadRawError::InvalidRange, ""},
        {pos, std::pair<uint64_t, uint64_t>{std::numeric_limits<uint64_t>::max(), 2}, ReadRawError::InvalidRange, ""},
        {pos, std::pair<uint64_t, uint64_t>{0, size}, {}, ""},
        {pos, std::pair<uint64_t, uint64_t>{size - 1, 1}, {}, ""},
        {pos, std::pair<uint64_t, uint64_t>{4, 32}, {}, ""},
    };
    for (const Case& c : cases) {
        const test::LogCapture capture;
        const node::ReadRawBlockResult result{bm->ReadRawBlock(c.pos, c.part)};
        const std::string label{c.pos.ToString() + (c.part ? strprintf(" part %u+%u", c.part->first, c.part->second) : "")};
        if (c.error) {
            ASSERT_FALSE(result) << label;
            EXPECT_EQ(result.error(), *c.error) << label;
        } else {
            ASSERT_TRUE(result) << label;
            EXPECT_EQ(HexStr(*result), whole.substr(2 * c.part->first, 2 * c.part->second)) << label;
        }
        if (c.log.empty()) {
            EXPECT_THAT(capture.Lines(), IsEmpty()) << label;
        } else {
            EXPECT_THAT(capture.Lines(), Contains(HasSubstr(c.log))) << label;
        }
    }
}

TEST_F(BlockFileTest, ReadBlockChecks)
{
    auto bm{Make()};
    const CBlock block{test::MakeBlock(uint256{}, 1, 50)};
    const CBlock other{test::MakeBlock(uint256{}, 2, 50)};
    const FlatFilePos pos{Write(*bm, block, 0)};
    WriteRecord(*bm, FlatFilePos{3, 0}, [&] { auto h{Header(10)}; h.resize(18, 0xee); return h; }());

    CBlock read{other};
    {
        const test::LogCapture capture;
        EXPECT_FALSE(bm->ReadBlock(read, pos, other.GetHash()));
        EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr(strprintf(
                                         "GetHash() doesn't match index at %s while reading block (%s != %s)",
                                         pos.ToString(), block.GetHash().ToString(), other.GetHash().ToString()))));
    }
    {
        const test::LogCapture capture;
        EXPECT_FALSE(bm->ReadBlock(read, FlatFilePos{3, 8}));
        EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("Deserialize or I/O error - ")));
        EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr(" at FlatFilePos(nFile=3, nPos=8) while reading block")));
    }
    {
        // A failed read never leaves an earlier block in the output.
        read = other;
        EXPECT_FALSE(bm->ReadBlock(read, FlatFilePos{8, 8}));
        EXPECT_TRUE(read.vtx.empty());
        EXPECT_EQ(read.GetHash(), CBlockHeader{}.GetHash());
    }
    {
        const test::FixedPowHash pow_fails{/*pass=*/false};
        const test::LogCapture capture;
        EXPECT_FALSE(bm->ReadBlock(read, pos));
        EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("Errors in block header at " + pos.ToString() + " while reading block")));
    }
    EXPECT_TRUE(bm->ReadBlock(read, pos));

    // By index entry: only an entry with data has a position.
    CBlockIndex* entry;
    {
        LOCK(::cs_main);
        CBlockIndex* best{nullptr};
        entry = bm->AddToBlockIndex(block, best);
    }
    {
        const test::LogCapture capture;
        EXPECT_FALSE(bm->ReadBlock(read, *entry));
        EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("Failed for FlatFilePos(nFile=-1, nPos=0) while reading raw block storage header")));
    }
    {
        LOCK(::cs_main);
        entry->nStatus |= BLOCK_HAVE_DATA;
        entry->nBlockFile = pos.nFile;
        entry->nBlockPos = pos.nPos;
    }
    EXPECT_TRUE(bm->ReadBlock(read, *entry));
    EXPECT_EQ(Hex(read), Hex(block));
}

TEST(BlockFileGenesis, GenesisOfEveryNetworkReadsBack)
{
    // With the real proof-of-work hash: a node must be able to read back the first block it stores.
    using Factory = std::unique_ptr<const CChainParams> (*)();
    const Factory networks[]{
        [] { return CChainParams::MakeMainNet({}); }, [] { return CChainParams::MakeTestNet({}); },
        [] { return CChainParams::MakeTestNet4({}); }, [] { return CChainParams::MakeSigNet({}); },
        [] { return CChainParams::MakeRegTest({}); }};
    for (const Factory make_params : networks) {
        test::BlockStorageSetup s;
        s.params = make_params();
        auto bm{s.Make()};
        const CBlock& genesis{s.params->GenesisBlock()};
        FlatFilePos pos;
        {
            LOCK(::cs_main);
            pos = bm->WriteBlock(genesis, 0);
        }
        CBlock read;
        EXPECT_TRUE(bm->ReadBlock(read, pos, genesis.GetHash())) << genesis.GetHash().ToString();
        EXPECT_EQ(read.GetHash(), genesis.GetHash());
        EXPECT_EQ(read.vtx.size(), genesis.vtx.size());
    }
}

TEST(BlockFileSignet, BlockWithoutSolutionDoesNotReadBack)
{
    // On a chain that requires signed blocks, a stored block must still carry its solution when read.
    const test::FixedPowHash pow;
    test::BlockStorageSetup s;
    s.params = CChainParams::MakeSigNet({});
    auto bm{s.Make()};
    const CBlock block{test::MakeBlock(s.params->GenesisBlock().GetHash(), 1'800'000'000, 10)};
    FlatFilePos pos;
    {
        LOCK(::cs_main);
        pos = bm->WriteBlock(block, 1);
    }
    CBlock read;
    EXPECT_FALSE(bm->ReadBlock(read, pos, block.GetHash()));
}

TEST_F(BlockFileTest, MissingSpaceLeavesTheStatisticsAlone)
{
    auto bm{Make()};
    const CBlock first{test::MakeBlock(uint256{}, 1, 10)};
    ASSERT_FALSE(Write(*bm, first, 0).IsNull());
    CBlockFileInfo before;
    {
        LOCK(::cs_main);
        before = *bm->GetBlockFileInfo(0);
        bm->m_dirty_fileinfo.clear();
    }

    // Move the next record past the first chunk, then forbid the file to grow.
    const CBlock big{test::MakeBlock(first.GetHash(), 2, node::BLOCKFILE_CHUNK_SIZE)};
    const test::LogCapture capture;
    const FlatFilePos pos{[&] {
        const test::FileSizeLimit limit{node::BLOCKFILE_CHUNK_SIZE};
        return Write(*bm, big, 1);
    }()};

    EXPECT_TRUE(pos.IsNull());
    EXPECT_THAT(notifications.fatal_errors, ElementsAre("Disk space is too low!"));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("FindNextBlockPos failed for FlatFilePos(nFile=-1, nPos=0) while writing block")));
    LOCK(::cs_main);
    EXPECT_EQ(*bm->GetBlockFileInfo(0), before);
    EXPECT_THAT(bm->m_dirty_fileinfo, IsEmpty());
    // With room again the record goes where it would have gone.
    EXPECT_EQ(bm->WriteBlock(big, 1), (FlatFilePos{0, before.nSize + 8}));
}

TEST_F(BlockFileTest, FailedOpenGivesTheReservationBack)
{
    auto bm{Make()};
    // A directory where the block file should be cannot be opened as a file.
    fs::create_directories(blocks_dir / "blk00000.dat");
    const test::LogCapture capture;
    EXPECT_TRUE(Write(*bm, test::MakeBlock(uint256{}, 1, 10), 0).IsNull());
    EXPECT_THAT(notifications.fatal_errors, ElementsAre("Failed to write block."));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("OpenBlockFile failed for FlatFilePos(nFile=0, nPos=0) while writing block")));
    LOCK(::cs_main);
    EXPECT_EQ(*bm->GetBlockFileInfo(0), CBlockFileInfo{});
}

TEST_F(BlockFileTest, FlushOfALostFileIsAnError)
{
    auto bm{Make()};
    ASSERT_FALSE(Write(*bm, test::MakeBlock(uint256{}, 1, 10), 0).IsNull());
    LOCK(::cs_main);
    EXPECT_TRUE(bm->SyncCurrentBlockFile(0));
    EXPECT_THAT(notifications.flush_errors, IsEmpty());
    fs::remove(blocks_dir / "blk00000.dat");
    EXPECT_FALSE(bm->SyncCurrentBlockFile(0));
    EXPECT_THAT(notifications.flush_errors, ElementsAre("Flushing block file to disk failed. This is likely the result of an I/O error."));
    EXPECT_FALSE(fs::exists(blocks_dir / "blk00000.dat"));
}

} // namespace
