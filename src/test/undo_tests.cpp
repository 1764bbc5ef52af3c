// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <flatfile.h>
#include <hash.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <node/undo_storage.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <test/util/block_storage.h>
#include <test/util/coins.h>
#include <test/util/file_size_limit.h>
#include <test/util/hex.h>
#include <test/util/log_capture.h>
#include <test/util/files.h>
#include <test/util/temp_dir.h>
#include <tinyformat.h>
#include <undo.h>
#include <util/fs.h>
#include <util/obfuscation.h>
#include <util/strencodings.h>

#include <array>
#include <cstdio>
#include <ios>
#include <set>
#include <string>
#include <vector>

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

using test::Hex;

template <typename T>
std::string HexOf(const T& obj)
{
    DataStream stream;
    stream << obj;
    return HexStr(std::span{reinterpret_cast<const unsigned char*>(stream.data()), stream.size()});
}

template <typename T>
T FromHex(const std::string& hex)
{
    DataStream stream{Hex(hex)};
    T obj;
    stream >> obj;
    EXPECT_TRUE(stream.empty()) << hex;
    return obj;
}

const std::string HASH20{"0102030405060708090a0b0c0d0e0f1011121314"};

CScript PayToKeyHash()
{
    return CScript{} << OP_DUP << OP_HASH160 << Hex(HASH20) << OP_EQUALVERIFY << OP_CHECKSIG;
}

TEST(UndoTest, EncodingOfSpentCoins)
{
    // A block that spends nothing: no CTxUndo at all.
    EXPECT_EQ(HexOf(CBlockUndo{}), "00");

    struct Case {
        const char* name;
        Coin coin;
        std::string hex; // of a CTxUndo holding just that coin
    };
    const Case cases[]{
        // Height 0: no placeholder; amount 0 compresses to 0; the key-hash script to kind 0.
        {"height 0", Coin{CTxOut{0, PayToKeyHash()}, 0, false}, "01" "00" "00" "00" + HASH20},
        // Coinbase at height 1: code 3, then the placeholder 0.
        {"coinbase at height 1", Coin{CTxOut{0, PayToKeyHash()}, 1, true}, "01" "03" "00" "00" "00" + HASH20},
        // Height 64: code 128 is the two-byte VarInt 80 00; one coin (1e8) compresses to 9.
        {"height 64", Coin{CTxOut{100'000'000, CScript{} << OP_TRUE}, 64, false}, "01" "8000" "00" "09" "07" "51"},
    };
    for (const auto& c : cases) {
        CTxUndo undo;
        undo.vprevout.push_back(c.coin);
        EXPECT_EQ(HexOf(undo), c.hex) << c.name;
        EXPECT_EQ(FromHex<CTxUndo>(c.hex).vprevout.at(0), c.coin) << c.name;
    }
}

TEST(UndoTest, PlaceholderOfAnyValueIsSkipped)
{
    // The reader takes whatever VarInt sits in the placeholder.
    const CTxUndo undo{FromHex<CTxUndo>("01" "03" "8f7f" "00" "00" + HASH20)};
    ASSERT_EQ(undo.vprevout.size(), 1U);
    EXPECT_EQ(undo.vprevout[0], (Coin{CTxOut{0, PayToKeyHash()}, 1, true}));
}

TEST(UndoTest, MalformedData)
{
    const std::string cases[]{
        "01" "03" "00" "00",                // ends inside the compressed script
        "01" "03",                          // ends before the placeholder
        "02" "00" "00" "00" + HASH20,       // two coins announced, one present
        "fe00000004",                       // count above the deserialization limit
        "01" "ffffffffffff",                // height code overflowing 32 bits
    };
    for (const auto& hex : cases) {
        DataStream stream{Hex(hex)};
        CTxUndo undo;
        EXPECT_THROW(stream >> undo, std::ios_base::failure) << hex;
    }
}

