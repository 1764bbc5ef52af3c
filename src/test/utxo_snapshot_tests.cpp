// The snapshot file header, the coin reader, the base_blockhash marker and the
// chainstate directories.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <node/utxo_snapshot.h>

#include <consensus/amount.h>
#include <dbwrapper.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <streams.h>
#include <test/util/chainstate_setup.h>
#include <test/util/file_size_limit.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <test/util/utxo_snapshot.h>
#include <util/fs.h>
#include <validation.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const MessageStartChars REGTEST_MAGIC{CChainParams::MakeRegTest({})->MessageStart()};
const MessageStartChars MAIN_MAGIC{CChainParams::MakeMainNet({})->MessageStart()};

std::vector<std::byte> Bytes(std::initializer_list<uint8_t> values)
{
    std::vector<std::byte> out;
    for (const uint8_t value : values) out.push_back(std::byte{value});
    return out;
}

/** Writes `bytes` to a file in `dir` and opens it for reading. */
AutoFile OpenBytes(const test::TempDir& dir, std::span<const std::byte> bytes)
{
    const fs::path path{dir.path() / "snapshot.dat"};
    test::WriteFile(path, std::string{reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return AutoFile{OpenCFile(path, "rb")};
}

DataStream Header(const MessageStartChars& magic, uint64_t coin_total, const uint256& base = Hash(std::string{"1"}))
{
    DataStream out;
    out << node::SnapshotMetadata{magic, base, coin_total};
    return out;
}

TEST(SnapshotMetadata, WritesTheFiftyOneByteHeaderAndReadsItBack)
{
    const uint256 base{Hash(std::string{"base"})};
    DataStream stream{Header(REGTEST_MAGIC, 0x0102030405060708, base)};
    ASSERT_EQ(stream.size(), node::SNAPSHOT_HEADER_SIZE);
    std::vector<std::byte> expected{Bytes({'u', 't', 'x', 'o', 0xff, 0x02, 0x00})};
    expected.insert(expected.end(), reinterpret_cast<const std::byte*>(REGTEST_MAGIC.data()),
                    reinterpret_cast<const std::byte*>(REGTEST_MAGIC.data()) + 4);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stream.data()));
    EXPECT_EQ(stream.data()[43], std::byte{0x08});

    node::SnapshotMetadata read{{node::SNAPSHOT_VERSION}, REGTEST_MAGIC};
    stream >> read;
    EXPECT_EQ(read.m_base_block_hash, base);
    EXPECT_EQ(read.m_coin_total, 0x0102030405060708u);
    EXPECT_TRUE(stream.empty());
}

