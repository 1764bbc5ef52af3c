// The coins cache: adding, fetching (hits in the map, misses that load from a
// base cache) and spending coins, and a write-down of many dirty entries into
// a parent cache. Rates are in items per second.
#include <coins.h>
#include <random.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr size_t COINS{100'000};

struct CoinSet {
    std::vector<COutPoint> outpoints;
    std::vector<Coin> coins;

    CoinSet()
    {
        FastRandomContext rng{/*deterministic=*/true};
        outpoints.reserve(COINS);
        coins.reserve(COINS);
        for (size_t i{0}; i < COINS; ++i) {
            uint256 hash;
            rng.FillBytes(hash);
            outpoints.emplace_back(Txid::FromUint256(hash), static_cast<uint32_t>(rng.NextBelow(4)));
            // A pay-to-key-hash sized script: stored inline.
            CScript script;
            for (int b{0}; b < 25; ++b) script.push_back(static_cast<unsigned char>(rng.NextBits(8)));
            coins.emplace_back(CTxOut{static_cast<CAmount>(rng.NextBelow(1'000'000'000)), script}, 100, false);
        }
    }
};

const CoinSet& Coins()
{
    static const CoinSet set;
    return set;
}

void CoinsCacheAddCoin(benchmark::State& state)
{
    const CoinSet& set{Coins()};
    for (auto _ : state) {
        CCoinsViewCache cache{&CoinsViewEmpty::Get()};
        for (size_t i{0}; i < COINS; ++i) cache.AddCoin(set.outpoints[i], Coin{set.coins[i]}, false);
        benchmark::DoNotOptimize(cache.GetCacheSize());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * COINS));
}
BENCHMARK(CoinsCacheAddCoin)->Unit(benchmark::kMillisecond);

void CoinsCacheFetchHit(benchmark::State& state)
{
    const CoinSet& set{Coins()};
    CCoinsViewCache cache{&CoinsViewEmpty::Get()};
    for (size_t i{0}; i < COINS; ++i) cache.AddCoin(set.outpoints[i], Coin{set.coins[i]}, false);
    for (auto _ : state) {
        for (size_t i{0}; i < COINS; ++i) benchmark::DoNotOptimize(cache.AccessCoin(set.outpoints[i]).out.nValue);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * COINS));
}
BENCHMARK(CoinsCacheFetchHit)->Unit(benchmark::kMillisecond);

void CoinsCacheFetchMiss(benchmark::State& state)
{
    // Every lookup misses the child and loads the coin from the parent cache.
    const CoinSet& set{Coins()};
    CCoinsViewCache parent{&CoinsViewEmpty::Get()};
    for (size_t i{0}; i < COINS; ++i) parent.AddCoin(set.outpoints[i], Coin{set.coins[i]}, false);
    for (auto _ : state) {
        CCoinsViewCache child{&parent};
        for (size_t i{0}; i < COINS; ++i) benchmark::DoNotOptimize(child.HaveCoin(set.outpoints[i]));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * COINS));
}
BENCHMARK(CoinsCacheFetchMiss)->Unit(benchmark::kMillisecond);

void CoinsCacheSpendCoin(benchmark::State& state)
{
    // Spending coins the cache holds clean: each entry becomes a DIRTY spent entry.
    const CoinSet& set{Coins()};
    CCoinsViewCache parent{&CoinsViewEmpty::Get()};
    for (size_t i{0}; i < COINS; ++i) parent.AddCoin(set.outpoints[i], Coin{set.coins[i]}, false);
    for (auto _ : state) {
        state.PauseTiming();
        auto child{std::make_unique<CCoinsViewCache>(&parent)};
        for (size_t i{0}; i < COINS; ++i) (void)child->HaveCoin(set.outpoints[i]);
        state.ResumeTiming();
        for (size_t i{0}; i < COINS; ++i) benchmark::DoNotOptimize(child->SpendCoin(set.outpoints[i]));
        state.PauseTiming();
        child.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * COINS));
}
BENCHMARK(CoinsCacheSpendCoin)->Unit(benchmark::kMillisecond);

void CoinsCacheFlushIntoParent(benchmark::State& state)
{
    const CoinSet& set{Coins()};
    for (auto _ : state) {
        state.PauseTiming();
        auto parent{std::make_unique<CCoinsViewCache>(&CoinsViewEmpty::Get())};
        auto child{std::make_unique<CCoinsViewCache>(parent.get())};
        for (size_t i{0}; i < COINS; ++i) child->AddCoin(set.outpoints[i], Coin{set.coins[i]}, false);
        child->SetBestBlock(uint256{std::vector<unsigned char>(32, 1)});
        state.ResumeTiming();
        child->Flush(/*reallocate=*/false);
        state.PauseTiming();
        child.reset();
        parent.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * COINS));
}
BENCHMARK(CoinsCacheFlushIntoParent)->Unit(benchmark::kMillisecond);

} // namespace
