// GoogleMock first: the project's Assert macro would otherwise rewrite its helper of that name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dbwrapper.h>

#include <common/args.h>
#include <node/database_args.h>
#include <test/util/fault_env.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/raw_db.h>
#include <test/util/temp_dir.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

constexpr size_t CACHE{1 << 20};

/** The obfuscation-key record's key as stored: its length, a zero byte, "obfuscate_key". */
const std::string KEY_RECORD_KEY{"\x0e\x00obfuscate_key", 15};

DBParams DiskParams(const fs::path& path, bool obfuscate)
{
    return {.path = path, .cache_size_bytes = CACHE, .obfuscate_values = obfuscate};
}

void Put(CDBWrapper& db, const auto& key, const auto& value, bool sync = false)
{
    CDBBatch batch{db};
    batch.Write(key, value);
    db.WriteBatch(batch, sync);
}

/** The text of log lines that contain `part`. */
std::vector<std::string> LinesWith(const test::LogCapture& capture, const std::string& part)
{
    std::vector<std::string> found;
    for (const std::string& line : capture.Lines()) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

class DBWrapperTest : public testing::Test
{
protected:
    test::TempDir tmp;
    fs::path path{tmp.path() / "db"};
};

TEST_F(DBWrapperTest, NewObfuscationKeyRecord)
{
    std::string logged_key;
    {
        const test::LogCapture capture;
        CDBWrapper db{DiskParams(path, /*obfuscate=*/true)};
        EXPECT_TRUE(db.GetObfuscation());
        const auto wrote{LinesWith(capture, "Wrote new obfuscation key for " + PathToString(path) + ": ")};
        const auto using_key{LinesWith(capture, "Using obfuscation key for " + PathToString(path) + ": ")};
        ASSERT_EQ(wrote.size(), 1u);
        ASSERT_EQ(using_key.size(), 1u);
        logged_key = wrote[0].substr(wrote[0].size() - 17, 16);
        EXPECT_EQ(using_key[0].substr(using_key[0].size() - 17, 16), logged_key);
        EXPECT_TRUE(IsHexText(logged_key));
        EXPECT_FALSE(db.IsEmpty());
    }
    // Exactly one record, its value stored plain: a length of 8 and the key bytes.
    const auto records{test::RawRecords(path)};
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(HexStr(std::as_bytes(std::span{records.begin()->first})), "0e006f6266757363617465" "5f6b6579");
    EXPECT_EQ(HexStr(std::as_bytes(std::span{records.begin()->second})), "08" + logged_key);
}

TEST_F(DBWrapperTest, ReopenKeepsTheKeyAndTheValues)
{
    const uint256 value{uint256::FromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff").value()};
    std::string first_key;
    {
        CDBWrapper db{DiskParams(path, /*obfuscate=*/true)};
        Put(db, 'v', value);
        Put(db, std::string{"name"}, uint32_t{0x01020304});
    }
    {
        const test::LogCapture capture;
        CDBWrapper db{DiskParams(path, /*obfuscate=*/true)};
        EXPECT_THAT(LinesWith(capture, "Wrote new obfuscation key"), IsEmpty());
        EXPECT_EQ(LinesWith(capture, "Using obfuscation key for").size(), 1u);
        uint256 read;
        EXPECT_TRUE(db.Read('v', read).value());
        EXPECT_EQ(read, value);
        uint32_t number{};
        EXPECT_TRUE(db.Read(std::string{"name"}, number).value());
        EXPECT_EQ(number, 0x01020304u);
    }
    // Keys are stored as serialized; value byte i is XORed with key byte i mod 8.
    const auto records{test::RawRecords(path)};
    const std::string& key_value{records.at(KEY_RECORD_KEY)};
    const std::string& stored{records.at("v")};
    ASSERT_EQ(stored.size(), 32u);
    for (size_t i{0}; i < stored.size(); ++i) {
        EXPECT_EQ(static_cast<uint8_t>(stored[i]) ^ static_cast<uint8_t>(key_value[1 + i % 8]), value.data()[i]) << i;
    }
    EXPECT_EQ(records.count(std::string{"\x04name", 5}), 1u);
}

TEST_F(DBWrapperTest, DatabaseWithRecordsButNoKey)
{
    {
        CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
        Put(db, 'a', uint32_t{7});
    }
    {
        // A database made without obfuscation stays plain.
        const test::LogCapture capture;
        CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
        EXPECT_FALSE(db.GetObfuscation());
        EXPECT_THAT(LinesWith(capture, "Using obfuscation key for"), ElementsAre(HasSubstr(": 0000000000000000")));
        Put(db, 'b', uint32_t{0x0a0b0c0d});
        uint32_t a{};
        EXPECT_TRUE(db.Read('a', a).value());
        EXPECT_EQ(a, 7u);
    }
    const auto before{test::RawRecords(path)};
    EXPECT_EQ(before.count(KEY_RECORD_KEY), 0u);
    EXPECT_EQ(before.at("b"), "\x0d\x0c\x0b\x0a");

    // One that should have a key got it with its first record: without it, it has lost it, and
    // neither a new key nor reading the records with none may cover that up.
    try {
        const CDBWrapper db{DiskParams(path, /*obfuscate=*/true)};
        FAIL() << "opened without its key";
    } catch (const dbwrapper_error& e) {
        EXPECT_EQ(std::string{e.what()}, "Fatal LevelDB error: the database in " + PathToString(path) +
                                             " holds records but has lost its obfuscation key");
    }
    EXPECT_EQ(test::RawRecords(path), before);
}

TEST_F(DBWrapperTest, LostCurrentFileIsNotReplacedByANewDatabase)
{
    struct Case {
        std::string name;
        bool compact; // the records in a table file instead of the write-ahead log
    };
    for (const Case& c : {Case{"log", false}, Case{"table", true}}) {
        const test::TempDir dir;
        const fs::path db_path{dir.path() / "db"};
        {
            CDBWrapper db{DiskParams(db_path, /*obfuscate=*/true)};
            Put(db, 'k', uint32_t{5});
            if (c.compact) db.CompactFull();
        }
        const auto records{test::RawRecords(db_path)};
        fs::rename(db_path / "CURRENT", dir.path() / "CURRENT.saved");
        std::set<fs::path> files;
        for (const auto& entry : fs::directory_iterator{db_path}) files.insert(entry.path().filename());

        try {
            const CDBWrapper db{DiskParams(db_path, /*obfuscate=*/true)};
            FAIL() << c.name << ": opened as a new database";
        } catch (const dbwrapper_error& e) {
            EXPECT_THAT(e.what(), AllOf(StartsWith("Fatal LevelDB error: the database in " + PathToString(db_path)),
                                        HasSubstr("lost its CURRENT file"))) << c.name;
        }
        std::set<fs::path> files_after;
        for (const auto& entry : fs::directory_iterator{db_path}) files_after.insert(entry.path().filename());
        EXPECT_EQ(files_after, files) << c.name;

        // Put back, the database opens with every record.
        fs::rename(dir.path() / "CURRENT.saved", db_path / "CURRENT");
        CDBWrapper db{DiskParams(db_path, /*obfuscate=*/true)};
        uint32_t value{};
        EXPECT_TRUE(db.Read('k', value).value()) << c.name;
        EXPECT_EQ(value, 5u);
    }

    // A directory with other files, or with a manifest whose creation never finished, gets a new database.
    fs::create_directories(path);
    test::WriteFile(path / "notes.txt", "x");
    test::WriteFile(path / "MANIFEST-000001", "");
    CDBWrapper db{DiskParams(path, /*obfuscate=*/true)};
    EXPECT_TRUE(db.GetObfuscation());
}

TEST_F(DBWrapperTest, CorruptKeyRecordIsFatal)
{
    for (const size_t length : {7, 9}) {
        const test::TempDir dir;
        const fs::path db_path{dir.path() / "db"};
        {
            CDBWrapper db{DiskParams(db_path, /*obfuscate=*/false)};
            Put(db, 'x', uint32_t{1});
        }
        test::PutRaw(db_path, KEY_RECORD_KEY, std::string(1, static_cast<char>(length)) + std::string(length, '\x5a'));
        const test::LogCapture capture;
        try {
            const CDBWrapper db{DiskParams(db_path, /*obfuscate=*/true)};
            FAIL() << "opened with a " << length << "-byte key";
        } catch (const dbwrapper_error& e) {
            EXPECT_THAT(e.what(), AllOf(StartsWith("Fatal LevelDB error: the obfuscation key of the database in"),
                                        HasSubstr("Obfuscation key size should be exactly 8 bytes long")));
        }
        EXPECT_THAT(LinesWith(capture, "Using obfuscation key"), IsEmpty());
    }
}

TEST_F(DBWrapperTest, MemoryOnly)
{
    const test::LogCapture capture;
    const fs::path mem_path{tmp.path() / "memdb"};
    {
        CDBWrapper db{{.path = mem_path, .cache_size_bytes = CACHE, .memory_only = true, .obfuscate_values = true}};
        EXPECT_TRUE(db.GetObfuscation());
        Put(db, 'k', uint32_t{5});
        uint32_t v{};
        EXPECT_TRUE(db.Read('k', v).value());
        EXPECT_EQ(v, 5u);
    }
    EXPECT_FALSE(fs::exists(mem_path));
    EXPECT_THAT(LinesWith(capture, "Wiping LevelDB"), IsEmpty());
    EXPECT_THAT(LinesWith(capture, "Opening LevelDB"), IsEmpty());
    EXPECT_EQ(LinesWith(capture, "Opened LevelDB successfully").size(), 1u);

    // The content ended with the wrapper.
    CDBWrapper again{{.path = mem_path, .cache_size_bytes = CACHE, .memory_only = true}};
    EXPECT_TRUE(again.IsEmpty());
}

TEST_F(DBWrapperTest, WipeExisting)
{
    {
        CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
        Put(db, 'k', uint32_t{5});
    }
    const test::LogCapture capture;
    DBParams params{DiskParams(path, /*obfuscate=*/false)};
    params.wipe_existing = true;
    CDBWrapper db{params};
    EXPECT_TRUE(db.IsEmpty());
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("Wiping LevelDB in " + PathToString(path))));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("Opening LevelDB in " + PathToString(path))));
}

