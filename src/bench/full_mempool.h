// A mempool filled to its default size limit of 300 MB with everyday
// transactions (one or two P2WPKH-shaped inputs, sometimes spending a recent
// pool output, two outputs), built once per process and shared by the
// benchmarks that need a full pool.
//
// Thread-safety: built on first use from the benchmark thread.
#ifndef QUENTA_BENCH_FULL_MEMPOOL_H
#define QUENTA_BENCH_FULL_MEMPOOL_H

#include <policy/policy.h>
#include <primitives/transaction.h>
#include <random.h>
#include <txmempool.h>
#include <util/translation.h>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

inline constexpr size_t POOL_LIMIT_BYTES{300'000'000};

/** Bytes the allocator hands out: small blocks from the arenas plus the large ones it maps directly. */
inline size_t HeapInUse()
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
        const auto start{std::chrono::steady_clock::now()};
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
        fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        txs = pool->size();
        estimate_vs_heap = static_cast<double>(pool->MemoryUsage()) / static_cast<double>(HeapInUse() - heap_before);
    }
};

inline FullPool& GetFullPool()
{
    static FullPool full;
    return full;
}

} // namespace bench

#endif // QUENTA_BENCH_FULL_MEMPOOL_H
