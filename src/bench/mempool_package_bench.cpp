// Package acceptance and the mempool update after a reorganisation, each
// against a reference measured in the same run.
//
// MempoolPackageAccept: one-parent-one-child packages (a parent paying
// nothing, a child paying for both) into a pool holding 100,000 entries.
// Counters: package/s; median and p99 latency per ProcessNewPackage call and
// their ratio (target: at most 3); pair_us, the cost of accepting a
// fee-paying parent and then its child one by one (the reference); and
// package_vs_pair, the package's cost over the pair's (target: at most 2).
//
// MempoolReorgUpdate/N: N blocks of BLOCK_SPENDS spends disconnected from a
// chain whose pool holds 100,000 entries; reorg_ms is the time of
// MaybeUpdateMempoolForReorg bringing their transactions back, readd_ms the
// time of accepting the same transactions with the limits bypassed (the
// reference), reorg_vs_readd their ratio (target: at most 1.5).
#include <bench/mempool_fill.h>

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/mempool_removal_reason.h>
#include <mempool_accept.h>
#include <mempool_package_accept.h>
#include <random.h>
#include <test/util/chain_harness.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PACKAGES{2'000};
constexpr int FULL_POOL_ENTRIES{100'000};
/** Spends of one-input, one-output transactions in a block of about the full weight. */
constexpr int BLOCK_SPENDS{9'000};
constexpr CAmount VALUE{COIN};

std::unique_ptr<CTxMemPool> MakeFullPool()
{
    bilingual_str error;
    auto pool{std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error)};
    FastRandomContext rng{/*deterministic=*/true};
    for (int i{0}; i < FULL_POOL_ENTRIES; ++i) {
        bench::AddDirectly(*pool, bench::Filler(rng), 1000 + static_cast<CAmount>(rng.NextBelow(50'000)));
    }
    return pool;
}

/** Confirms fan-out transactions with `count` outputs of VALUE to P2WSH(OP_TRUE) in all; their outputs. */
std::vector<test::SpendableOutput> ConfirmedOutputs(test::ChainHarness& harness, int count)
{
    constexpr int FAN_OUTPUTS{2'000};
    // Ten fans stay below the block weight limit.
    constexpr size_t FANS_PER_BLOCK{10};
    const std::vector<CBlock> mined{harness.MineCoinbases(101 + count / FAN_OUTPUTS)};
    std::vector<CTransactionRef> fans;
    for (int f{0}; f * FAN_OUTPUTS < count; ++f) {
        fans.push_back(MakeTransactionRef(test::SpendOpTrue({test::ChainHarness::MinerOutput(mined[f])},
                                                            std::vector<CTxOut>(FAN_OUTPUTS, CTxOut{VALUE, test::OpTrueOutputScript()}))));
    }
    for (size_t first{0}; first < fans.size(); first += FANS_PER_BLOCK) {
        harness.Mine({fans.begin() + first, fans.begin() + std::min(first + FANS_PER_BLOCK, fans.size())});
    }
    std::vector<test::SpendableOutput> outputs;
    for (const CTransactionRef& fan : fans) {
        for (uint32_t n{0}; n < fan->vout.size(); ++n) outputs.push_back({{fan->GetHash(), n}, fan->vout[n]});
    }
    return outputs;
}

CTransactionRef Spend(const test::SpendableOutput& coin, CAmount fee)
{
    return MakeTransactionRef(test::SpendOpTrue({coin}, {CTxOut{coin.out.nValue - fee, test::OpTrueOutputScript()}}));
}

test::SpendableOutput OutputOf(const CTransactionRef& tx) { return {{tx->GetHash(), 0}, tx->vout[0]}; }

double Us(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

void MempoolPackageAccept(benchmark::State& state)
{
    const std::unique_ptr<CTxMemPool> pool{MakeFullPool()};
    test::ChainHarness harness{{.mempool = pool.get()}};
    const std::vector<test::SpendableOutput> coins{ConfirmedOutputs(harness, 2 * PACKAGES)};

    for (auto _ : state) {
        std::vector<double> package_us;
        for (int i{0}; i < PACKAGES; ++i) {
            const CTransactionRef parent{Spend(coins[i], 0)};
            const Package package{parent, Spend(OutputOf(parent), 2000)};
            const auto start{Clock::now()};
            const bool accepted{WITH_LOCK(::cs_main, return ProcessNewPackage(harness.chainstate(), *pool, package, false, std::nullopt)
                                                             .m_state.IsValid())};
            package_us.push_back(Us(start));
            if (!accepted) state.SkipWithError("a package was not accepted");
        }
        std::vector<double> pair_us;
        for (int i{PACKAGES}; i < 2 * PACKAGES; ++i) {
            const CTransactionRef parent{Spend(coins[i], 1000)};
            const CTransactionRef child{Spend(OutputOf(parent), 1000)};
            const auto start{Clock::now()};
            bool accepted{true};
            for (const CTransactionRef& tx : {parent, child}) {
                accepted &= WITH_LOCK(::cs_main, return AcceptToMemoryPool(harness.chainstate(), tx, GetTimeSeconds(), false, false)
                                                           .m_result_type == MempoolAcceptResult::ResultType::ACCEPTED);
            }
            pair_us.push_back(Us(start));
            if (!accepted) state.SkipWithError("a pair was not accepted");
        }
        const double median{bench::Percentile(package_us, 0.5)};
        const double p99{bench::Percentile(package_us, 0.99)};
        const double pair_median{bench::Percentile(pair_us, 0.5)};
        double total_us{0};
        for (const double us : package_us) total_us += us;
        state.counters["package/s"] = PACKAGES / (total_us / 1e6);
        state.counters["median_us"] = median;
        state.counters["p99_us"] = p99;
        state.counters["p99_vs_median"] = p99 / median;
        state.counters["pair_us"] = pair_median;
        state.counters["package_vs_pair"] = median / pair_median;
    }
}

void MempoolReorgUpdate(benchmark::State& state)
{
    const int blocks{static_cast<int>(state.range(0))};
    const std::unique_ptr<CTxMemPool> pool{MakeFullPool()};
    test::ChainHarness harness{{.mempool = pool.get()}};
    const std::vector<test::SpendableOutput> coins{ConfirmedOutputs(harness, blocks * BLOCK_SPENDS)};
    std::vector<CTransactionRef> confirmed;
    for (int b{0}; b < blocks; ++b) {
        std::vector<CTransactionRef> txs;
        for (int i{0}; i < BLOCK_SPENDS; ++i) txs.push_back(Spend(coins[b * BLOCK_SPENDS + i], 1000));
        harness.Mine(txs);
        confirmed.insert(confirmed.end(), txs.begin(), txs.end());
    }

    for (auto _ : state) {
        double reorg_us{0};
        {
            LOCK(::cs_main);
            Chainstate& chainstate{harness.chainstate()};
            DisconnectedBlockTransactions disconnected{MAX_DISCONNECTED_TX_POOL_BYTES * static_cast<size_t>(blocks)};
            BlockValidationState block_state;
            for (int b{0}; b < blocks; ++b) {
                if (!chainstate.DisconnectTip(block_state, &disconnected)) state.SkipWithError("disconnection failed");
            }
            const auto start{Clock::now()};
            chainstate.MaybeUpdateMempoolForReorg(disconnected, /*add_back=*/true);
            reorg_us = Us(start);
            // The reference: the same transactions accepted one by one, limits bypassed.
            LOCK(pool->cs_mempool);
            for (const CTransactionRef& tx : confirmed) pool->RemoveWithDescendants(*tx, MemPoolRemovalReason::REORG);
        }
        const auto start{Clock::now()};
        {
            LOCK(::cs_main);
            for (const CTransactionRef& tx : confirmed) {
                if (AcceptToMemoryPool(harness.chainstate(), tx, GetTimeSeconds(), /*bypass_limits=*/true, false).m_result_type !=
                    MempoolAcceptResult::ResultType::ACCEPTED) {
                    state.SkipWithError("a transaction did not return");
                }
            }
        }
        const double readd_us{Us(start)};
        state.counters["reorg_ms"] = reorg_us / 1e3;
        state.counters["readd_ms"] = readd_us / 1e3;
        state.counters["reorg_vs_readd"] = reorg_us / readd_us;
    }
}

} // namespace

BENCHMARK(MempoolPackageAccept)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolReorgUpdate)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