TEST(DBWrapperCache, SplitOfTheBudget)
{
    struct Case {
        size_t budget, block_cache, write_buffer;
    };
    for (const Case& c : {Case{10, 5, 2}, Case{8 << 20, 4 << 20, 2 << 20}, Case{0, 0, 0}, Case{3, 1, 0}}) {
        const auto split{dbwrapper_private::SplitCache(c.budget)};
        EXPECT_EQ(split.block_cache_bytes, c.block_cache) << c.budget;
        EXPECT_EQ(split.write_buffer_bytes, c.write_buffer) << c.budget;
    }
}

TEST_F(DBWrapperTest, TypedReads)
{
    CDBWrapper db{DiskParams(path, /*obfuscate=*/true)};
    {
        const test::LogCapture capture;
        uint32_t v{99};
        const auto absent{db.Read('z', v)};
        ASSERT_TRUE(absent.has_value());
        EXPECT_FALSE(*absent);
        EXPECT_EQ(v, 99u);
        EXPECT_THAT(capture.Lines(), IsEmpty());
    }

    // A value one byte shorter than its type is a decoding failure.
    Put(db, 's', std::array<uint8_t, 3>{1, 2, 3});
    uint32_t v{};
    const auto short_read{db.Read('s', v)};
    ASSERT_FALSE(short_read.has_value());
    EXPECT_EQ(short_read.error().kind, CDBWrapper::ReadFailure::UNDECODABLE);
    EXPECT_THAT(short_read.error().message, HasSubstr("SpanReader::read(): end of data"));

    // Bytes left over after the value are not an error.
    Put(db, 'l', uint64_t{0x1122334455667788});
    EXPECT_TRUE(db.Read('l', v).value());
    EXPECT_EQ(v, 0x55667788u);

    EXPECT_TRUE(db.Exists('l'));
    EXPECT_FALSE(db.Exists('m'));
}

