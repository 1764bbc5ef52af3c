// Loading a UTXO snapshot of one million coins (500,000 transactions with two
// P2PKH outputs each) into a new snapshot chainstate, against filling a coins
// cache over a coins database with the same coins and flushing it, in the same
// run. Both databases lie in temporary directories on disk with the same
// cache budgets. Loading does more: it parses the file, flushes the coins and
// then hashes the whole database to check the snapshot.
//
// Counter vs_reference: the fill-and-flush time over the load time, the median
// of the rounds (target: at least 0.5, loading at least half as fast).
#include <coins.h>
#include <crypto/sha256.h>
#include <node/utxo_snapshot.h>
#include <random.h>
#include <streams.h>
#include <test/util/chain_harness.h>
#include <test/util/utxo_snapshot.h>
#include <txdb_coins.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t TRANSACTIONS{500'000};
constexpr uint32_t OUTPUTS_PER_TRANSACTION{2};
constexpr size_t CACHE_BYTES{size_t{1} << 30};
constexpr size_t DB_CACHE_BYTES{8 << 20};

/** The coins, grouped by transaction, the snapshot file holding them, and the snapshot's base block. */
struct Snapshot {
    std::vector<std::pair<COutPoint, Coin>> coins;
    std::filesystem::path dir{std::filesystem::temp_directory_path() / ("quenta-bench-snapshot-" + std::to_string(getpid()))};
    std::filesystem::path file{dir / "snapshot.dat"};
    CBlock base;
    uint256 utxo_hash;

    Snapshot()
    {
        std::filesystem::create_directories(dir);
        {
            test::ChainHarness source;
            base = source.Mine();
        }
        FastRandomContext rng{/*deterministic=*/true};
        for (size_t t{0}; t < TRANSACTIONS; ++t) {
            uint256 hash;
            rng.FillBytes(hash);
            const Txid txid{Txid::FromUint256(hash)};
            for (uint32_t n{0}; n < OUTPUTS_PER_TRANSACTION; ++n) {
                std::vector<unsigned char> key_hash(20);
                for (auto& b : key_hash) b = static_cast<unsigned char>(rng.NextBits(8));
                const CScript script{CScript{} << OP_DUP << OP_HASH160 << key_hash << OP_EQUALVERIFY << OP_CHECKSIG};
                coins.emplace_back(COutPoint{txid, n}, Coin{CTxOut{static_cast<CAmount>(rng.NextBelow(1'000'000'000)), script}, 1, false});
            }
        }

        const std::string bytes{test::EncodeSnapshot(
            node::SnapshotMetadata{CChainParams::MakeRegTest({})->MessageStart(), base.GetHash(), coins.size()}, coins)};
        AutoFile out{OpenCFile(file, "wb")};
        out.write(std::as_bytes(std::span{bytes}));
        Assert(out.fclose() == 0);
        utxo_hash = test::CoinsContentHash(coins);
    }
    ~Snapshot()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    /** The reference work: every coin into a cache over a new database, then one flush. */
    std::unique_ptr<CCoinsViewDB> FillAndFlush(const std::filesystem::path& path) const
    {
        std::filesystem::remove_all(path);
        auto db{std::make_unique<CCoinsViewDB>(DBParams{.path = path, .cache_size_bytes = DB_CACHE_BYTES, .obfuscate_values = true},
                                               CoinsViewOptions{})};
        CCoinsViewCache cache{db.get()};
        for (const auto& [outpoint, coin] : coins) cache.EmplaceCoinUnchecked(outpoint, Coin{coin});
        cache.SetBestBlock(base.GetHash());
        cache.Flush(/*reallocate=*/true);
        return db;
    }
};

const Snapshot& TheSnapshot()
{
    // The node picks its SHA-256 implementation at start-up; the hash check of a load depends on it.
    SHA256AutoDetect();
    static const Snapshot snapshot;
    return snapshot;
}

/** A node that knows the base header and accepts exactly this snapshot. */
std::unique_ptr<test::ChainHarness> HeadersOnlyNode(const Snapshot& snapshot)
{
    test::ChainHarnessOptions options;
    options.assumeutxo_entries = std::vector<AssumeutxoEntry>{
        {.height = 1, .utxo_hash = snapshot.utxo_hash, .chain_tx_count = 2, .block_hash = snapshot.base.GetHash()}};
    options.coins_on_disk = true;
    options.coins_cache_bytes = CACHE_BYTES;
    auto node{std::make_unique<test::ChainHarness>(std::move(options))};
    {
        LOCK(::cs_main);
        node->chainman->m_total_coinstip_cache = CACHE_BYTES;
        node->chainman->m_total_coinsdb_cache = DB_CACHE_BYTES;
        node->chainstate().ResizeCoinsCaches(CACHE_BYTES, DB_CACHE_BYTES);
    }
    SetMockTime(snapshot.base.nTime + 60);
    BlockValidationState state;
    const CBlockHeader header{snapshot.base.GetBlockHeader()};
    Assert(node->chainman->ProcessNewBlockHeaders({&header, 1}, /*min_pow_checked=*/true, state));
    return node;
}

void SnapshotLoadMillion(benchmark::State& state)
{
    const Snapshot& snapshot{TheSnapshot()};
    std::vector<double> ratios;
    for (auto _ : state) {
        const auto time{[](auto&& work) {
            const auto start{Clock::now()};
            work();
            return std::chrono::duration<double>(Clock::now() - start).count();
        }};
        const double reference{time([&] { (void)snapshot.FillAndFlush(snapshot.dir / "reference"); })};

        const auto node{HeadersOnlyNode(snapshot)};
        AutoFile file{OpenCFile(snapshot.file, "rb")};
        node::SnapshotMetadata metadata{{node::SNAPSHOT_VERSION}, node->params->MessageStart()};
        file >> metadata;
        bool loaded{false};
        const double ours{time([&] { loaded = bool{node->chainman->ActivateSnapshot(file, metadata, /*in_memory=*/false)}; })};
        if (!loaded) {
            state.SkipWithError("the snapshot was not loaded");
            break;
        }
        ratios.push_back(reference / ours);
        state.SetIterationTime(ours);
    }
    if (ratios.empty()) return;
    std::ranges::sort(ratios);
    state.counters["vs_reference"] = ratios[ratios.size() / 2];
    state.counters["lowest"] = ratios.front();
    state.counters["highest"] = ratios.back();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * snapshot.coins.size()));
}
BENCHMARK(SnapshotLoadMillion)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

} // namespace
