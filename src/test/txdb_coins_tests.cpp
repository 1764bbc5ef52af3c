// The chainstate coins database: records, write-downs and their crash safety,
// damaged records, the cursor, the older-format check, compaction, reopening,
// and the options that tune it.
#include <common/args.h>
#include <logging.h>
#include <node/coins_view_args.h>
#include <test/util/coins.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <streams.h>
#include <txdb_coins.h>

#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

uint256 Hash(unsigned char fill) { return uint256{std::vector<unsigned char>(32, fill)}; }

/** The key of a coin record, as the database stores it. */
struct RawCoinKey {
    uint8_t prefix{'C'};
    COutPoint outpoint;
    SERIALIZE_METHODS(RawCoinKey, obj) { READWRITE(obj.prefix, obj.outpoint.hash, Using<VarIntFormatter<>>(obj.outpoint.n)); }
};

DBParams DiskParams(const fs::path& path)
{
    return DBParams{.path = path, .cache_size_bytes = 1 << 20, .obfuscate_values = true};
}

DBParams MemoryParams()
{
    return DBParams{.path = "coinsdb", .cache_size_bytes = 1 << 20, .memory_only = true, .obfuscate_values = true};
}

/** Writes `coins` (and spends `spent`) through a cache into the database, up to `block`. */
void WriteDown(CCoinsView& db, const std::map<COutPoint, Coin>& coins, const std::vector<COutPoint>& spent,
               const uint256& block)
{
    CCoinsViewCache cache{&db};
    for (const auto& [outpoint, coin] : coins) cache.AddCoin(outpoint, Coin{coin}, /*possible_overwrite=*/true);
    for (const auto& outpoint : spent) cache.SpendCoin(outpoint);
    cache.SetBestBlock(block);
    cache.Flush(/*reallocate=*/false);
}

std::map<COutPoint, Coin> RandomCoins(FastRandomContext& rng, size_t count)
{
    std::map<COutPoint, Coin> coins;
    while (coins.size() < count) coins.emplace(test::RandomOutpoint(rng), test::RandomCoin(rng));
    return coins;
}

std::map<COutPoint, Coin> ReadAll(const CCoinsViewDB& db)
{
    std::map<COutPoint, Coin> coins;
    for (const auto cursor{db.Cursor()}; cursor->Valid(); cursor->Next()) {
        COutPoint key;
        Coin coin;
        EXPECT_TRUE(cursor->GetKey(key));
        EXPECT_TRUE(cursor->GetValue(coin));
        coins.emplace(key, coin);
    }
    return coins;
}

/** Sends the logger's lines to stderr, where a death test reads them. */
void LogToStderr()
{
    GlobalLogger().m_show_time = false;
    GlobalLogger().PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    (void)GlobalLogger().StartLogging();
}

TEST(CoinsDBTest, FreshDatabaseAndRoundTrip)
{
    CCoinsViewDB db{MemoryParams(), {}};
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_TRUE(db.GetHeadBlocks().empty());
    EXPECT_FALSE(db.NeedsUpgrade());
    EXPECT_FALSE(db.Cursor()->Valid());

    FastRandomContext rng{/*deterministic=*/true};
    const auto coins{RandomCoins(rng, 200)};
    WriteDown(db, coins, {}, Hash(1));
    EXPECT_EQ(db.GetBestBlock(), Hash(1));
    EXPECT_TRUE(db.GetHeadBlocks().empty());
    for (const auto& [outpoint, coin] : coins) {
        EXPECT_EQ(db.GetCoin(outpoint), coin);
        EXPECT_EQ(db.PeekCoin(outpoint), coin);
        EXPECT_TRUE(db.HaveCoin(outpoint));
    }
    const COutPoint absent{test::RandomOutpoint(rng)};
    EXPECT_FALSE(db.GetCoin(absent));
    EXPECT_FALSE(db.HaveCoin(absent));
    EXPECT_EQ(ReadAll(db), coins);
}

