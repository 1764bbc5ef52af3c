// Persistence and estimates over the full 300 MB mempool.
//
// `MempoolDump` times `DumpMempool` (without the final sync, which belongs to
// the disk, not to us) against a plain AutoFile writing the same bytes to the
// same directory, in alternating rounds. Figures: `vs_raw_write` = the raw
// write's time over the dump's (target at least 0.5), and `copy_fraction` =
// the time of the copy the dump makes under the pool lock over the dump's
// time (target at most 0.1).
//
// `MempoolEstimateCached` builds one template for an estimate, then asks
// again on the same tip within the cache lifetime. Figure: `cached_fraction`
// = a cached estimate's time over an uncached one's (target at most 0.001).
#include <bench/full_mempool.h>
#include <chain.h>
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

} // namespace