TEST(UndoTest, RoundTrip)
{
    FastRandomContext rng{/*deterministic=*/true};
    CBlockUndo block_undo;
    for (int tx = 0; tx < 20; ++tx) {
        CTxUndo& tx_undo{block_undo.vtxundo.emplace_back()};
        const int inputs{static_cast<int>(rng.NextBelow(4)) + 1};
        for (int i = 0; i < inputs; ++i) {
            std::vector<unsigned char> script(rng.NextBelow(80));
            for (auto& byte : script) byte = static_cast<unsigned char>(rng.NextBits(8));
            tx_undo.vprevout.emplace_back(CTxOut{static_cast<CAmount>(rng.NextBelow(MAX_MONEY)), CScript(script.begin(), script.end())},
                                          static_cast<uint32_t>(rng.NextBelow(0x7fffffff)), rng.NextBits(1) == 1);
        }
    }
    const CBlockUndo read{FromHex<CBlockUndo>(HexOf(block_undo))};
    ASSERT_EQ(read.vtxundo.size(), block_undo.vtxundo.size());
    for (size_t i = 0; i < read.vtxundo.size(); ++i) EXPECT_EQ(read.vtxundo[i].vprevout, block_undo.vtxundo[i].vprevout);
}

/** One undo file in a temporary directory, read and written at absolute positions with an obfuscation key. */
class UndoRecordTest : public ::testing::Test
{
protected:
    static constexpr MessageStartChars MAGIC{0xfa, 0xbf, 0xb5, 0xda};

    AutoFile Open(uint64_t position, const char* mode = "rb+")
    {
        FILE* file{std::fopen(PathToString(m_path).c_str(), mode)};
        if (file) std::fseek(file, static_cast<long>(position), SEEK_SET);
        return AutoFile{file, m_key};
    }

    /** Writes a record at `position`; returns the position of its data. */
    FlatFilePos Write(uint64_t position, const CBlockUndo& undo, const uint256& parent)
    {
        AutoFile file{Open(position, position == 0 ? "wb+" : "rb+")};
        node::WriteUndoRecord(file, MAGIC, parent, undo, static_cast<uint32_t>(SerializedSize(undo)));
        EXPECT_EQ(file.fclose(), 0);
        return FlatFilePos{0, position + 8};
    }

    bool Read(const FlatFilePos& pos, const uint256& parent, CBlockUndo& undo)
    {
        AutoFile file{Open(pos.nPos, "rb")};
        return node::ReadUndoData(file, pos, parent, undo);
    }

    /** The file's bytes without the obfuscation. */
    std::vector<unsigned char> PlainBytes()
    {
        AutoFile file{Open(0, "rb")};
        std::vector<unsigned char> bytes(static_cast<size_t>(file.size()));
        file.read(std::as_writable_bytes(std::span{bytes}));
        return bytes;
    }

    void FlipStoredByte(uint64_t position) { test::FlipByte(m_path, position); }

    test::TempDir m_dir;
    fs::path m_path{m_dir.path() / "rev00000.dat"};
    Obfuscation m_key{std::array<std::byte, Obfuscation::KEY_SIZE>{std::byte{0x13}, std::byte{0x57}, std::byte{0x9b},
                                                                 std::byte{0xdf}, std::byte{0x02}, std::byte{0x46},
                                                                 std::byte{0x8a}, std::byte{0xce}}};
    uint256 m_parent{[] {
        uint256 hash;
        hash.data()[0] = 0x42;
        return hash;
    }()};
};

TEST_F(UndoRecordTest, CoinbaseOnlyBlockTakes41Bytes)
{
    const FlatFilePos pos{Write(0, CBlockUndo{}, m_parent)};
    EXPECT_EQ(pos.nPos, 8U);
    const auto bytes{PlainBytes()};
    ASSERT_EQ(bytes.size(), 41U);
    EXPECT_EQ(HexStr(std::span{bytes}.first(9)), "fabfb5da" "01000000" "00");
    HashWriter checksum;
    checksum << m_parent << uint8_t{0};
    EXPECT_EQ(HexStr(std::span{bytes}.last(32)), HexStr(checksum.GetHash()));

    CBlockUndo read;
    read.vtxundo.emplace_back();
    EXPECT_TRUE(Read(pos, m_parent, read));
    EXPECT_TRUE(read.vtxundo.empty());
}