TEST(CoinsDBTest, OnlyDirtyEntriesAreWritten)
{
    CCoinsViewDB db{MemoryParams(), {}};
    FastRandomContext rng{/*deterministic=*/true};
    const auto coins{RandomCoins(rng, 3)};
    WriteDown(db, coins, {}, Hash(1));
    auto it{coins.begin()};
    const COutPoint clean{it->first}, spent{(++it)->first}, kept{(++it)->first};

    test::LogCapture log;
    log.logger().EnableCategory(BCLog::COINDB);
    log.logger().EnableCategory(BCLog::BENCH);
    CCoinsViewCache cache{&db};
    EXPECT_TRUE(cache.HaveCoin(clean));             // fetched: clean, not listed
    EXPECT_TRUE(cache.SpendCoin(spent));            // DIRTY spent: erased
    const Coin added{test::RandomCoin(rng)};
    const COutPoint fresh{test::RandomOutpoint(rng)};
    cache.AddCoin(fresh, Coin{added}, false);       // DIRTY unspent: written
    cache.SetBestBlock(Hash(2));
    cache.Flush(false);

    EXPECT_FALSE(db.HaveCoin(spent));
    EXPECT_EQ(db.GetCoin(fresh), added);
    EXPECT_EQ(db.GetCoin(clean), coins.at(clean));
    EXPECT_EQ(db.GetCoin(kept), coins.at(kept));
    bool committed{false}, final_batch{false}, timer{false};
    for (const auto& line : log.Lines()) {
        timer |= line.find("BatchWrite: write coins cache to disk (2 out of 3 cached coins) completed") != std::string::npos;
        committed |= line.find("Committed 2 changed transaction outputs (out of 2) to coin database...") != std::string::npos;
        final_batch |= line.find("Writing final batch of") != std::string::npos;
        EXPECT_EQ(line.find("Writing partial batch"), std::string::npos);
    }
    EXPECT_TRUE(committed);
    EXPECT_TRUE(final_batch);
    EXPECT_TRUE(timer);
}

TEST(CoinsDBTest, PartialBatches)
{
    CCoinsViewDB db{MemoryParams(), CoinsViewOptions{.batch_write_bytes = 4096}};
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::COINDB);
    FastRandomContext rng{/*deterministic=*/true};
    const auto coins{RandomCoins(rng, 1000)};
    WriteDown(db, coins, {}, Hash(3));
    size_t partial{0};
    for (const auto& line : log.Lines()) {
        if (line.find("Writing partial batch of 0.00 MiB") != std::string::npos) ++partial;
    }
    EXPECT_GT(partial, 5u);
    EXPECT_EQ(db.GetBestBlock(), Hash(3));
    EXPECT_TRUE(db.GetHeadBlocks().empty());
    EXPECT_EQ(ReadAll(db), coins);
}

TEST(CoinsDBDeathTest, NullBlockHash)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto write_to_null = [] {
        CCoinsViewDB db{MemoryParams(), {}};
        WriteDown(db, {}, {}, uint256{});
    };
    EXPECT_DEATH(write_to_null(), "!block_hash.IsNull\\(\\)");
}

/**
 * Crash safety: a write-down that dies after its first partial batch leaves (new, old) in the
 * head-blocks record and no best block; only finishing the move to `new` is accepted after it.
 * The crashing write runs in a forked child, as the node would die.
 */
TEST(CoinsDBDeathTest, InterruptedWriteDown)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    test::TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    FastRandomContext rng{/*deterministic=*/true};
    const auto first{RandomCoins(rng, 300)};
    const auto second{RandomCoins(rng, 300)};

    // The child's write-down: with a crash ratio of 1 the process ends after the first partial batch.
    const auto crashing_write = [&](const std::map<COutPoint, Coin>& coins, const std::vector<COutPoint>& spent,
                                    const uint256& block) {
        LogToStderr();
        CoinsViewOptions options;
        options.batch_write_bytes = 1024;
        options.simulate_crash_ratio = 1;
        CCoinsViewDB db{DiskParams(path), options};
        WriteDown(db, coins, spent, block);
        std::_Exit(3);
    };
    const auto plain_write = [&](const uint256& block) {
        LogToStderr();
        CCoinsViewDB db{DiskParams(path), {}};
        WriteDown(db, first, {}, block);
    };

    // Crash on the very first write-down of a new database: the old block is the null hash.
    EXPECT_EXIT(crashing_write(first, {}, Hash(0xA1)), testing::ExitedWithCode(0), "Simulating a crash. Goodbye.");
    {
        CCoinsViewDB db{DiskParams(path), {}};
        EXPECT_TRUE(db.GetBestBlock().IsNull());
        EXPECT_EQ(db.GetHeadBlocks(), (std::vector<uint256>{Hash(0xA1), uint256{}}));
        // Some coins are already there: the state is a mixture.
        const size_t written{ReadAll(db).size()};
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, first.size());
    }

    // Moving on to any other block is refused with advice, and the process stops.
    EXPECT_DEATH(plain_write(Hash(0xB2)),
        "The coins database detected an inconsistent state, likely due to a previous crash or shutdown. You will "
        "need to restart quentad with the -reindex-chainstate or -reindex configuration option.(.|\n)*"
        "old_heads\\[0\\] == block_hash");

    // Replaying to the interrupted write's target finishes it.
    {
        CCoinsViewDB db{DiskParams(path), {}};
        WriteDown(db, first, {}, Hash(0xA1));
        EXPECT_EQ(db.GetBestBlock(), Hash(0xA1));
        EXPECT_TRUE(db.GetHeadBlocks().empty());
        EXPECT_EQ(ReadAll(db), first);
    }

    // A crash on a later write-down keeps the old best block in the record.
    EXPECT_EXIT(crashing_write(second, {first.begin()->first}, Hash(0xC3)), testing::ExitedWithCode(0),
                "Simulating a crash. Goodbye.");
    {
        CCoinsViewDB db{DiskParams(path), {}};
        EXPECT_TRUE(db.GetBestBlock().IsNull());
        EXPECT_EQ(db.GetHeadBlocks(), (std::vector<uint256>{Hash(0xC3), Hash(0xA1)}));
        WriteDown(db, second, {first.begin()->first}, Hash(0xC3));
        EXPECT_EQ(db.GetBestBlock(), Hash(0xC3));
        auto expected{first};
        expected.erase(first.begin()->first);
        expected.insert(second.begin(), second.end());
        EXPECT_EQ(ReadAll(db), expected);
    }

    // Without the crash ratio nothing stops a write-down with many partial batches.
    {
        CCoinsViewDB db{DiskParams(path), CoinsViewOptions{.batch_write_bytes = 1024}};
        WriteDown(db, RandomCoins(rng, 300), {}, Hash(0xD4));
        EXPECT_EQ(db.GetBestBlock(), Hash(0xD4));
    }
}

