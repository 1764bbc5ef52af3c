// Compact-block reconstruction from a complete mempool: InitData (with or
// without the FillBlock that follows it) of a 2000-transaction block whose
// transactions all wait in a pool of 10k or 100k transactions, against a bare
// walk of that pool computing each transaction's short id. vs_reference is the
// walk's time over ours. Floor: InitData alone against the 100k pool at least
// 0.67 (at most 1.5x the walk); FillBlock adds the Merkle root of the block.
#include <bench/compare.h>
#include <bench/mempool_fill.h>
#include <blockencodings.h>
#include <consensus/merkle.h>
#include <primitives/block.h>
#include <random.h>
#include <sync.h>
#include <test/util/transaction.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr size_t BLOCK_TXS{2000};

void CompactBlockReconstructVsShortIdWalk(benchmark::State& state)
{
    const size_t pool_size{static_cast<size_t>(state.range(0))};
    const bool fill{state.range(1) != 0};
    FastRandomContext rng{/*deterministic=*/true};
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    CBlock block;
    block.nBits = 0x207fffff;
    block.vtx.push_back(test::SimpleCoinbase());
    for (size_t i{0}; i < pool_size; ++i) {
        // Without witness data the block needs no witness commitment to rebuild.
        CMutableTransaction mtx{*bench::Filler(rng)};
        mtx.vin[0].scriptWitness.stack.clear();
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        bench::AddDirectly(pool, tx, 1000);
        if (i % (pool_size / BLOCK_TXS) == 0 && block.vtx.size() <= BLOCK_TXS) block.vtx.push_back(tx);
    }
    block.hashMerkleRoot = BlockMerkleRoot(block);
    const CBlockHeaderAndShortTxIDs cmpct{block, rng.Next64()};

    bench::CompareRounds(
        state,
        [&] {
            PartiallyDownloadedBlock partial{pool};
            Assert(partial.InitData(cmpct, {}) == ReadStatus::Ok);
            if (!fill) return;
            CBlock rebuilt;
            Assert(partial.FillBlock(rebuilt, {}, /*segwit_active=*/false) == ReadStatus::Ok);
            benchmark::DoNotOptimize(rebuilt.vtx.data());
        },
        [&] {
            CBlockHeaderAndShortTxIDs keyed{cmpct};
            keyed.InitShortIdHasher();
            uint64_t sum{0};
            LOCK(pool.cs_mempool);
            for (const auto& [wtxid, entry] : pool.TxnsUnordered()) sum += keyed.GetShortID(wtxid);
            benchmark::DoNotOptimize(sum);
        });
}
BENCHMARK(CompactBlockReconstructVsShortIdWalk)
    ->ArgNames({"pool", "fill"})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Iterations(20);

} // namespace