TEST_F(UndoRecordTest, RecordsFollowEachOther)
{
    CBlockUndo undo;
    undo.vtxundo.emplace_back().vprevout.emplace_back(CTxOut{5000, PayToKeyHash()}, 7, true);
    undo.vtxundo.emplace_back().vprevout.emplace_back(CTxOut{1, CScript{} << OP_TRUE}, 0, false);
    const uint32_t size{static_cast<uint32_t>(SerializedSize(undo))};
    const FlatFilePos first{Write(0, CBlockUndo{}, m_parent)};
    const FlatFilePos second{Write(41, undo, uint256{})};
    EXPECT_EQ(PlainBytes().size(), 41U + size + node::UNDO_DATA_DISK_OVERHEAD);

    CBlockUndo read;
    ASSERT_TRUE(Read(second, uint256{}, read));
    ASSERT_EQ(read.vtxundo.size(), 2U);
    EXPECT_EQ(read.vtxundo[0].vprevout, undo.vtxundo[0].vprevout);
    EXPECT_EQ(read.vtxundo[1].vprevout, undo.vtxundo[1].vprevout);
    EXPECT_TRUE(Read(first, m_parent, read));
}

TEST_F(UndoRecordTest, ReadFailures)
{
    const FlatFilePos pos{Write(0, CBlockUndo{}, m_parent)};
    test::LogCapture log;
    const auto last_line{[&] {
        const auto lines{log.Lines()};
        return lines.empty() ? std::string{} : lines.back();
    }};
    CBlockUndo read;

    // Written for another parent.
    EXPECT_FALSE(Read(pos, uint256{}, read));
    EXPECT_EQ(last_line(), "[error] Checksum mismatch at FlatFilePos(nFile=0, nPos=8) while reading block undo\n");

    // A header byte is never read, so changing it goes unnoticed.
    FlipStoredByte(2);
    EXPECT_TRUE(Read(pos, m_parent, read));

    // A changed checksum byte.
    FlipStoredByte(40);
    log.Clear();
    EXPECT_FALSE(Read(pos, m_parent, read));
    EXPECT_EQ(last_line(), "[error] Checksum mismatch at FlatFilePos(nFile=0, nPos=8) while reading block undo\n");

    // Cut inside the checksum.
    ASSERT_TRUE(Open(0).Truncate(30));
    log.Clear();
    EXPECT_FALSE(Read(pos, m_parent, read));
    EXPECT_EQ(last_line(),
              "[error] Deserialize or I/O error - AutoFile::read: end of file: iostream error at FlatFilePos(nFile=0, nPos=8) while reading block undo\n");
}

TEST_F(UndoRecordTest, DamagedDataFailsOneWayOrTheOther)
{
    CBlockUndo undo;
    undo.vtxundo.emplace_back().vprevout.emplace_back(CTxOut{5000, PayToKeyHash()}, 7, true);
    const FlatFilePos pos{Write(0, undo, m_parent)};
    const size_t size{SerializedSize(undo)};
    for (size_t offset = 0; offset < size; ++offset) {
        FlipStoredByte(8 + offset);
        CBlockUndo read;
        EXPECT_FALSE(Read(pos, m_parent, read)) << offset;
        FlipStoredByte(8 + offset);
    }
    CBlockUndo read;
    EXPECT_TRUE(Read(pos, m_parent, read));
}

