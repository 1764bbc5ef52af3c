// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <txdb.h>

#include <node/blockstorage.h>
#include <streams.h>
#include <test/util/block_storage.h>
#include <test/util/fault_env.h>
#include <test/util/log_capture.h>
#include <test/util/raw_db.h>
#include <util/strencodings.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using node::BlockManager;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

std::string Hex(const std::string& bytes) { return HexStr(std::as_bytes(std::span{bytes})); }

/** Every record of a closed on-disk database, keys and values as hexadecimal text. */
std::map<std::string, std::string> RawRecords(const fs::path& path)
{
    std::map<std::string, std::string> records;
    for (const auto& [key, value] : test::RawRecords(path)) records.emplace(Hex(key), Hex(value));
    return records;
}

std::string HeaderHex(const CBlockHeader& header)
{
    DataStream stream{};
    stream << header;
    return HexStr(stream);
}

TEST(DiskBlockIndex, FieldsPresentByStatus)
{
    CBlockIndex parent;
    const uint256 parent_hash{uint256::FromHex(std::string(62, '0') + "aa").value()};
    parent.phashBlock = &parent_hash;
    const CBlock block{test::MakeBlock(parent_hash, 7, 1)};

    struct Case {
        uint32_t status;
        std::string fields; // after version, height, status and count
    };
    // File 3, data at 0x100, undo at 0x200.
    const Case cases[]{
        {BLOCK_VALID_TREE, ""},
        {BLOCK_HAVE_DATA, "03" "8100"},
        {BLOCK_HAVE_UNDO_RECORD, "03" "8300"},
        {BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_RECORD, "03" "8100" "8300"},
    };
    for (const Case& c : cases) {
        CBlockIndex entry{block};
        entry.pprev = &parent;
        entry.nHeight = 1;
        entry.nTx = 2;
        {
            LOCK(::cs_main);
            entry.nStatus = c.status;
            entry.nBlockFile = 3;
            entry.nBlockPos = 0x100;
            entry.nRevPos = 0x200;
        }
        DataStream stream{};
        stream << CDiskBlockIndex{entry};
        EXPECT_EQ(HexStr(stream), "8eed3c" "01" + HexStr(std::array{uint8_t(c.status)}) + "02" + c.fields + HeaderHex(block))
            << c.status;

        // Fields left out by the status read as zero.
        CDiskBlockIndex read;
        stream >> read;
        EXPECT_EQ(read.ConstructBlockHash(), block.GetHash());
        EXPECT_EQ(read.hashPrev, parent_hash);
        LOCK(::cs_main);
        EXPECT_EQ(read.nStatus, c.status);
        EXPECT_EQ(read.nBlockFile, c.fields.empty() ? 0 : 3);
        EXPECT_EQ(read.nBlockPos, (c.status & BLOCK_HAVE_DATA) ? 0x100u : 0u);
        EXPECT_EQ(read.nRevPos, (c.status & BLOCK_HAVE_UNDO_RECORD) ? 0x200u : 0u);
    }

    // A genesis record carries a zero parent hash.
    CBlockIndex genesis{test::MakeBlock(uint256{}, 1, 1)};
    DataStream stream{};
    stream << CDiskBlockIndex{genesis};
    CDiskBlockIndex read;
    stream >> read;
    EXPECT_TRUE(read.hashPrev.IsNull());
}

class BlockTreeDBTest : public testing::Test
{
protected:
    test::TempDir tmp;
    fs::path path{tmp.path() / "index"};
    std::unique_ptr<kernel::BlockTreeDB> Open() { return std::make_unique<kernel::BlockTreeDB>(DBParams{.path = path, .cache_size_bytes = 1 << 20}); }
};

