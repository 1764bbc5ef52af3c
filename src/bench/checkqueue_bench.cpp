// The script-check queue and the script-execution cache.
//
// CheckQueueScaling runs fixed-cost dummy checks through a queue with 3, 7
// and 15 workers plus the completing thread, added 2 or 100 at a time (small
// and large transactions), against the completing thread alone in the same
// run; "speedup" is the ratio of their rates (the target with 15 workers on an
// otherwise idle 16-core machine: at least 12).
//
// ScriptCacheHit checks a P2WPKH spend whose transaction is in the
// script-execution cache, against the same check uncached (the signature
// cache not filled either) in the same run; "hit/uncached" is the ratio of
// their times (the target: at most 1/20).
#include <checkqueue.h>
#include <coins.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <input_script_checks.h>
#include <key.h>
#include <kernel/cs_main.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/** A check that hashes a 64-byte block a fixed number of times: a few microseconds of work. */
struct FixedCostCheck {
    std::optional<int> operator()() const
    {
        std::array<unsigned char, 64> data{};
        for (int i{0}; i < 64; ++i) {
            CSHA256{}.Write(data.data(), data.size()).Finalize(data.data());
        }
        benchmark::DoNotOptimize(data);
        return std::nullopt;
    }
};

/** One block's worth of checks added `per_add` at a time (one transaction's inputs) through a lease; the time it took. */
Clock::duration RunBlock(CCheckQueue<FixedCostCheck>& queue, int checks, int per_add)
{
    const auto start{Clock::now()};
    CheckQueueLease lease{queue};
    for (int added{0}; added < checks; added += per_add) lease.Add(std::vector<FixedCostCheck>(per_add));
    if (lease.Complete()) throw std::logic_error("a dummy check failed");
    return Clock::now() - start;
}

void CheckQueueScaling(benchmark::State& state)
{
    constexpr int CHECKS{4000};
    CCheckQueue<FixedCostCheck> alone{SCRIPT_CHECK_BATCH_LIMIT, 0};
    const int workers{static_cast<int>(state.range(0))};
    const int per_add{static_cast<int>(state.range(1))};
    CCheckQueue<FixedCostCheck> parallel{SCRIPT_CHECK_BATCH_LIMIT, workers};
    Clock::duration alone_time{};
    Clock::duration parallel_time{};
    for (auto _ : state) {
        alone_time += RunBlock(alone, CHECKS, per_add);
        parallel_time += RunBlock(parallel, CHECKS, per_add);
    }
    const double blocks{static_cast<double>(state.iterations())};
    state.counters["us/block_1_thread"] = std::chrono::duration<double, std::micro>(alone_time).count() / blocks;
    state.counters["us/block_with_workers"] = std::chrono::duration<double, std::micro>(parallel_time).count() / blocks;
    state.counters["speedup"] = std::chrono::duration<double>(alone_time) / std::chrono::duration<double>(parallel_time);
}
BENCHMARK(CheckQueueScaling)
    ->ArgsProduct({{3, 7, 15}, {2, 100}})
    ->ArgNames({"workers", "per_add"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr uint32_t SCRIPT_CACHE_BATCH{200};
constexpr CAmount AMOUNT{100'000};
constexpr script_verify_flags FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY |
                                    SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
                                    SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};

/** A signed P2WPKH spend of a coin that `coins` holds. */
CTransaction P2wpkhSpend(CCoinsViewCache& coins)
{
    const CKey key{MakeRandomKey()};
    const CPubKey pub{key.GetPubKey()};
    const CKeyID id{pub.GetKeyId()};
    const COutPoint prevout{Txid::FromUint256(uint256::FromHex(std::string(64, '5')).value()), 0};
    coins.AddCoin(prevout, Coin{CTxOut{AMOUNT, CScript{} << OP_0 << std::span{id.data(), 20}}, 1, false}, false);
    CMutableTransaction tx;
    tx.vin.emplace_back(prevout);
    tx.vout.emplace_back(AMOUNT - 500, CScript{} << OP_TRUE);
    const CScript script_code{CScript{} << OP_DUP << OP_HASH160 << std::span{id.data(), 20} << OP_EQUALVERIFY << OP_CHECKSIG};
    std::vector<unsigned char> sig;
    key.SignECDSA(SignatureHash(script_code, tx, 0, SIGHASH_ALL, AMOUNT, SigVersion::WITNESS_V0), sig);
    sig.push_back(SIGHASH_ALL);
    tx.vin[0].scriptWitness.stack = {sig, std::vector<unsigned char>(pub.data(), pub.data() + pub.size())};
    return CTransaction{tx};
}

void ScriptCacheHit(benchmark::State& state)
{
    const EccContextHolder ecc;
    CoinsViewEmpty empty;
    CCoinsViewCache coins{&empty};
    // `cold` never stores a result, so every check through it verifies; `warm` holds the transaction.
    ValidationCache cold{1 << 20, 1 << 20};
    ValidationCache warm{1 << 20, 1 << 20};
    LOCK(::cs_main);
    const CTransaction tx{P2wpkhSpend(coins)};
    // Each check gets fresh digests, as a transaction seen for the first time does.
    const auto check{[&](ValidationCache& cache, bool store_full_result) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        PrecomputedTransactionData txdata;
        TxValidationState tx_state;
        if (!CheckInputScripts(tx, tx_state, coins, FLAGS, /*store_signatures=*/false, store_full_result, txdata, cache)) {
            throw std::logic_error(tx_state.ToString());
        }
    }};
    check(warm, /*store_full_result=*/true);
    Clock::duration uncached_time{};
    Clock::duration hit_time{};
    for (auto _ : state) {
        auto start{Clock::now()};
        for (uint32_t i{0}; i < SCRIPT_CACHE_BATCH; ++i) check(cold, /*store_full_result=*/false);
        uncached_time += Clock::now() - start;
        start = Clock::now();
        for (uint32_t i{0}; i < SCRIPT_CACHE_BATCH; ++i) check(warm, /*store_full_result=*/true);
        hit_time += Clock::now() - start;
    }
    const double checks{static_cast<double>(state.iterations()) * SCRIPT_CACHE_BATCH};
    state.counters["ns/uncached"] = std::chrono::duration<double, std::nano>(uncached_time).count() / checks;
    state.counters["ns/hit"] = std::chrono::duration<double, std::nano>(hit_time).count() / checks;
    state.counters["hit/uncached"] = std::chrono::duration<double>(hit_time) / std::chrono::duration<double>(uncached_time);
}
BENCHMARK(ScriptCacheHit);

} // namespace