// Undo records through the block manager: placement, statistics, the index
// entry, write-once behaviour and the two ways an undo file is finalized.
class BlockUndoTest : public testing::Test, protected test::BlockStorageSetup
{
protected:
    /** Adds a block on `parent` (null for genesis) to the index and stores it; the entry knows its file. */
    CBlockIndex* AddBlock(node::BlockManager& bm, CBlockIndex* parent, size_t script_size = 10)
    {
        LOCK(::cs_main);
        const CBlock block{test::MakeBlock(parent ? parent->GetBlockHash() : uint256{}, ++m_time, script_size)};
        CBlockIndex* best{nullptr};
        CBlockIndex* entry{bm.AddToBlockIndex(block, best)};
        const FlatFilePos pos{bm.WriteBlock(block, entry->nHeight)};
        EXPECT_FALSE(pos.IsNull());
        entry->nBlockFile = pos.nFile;
        entry->nBlockPos = pos.nPos;
        entry->nStatus |= BLOCK_HAVE_DATA;
        return entry;
    }

    bool WriteUndo(node::BlockManager& bm, CBlockIndex& entry, const CBlockUndo& undo = {})
    {
        LOCK(::cs_main);
        BlockValidationState state;
        const bool ok{bm.WriteBlockUndo(undo, state, entry)};
        m_last_state = state;
        return ok;
    }

    uint64_t UndoSize(node::BlockManager& bm, int file)
    {
        LOCK(::cs_main);
        return bm.GetBlockFileInfo(file)->nUndoSize;
    }

    uint64_t RevFileSize(int file) { return fs::file_size(blocks_dir / strprintf("rev%05u.dat", file)); }

    /** Undo data of one transaction spending `coins` coins with scripts of `script_size` bytes. */
    static CBlockUndo UndoWithCoins(size_t coins, size_t script_size)
    {
        CBlockUndo undo;
        for (size_t i = 0; i < coins; ++i) {
            undo.vtxundo.emplace_back().vprevout.emplace_back(CTxOut{1, test::FilledScript(script_size, 0x51)}, 3, false);
        }
        return undo;
    }

    BlockValidationState m_last_state;
    uint32_t m_time{1'700'000'000};
};

TEST_F(BlockUndoTest, WriteRecordsPositionStatisticsAndStatus)
{
    auto bm{Make()};
    CBlockIndex* genesis{AddBlock(*bm, nullptr)};
    CBlockIndex* first{AddBlock(*bm, genesis)};
    CBlockIndex* second{AddBlock(*bm, first)};
    {
        LOCK(::cs_main);
        bm->m_dirty_fileinfo.clear();
        bm->m_dirty_blockindex.clear();
    }

    ASSERT_TRUE(WriteUndo(*bm, *first));
    CBlockUndo undo;
    undo.vtxundo.emplace_back().vprevout.emplace_back(CTxOut{5000, PayToKeyHash()}, 1, true);
    ASSERT_TRUE(WriteUndo(*bm, *second, undo));
    {
        LOCK(::cs_main);
        // A coinbase-only block's record is 41 bytes; the position is that of the data.
        EXPECT_EQ(first->nRevPos, 8U);
        EXPECT_EQ(second->nRevPos, 41U + 8U);
        EXPECT_TRUE(first->nStatus & BLOCK_HAVE_UNDO_RECORD);
        EXPECT_TRUE(second->nStatus & BLOCK_HAVE_UNDO_RECORD);
        EXPECT_FALSE(genesis->nStatus & BLOCK_HAVE_UNDO_RECORD);
        EXPECT_EQ(bm->GetBlockFileInfo(0)->nUndoSize, 41U + SerializedSize(undo) + node::UNDO_DATA_DISK_OVERHEAD);
        EXPECT_EQ(bm->m_dirty_fileinfo, std::set<int>{0});
        EXPECT_EQ(bm->m_dirty_blockindex, (std::set<CBlockIndex*>{first, second}));
        EXPECT_EQ(bm->GetBlockfileCursor(node::BlockfileType::NORMAL)->undo_height, 2);
    }

    CBlockUndo read;
    ASSERT_TRUE(bm->ReadBlockUndo(read, *second));
    ASSERT_EQ(read.vtxundo.size(), 1U);
    EXPECT_EQ(read.vtxundo[0].vprevout, undo.vtxundo[0].vprevout);
    EXPECT_TRUE(bm->ReadBlockUndo(read, *first));
    EXPECT_TRUE(read.vtxundo.empty());
    EXPECT_THAT(notifications.fatal_errors, IsEmpty());
}

TEST_F(BlockUndoTest, UndoDataIsWrittenOnce)
{
    auto bm{Make()};
    CBlockIndex* genesis{AddBlock(*bm, nullptr)};
    CBlockIndex* block{AddBlock(*bm, genesis)};
    ASSERT_TRUE(WriteUndo(*bm, *block));
    const uint64_t size{UndoSize(*bm, 0)};

    // A second write, even of other data, changes nothing.
    ASSERT_TRUE(WriteUndo(*bm, *block, UndoWithCoins(3, 10)));
    EXPECT_EQ(UndoSize(*bm, 0), size);
    CBlockUndo read;
    ASSERT_TRUE(bm->ReadBlockUndo(read, *block));
    EXPECT_TRUE(read.vtxundo.empty());
}

TEST_F(BlockUndoTest, ReadFailures)
{
    auto bm{Make()};
    CBlockIndex* genesis{AddBlock(*bm, nullptr)};
    CBlockIndex* block{AddBlock(*bm, genesis)};
    CBlockIndex* sibling{AddBlock(*bm, genesis)};
    const test::LogCapture capture;
    CBlockUndo read;

    // An entry without undo data.
    EXPECT_FALSE(bm->ReadBlockUndo(read, *block));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("OpenUndoFile failed for FlatFilePos(nFile=-1, nPos=0) while reading block undo")));

    // A record only verifies for the parent it was written for.
    ASSERT_TRUE(WriteUndo(*bm, *block));
    CBlockIndex* other_parent{AddBlock(*bm, sibling)};
    {
        LOCK(::cs_main);
        other_parent->nBlockFile = block->nBlockFile;
        other_parent->nRevPos = block->nRevPos;
        other_parent->nStatus |= BLOCK_HAVE_UNDO_RECORD;
    }
    EXPECT_FALSE(bm->ReadBlockUndo(read, *other_parent));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("Checksum mismatch at FlatFilePos(nFile=0, nPos=8) while reading block undo")));
    EXPECT_TRUE(bm->ReadBlockUndo(read, *block));
}