/** An in-memory LevelDB environment that records the appends and syncs of the write-ahead logs. */
class LogEventEnv : public leveldb::EnvWrapper
{
public:
    LogEventEnv() : EnvWrapper{leveldb::NewMemEnv(leveldb::Env::Default())}, m_mem{target()} {}

    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override
    {
        const leveldb::Status status{target()->NewWritableFile(name, result)};
        if (status.ok() && name.ends_with(".log")) *result = new Recorder{*result, *this};
        return status;
    }
    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override
    {
        const leveldb::Status status{target()->NewAppendableFile(name, result)};
        if (status.ok() && name.ends_with(".log")) *result = new Recorder{*result, *this};
        return status;
    }

    /** 'A' per append, 'S' per sync, in order. */
    std::string Events()
    {
        const std::lock_guard lock{m_mutex};
        return m_events;
    }
    void Clear()
    {
        const std::lock_guard lock{m_mutex};
        m_events.clear();
    }

private:
    class Recorder : public leveldb::WritableFile
    {
    public:
        Recorder(leveldb::WritableFile* base, LogEventEnv& env) : m_base{base}, m_env{env} {}
        leveldb::Status Append(const leveldb::Slice& data) override
        {
            m_env.Record('A');
            return m_base->Append(data);
        }
        leveldb::Status Close() override { return m_base->Close(); }
        leveldb::Status Flush() override { return m_base->Flush(); }
        leveldb::Status Sync() override
        {
            m_env.Record('S');
            return m_base->Sync();
        }

    private:
        const std::unique_ptr<leveldb::WritableFile> m_base;
        LogEventEnv& m_env;
    };

    void Record(char event)
    {
        const std::lock_guard lock{m_mutex};
        m_events.push_back(event);
    }

    const std::unique_ptr<leveldb::Env> m_mem;
    std::mutex m_mutex;
    std::string m_events;
};

TEST(CoinsDBTest, OnlyTheFinalBatchIsSynced)
{
    LogEventEnv env;
    DBParams params{.path = "/coinsdb", .cache_size_bytes = 1 << 20, .obfuscate_values = true, .testing_env = &env};
    CCoinsViewDB db{params, CoinsViewOptions{.batch_write_bytes = 2048}};
    FastRandomContext rng{/*deterministic=*/true};
    env.Clear();
    WriteDown(db, RandomCoins(rng, 500), {}, Hash(1));
    // Many unsynced partial batches, then the batch that sets the best block, synced.
    const std::string events{env.Events()};
    ASSERT_GT(events.size(), 10u);
    EXPECT_EQ(events.find('S'), events.size() - 1) << events;
    EXPECT_EQ(db.GetBestBlock(), Hash(1));
}

/** Writes raw records with a database handle of its own (the view must be closed). */
template <typename K, typename V>
void WriteRaw(const fs::path& path, const K& key, const V& value)
{
    CDBWrapper wrapper{DiskParams(path)};
    CDBBatch batch{wrapper};
    batch.Write(key, value);
    wrapper.WriteBatch(batch, true);
}