TEST_F(BlockTreeDBTest, RecordBytes)
{
    const CBlock genesis{test::MakeBlock(uint256{}, 1, 1)};
    CBlockIndex entry{genesis};
    const uint256 hash{genesis.GetHash()};
    entry.phashBlock = &hash;
    entry.nTx = 1;
    {
        LOCK(::cs_main);
        entry.nStatus = BLOCK_VALID_TREE | BLOCK_HAVE_DATA;
        entry.nBlockPos = 8;
    }
    CBlockFileInfo info;
    info.nBlocks = 1;
    info.nSize = 300;
    info.nHeightLast = 128;
    info.nTimeFirst = 1;
    {
        const auto db{Open()};
        db->WriteBatchSync({{5, &info}}, 5, {&entry});
        db->WriteFlag("prunedblockfiles", true);
        db->WriteFlag("other", false);
        db->WriteReindexing(true);
    }
    const auto records{RawRecords(path)};
    EXPECT_EQ(records.at("6605000000"), "01" "812c" "00" "00" "8000" "01" "00");
    EXPECT_EQ(records.at("6c"), "05000000");
    EXPECT_EQ(records.at("46" "10" + Hex("prunedblockfiles")), "31");
    EXPECT_EQ(records.at("46" "05" + Hex("other")), "30");
    EXPECT_EQ(records.at("52"), "31");
    EXPECT_EQ(records.at("62" + HexStr(hash)), "8eed3c" "00" "0a" "01" "00" "08" + HeaderHex(genesis));
    EXPECT_EQ(records.size(), 6u);

    const auto db{Open()};
    CBlockFileInfo read_info;
    EXPECT_EQ(db->ReadBlockFileInfo(5, read_info), kernel::RecordStatus::FOUND);
    EXPECT_EQ(read_info, info);
    EXPECT_EQ(db->ReadBlockFileInfo(6, read_info), kernel::RecordStatus::ABSENT);
    EXPECT_EQ(read_info, info);
    int last{-1};
    EXPECT_EQ(db->ReadLastBlockFile(last), kernel::RecordStatus::FOUND);
    EXPECT_EQ(last, 5);
    bool flag{false};
    EXPECT_EQ(db->ReadFlag("prunedblockfiles", flag), kernel::RecordStatus::FOUND);
    EXPECT_TRUE(flag);
    EXPECT_EQ(db->ReadFlag("other", flag), kernel::RecordStatus::FOUND);
    EXPECT_FALSE(flag);
    flag = true;
    EXPECT_EQ(db->ReadFlag("absent", flag), kernel::RecordStatus::ABSENT);
    EXPECT_TRUE(flag);
    bool reindexing{false};
    db->ReadReindexing(reindexing);
    EXPECT_TRUE(reindexing);
    db->WriteReindexing(false);
    db->ReadReindexing(reindexing);
    EXPECT_FALSE(reindexing);
}

TEST_F(BlockTreeDBTest, UndecodableRecordsAreCorruptNotAbsent)
{
    const auto db{Open()};
    CDBBatch batch{*db};
    batch.Write(std::make_pair(uint8_t{'f'}, int32_t{0}), uint8_t{0x80}); // a VarInt cut short
    batch.Write(uint8_t{'l'}, uint16_t{1});                                  // two of four bytes
    batch.Write(std::make_pair(uint8_t{'F'}, std::string{"prunedblockfiles"}), std::span<const std::byte>{}); // no byte
    db->WriteBatch(batch);
    const test::LogCapture capture;
    CBlockFileInfo info;
    info.nBlocks = 9;
    EXPECT_EQ(db->ReadBlockFileInfo(0, info), kernel::RecordStatus::CORRUPT);
    EXPECT_EQ(info.nBlocks, 9u);
    int last{7};
    EXPECT_EQ(db->ReadLastBlockFile(last), kernel::RecordStatus::CORRUPT);
    EXPECT_EQ(last, 7);
    bool flag{false};
    EXPECT_EQ(db->ReadFlag("prunedblockfiles", flag), kernel::RecordStatus::CORRUPT);
    EXPECT_FALSE(flag);
    EXPECT_EQ(capture.Lines().size(), 3u);
}

/** A chain written through a block manager: blocks in the files, entries with data. */
class BlockIndexLoadTest : public testing::Test, protected test::BlockStorageSetup
{
protected:
    test::FixedPowHash pow_passes;

    /** Adds and stores a block on `parent`; the entry gets its data position and count. */
    CBlockIndex* Store(BlockManager& bm, const CBlockIndex* parent, uint32_t time, bool with_data = true)
    {
        LOCK(::cs_main);
        const CBlock block{test::MakeBlock(parent ? parent->GetBlockHash() : uint256{}, time, 20 + time)};
        CBlockIndex* best{nullptr};
        CBlockIndex* const entry{bm.AddToBlockIndex(block, best)};
        if (with_data) {
            const FlatFilePos pos{bm.WriteBlock(block, entry->nHeight)};
            entry->nBlockFile = pos.nFile;
            entry->nBlockPos = pos.nPos;
            entry->nStatus |= BLOCK_HAVE_DATA;
            entry->nTx = static_cast<uint32_t>(block.vtx.size()) + time % 3;
            entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
        }
        return entry;
    }

