// The mempool at its default size limit of 300 MB.
//
// `MempoolMemoryEstimate` fills a pool until its memory estimate reaches the
// limit and compares the estimate with the heap the pool really holds, read
// from the allocator before and after (`estimate_vs_heap`, target 0.9-1.1).
//
// `MempoolRemoveForBlock` takes a 4,000,000-weight-unit block from the top of
// the mining order of that pool and times `removeForBlock`, including its
// linearization work. Figures: `block_interval_fraction` = that time over the
// 60 s block interval (target below 0.005), and `vs_lookup_floor` = that time
// over the time to merely find the same transactions in the same pool.
#include <bench/full_mempool.h>
#include <primitives/transaction.h>
#include <txmempool.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using bench::FullPool;
using bench::GetFullPool;

using Clock = std::chrono::steady_clock;

constexpr int64_t BLOCK_WEIGHT{4'000'000};
constexpr double BLOCK_INTERVAL_SECONDS{60};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void MempoolMemoryEstimate(benchmark::State& state)
{
    for (auto _ : state) {
        FullPool& full{GetFullPool()};
        state.counters["estimate_vs_heap"] = full.estimate_vs_heap;
        state.counters["txs"] = static_cast<double>(full.txs);
        state.counters["fill_seconds"] = full.fill_seconds;
        state.counters["target_met"] = full.estimate_vs_heap >= 0.9 && full.estimate_vs_heap <= 1.1 ? 1 : 0;
    }
}
BENCHMARK(MempoolMemoryEstimate)->Iterations(1)->Unit(benchmark::kMillisecond);

void MempoolRemoveForBlock(benchmark::State& state)
{
    CTxMemPool& pool{*GetFullPool().pool};
    for (auto _ : state) {
        LOCK(pool.cs_mempool);
        // The block: whole chunks from the top of the mining order.
        std::vector<CTransactionRef> block;
        int64_t weight{0};
        pool.BeginChunkWalk();
        CTxMemPool::EntryRefs chunk;
        while (true) {
            chunk.clear();
            const FeePerWeight feerate{pool.CurrentWalkChunk(chunk)};
            if (feerate.size == 0 || weight + feerate.size > BLOCK_WEIGHT) break;
            weight += feerate.size;
            for (const CTxMemPoolEntry& entry : chunk) block.push_back(entry.GetSharedTx());
            pool.AcceptWalkChunk();
        }
        pool.EndChunkWalk();
        std::vector<std::pair<CTransactionRef, CAmount>> fees;
        for (const CTransactionRef& tx : block) fees.emplace_back(tx, pool.GetEntry(tx->GetHash())->GetFee());

        auto start{Clock::now()};
        for (const CTransactionRef& tx : block) benchmark::DoNotOptimize(pool.GetIter(tx->GetHash()));
        const double lookup_seconds{SecondsSince(start)};

        start = Clock::now();
        benchmark::DoNotOptimize(pool.removeForBlock(block));
        const double remove_seconds{SecondsSince(start)};

        state.counters["block_txs"] = static_cast<double>(block.size());
        state.counters["remove_ms"] = remove_seconds * 1e3;
        state.counters["block_interval_fraction"] = remove_seconds / BLOCK_INTERVAL_SECONDS;
        state.counters["vs_lookup_floor"] = remove_seconds / lookup_seconds;
        state.counters["target_met"] = remove_seconds / BLOCK_INTERVAL_SECONDS < 0.005 ? 1 : 0;

        // Put the block back (as a reorganisation would) for the next round.
        std::vector<Txid> readded;
        for (const auto& [tx, fee] : fees) {
            const auto changeset{pool.OpenChangeSet()};
            changeset->StageAddition(tx, fee, 0, 1, pool.CurrentSequence(), false, 0, LockPoints{});
            changeset->Apply();
            readded.push_back(tx->GetHash());
        }
        pool.RelinkReaddedTransactions(readded);
    }
}
BENCHMARK(MempoolRemoveForBlock)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