TEST(CoinsDBTest, DamagedRecords)
{
    test::TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    FastRandomContext rng{/*deterministic=*/true};
    const auto coins{RandomCoins(rng, 5)};
    {
        CCoinsViewDB db{DiskParams(path), {}};
        WriteDown(db, coins, {}, Hash(1));
    }
    const COutPoint victim{coins.begin()->first};
    // A coin record that does not decode is a read failure, never a missing coin.
    WriteRaw(path, RawCoinKey{'C', victim}, std::array<uint8_t, 2>{0xFF, 0xFF});
    {
        CCoinsViewDB db{DiskParams(path), {}};
        try {
            (void)db.GetCoin(victim);
            ADD_FAILURE() << "no exception";
        } catch (const dbwrapper_error& e) {
            EXPECT_TRUE(std::string{e.what()}.starts_with("Coin deserialization failure: ")) << e.what();
        }
        EXPECT_TRUE(db.HaveCoin(victim)); // existence does not decode
        EXPECT_EQ(db.GetCoin(std::next(coins.begin())->first), std::next(coins.begin())->second);
        // The cursor reports the value as undecodable.
        const auto cursor{db.Cursor()};
        COutPoint key;
        Coin coin;
        ASSERT_TRUE(cursor->Valid() && cursor->GetKey(key));
        EXPECT_EQ(key, victim);
        EXPECT_FALSE(cursor->GetValue(coin));
    }
    // An undecodable best-block record is corruption, not a new database.
    WriteRaw(path, uint8_t{'B'}, std::array<uint8_t, 5>{1, 2, 3, 4, 5});
    {
        test::LogCapture log;
        CCoinsViewDB db{DiskParams(path), {}};
        try {
            (void)db.GetBestBlock();
            ADD_FAILURE() << "no exception";
        } catch (const dbwrapper_error& e) {
            EXPECT_TRUE(std::string{e.what()}.starts_with("Coin DB best block record corrupt")) << e.what();
            EXPECT_NE(std::string{e.what()}.find("-reindex-chainstate"), std::string::npos);
        }
        EXPECT_FALSE(log.Lines().empty());
        EXPECT_THROW(WriteDown(db, {}, {}, Hash(2)), dbwrapper_error);
    }
    // The same for the head-blocks record.
    WriteRaw(path, uint8_t{'H'}, std::array<uint8_t, 3>{2, 7, 7});
    {
        CCoinsViewDB db{DiskParams(path), {}};
        try {
            (void)db.GetHeadBlocks();
            ADD_FAILURE() << "no exception";
        } catch (const dbwrapper_error& e) {
            EXPECT_TRUE(std::string{e.what()}.starts_with("Coin DB head blocks record corrupt")) << e.what();
        }
    }
}

TEST(CoinsDBTest, CursorOrderAndSnapshot)
{
    CCoinsViewDB db{MemoryParams(), {}};
    FastRandomContext rng{/*deterministic=*/true};
    auto coins{RandomCoins(rng, 300)};
    // Records sort by their key bytes: the txid, then the index's VarInt, which is not the
    // numeric order once encodings differ in length (16,512 = 80 80 00 sorts before 16,511 = ff 7f).
    const Txid txid{Txid::FromUint256(Hash(0x77))};
    for (const uint32_t n : {0u, 1u, 127u, 128u, 255u, 256u, 16511u, 16512u, 1'000'000u}) {
        coins.emplace(COutPoint{txid, n}, test::RandomCoin(rng));
    }
    WriteDown(db, coins, {}, Hash(1));

    const auto cursor{db.Cursor()};
    EXPECT_EQ(cursor->GetBestBlock(), Hash(1));
    // A write after the cursor was made is not seen by it.
    WriteDown(db, RandomCoins(rng, 10), {coins.begin()->first}, Hash(2));
    std::vector<COutPoint> order;
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint key;
        ASSERT_TRUE(cursor->GetKey(key));
        order.push_back(key);
    }
    std::map<std::vector<unsigned char>, COutPoint> by_key;
    for (const auto& [outpoint, coin] : coins) {
        DataStream key;
        key << RawCoinKey{'C', outpoint};
        const auto* const bytes{reinterpret_cast<const unsigned char*>(key.data())};
        by_key.emplace(std::vector<unsigned char>(bytes, bytes + key.size()), outpoint);
    }
    std::vector<COutPoint> expected;
    for (const auto& [key, outpoint] : by_key) expected.push_back(outpoint);
    EXPECT_EQ(order, expected);
    const auto pos = [&](uint32_t n) { return std::find(order.begin(), order.end(), COutPoint{txid, n}) - order.begin(); };
    EXPECT_LT(pos(16512), pos(16511));
    EXPECT_LT(pos(127), pos(128));
    COutPoint key;
    EXPECT_FALSE(cursor->GetKey(key));
    EXPECT_EQ(db.Cursor()->GetBestBlock(), Hash(2));
}

