// Adding an orphan to a pool that need not trim: with 2000 peers holding
// orphans against 20 peers holding orphans, each round adding a fresh orphan
// and removing it again. Ceiling 2x (vs_reference at least 0.5): the budget
// check must not walk the peers.
#include <bench/compare.h>
#include <node/txorphanage.h>
#include <random.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

CTransactionRef MakeOrphan(FastRandomContext& rng)
{
    uint256 hash;
    rng.FillBytes(std::span{hash.begin(), hash.size()});
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Txid::FromUint256(hash), 0);
    mtx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(100)};
    mtx.vout.resize(2);
    return MakeTransactionRef(std::move(mtx));
}

std::unique_ptr<node::TxOrphanage> PoolWithPeers(FastRandomContext& rng, NodeId peers)
{
    auto pool{node::CreateTxOrphanage()};
    for (NodeId peer{0}; peer < peers; ++peer) pool->AddTx(MakeOrphan(rng), peer);
    return pool;
}

void TxOrphanageAddTx2000PeersVs20(benchmark::State& state)
{
    FastRandomContext rng{/*deterministic=*/true};
    const auto many{PoolWithPeers(rng, 2000)};
    const auto few{PoolWithPeers(rng, 20)};
    const CTransactionRef orphan{MakeOrphan(rng)};
    const auto add_and_remove{[&](node::TxOrphanage& pool) {
        benchmark::DoNotOptimize(pool.AddTx(orphan, 7));
        pool.RemoveOrphan(orphan->GetWitnessHash());
    }};
    bench::CompareRounds(state, [&] { add_and_remove(*many); }, [&] { add_and_remove(*few); });
    many->CheckInvariants();
}
BENCHMARK(TxOrphanageAddTx2000PeersVs20)->Iterations(30);

} // namespace