    std::vector<CBlockIndex*> StoreChain(BlockManager& bm, CBlockIndex* parent, int count, uint32_t time)
    {
        std::vector<CBlockIndex*> chain;
        for (int i{0}; i < count; ++i) {
            parent = Store(bm, parent, time++);
            chain.push_back(parent);
        }
        return chain;
    }

    static void Flush(BlockManager& bm)
    {
        LOCK(::cs_main);
        bm.WriteBlockIndexDB();
    }

    bool Load(BlockManager& bm, const std::optional<uint256>& snapshot = {})
    {
        LOCK(::cs_main);
        return bm.LoadBlockIndexDB(snapshot);
    }
};

/** What a load must rebuild of an entry, taken before the manager that wrote it goes away. */
struct EntryView {
    int height;
    uint256 prev, skip;
    arith_uint256 chain_work;
    uint32_t max_time, tx, status;
    uint64_t chain_tx;
    int32_t file;
    uint64_t pos;

    explicit EntryView(const CBlockIndex& e) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
        : height{e.nHeight}, prev{e.pprev ? e.pprev->GetBlockHash() : uint256{}}, skip{e.pskip ? e.pskip->GetBlockHash() : uint256{}},
          chain_work{e.nChainWork}, max_time{e.nMaxTime}, tx{e.nTx}, status{e.nStatus}, chain_tx{e.m_chain_tx_count},
          file{e.nBlockFile}, pos{e.nBlockPos}
    {
    }
    friend bool operator==(const EntryView&, const EntryView&) = default;
};

TEST_F(BlockIndexLoadTest, RoundTripRebuildsTheTree)
{
    std::map<uint256, EntryView> original;
    CBlockFileInfo original_info;
    {
        auto bm{Make()};
        std::vector<CBlockIndex*> main_chain{StoreChain(*bm, nullptr, 40, 1000)};
        // A fork at height 20 with earlier times, and a header without data whose child has data.
        std::vector<CBlockIndex*> fork{StoreChain(*bm, main_chain[20], 3, 500)};
        CBlockIndex* const header_only{Store(*bm, fork.back(), 600, /*with_data=*/false)};
        Store(*bm, header_only, 601);
        LOCK(::cs_main);
        bm->GetBlockFileInfo(0)->nUndoSize = 77;
        bm->m_dirty_fileinfo.insert(0);
        bm->WriteBlockIndexDB();
        EXPECT_THAT(bm->m_dirty_blockindex, IsEmpty());
        EXPECT_THAT(bm->m_dirty_fileinfo, IsEmpty());

        // The transaction counts validation would have set while connecting.
        std::vector<CBlockIndex*> by_height{bm->GetAllBlockIndices()};
        std::sort(by_height.begin(), by_height.end(), node::CBlockIndexHeightOnlyComparator{});
        for (CBlockIndex* entry : by_height) {
            if (entry->nTx > 0 && (!entry->pprev || entry->pprev->m_chain_tx_count)) {
                entry->m_chain_tx_count = (entry->pprev ? entry->pprev->m_chain_tx_count : 0) + entry->nTx;
            }
            original.emplace(entry->GetBlockHash(), EntryView{*entry});
        }
        original_info = *bm->GetBlockFileInfo(0);
    }

    auto loaded{Make()};
    const test::LogCapture capture;
    ASSERT_TRUE(Load(*loaded));
    LOCK(::cs_main);
    ASSERT_EQ(loaded->m_block_index.size(), original.size());
    for (const auto& [hash, before] : original) {
        const CBlockIndex* const after{loaded->LookupBlockIndex(hash)};
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(EntryView{*after}, before) << "height " << before.height;
        EXPECT_EQ(after->GetBlockHeader().GetHash(), hash);
        EXPECT_EQ(after->nSequenceId, SEQ_ID_INIT_FROM_DISK);
    }
    // The child of the header without data waits for it.
    ASSERT_EQ(loaded->m_blocks_unlinked.size(), 1u);
    EXPECT_EQ(loaded->m_blocks_unlinked.begin()->first->nTx, 0u);
    EXPECT_EQ(loaded->m_blocks_unlinked.begin()->second->pprev, loaded->m_blocks_unlinked.begin()->first);
    EXPECT_THAT(loaded->m_dirty_blockindex, IsEmpty());

    EXPECT_EQ(*loaded->GetBlockFileInfo(0), original_info);
    EXPECT_EQ(loaded->GetBlockFileInfo(0)->nUndoSize, 77u);
    EXPECT_EQ(loaded->GetBlockfileCursor(node::BlockfileType::NORMAL), (node::BlockfileCursor{0, 0}));
    EXPECT_TRUE(loaded->m_blockfiles_indexed);
    EXPECT_FALSE(loaded->m_have_pruned);
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("Loading block index db: last block file = 0")));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("Checking all blk files are present...")));
}

