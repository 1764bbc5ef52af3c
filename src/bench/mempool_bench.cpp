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
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <random.h>
#include <txmempool.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t POOL_LIMIT_BYTES{300'000'000};
constexpr int64_t BLOCK_WEIGHT{4'000'000};
constexpr double BLOCK_INTERVAL_SECONDS{60};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/** Bytes the allocator hands out: small blocks from the arenas plus the large ones it maps directly. */
size_t HeapInUse()
{
    const struct mallinfo2 info{mallinfo2()};
    return info.uordblks + info.hblkhd;
}

/** Builds everyday transactions: P2WPKH-shaped inputs and outputs, sometimes spending a recent pool output. */
class TxFactory
{
public:
    CTransactionRef Next(const std::vector<COutPoint>& recent)
    {
        CMutableTransaction mtx;
        const size_t inputs{1 + m_rng.NextBelow(2)};
        for (size_t i{0}; i < inputs; ++i) {
            COutPoint prevout;
            if (!recent.empty() && m_rng.NextBelow(3) == 0) {
                prevout = recent[m_rng.NextBelow(recent.size())];
            } else {
                uint256 hash;
                m_rng.FillBytes(std::span{hash.data(), hash.size()});
                prevout = COutPoint{Txid::FromUint256(hash), static_cast<uint32_t>(m_rng.NextBelow(4))};
            }
            CTxIn& in{mtx.vin.emplace_back(prevout)};
            in.scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
        }
        for (int o{0}; o < 2; ++o) {
            std::vector<unsigned char> program(20);
            m_rng.FillBytes(program);
            mtx.vout.emplace_back(10'000 + static_cast<CAmount>(m_rng.NextBelow(1'000'000)), CScript{} << OP_0 << program);
        }
        return MakeTransactionRef(std::move(mtx));
    }

    FastRandomContext m_rng{/*deterministic=*/true};
};

/** A pool filled to its limit, kept for both benchmarks. */
struct FullPool {
    std::unique_ptr<CTxMemPool> pool;
    double estimate_vs_heap{0};
    double fill_seconds{0};
    size_t txs{0};

    FullPool()
    {
        bilingual_str error;
        const size_t heap_before{HeapInUse()};
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        TxFactory factory;
        std::vector<COutPoint> recent;
        const auto start{Clock::now()};
        LOCK(pool->cs_mempool);
        while (pool->MemoryUsage() < POOL_LIMIT_BYTES) {
            const CTransactionRef tx{factory.Next(recent)};
            // Spending a recent output may double-spend it or overfill a cluster: then leave it out.
            bool conflicts{false};
            for (const CTxIn& in : tx->vin) conflicts |= pool->GetSpender(in.prevout) != nullptr;
            if (conflicts) continue;
            const auto changeset{pool->OpenChangeSet()};
            changeset->StageAddition(tx, 200 + static_cast<CAmount>(factory.m_rng.NextBelow(20'000)), 0, 1,
                                     pool->CurrentSequence(), false, 0, LockPoints{});
            if (!changeset->CheckClusterLimits()) continue;
            changeset->Apply();
            if (recent.size() > 64) recent.erase(recent.begin());
            recent.emplace_back(tx->GetHash(), 0);
        }
        fill_seconds = SecondsSince(start);
        txs = pool->size();
        estimate_vs_heap = static_cast<double>(pool->MemoryUsage()) / static_cast<double>(HeapInUse() - heap_before);
    }
};

FullPool& GetFullPool()
{
    static FullPool full;
    return full;
}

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
