// Mempool acceptance of signed one-input, one-output P2WPKH spends of chain
// coins, into an empty pool and into a pool already holding 100,000 entries.
//
// Counters, all measured in the same run:
//   empty_tx/s, full_tx/s: acceptances per second (each one AcceptToMemoryPool
//            call, cs_main taken per call);
//   full_vs_empty: the full pool's rate over the empty pool's (target: at least 0.8);
//   *_median_us, *_p99_us, *_p99_vs_median: latency per call (target for the
//            ratio: at most 3);
//   *_cs_main_us: mean time per call with cs_main held;
//   accept_vs_verify: the acceptance rate into the empty pool over the rate
//            of verifying the same transactions' scripts alone, with a fresh
//            cache (target: at least 0.5);
//   pool_only_us, pool_only_share: the pool's part alone (stage the entry,
//            check the cluster limits, apply with its 375,000-unit
//            linearization work) per transaction on the full pool, and its
//            share of one acceptance into that pool.
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <input_script_checks.h>
#include <key.h>
#include <mempool_accept.h>
#include <policy/policy.h>
#include <random.h>
#include <script/sighash.h>
#include <test/util/chain_harness.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SPENDS{2'000};
constexpr int FAN_OUTPUTS{2'000};
constexpr int FULL_POOL_ENTRIES{100'000};
constexpr CAmount VALUE{COIN};

std::unique_ptr<CTxMemPool> MakePool()
{
    bilingual_str error;
    return std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
}

/** An unrelated P2WPKH-shaped transaction over a made-up coin, for filling a pool directly. */
CTransactionRef Filler(FastRandomContext& rng)
{
    CMutableTransaction mtx;
    uint256 hash;
    rng.FillBytes(std::span{hash.data(), hash.size()});
    CTxIn& in{mtx.vin.emplace_back(COutPoint{Txid::FromUint256(hash), 0})};
    in.scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    std::vector<unsigned char> program(20);
    rng.FillBytes(program);
    mtx.vout.emplace_back(10'000, CScript{} << OP_0 << program);
    return MakeTransactionRef(std::move(mtx));
}

/** Stages, checks and applies one filler: the pool's own part of an acceptance. */
void AddDirectly(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee)
{
    LOCK(pool.cs_mempool);
    const auto changeset{pool.OpenChangeSet()};
    changeset->StageAddition(tx, fee, GetTimeSeconds(), 1, pool.CurrentSequence(), false, 0, LockPoints{});
    if (changeset->CheckClusterLimits()) changeset->Apply();
}

struct Latencies {
    std::vector<double> call_us;
    double locked_us{0};
    double total_s{0};
};

double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

/** Accepts every transaction into the chainstate's current pool, one call each; the latencies. */
Latencies AcceptAll(test::ChainHarness& harness, const std::vector<CTransactionRef>& txs, benchmark::State& state)
{
    Latencies lat;
    for (const CTransactionRef& tx : txs) {
        const auto start{Clock::now()};
        Clock::time_point locked;
        bool accepted;
        {
            LOCK(::cs_main);
            locked = Clock::now();
            accepted = AcceptToMemoryPool(harness.chainstate(), tx, GetTimeSeconds(), false, false).m_result_type ==
                       MempoolAcceptResult::ResultType::ACCEPTED;
        }
        const auto end{Clock::now()};
        if (!accepted) state.SkipWithError("a spend was not accepted");
        lat.call_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        lat.locked_us += std::chrono::duration<double, std::micro>(end - locked).count();
        lat.total_s += std::chrono::duration<double>(end - start).count();
    }
    lat.locked_us /= static_cast<double>(txs.size());
    return lat;
}

void Report(benchmark::State& state, const char* prefix, const Latencies& lat)
{
    const std::string p{prefix};
    const double median{Percentile(lat.call_us, 0.5)};
    const double p99{Percentile(lat.call_us, 0.99)};
    state.counters[p + "_tx/s"] = static_cast<double>(lat.call_us.size()) / lat.total_s;
    state.counters[p + "_median_us"] = median;
    state.counters[p + "_p99_us"] = p99;
    state.counters[p + "_p99_vs_median"] = p99 / median;
    state.counters[p + "_cs_main_us"] = lat.locked_us;
}

void MempoolAcceptP2wpkh(benchmark::State& state)
{
    const std::unique_ptr<CTxMemPool> empty_pool{MakePool()};
    const std::unique_ptr<CTxMemPool> full_pool{MakePool()};
    test::ChainHarness harness{{.mempool = empty_pool.get()}};
    const CKey& key{test::FundKey()};
    const CScript p2wpkh{test::P2wpkhOutputScript(key)};

    // Coins: fan-out transactions of P2WPKH outputs, confirmed.
    const std::vector<CBlock> mined{harness.MineCoinbases(101 + 2 * SPENDS / FAN_OUTPUTS)};
    std::vector<CTransactionRef> fans;
    for (int f{0}; f * FAN_OUTPUTS < 2 * SPENDS; ++f) {
        fans.push_back(MakeTransactionRef(test::SpendOpTrue({test::ChainHarness::MinerOutput(mined[f])},
                                                            std::vector<CTxOut>(FAN_OUTPUTS, CTxOut{VALUE, p2wpkh}))));
    }
    harness.Mine(fans);

    std::vector<CTransactionRef> spends;
    for (int i{0}; i < 2 * SPENDS; ++i) {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{fans[i / FAN_OUTPUTS]->GetHash(), static_cast<uint32_t>(i % FAN_OUTPUTS)});
        tx.vout.emplace_back(VALUE - 1000, test::OpTrueOutputScript());
        test::SignP2wpkh(tx, key, {CTxOut{VALUE, p2wpkh}});
        spends.push_back(MakeTransactionRef(std::move(tx)));
    }
    const std::vector<CTransactionRef> into_empty(spends.begin(), spends.begin() + SPENDS);
    const std::vector<CTransactionRef> into_full(spends.begin() + SPENDS, spends.end());

    FastRandomContext rng{/*deterministic=*/true};
    for (int i{0}; i < FULL_POOL_ENTRIES; ++i) AddDirectly(*full_pool, Filler(rng), 1000 + static_cast<CAmount>(rng.NextBelow(50'000)));

    for (auto _ : state) {
        const Latencies empty{AcceptAll(harness, into_empty, state)};
        WITH_LOCK(::cs_main, harness.chainstate().m_mempool = full_pool.get());
        const Latencies full{AcceptAll(harness, into_full, state)};
        WITH_LOCK(::cs_main, harness.chainstate().m_mempool = empty_pool.get());
        Report(state, "empty", empty);
        Report(state, "full", full);
        state.counters["full_vs_empty"] = state.counters["full_tx/s"] / state.counters["empty_tx/s"];

        // The same scripts verified alone, with caches that know none of them.
        ValidationCache fresh{size_t{1} << 20, size_t{1} << 20};
        CCoinsViewCache coins{&CoinsViewEmpty::Get()};
        for (const CTransactionRef& tx : into_empty) coins.AddCoin(tx->vin[0].prevout, Coin{CTxOut{VALUE, p2wpkh}, 1, false}, false);
        const auto verify_start{Clock::now()};
        {
            LOCK(::cs_main);
            for (const CTransactionRef& tx : into_empty) {
                TxValidationState tx_state;
                PrecomputedTransactionData txdata;
                if (!CheckInputScripts(*tx, tx_state, coins, POLICY_SCRIPT_FLAGS, false, false, txdata, fresh)) {
                    state.SkipWithError("a spend did not verify");
                }
            }
        }
        const double verify_rate{SPENDS / std::chrono::duration<double>(Clock::now() - verify_start).count()};
        state.counters["verify_only_tx/s"] = verify_rate;
        state.counters["accept_vs_verify"] = state.counters["empty_tx/s"] / verify_rate;

        // The pool's part alone, on the full pool.
        const auto pool_start{Clock::now()};
        for (int i{0}; i < SPENDS; ++i) AddDirectly(*full_pool, Filler(rng), 5000);
        const double pool_only_us{std::chrono::duration<double, std::micro>(Clock::now() - pool_start).count() / SPENDS};
        state.counters["pool_only_us"] = pool_only_us;
        state.counters["pool_only_share"] = pool_only_us / (full.total_s * 1e6 / SPENDS);
    }
}

} // namespace

BENCHMARK(MempoolAcceptP2wpkh)->Iterations(1)->Unit(benchmark::kMillisecond);
