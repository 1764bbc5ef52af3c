// Persistence and estimates over the full 300 MB mempool.
//
// `MempoolDump` times `DumpMempool` (without the final sync, which belongs to
// the disk, not to us) against a plain AutoFile writing the same bytes to the
// same directory, in alternating rounds. Figures: `vs_raw_write` = the raw
// write's time over the dump's (target at least 0.5), and `copy_fraction` =
// the time of the copy the dump makes under the pool lock over the dump's
// time (target at most 0.1).
//
// `MempoolLoad` submits 2,000 transactions to the pool of a regtest chain
// from a mempool file, and the same transactions through mempool acceptance
// straight from memory. Figure: `vs_accept` = the acceptance loop's time over
// the load's (target at least 0.8).
//
// `MempoolEstimateCached` builds one template for an estimate, then asks
// again on the same tip within the cache lifetime. Figure: `cached_fraction`
// = a cached estimate's time over an uncached one's (target at most 0.001).
#include <bench/full_mempool.h>
#include <chain.h>
#include <mempool_accept.h>
#include <node/mempool_persist.h>
#include <policy/fees/mempool_estimator.h>
#include <streams.h>
#include <test/util/chain_harness.h>
#include <test/util/temp_dir.h>
#include <util/check.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void MempoolDump(benchmark::State& state)
{
    const CTxMemPool& pool{*bench::GetFullPool().pool};
    const test::TempDir tmp;
    const fs::path dump_path{tmp.path() / "mempool.dat"};
    const fs::path raw_path{tmp.path() / "raw.dat"};
    Assert(node::DumpMempool(pool, dump_path, OpenCFile, /*skip_commit=*/true));
    std::string bytes;
    {
        std::ifstream in{dump_path, std::ios::binary};
        bytes.assign(std::istreambuf_iterator<char>{in}, {});
    }

    std::vector<double> vs_raw, copy_fraction;
    for (auto _ : state) {
        auto start{Clock::now()};
        {
            LOCK(pool.cs_mempool);
            benchmark::DoNotOptimize(pool.ListFeeDeltas());
            benchmark::DoNotOptimize(pool.InfoAll());
            benchmark::DoNotOptimize(pool.GetUnbroadcastTxs());
        }
        const double copy_seconds{SecondsSince(start)};

        start = Clock::now();
        Assert(node::DumpMempool(pool, dump_path, OpenCFile, /*skip_commit=*/true));
        const double dump_seconds{SecondsSince(start)};

        start = Clock::now();
        {
            AutoFile raw{OpenCFile(raw_path, "wb")};
            raw.write(std::as_bytes(std::span{bytes}));
            Assert(raw.fclose() == 0);
        }
        const double raw_seconds{SecondsSince(start)};

        vs_raw.push_back(raw_seconds / dump_seconds);
        copy_fraction.push_back(copy_seconds / dump_seconds);
    }
    state.counters["file_mb"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["vs_raw_write"] = Median(vs_raw);
    state.counters["copy_fraction"] = Median(copy_fraction);
    state.counters["target_met"] = Median(vs_raw) >= 0.5 && Median(copy_fraction) <= 0.1 ? 1 : 0;
}
BENCHMARK(MempoolDump)->Iterations(3)->Unit(benchmark::kMillisecond);

void MempoolEstimateCached(benchmark::State& state)
{
    CTxMemPool& pool{*bench::GetFullPool().pool};
    pool.SetLoaded(true);
    test::ChainHarness harness;
    harness.MineCoinbases(6);
    MemPoolFeeRateEstimator estimator{fs::path{}, &pool, harness.chainman.get()};
    for (int height{1}; height <= 6; ++height) {
        CBlock block;
        Assert(harness.chainman->m_blockman.ReadBlock(block, *WITH_LOCK(::cs_main, return harness.chainstate().m_chain[height])));
        estimator.MempoolTxsRemovedForBlock(std::make_shared<const CBlock>(block), {}, height);
    }

    std::vector<double> fractions;
    int64_t mock_ms{1'000'000};
    for (auto _ : state) {
        // Past the cache lifetime: the next estimate builds a template.
        mock_ms += 8'000;
        SetMockSteadyTime(std::chrono::milliseconds{mock_ms});
        auto start{Clock::now()};
        Assert(estimator.EstimateFeeRate(true));
        const double uncached_seconds{SecondsSince(start)};

        constexpr int CACHED_CALLS{1000};
        start = Clock::now();
        for (int i{0}; i < CACHED_CALLS; ++i) Assert(estimator.EstimateFeeRate(i % 2 == 0));
        fractions.push_back(SecondsSince(start) / CACHED_CALLS / uncached_seconds);
    }
    ClearMockSteadyTime();
    state.counters["cached_fraction"] = Median(fractions);
    state.counters["target_met"] = Median(fractions) <= 0.001 ? 1 : 0;
}
BENCHMARK(MempoolEstimateCached)->Iterations(3)->Unit(benchmark::kMillisecond);

void MempoolLoad(benchmark::State& state)
{
    constexpr uint32_t TXS{2000};
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    test::ChainHarnessOptions options;
    options.mempool = &pool;
    test::ChainHarness harness{options};
    const std::vector<CBlock> blocks{harness.MineCoinbases(101)};
    // One confirmed transaction fans a coinbase out into an output per transaction.
    const test::SpendableOutput coin{test::ChainHarness::MinerOutput(blocks.front())};
    const CAmount each{(coin.out.nValue - 100'000) / TXS};
    const CMutableTransaction fan{test::SpendOpTrue({coin}, std::vector<CTxOut>(TXS, CTxOut{each, test::OpTrueOutputScript()}))};
    const CTransactionRef fan_tx{MakeTransactionRef(fan)};
    harness.Mine({fan_tx});
    std::vector<CTransactionRef> txs;
    for (uint32_t i{0}; i < TXS; ++i) {
        txs.push_back(MakeTransactionRef(test::SpendOpTrue({{{fan_tx->GetHash(), i}, fan_tx->vout[i]}},
                                                           {CTxOut{each - 1000, test::OpTrueOutputScript()}})));
    }
    const test::TempDir tmp;
    const fs::path path{tmp.path() / "mempool.dat"};
    const auto clear{[&] {
        LOCK2(::cs_main, pool.cs_mempool);
        for (const CTransactionRef& tx : txs) {
            if (pool.exists(tx->GetHash())) pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::EXPIRY);
        }
    }};
    {
        LOCK(::cs_main);
        for (const CTransactionRef& tx : txs) AcceptToMemoryPool(harness.chainstate(), tx, GetTimeSeconds(), false, false);
    }
    Assert(pool.size() == TXS);
    Assert(node::DumpMempool(pool, path));

    std::vector<double> ratios;
    for (auto _ : state) {
        clear();
        auto start{Clock::now()};
        for (const CTransactionRef& tx : txs) {
            LOCK(::cs_main);
            AcceptToMemoryPool(harness.chainstate(), tx, GetTimeSeconds(), false, false);
        }
        const double accept_seconds{SecondsSince(start)};
        Assert(pool.size() == TXS);
        clear();
        start = Clock::now();
        Assert(node::LoadMempool(pool, path, harness.chainstate(), {}));
        const double load_seconds{SecondsSince(start)};
        Assert(pool.size() == TXS);
        ratios.push_back(accept_seconds / load_seconds);
    }
    state.counters["vs_accept"] = Median(ratios);
    state.counters["target_met"] = Median(ratios) >= 0.8 ? 1 : 0;
}
BENCHMARK(MempoolLoad)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