TEST_F(BlockUndoTest, MissingSpaceLeavesTheStatisticsAlone)
{
    auto bm{Make()};
    CBlockIndex* genesis{AddBlock(*bm, nullptr)};
    CBlockIndex* small{AddBlock(*bm, genesis)};
    CBlockIndex* big{AddBlock(*bm, small)};
    ASSERT_TRUE(WriteUndo(*bm, *small));
    {
        LOCK(::cs_main);
        bm->m_dirty_fileinfo.clear();
    }

    // A record that needs a second chunk of the undo file, which the file may not grow into.
    const CBlockUndo large{UndoWithCoins(120, 9000)};
    ASSERT_GT(SerializedSize(large), node::UNDOFILE_CHUNK_SIZE);
    const test::LogCapture capture;
    const bool ok{[&] {
        const test::FileSizeLimit limit{node::UNDOFILE_CHUNK_SIZE};
        return WriteUndo(*bm, *big, large);
    }()};

    EXPECT_FALSE(ok);
    EXPECT_TRUE(m_last_state.IsError());
    EXPECT_EQ(m_last_state.RejectReason(), "Disk space is too low!");
    EXPECT_THAT(notifications.fatal_errors, ElementsAre("Disk space is too low!"));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("FindUndoPos failed for FlatFilePos(nFile=0, nPos=41) while writing block undo")));
    {
        LOCK(::cs_main);
        EXPECT_EQ(bm->GetBlockFileInfo(0)->nUndoSize, 41U);
        EXPECT_THAT(bm->m_dirty_fileinfo, IsEmpty());
        EXPECT_FALSE(big->nStatus & BLOCK_HAVE_UNDO_RECORD);
    }
    // With room again the record goes where it would have gone.
    ASSERT_TRUE(WriteUndo(*bm, *big, large));
    LOCK(::cs_main);
    EXPECT_EQ(big->nRevPos, 41U + 8U);
}

