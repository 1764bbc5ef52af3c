// One run of the announcement backlog with 1000 peers, 500 of each
// direction: the buckets let 490 transactions through per direction, which go
// to every peer's pending list. Two same-run references: with a backlog of
// 10000 (all in the pool), the mempool's selection of the best 490 of them
// alone, the sort the run cannot avoid; with a backlog of exactly 490, a bare
// append of 490 hashes to 1000 vectors, the distribution it cannot avoid.
// `vs_reference` is the reference's time over the run's.
#include <bench/compare.h>
#include <bench/mempool_fill.h>
#include <test/util/peer_manager.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int PEERS_PER_DIRECTION{500};
constexpr size_t TAKEN{490};

struct BacklogSetup {
    test::PeerManagerHarness harness;
    std::vector<Wtxid> wtxids;

    explicit BacklogSetup(size_t backlog)
    {
        FastRandomContext rng{/*deterministic=*/true};
        for (size_t i{0}; i < backlog; ++i) {
            const CTransactionRef tx{bench::Filler(rng)};
            bench::AddDirectly(harness.pool(), tx, 1000 + CAmount(rng.NextBelow(100000)));
            wtxids.push_back(tx->GetWitnessHash());
        }
        PeerManagerTestAccess::AddBareRelayPeers(harness.peerman(), PEERS_PER_DIRECTION, /*inbound=*/true);
        PeerManagerTestAccess::AddBareRelayPeers(harness.peerman(), PEERS_PER_DIRECTION, /*inbound=*/false);
    }

    void Run()
    {
        PeerManagerTestAccess::ResetBacklogs(harness.peerman(), wtxids);
        PeerManagerTestAccess::ProcessInvBacklog(harness.peerman(), NodeClockNow(), /*force=*/true);
    }
};

void InvBacklogVsSelection(benchmark::State& state)
{
    BacklogSetup setup{10000};
    CTxMemPool& pool{setup.harness.pool()};
    const auto reference{[&] {
        // Both directions select, each from its own copy of the backlog.
        for (int direction = 0; direction < 2; ++direction) {
            std::vector<Wtxid> copy{setup.wtxids};
            LOCK(pool.cs_mempool);
            benchmark::DoNotOptimize(pool.SelectBestForAnnouncement(copy, TAKEN));
        }
    }};
    bench::CompareRounds(state, [&] { setup.Run(); }, reference);
    const auto pending{PeerManagerTestAccess::PendingInvs(setup.harness.peerman(), 1000000)};
    if (pending.size() != TAKEN) state.SkipWithError("the run did not hand out 490 transactions");
}

void InvBacklogVsAppend(benchmark::State& state)
{
    BacklogSetup setup{TAKEN};
    std::vector<std::vector<Wtxid>> lists(2 * PEERS_PER_DIRECTION);
    const auto reference{[&] {
        for (auto& list : lists) {
            list.clear();
            list.insert(list.end(), setup.wtxids.begin(), setup.wtxids.end());
        }
        benchmark::DoNotOptimize(lists.data());
    }};
    bench::CompareRounds(state, [&] { setup.Run(); }, reference);
}

} // namespace

BENCHMARK(InvBacklogVsSelection)->UseRealTime()->Iterations(20);
BENCHMARK(InvBacklogVsAppend)->UseRealTime()->Iterations(20);