TEST_F(BlockIndexLoadTest, FailedBlocksPassTheirMarkToDescendants)
{
    std::vector<uint256> hashes;
    {
        auto bm{Make()};
        const std::vector<CBlockIndex*> chain{StoreChain(*bm, nullptr, 5, 1)};
        {
            LOCK(::cs_main);
            chain[1]->nStatus |= BLOCK_FAILED_VALID;
            // The old mark of a failed ancestor.
            chain[3]->nStatus |= 64;
            for (const CBlockIndex* entry : chain) hashes.push_back(entry->GetBlockHash());
        }
        Flush(*bm);
    }
    auto bm{Make()};
    ASSERT_TRUE(Load(*bm));
    LOCK(::cs_main);
    EXPECT_FALSE(bm->LookupBlockIndex(hashes[0])->nStatus & BLOCK_FAILED_VALID);
    for (size_t i{1}; i < hashes.size(); ++i) {
        const uint32_t status{bm->LookupBlockIndex(hashes[i])->nStatus};
        EXPECT_TRUE(status & BLOCK_FAILED_VALID) << i;
        EXPECT_FALSE(status & 64) << i;
    }
    // The changed entries are written at the next flush; the failed block itself did not change.
    std::set<uint256> dirty;
    for (const CBlockIndex* entry : bm->m_dirty_blockindex) dirty.insert(entry->GetBlockHash());
    EXPECT_EQ(dirty, (std::set<uint256>{hashes[2], hashes[3], hashes[4]}));
}

TEST_F(BlockIndexLoadTest, HeightGapFailsTheLoad)
{
    {
        auto bm{Make()};
        const std::vector<CBlockIndex*> chain{StoreChain(*bm, nullptr, 4, 1)};
        LOCK(::cs_main);
        bm->m_block_tree_db->WriteBatchSync({}, 0, {chain[0], chain[1], chain[3]});
    }
    auto bm{Make()};
    const test::LogCapture capture;
    EXPECT_FALSE(Load(*bm));
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("LoadBlockIndex: block index is non-contiguous, index of height 2 missing")));
}

TEST_F(BlockIndexLoadTest, TargetAboveTheLimitFailsTheLoad)
{
    {
        auto bm{Make()};
        LOCK(::cs_main);
        CBlock block{test::MakeBlock(uint256{}, 1, 1)};
        block.nBits = 0x2100ffff;
        CBlockIndex* best{nullptr};
        bm->AddToBlockIndex(block, best);
        bm->WriteBlockIndexDB();
    }
    auto bm{Make()};
    const test::LogCapture capture;
    EXPECT_FALSE(Load(*bm));
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("LoadBlockIndexGuts: CheckProofOfWork failed: CBlockIndex(")));
}

TEST_F(BlockIndexLoadTest, UndecodableEntryFailsTheLoad)
{
    {
        auto bm{Make()};
        LOCK(::cs_main);
        CDBBatch batch{*bm->m_block_tree_db};
        batch.Write(std::make_pair(uint8_t{'b'}, uint256::FromHex(std::string(64, '1')).value()), uint8_t{1});
        bm->m_block_tree_db->WriteBatch(batch);
    }
    auto bm{Make()};
    const test::LogCapture capture;
    EXPECT_FALSE(Load(*bm));
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("LoadBlockIndexGuts: failed to read value")));
}

TEST_F(BlockIndexLoadTest, MissingBlockFileFailsTheLoad)
{
    {
        auto bm{Make()};
        StoreChain(*bm, nullptr, 2, 1);
        Flush(*bm);
    }
    fs::remove(blocks_dir / "blk00000.dat");
    auto bm{Make()};
    const test::LogCapture capture;
    EXPECT_FALSE(Load(*bm));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("Unable to open file " + PathToString(blocks_dir / "blk00000.dat"))));
}