TEST(SnapshotMetadata, RejectsHeadersWithTheUserMessage)
{
    const std::string magic_error{"Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or "
                                  "if you are using an outdated snapshot format."};
    const auto with_version{[](uint16_t version) {
        DataStream out;
        out << node::SNAPSHOT_MAGIC_BYTES << version << REGTEST_MAGIC << Hash(std::string{"1"}) << uint64_t{1};
        return out;
    }};
    const auto with_magic_bytes{[](std::initializer_list<uint8_t> magic) {
        DataStream out;
        out.write(Bytes(magic));
        out << node::SNAPSHOT_VERSION << REGTEST_MAGIC << Hash(std::string{"1"}) << uint64_t{1};
        return out;
    }};
    struct Case {
        const char* name;
        DataStream bytes;
        MessageStartChars node_magic;
        std::string message;
    };
    const std::vector<Case> cases{
        {"lower-case magic, wrong fifth byte", with_magic_bytes({'u', 't', 'x', 'o', 0xfe}), REGTEST_MAGIC, magic_error},
        {"upper-case magic", with_magic_bytes({'U', 'T', 'X', 'O', 0xff}), REGTEST_MAGIC, magic_error},
        {"version 1", with_version(1), REGTEST_MAGIC, "Version of snapshot 1 does not match any of the supported versions."},
        {"version 3", with_version(3), REGTEST_MAGIC, "Version of snapshot 3 does not match any of the supported versions."},
        {"regtest snapshot on main", Header(REGTEST_MAGIC, 1), MAIN_MAGIC,
         "The network of the snapshot (regtest) does not match the network of this node (main)."},
        {"magic of no chain", Header({0xde, 0xad, 0xbe, 0xef}, 1), MAIN_MAGIC,
         "This snapshot has been created for an unrecognized network. This could be a custom signet, a new testnet or "
         "possibly caused by data corruption."},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        node::SnapshotMetadata read{{node::SNAPSHOT_VERSION}, c.node_magic};
        try {
            c.bytes >> read;
            ADD_FAILURE() << "accepted";
        } catch (const std::ios_base::failure& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(SnapshotMetadata, ShortHeaderFailsWithTheStreamsEndOfFile)
{
    DataStream bytes{Header(REGTEST_MAGIC, 1)};
    const std::vector<std::byte> cut(bytes.data(), bytes.data() + 11);
    test::TempDir dir;
    AutoFile file{OpenBytes(dir, cut)};
    node::SnapshotMetadata read{{node::SNAPSHOT_VERSION}, REGTEST_MAGIC};
    try {
        file >> read;
        ADD_FAILURE() << "accepted";
    } catch (const std::ios_base::failure& e) {
        EXPECT_THAT(e.what(), HasSubstr("end of file"));
    }
}

TEST(SnapshotMetadata, NodeOnAChainOfItsOwnCannotNameIt)
{
    CChainParams::SigNetOptions options;
    options.challenge_bytes = std::vector<uint8_t>{0x51};
    const MessageStartChars custom{CChainParams::MakeSigNet(options)->MessageStart()};
    DataStream bytes{Header(REGTEST_MAGIC, 1)};
    node::SnapshotMetadata read{{node::SNAPSHOT_VERSION}, custom};
    EXPECT_THROW(bytes >> read, std::runtime_error);
}

class SnapshotCoins : public ::testing::Test
{
protected:
    test::TempDir dir;
    static constexpr int BASE_HEIGHT{110};

    static Coin MakeCoin(uint32_t height, CAmount value = 50 * COIN)
    {
        return Coin{CTxOut{value, CScript{} << OP_TRUE}, height, /*coinbase=*/false};
    }

    struct Read {
        std::optional<std::string> error;
        std::vector<std::pair<COutPoint, uint64_t>> coins;
    };
    Read ReadCoins(const DataStream& groups, uint64_t coin_total,
                   const std::function<std::optional<std::string>(uint64_t)>& veto = {})
    {
        AutoFile file{OpenBytes(dir, groups)};
        Read out;
        const util::Result<void> result{node::ReadSnapshotCoins(file, coin_total, BASE_HEIGHT,
                                                                [&](const COutPoint& outpoint, Coin&&, uint64_t processed) {
                                                                    out.coins.emplace_back(outpoint, processed);
                                                                    return veto ? veto(processed) : std::nullopt;
                                                                })};
        if (!result) out.error = result.error().original;
        return out;
    }
};

TEST_F(SnapshotCoins, ReadsGroupsInOrder)
{
    const Txid a{Txid::FromUint256(Hash(std::string{"1"}))};
    const Txid b{Txid::FromUint256(Hash(std::string{"2"}))};
    DataStream groups;
    test::WriteCoinGroup(groups, a, {{0, MakeCoin(1)}, {300, MakeCoin(BASE_HEIGHT)}});
    test::WriteCoinGroup(groups, b, {});
    test::WriteCoinGroup(groups, b, {{7, MakeCoin(5)}});
    const Read read{ReadCoins(groups, 3)};
    EXPECT_EQ(read.error, std::nullopt);
    EXPECT_THAT(read.coins, ElementsAre(std::pair{COutPoint{a, 0}, 0u}, std::pair{COutPoint{a, 300}, 1u}, std::pair{COutPoint{b, 7}, 2u}));
}

TEST_F(SnapshotCoins, RejectsBadData)
{
    const Txid txid{Txid::FromUint256(Hash(std::string{"1"}))};
    const auto groups_of{[&](std::vector<std::pair<uint32_t, Coin>> coins) {
        DataStream out;
        test::WriteCoinGroup(out, txid, {{0, MakeCoin(1)}});
        test::WriteCoinGroup(out, Txid::FromUint256(Hash(std::string{"2"})), coins);
        return out;
    }};
    DataStream two_good{groups_of({{1, MakeCoin(2)}})};
    DataStream truncated{two_good};
    const std::vector<std::byte> cut(truncated.data(), truncated.data() + truncated.size() - 1);
    DataStream extra_byte{two_good};
    extra_byte << uint8_t{0};
    DataStream oversized;
    oversized << txid;
    WriteCompactSize(oversized, MAX_SIZE + 1);

    struct Case {
        const char* name;
        DataStream groups;
        uint64_t coin_total;
        std::optional<std::string> error;
        size_t coins_passed;
    };
    const std::vector<Case> cases{
        {"group larger than the coins left", groups_of({{1, MakeCoin(2)}, {2, MakeCoin(2)}}), 2,
         "Mismatch in coins count in snapshot metadata and actual snapshot data", 1},
        {"coin above the base", groups_of({{1, MakeCoin(BASE_HEIGHT + 1)}}), 2, "Bad snapshot data after deserializing 1 coins", 1},
        // The index is a size-checked compact size: the null index cannot even be read.
        {"output index 4294967295", groups_of({{0xffffffff, MakeCoin(2)}}), 2,
         "Bad snapshot format or truncated snapshot after deserializing 1 coins", 1},
        {"amount above the money range", groups_of({{1, MakeCoin(2, MAX_MONEY + 1)}}), 2,
         "Bad snapshot data after deserializing 1 coins - bad tx out value", 1},
        {"cut in the middle of a coin", DataStream{cut}, 2, "Bad snapshot format or truncated snapshot after deserializing 1 coins", 1},
        {"one byte after the last coin", extra_byte, 2, "Bad snapshot - coins left over after deserializing 2 coins", 2},
        {"group size above the serialization limit", oversized, 2,
         "Bad snapshot format or truncated snapshot after deserializing 0 coins", 0},
        {"no coins and nothing else", DataStream{}, 0, std::nullopt, 0},
        {"no coins but one byte", extra_byte, 0, "Bad snapshot - coins left over after deserializing 0 coins", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read read{ReadCoins(c.groups, c.coin_total)};
        EXPECT_EQ(read.error, c.error);
        EXPECT_THAT(read.coins, SizeIs(c.coins_passed));
    }
}

TEST_F(SnapshotCoins, CallerStopsTheRead)
{
    DataStream groups;
    test::WriteCoinGroup(groups, Txid::FromUint256(Hash(std::string{"1"})), {{0, MakeCoin(1)}, {1, MakeCoin(1)}, {2, MakeCoin(1)}});
    const Read read{ReadCoins(groups, 3, [](uint64_t processed) -> std::optional<std::string> {
        if (processed == 1) return "stop";
        return std::nullopt;
    })};
    EXPECT_EQ(read.error, "stop");
    EXPECT_THAT(read.coins, SizeIs(2));
}

class SnapshotDirectories : public ::testing::Test
{
protected:
    test::ChainstateSetup setup;
    const fs::path data_dir{setup.storage.tmp.path()};
    const fs::path snapshot_dir{data_dir / "chainstate_snapshot"};
    const uint256 base{Hash(std::string{"snapshot base"})};

    Chainstate MakeSnapshotChainstate() { return Chainstate{nullptr, setup.chainman->m_blockman, *setup.chainman, base}; }
    static std::string HashBytes(const uint256& hash) { return std::string{reinterpret_cast<const char*>(hash.data()), 32}; }

    /** A directory holding a small coins database, as a chainstate leaves it. */
    static void MakeDatabase(const fs::path& path)
    {
        CDBWrapper db{DBParams{.path = path, .cache_size_bytes = 1 << 16}};
        CDBBatch batch{db};
        batch.Write(uint8_t{'x'}, uint8_t{1});
        db.WriteBatch(batch);
    }
};

TEST_F(SnapshotDirectories, CoinsDbPathOfASnapshotChainstateIsOneComponent)
{
    Chainstate chainstate{MakeSnapshotChainstate()};
    EXPECT_EQ(chainstate.CoinsDbPath(), snapshot_dir);
    EXPECT_EQ(chainstate.CoinsDbPath().filename(), "chainstate_snapshot");
}

TEST_F(SnapshotDirectories, SnapshotDirectoryIsFoundWhateverItIs)
{
    EXPECT_EQ(node::SnapshotChainstateDirIfExists(data_dir), std::nullopt);
    test::WriteFile(snapshot_dir, "not a directory");
    EXPECT_EQ(node::SnapshotChainstateDirIfExists(data_dir), snapshot_dir);
}

TEST_F(SnapshotDirectories, MarkerRoundTripsAndIsReplacedWhole)
{
    fs::create_directories(snapshot_dir);
    test::WriteFile(snapshot_dir / "base_blockhash", "an older, longer marker than the one written now");
    Chainstate chainstate{MakeSnapshotChainstate()};
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(chainstate));
    EXPECT_EQ(test::ReadFile(snapshot_dir / "base_blockhash"), HashBytes(base));
    EXPECT_FALSE(fs::exists(snapshot_dir / "base_blockhash.new"));
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(snapshot_dir), base);
}

TEST_F(SnapshotDirectories, MarkerWriteFailuresLeaveNoPartialFile)
{
    Chainstate chainstate{MakeSnapshotChainstate()};
    test::LogCapture log;
    // No directory to write into.
    EXPECT_FALSE(node::WriteSnapshotBaseBlockhash(chainstate));
    EXPECT_THAT(log.LinesWith("failed to open base blockhash file for writing"), SizeIs(1));

    // The disk is full: nothing reaches it.
    fs::create_directories(snapshot_dir);
    {
        const test::FileSizeLimit limit{16};
        EXPECT_FALSE(node::WriteSnapshotBaseBlockhash(chainstate));
    }
    EXPECT_TRUE(fs::is_empty(snapshot_dir));

    // The marker's name is taken by a directory: the new file cannot be moved there.
    fs::create_directories(snapshot_dir / "base_blockhash" / "occupied");
    EXPECT_FALSE(node::WriteSnapshotBaseBlockhash(chainstate));
    EXPECT_FALSE(fs::exists(snapshot_dir / "base_blockhash.new"));
    EXPECT_TRUE(fs::is_directory(snapshot_dir / "base_blockhash"));
}

TEST_F(SnapshotDirectories, ReadingAMalformedMarkerFindsNoSnapshot)
{
    struct Case {
        const char* name;
        std::optional<std::string> marker;
        std::optional<uint256> result;
        const char* warning;
    };
    const std::vector<Case> cases{
        {"no marker", std::nullopt, std::nullopt, "no base blockhash file exists at path"},
        {"empty marker", "", std::nullopt, "is unreadable"},
        {"31 bytes", HashBytes(base).substr(0, 31), std::nullopt, "is unreadable"},
        {"32 bytes", HashBytes(base), base, nullptr},
        {"33 bytes", HashBytes(base) + "x", base, "unexpected trailing data in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(snapshot_dir);
        fs::create_directories(snapshot_dir);
        if (c.marker) test::WriteFile(snapshot_dir / "base_blockhash", *c.marker);
        test::LogCapture log;
        EXPECT_EQ(node::ReadSnapshotBaseBlockhash(snapshot_dir), c.result);
        if (c.warning) {
            EXPECT_THAT(log.LinesWith(c.warning), SizeIs(1));
        } else {
            EXPECT_THAT(log.LinesWith("[snapshot]"), IsEmpty());
        }
    }
    fs::remove_all(snapshot_dir);
    test::LogCapture log;
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(snapshot_dir), std::nullopt);
    EXPECT_THAT(log.LinesWith("cannot read base blockhash: no chainstate dir exists"), SizeIs(1));
}

TEST_F(SnapshotDirectories, MalformedDirectoryWarningNamesTheFileThenTheDirectory)
{
    fs::create_directories(snapshot_dir);
    test::LogCapture log;
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(snapshot_dir), std::nullopt);
    EXPECT_THAT(log.LinesWith("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path " +
                              PathToString(snapshot_dir / "base_blockhash") + ". Try deleting " + PathToString(snapshot_dir) +
                              " and calling loadtxoutset again?"),
                SizeIs(1));
}

TEST_F(SnapshotDirectories, DeletingACoinsDatabase)
{
    test::LogCapture log;
    MakeDatabase(snapshot_dir);
    test::WriteFile(snapshot_dir / "base_blockhash", HashBytes(base));
    EXPECT_TRUE(DeleteCoinsDBFromDisk(snapshot_dir, /*is_snapshot=*/true));
    EXPECT_FALSE(fs::exists(snapshot_dir));
    EXPECT_THAT(log.LinesWith("lacks"), IsEmpty());

    // A marker already gone is only a warning.
    MakeDatabase(snapshot_dir);
    EXPECT_TRUE(DeleteCoinsDBFromDisk(snapshot_dir, /*is_snapshot=*/true));
    EXPECT_THAT(log.LinesWith("[snapshot] snapshot chainstate dir being removed lacks base_blockhash file"), SizeIs(1));
    EXPECT_FALSE(fs::exists(snapshot_dir));

    // A file the database does not own keeps the directory, which is a failure.
    const fs::path chainstate_dir{data_dir / "chainstate"};
    MakeDatabase(chainstate_dir);
    test::WriteFile(chainstate_dir / "notes.txt", "kept by the user");
    EXPECT_FALSE(DeleteCoinsDBFromDisk(chainstate_dir, /*is_snapshot=*/false));
    EXPECT_TRUE(fs::exists(chainstate_dir / "notes.txt"));
}

TEST_F(SnapshotDirectories, StartUpFinishesOrUndoesAnInterruptedCleanup)
{
    // Each directory is a coins database whose single record names where it came from.
    const auto make{[&](const char* name) {
        CDBWrapper db{DBParams{.path = data_dir / name, .cache_size_bytes = 1 << 16}};
        CDBBatch batch{db};
        batch.Write(uint8_t{'o'}, std::string{name});
        db.WriteBatch(batch);
    }};
    const auto origin{[&](const char* name) -> std::optional<std::string> {
        if (!fs::exists(data_dir / name)) return std::nullopt;
        CDBWrapper db{DBParams{.path = data_dir / name, .cache_size_bytes = 1 << 16}};
        std::string from;
        const CDBWrapper::ReadResult read{db.Read(uint8_t{'o'}, from)};
        if (!read || !read.value()) return "?";
        return from;
    }};
    using Dirs = std::vector<const char*>;
    struct Case {
        const char* name;
        Dirs present;
        std::optional<std::string> chainstate, snapshot, todelete;
    };
    const std::vector<Case> cases{
        {"nothing to recover", Dirs{"chainstate", "chainstate_snapshot"}, "chainstate", "chainstate_snapshot", std::nullopt},
        {"between the two moves", Dirs{"chainstate_todelete", "chainstate_snapshot"}, "chainstate_snapshot", std::nullopt, std::nullopt},
        {"deletion left undone", Dirs{"chainstate_todelete", "chainstate"}, "chainstate", std::nullopt, std::nullopt},
        {"stale directory beside a snapshot", Dirs{"chainstate_todelete", "chainstate", "chainstate_snapshot"}, "chainstate",
         "chainstate_snapshot", std::nullopt},
        {"only the moved directory", Dirs{"chainstate_todelete"}, "chainstate_todelete", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"chainstate", "chainstate_snapshot", "chainstate_todelete"}) fs::remove_all(data_dir / name);
        for (const char* name : c.present) make(name);
        EXPECT_TRUE(node::RecoverInterruptedSnapshotCleanup(data_dir));
        EXPECT_EQ(origin("chainstate"), c.chainstate);
        EXPECT_EQ(origin("chainstate_snapshot"), c.snapshot);
        EXPECT_EQ(origin("chainstate_todelete"), c.todelete);
    }
}

} // namespace