TEST_F(DBWrapperTest, BatchesWriteEraseAndClear)
{
    CDBWrapper db{DiskParams(path, /*obfuscate=*/true)};
    CDBBatch batch{db};
    const size_t empty_size{batch.ApproximateSize()};
    db.WriteBatch(batch); // an empty batch is fine
    batch.Erase('n');     // so is erasing an absent key
    batch.Write('a', uint32_t{1});
    batch.Write('b', uint32_t{2});
    EXPECT_GT(batch.ApproximateSize(), empty_size);
    db.WriteBatch(batch, /*sync=*/true);
    EXPECT_TRUE(db.Exists('a'));
    EXPECT_TRUE(db.Exists('b'));

    // A batch keeps its content until cleared: writing it again restores an erased record.
    CDBBatch eraser{db};
    eraser.Erase('a');
    db.WriteBatch(eraser);
    EXPECT_FALSE(db.Exists('a'));
    db.WriteBatch(batch);
    EXPECT_TRUE(db.Exists('a'));
    batch.Clear();
    EXPECT_EQ(batch.ApproximateSize(), empty_size);
    db.WriteBatch(eraser);
    db.WriteBatch(batch);
    EXPECT_FALSE(db.Exists('a'));
}

TEST_F(DBWrapperTest, IteratorWalksInKeyOrder)
{
    CDBWrapper db{DiskParams(path, /*obfuscate=*/true)};
    CDBBatch batch{db};
    for (uint8_t i : {5, 1, 3}) batch.Write(std::make_pair('p', i), uint32_t{i * 100u});
    batch.Write('q', uint32_t{7});
    db.WriteBatch(batch);

    const std::unique_ptr<CDBIterator> it{db.NewIterator()};
    it->Seek(std::make_pair('p', uint8_t{2}));
    std::vector<std::pair<uint8_t, uint32_t>> seen;
    for (; it->Valid(); it->Next()) {
        std::pair<char, uint8_t> key;
        if (!it->GetKey(key) || key.first != 'p') break;
        uint32_t value{};
        ASSERT_TRUE(it->GetValue(value));
        seen.emplace_back(key.second, value);
    }
    EXPECT_THAT(seen, ElementsAre(std::pair<uint8_t, uint32_t>{3, 300}, std::pair<uint8_t, uint32_t>{5, 500}));

    // An undecodable key or value reports false and leaves the iterator usable.
    ASSERT_TRUE(it->Valid());
    std::pair<char, uint8_t> too_long;
    EXPECT_FALSE(it->GetKey(too_long)); // 'q' has no second byte
    uint64_t too_big{};
    EXPECT_FALSE(it->GetValue(too_big));
    uint32_t q{};
    EXPECT_TRUE(it->GetValue(q));
    EXPECT_EQ(q, 7u);
    it->Next();
    EXPECT_FALSE(it->Valid());

    it->SeekToFirst();
    ASSERT_TRUE(it->Valid());
    char first_byte{};
    EXPECT_TRUE(it->GetKey(first_byte));
    EXPECT_EQ(first_byte, '\x0e'); // the key record sorts first
}