TEST_F(BlockUndoTest, FailedOpenLeavesTheStatisticsAlone)
{
    auto bm{Make()};
    CBlockIndex* genesis{AddBlock(*bm, nullptr)};
    CBlockIndex* block{AddBlock(*bm, genesis)};
    // A directory where the undo file should be cannot be opened as a file.
    fs::create_directories(blocks_dir / "rev00000.dat");
    const test::LogCapture capture;
    EXPECT_FALSE(WriteUndo(*bm, *block));
    EXPECT_EQ(m_last_state.RejectReason(), "Failed to write undo data.");
    EXPECT_THAT(notifications.fatal_errors, ElementsAre("Failed to write undo data."));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("OpenUndoFile failed for FlatFilePos(nFile=0, nPos=0) while writing block undo")));
    EXPECT_EQ(UndoSize(*bm, 0), 0U);
    LOCK(::cs_main);
    EXPECT_FALSE(block->nStatus & BLOCK_HAVE_UNDO_RECORD);
}

// With fast pruning a block file holds 64 KiB: three blocks of 30,000 bytes
// fill file 0 with two, and the third moves the run to file 1.
constexpr size_t BLOCK_SCRIPT_SIZE{30'000};

TEST_F(BlockUndoTest, UndoFileKeepingPaceIsFinalizedWithItsBlockFile)
{
    auto bm{Make(/*use_xor=*/true, /*fast_prune=*/true)};
    CBlockIndex* genesis{AddBlock(*bm, nullptr, BLOCK_SCRIPT_SIZE)};
    CBlockIndex* first{AddBlock(*bm, genesis, BLOCK_SCRIPT_SIZE)};
    ASSERT_EQ(WITH_LOCK(::cs_main, return first->nBlockFile), 0);
    ASSERT_TRUE(WriteUndo(*bm, *first));
    // Still open: the undo file keeps its pre-allocated chunk.
    EXPECT_EQ(RevFileSize(0), node::UNDOFILE_CHUNK_SIZE);

    CBlockIndex* second{AddBlock(*bm, first, BLOCK_SCRIPT_SIZE)};
    ASSERT_EQ(WITH_LOCK(::cs_main, return second->nBlockFile), 1);
    ASSERT_TRUE(WriteUndo(*bm, *second));
    // Leaving file 0 with its undo data complete trimmed both files.
    EXPECT_EQ(RevFileSize(0), UndoSize(*bm, 0));
    EXPECT_EQ(RevFileSize(0), 41U);
    EXPECT_EQ(RevFileSize(1), node::UNDOFILE_CHUNK_SIZE);
    EXPECT_THAT(notifications.flush_errors, IsEmpty());
}

TEST_F(BlockUndoTest, LaggingUndoFileIsFinalizedWithItsLastBlock)
{
    auto bm{Make(/*use_xor=*/true, /*fast_prune=*/true)};
    CBlockIndex* genesis{AddBlock(*bm, nullptr, BLOCK_SCRIPT_SIZE)};
    CBlockIndex* first{AddBlock(*bm, genesis, BLOCK_SCRIPT_SIZE)};
    // The run moves on to file 1 before any undo data of file 0 is written.
    CBlockIndex* second{AddBlock(*bm, first, BLOCK_SCRIPT_SIZE)};
    ASSERT_EQ(WITH_LOCK(::cs_main, return first->nBlockFile), 0);
    ASSERT_EQ(WITH_LOCK(::cs_main, return second->nBlockFile), 1);

    // The genesis block has no undo data; block 1 is the last of file 0.
    ASSERT_TRUE(WriteUndo(*bm, *first));
    EXPECT_EQ(RevFileSize(0), 41U);
    ASSERT_TRUE(WriteUndo(*bm, *second));
    EXPECT_EQ(RevFileSize(1), node::UNDOFILE_CHUNK_SIZE);
    EXPECT_THAT(notifications.flush_errors, IsEmpty());
}

} // namespace
