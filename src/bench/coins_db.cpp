// Writing one million coins down to the chainstate database, against writing
// the same key-value pairs with plain LevelDB batches of the same size, in the
// same run. Both databases live in a temporary directory on disk, have the
// same cache split and no compression; each iteration starts from an empty
// database. Rates are in coins per second.
#include <coins.h>
#include <dbwrapper.h>
#include <random.h>
#include <streams.h>
#include <txdb_coins.h>

#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr size_t COINS{1'000'000};
constexpr size_t CACHE_BYTES{64 << 20};

struct CoinSet {
    std::vector<std::pair<COutPoint, Coin>> coins;
    //! The same records as the database stores them (values without obfuscation).
    std::vector<std::pair<std::string, std::string>> records;

    CoinSet()
    {
        FastRandomContext rng{/*deterministic=*/true};
        coins.reserve(COINS);
        records.reserve(COINS);
        for (size_t i{0}; i < COINS; ++i) {
            uint256 hash;
            rng.FillBytes(hash);
            const COutPoint outpoint{Txid::FromUint256(hash), static_cast<uint32_t>(rng.NextBelow(4))};
            CScript script;
            script << OP_DUP << OP_HASH160;
            std::vector<unsigned char> key_hash(20);
            for (auto& b : key_hash) b = static_cast<unsigned char>(rng.NextBits(8));
            script << key_hash << OP_EQUALVERIFY << OP_CHECKSIG;
            Coin coin{CTxOut{static_cast<CAmount>(rng.NextBelow(1'000'000'000)), script}, 700'000, false};

            DataStream key;
            key << uint8_t{'C'} << outpoint.hash << Using<VarIntFormatter<>>(outpoint.n);
            DataStream value;
            value << coin;
            records.emplace_back(key.str(), value.str());
            coins.emplace_back(outpoint, std::move(coin));
        }
    }
};

const CoinSet& Coins()
{
    static const CoinSet set;
    return set;
}

std::filesystem::path BenchDir(const std::string& name)
{
    return std::filesystem::temp_directory_path() / ("quenta-bench-" + name + "-" + std::to_string(getpid()));
}

void CoinsDBFlushMillion(benchmark::State& state)
{
    const CoinSet& set{Coins()};
    const auto dir{BenchDir("coinsdb")};
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        auto db{std::make_unique<CCoinsViewDB>(DBParams{.path = dir, .cache_size_bytes = CACHE_BYTES, .obfuscate_values = true},
                                               CoinsViewOptions{})};
        auto cache{std::make_unique<CCoinsViewCache>(db.get())};
        for (const auto& [outpoint, coin] : set.coins) cache->AddCoin(outpoint, Coin{coin}, false);
        cache->SetBestBlock(uint256{std::vector<unsigned char>(32, 1)});
        state.ResumeTiming();
        cache->Flush(/*reallocate=*/false);
        state.PauseTiming();
        cache.reset();
        db.reset();
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * COINS));
}
BENCHMARK(CoinsDBFlushMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

void RawLevelDBBatchesMillion(benchmark::State& state)
{
    const CoinSet& set{Coins()};
    const auto dir{BenchDir("rawleveldb")};
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        const std::unique_ptr<leveldb::Cache> block_cache{leveldb::NewLRUCache(CACHE_BYTES / 2)};
        leveldb::Options options;
        options.create_if_missing = true;
        options.compression = leveldb::kNoCompression;
        options.block_cache = block_cache.get();
        options.write_buffer_size = CACHE_BYTES / 4;
        options.max_file_size = DBWRAPPER_MAX_FILE_SIZE;
        options.paranoid_checks = true;
        leveldb::DB* raw{nullptr};
        if (!leveldb::DB::Open(options, dir.string(), &raw).ok()) {
            state.SkipWithError("cannot open the database");
            break;
        }
        std::unique_ptr<leveldb::DB> db{raw};
        state.ResumeTiming();
        leveldb::WriteBatch batch;
        for (const auto& [key, value] : set.records) {
            batch.Put(key, value);
            if (batch.ApproximateSize() > DEFAULT_DB_BATCH_SIZE) {
                (void)db->Write(leveldb::WriteOptions{}, &batch);
                batch.Clear();
            }
        }
        leveldb::WriteOptions synced;
        synced.sync = true;
        (void)db->Write(synced, &batch);
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * COINS));
}
BENCHMARK(RawLevelDBBatchesMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