TEST_F(DBWrapperTest, IsEmptySizesAndProperties)
{
    CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
    EXPECT_TRUE(db.IsEmpty());
    CDBBatch batch{db};
    for (uint32_t i{0}; i < 2000; ++i) batch.Write(std::make_pair('e', i), std::vector<uint8_t>(500, uint8_t(i)));
    db.WriteBatch(batch);
    EXPECT_FALSE(db.IsEmpty());
    db.CompactFull();
    EXPECT_GT(db.EstimateSize(std::make_pair('e', uint32_t{0}), std::make_pair('e', uint32_t{2000})), 500'000u);
    EXPECT_EQ(db.EstimateSize(std::make_pair('f', uint32_t{0}), std::make_pair('g', uint32_t{0})), 0u);
    EXPECT_GT(db.DynamicMemoryUsage(), 0u);
    EXPECT_EQ(db.GetProperty("leveldb.no-such-property"), std::nullopt);
    EXPECT_TRUE(db.GetProperty("leveldb.stats").has_value());
}

TEST(DBWrapperMemoryUsage, ParsesOnlyPlainUnsignedNumbers)
{
    struct Case {
        std::string text;
        std::optional<size_t> expected;
    };
    const Case cases[]{
        {"0", 0},
        {"123456", 123456},
        {"18446744073709551615", SIZE_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12a", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(dbwrapper_private::ParseMemoryUsage(c.text), c.expected) << '"' << c.text << '"';
}

/** Formats through LevelDB's own variadic entry point, as LevelDB's threads do. */
void LevelDBLog(leveldb::Logger& logger, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    logger.Logv(format, ap);
    va_end(ap);
}

TEST(DBWrapperLogger, MessagesReachTheLogWithoutTrailingNewline)
{
    CQuentaLevelDBLogger logger;
    {
        const test::LogCapture capture;
        LevelDBLog(logger, "not enabled %d", 1);
        EXPECT_THAT(capture.Lines(), IsEmpty());
    }
    test::LogCapture capture;
    capture.logger().EnableCategory(BCLog::LEVELDB);
    const std::string medium(600, 'm');
    const std::string huge(40'000, 'h');
    LevelDBLog(logger, "%s", medium.c_str());
    LevelDBLog(logger, "%s\n", huge.c_str());
    LevelDBLog(logger, "Compacted %d@%d files\n", 2, 0);
    LevelDBLog(logger, "%s", "");
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0], HasSubstr(medium + "\n"));
    EXPECT_THAT(lines[0], Not(HasSubstr(medium + "m")));
    // Cut to its first 29,999 bytes.
    EXPECT_THAT(lines[1], HasSubstr(std::string(29'999, 'h') + "\n"));
    EXPECT_THAT(lines[1], Not(HasSubstr(std::string(30'000, 'h'))));
    EXPECT_THAT(lines[2], HasSubstr("Compacted 2@0 files\n"));
    EXPECT_THAT(lines[2], Not(HasSubstr("\n\n")));
}

TEST_F(DBWrapperTest, DatabaseHasKeyWithPrefix)
{
    const fs::path empty_dir{tmp.path() / "nothing"};
    fs::create_directories(empty_dir);
    EXPECT_FALSE(DatabaseHasKeyWithPrefix(empty_dir, 't'));
    EXPECT_FALSE(DatabaseHasKeyWithPrefix(tmp.path() / "absent", 't'));
    EXPECT_TRUE(fs::is_empty(empty_dir));
    EXPECT_FALSE(fs::exists(tmp.path() / "absent"));

    {
        CDBWrapper db{DiskParams(path, /*obfuscate=*/true)};
        Put(db, 's', uint32_t{1});
        Put(db, 'u', uint32_t{1});
    }
    EXPECT_FALSE(DatabaseHasKeyWithPrefix(path, 't'));
    EXPECT_TRUE(DatabaseHasKeyWithPrefix(path, 's'));
    EXPECT_TRUE(DatabaseHasKeyWithPrefix(path, 'u'));
    EXPECT_FALSE(DatabaseHasKeyWithPrefix(path, 'v'));
    EXPECT_TRUE(DatabaseHasKeyWithPrefix(path, 0x0e)); // the key record's length byte
}

TEST_F(DBWrapperTest, DestroyAndForcedCompaction)
{
    {
        CDBWrapper db{DiskParams(path, /*obfuscate=*/false)};
        Put(db, 'k', uint32_t{1});
    }
    {
        ArgsManager args;
        args.AddArg("-forcecompactdb", "", ArgsManager::ANY_VALUE, OptionsCategory::DebuggingTestingOptions);
        DBParams params{DiskParams(path, /*obfuscate=*/false)};
        node::ReadDatabaseArgs(args, params.options);
        EXPECT_FALSE(params.options.force_compaction);
        const char* argv[]{"quentad", "-forcecompactdb"};
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(2, argv, error)) << error;
        node::ReadDatabaseArgs(args, params.options);
        EXPECT_TRUE(params.options.force_compaction);

        const test::LogCapture capture;
        CDBWrapper db{params};
        EXPECT_THAT(capture.Lines(), Contains(HasSubstr("Starting database compaction of " + PathToString(path))));
        EXPECT_THAT(capture.Lines(), Contains(HasSubstr("Finished database compaction of " + PathToString(path))));
        EXPECT_TRUE(db.Exists('k'));
    }
    EXPECT_TRUE(DestroyDB(PathToString(path)));
    EXPECT_FALSE(fs::exists(path / "CURRENT"));
}

class DBWrapperFaultTest : public testing::Test
{
protected:
    test::FaultEnv env;
    DBParams Params(bool obfuscate = true)
    {
        // Without a block cache every read reaches the files.
        return {.path = "/faultdb", .cache_size_bytes = 0, .obfuscate_values = obfuscate, .testing_env = &env};
    }

    /** Opens, fills and closes a database whose records then lie in table files only. */
    void MakeTableOnlyDatabase()
    {
        CDBWrapper db{Params()};
        CDBBatch batch{db};
        for (uint32_t i{0}; i < 100; ++i) batch.Write(std::make_pair('r', i), i);
        db.WriteBatch(batch);
        db.CompactFull();
    }
};

MATCHER_P(FatalLines, detail, "")
{
    return testing::ExplainMatchResult(
        AllOf(Contains(AllOf(HasSubstr("Fatal LevelDB error: "), HasSubstr(detail))),
              Contains(HasSubstr("You can use -debug=leveldb to get more complete diagnostic messages"))),
        arg, result_listener);
}

TEST_F(DBWrapperFaultTest, FailedWriteIsFatal)
{
    CDBWrapper db{Params()};
    env.fail_writes = true;
    const test::LogCapture capture;
    CDBBatch batch{db};
    batch.Write('k', uint32_t{1});
    try {
        db.WriteBatch(batch);
        FAIL() << "no exception";
    } catch (const dbwrapper_error& e) {
        EXPECT_THAT(e.what(), AllOf(StartsWith("Fatal LevelDB error: IO error"), HasSubstr("injected write failure")));
    }
    EXPECT_THAT(capture.Lines(), FatalLines("injected write failure"));
    EXPECT_THROW(db.WriteBatch(batch, /*sync=*/true), dbwrapper_error);
}

TEST_F(DBWrapperFaultTest, FailedOpenIsFatal)
{
    env.fail_create = true;
    const test::LogCapture capture;
    EXPECT_THROW(CDBWrapper{Params()}, dbwrapper_error);
    EXPECT_THAT(capture.Lines(), FatalLines("injected create failure"));
}

TEST_F(DBWrapperFaultTest, FailedReadsAreReportedOrThrown)
{
    MakeTableOnlyDatabase();
    CDBWrapper db{Params()};
    env.fail_reads = true;
    const test::LogCapture capture;

    uint32_t v{};
    const auto read{db.Read(std::make_pair('r', uint32_t{5}), v)};
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, CDBWrapper::ReadFailure::DATABASE);
    EXPECT_THAT(read.error().message, AllOf(StartsWith("Fatal LevelDB error: "), HasSubstr("injected read failure")));
    EXPECT_THAT(capture.Lines(), Contains(HasSubstr("LevelDB read failure: IO error: injected read failure")));
    EXPECT_THAT(capture.Lines(), FatalLines("injected read failure"));

    EXPECT_THROW((void)db.Exists(std::make_pair('r', uint32_t{6})), dbwrapper_error);

    env.fail_reads = false;
    EXPECT_TRUE(db.Read(std::make_pair('r', uint32_t{5}), v).value());
    EXPECT_EQ(v, 5u);
}

TEST_F(DBWrapperFaultTest, IteratorStoppedByAnErrorThrows)
{
    MakeTableOnlyDatabase();
    CDBWrapper db{Params()};
    {
        // Unhindered, the walk sees every record and ends cleanly.
        const std::unique_ptr<CDBIterator> it{db.NewIterator()};
        size_t count{0};
        for (it->Seek('r'); it->Valid(); it->Next()) ++count;
        EXPECT_EQ(count, 100u);
    }
    env.fail_reads = true;
    const test::LogCapture capture;
    const std::unique_ptr<CDBIterator> it{db.NewIterator()};
    it->Seek('r');
    EXPECT_THROW((void)it->Valid(), dbwrapper_error);
    EXPECT_THAT(capture.Lines(), FatalLines("injected read failure"));
    // An empty answer must not be taken for an empty database either.
    EXPECT_THROW((void)db.IsEmpty(), dbwrapper_error);
}

TEST_F(DBWrapperFaultTest, FailedKeyRecordReadIsFatal)
{
    MakeTableOnlyDatabase();
    env.fail_reads = true;
    try {
        const CDBWrapper db{Params()};
        FAIL() << "no exception";
    } catch (const dbwrapper_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("injected read failure"));
    }
}

TEST_F(DBWrapperFaultTest, WipeThroughTheTestingEnvironment)
{
    MakeTableOnlyDatabase();
    DBParams params{Params()};
    params.wipe_existing = true;
    CDBWrapper db{params};
    uint32_t v{};
    EXPECT_FALSE(db.Read(std::make_pair('r', uint32_t{5}), v).value());
}

TEST(DBWrapperDeathTest, TestingEnvironmentWithMemoryOnly)
{
    test::FaultEnv env;
    EXPECT_DEATH(CDBWrapper({.path = "/x", .cache_size_bytes = CACHE, .memory_only = true, .testing_env = &env}),
                 "!\\(params.testing_env && params.memory_only\\)");
}

} // namespace