TEST(CoinsDBTest, OlderFormatNeedsUpgrade)
{
    test::TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    {
        CCoinsViewDB db{DiskParams(path), {}};
        FastRandomContext rng{/*deterministic=*/true};
        WriteDown(db, RandomCoins(rng, 10), {}, Hash(1));
        EXPECT_FALSE(db.NeedsUpgrade());
    }
    WriteRaw(path, std::make_pair(uint8_t{'c'}, Hash(9)), uint8_t{0});
    CCoinsViewDB db{DiskParams(path), {}};
    EXPECT_TRUE(db.NeedsUpgrade());
}

TEST(CoinsDBTest, CompactionAndResize)
{
    test::TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::COINDB);
    CCoinsViewDB db{DiskParams(path), {}};
    FastRandomContext rng{/*deterministic=*/true};
    const auto coins{RandomCoins(rng, 30'000)};
    WriteDown(db, coins, {}, Hash(1));

    // A second request while the first compaction runs starts nothing new.
    auto first{db.CompactFullAsync()};
    auto second{db.CompactFullAsync()};
    // Reopening takes the compaction's lock, so it never closes the database under it.
    db.ResizeCache(4 << 20);
    first.wait();
    second.wait();
    size_t started{0};
    for (const auto& line : log.Lines()) {
        if (line.find("Starting chainstate compaction of " + PathToString(path)) != std::string::npos) ++started;
    }
    EXPECT_EQ(started, 1u);
    EXPECT_GT(db.EstimateSize(), 0u);
    EXPECT_EQ(db.GetBestBlock(), Hash(1));
    EXPECT_EQ(db.GetCoin(coins.begin()->first), coins.begin()->second);
    // A finished compaction does not block a new one.
    db.CompactFullAsync().wait();
}

TEST(CoinsDBTest, ResizeKeepsMemoryOnlyDatabase)
{
    CCoinsViewDB db{MemoryParams(), {}};
    FastRandomContext rng{/*deterministic=*/true};
    const auto coins{RandomCoins(rng, 20)};
    WriteDown(db, coins, {}, Hash(1));
    db.ResizeCache(8 << 20);
    EXPECT_EQ(ReadAll(db), coins);
}

TEST(CoinsDBTest, FailedReopenNeverLeavesANullDatabase)
{
    test::TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    CCoinsViewDB db{DiskParams(path), {}};
    WriteDown(db, {}, {}, Hash(1));
    // Damage the file that names the database's manifest: no reopen can work now.
    std::ofstream{path / "CURRENT", std::ios::trunc} << "garbage";
    test::LogCapture log;
    EXPECT_THROW(db.ResizeCache(2 << 20), dbwrapper_error);
    // Every later use is a clean, fatal database error.
    try {
        (void)db.GetBestBlock();
        ADD_FAILURE() << "no exception";
    } catch (const dbwrapper_error& e) {
        EXPECT_STREQ(e.what(), "Coin database is closed: reopening it failed");
    }
    EXPECT_THROW((void)db.GetCoin(COutPoint{}), dbwrapper_error);
    EXPECT_THROW(WriteDown(db, {}, {}, Hash(2)), dbwrapper_error);
}

TEST(CoinsDBTest, Options)
{
    const auto read = [](const std::vector<std::string>& words) {
        ArgsManager args;
        args.AddArg("-dbbatchsize", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        args.AddArg("-dbcrashratio", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
        std::vector<const char*> argv{"quentad"};
        for (const auto& w : words) argv.push_back(w.c_str());
        std::string error;
        EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        CoinsViewOptions options;
        node::ReadCoinsViewArgs(args, options);
        return options;
    };
    const CoinsViewOptions defaults{read({})};
    EXPECT_EQ(defaults.batch_write_bytes, 33'554'432u);
    EXPECT_EQ(defaults.simulate_crash_ratio, 0);
    const CoinsViewOptions set{read({"-dbbatchsize=1000", "-dbcrashratio=5"})};
    EXPECT_EQ(set.batch_write_bytes, 1000u);
    EXPECT_EQ(set.simulate_crash_ratio, 5);
}

} // namespace