TEST_F(BlockIndexLoadTest, InterruptEndsTheLoadQuietly)
{
    {
        auto bm{Make()};
        StoreChain(*bm, nullptr, 2, 1);
        Flush(*bm);
    }
    auto bm{Make()};
    ASSERT_TRUE(interrupt());
    const test::LogCapture capture;
    EXPECT_FALSE(Load(*bm));
    EXPECT_THAT(capture.Lines(), IsEmpty());
}

TEST_F(BlockIndexLoadTest, FileRecordsFlagsAndReindexMark)
{
    {
        BlockManager::Options opts{Options()};
        opts.block_tree_db_params.wipe_existing = true;
        BlockManager bm{interrupt, std::move(opts)};
        EXPECT_FALSE(bm.m_blockfiles_indexed);
        LOCK(::cs_main);
        CBlockFileInfo info;
        for (const int nFile : {0, 1, 2, 4}) {
            info.nBlocks = nFile + 1;
            bm.m_block_tree_db->WriteBatchSync({{nFile, &info}}, 0, {});
        }
        bm.m_block_tree_db->WriteFlag("prunedblockfiles", true);
    }
    {
        // An interrupted reindex is still pending at the next start.
        auto bm{Make()};
        const test::LogCapture capture;
        ASSERT_TRUE(Load(*bm));
        EXPECT_FALSE(bm->m_blockfiles_indexed);
        LOCK(::cs_main);
        // Records past the last file number are taken while their numbers run on.
        EXPECT_EQ(bm->GetBlockFileInfo(2)->nBlocks, 3u);
        EXPECT_THROW(bm->GetBlockFileInfo(3), std::out_of_range);
        EXPECT_TRUE(bm->m_have_pruned);
        EXPECT_THAT(capture.Lines(), Contains(HasSubstr("Loading block index db: Block files have previously been pruned")));
        // The cursor ends on the highest file.
        EXPECT_EQ(bm->GetBlockfileCursor(node::BlockfileType::NORMAL), (node::BlockfileCursor{2, 0}));
        bm->m_block_tree_db->WriteReindexing(false);
    }
    auto bm{Make()};
    ASSERT_TRUE(Load(*bm));
    EXPECT_TRUE(bm->m_blockfiles_indexed);
}

TEST_F(BlockIndexLoadTest, UnknownSnapshotFailsTheLoad)
{
    auto bm{Make()};
    const uint256 unknown{uint256::FromHex(std::string(64, 'c')).value()};
    EXPECT_FALSE(Load(*bm, unknown));
    EXPECT_THAT(notifications.fatal_errors, ElementsAre("Assumeutxo data not found for the given blockhash '" + unknown.ToString() + "'."));

    // A snapshot the chain knows, whose base block has no entry here.
    ASSERT_FALSE(params->AssumeutxoEntries().empty());
    const uint256 known{params->AssumeutxoEntries().front().block_hash};
    const test::LogCapture capture;
    EXPECT_FALSE(Load(*bm, known));
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("The snapshot base block " + known.ToString() + " has no block index entry")));
}

TEST_F(BlockIndexLoadTest, FailedWriteKeepsTheChangesMarked)
{
    test::FaultEnv env;
    const auto options{[&] {
        BlockManager::Options opts{Options()};
        opts.block_tree_db_params.testing_env = &env;
        opts.block_tree_db_params.path = "/index";
        return opts;
    }};
    std::vector<uint256> hashes;
    {
        BlockManager bm{interrupt, options()};
        for (const CBlockIndex* entry : StoreChain(bm, nullptr, 3, 1)) hashes.push_back(entry->GetBlockHash());
        env.fail_writes = true;
        LOCK(::cs_main);
        EXPECT_THROW(bm.WriteBlockIndexDB(), dbwrapper_error);
        EXPECT_EQ(bm.m_dirty_blockindex.size(), 3u);
        EXPECT_THAT(bm.m_dirty_fileinfo, ElementsAre(0));
        env.fail_writes = false;
        bm.WriteBlockIndexDB();
        EXPECT_THAT(bm.m_dirty_blockindex, IsEmpty());
    }
    BlockManager bm{interrupt, options()};
    ASSERT_TRUE(Load(bm));
    LOCK(::cs_main);
    for (const uint256& hash : hashes) EXPECT_NE(bm.LookupBlockIndex(hash), nullptr);
    EXPECT_EQ(bm.GetBlockFileInfo(0)->nBlocks, 3u);
}

} // namespace
