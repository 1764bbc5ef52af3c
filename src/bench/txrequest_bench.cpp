// The request tracker's per-peer collect in a full table: one peer's 5000
// requestable announcements collected from a table where 125 peers hold 5000
// each, against the same collect from a table holding only that peer's 5000.
// Ceiling 3x (vs_reference at least 0.33): the send cycle's cost must follow
// the peer's own announcements, not the table's size.
#include <bench/compare.h>
#include <random.h>
#include <txrequest.h>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

constexpr int ANNOUNCEMENTS_PER_PEER{5000};
constexpr std::chrono::microseconds NOW{std::chrono::seconds{1'000'000}};

void Fill(TxRequestTable& table, FastRandomContext& rng, int peers)
{
    for (NodeId peer{0}; peer < peers; ++peer) {
        for (int i{0}; i < ANNOUNCEMENTS_PER_PEER; ++i) {
            uint256 hash;
            rng.FillBytes(std::span{hash.begin(), hash.size()});
            table.RecordAnnouncement(peer, Wtxid::FromUint256(hash), /*preferred=*/true, NOW);
        }
    }
    // Promote everything once, so that each timed collect does the same work.
    for (NodeId peer{0}; peer < peers; ++peer) table.CollectRequestable(peer, NOW);
}

void TxRequestCollect125PeersVsOne(benchmark::State& state)
{
    FastRandomContext rng{/*deterministic=*/true};
    TxRequestTable full{/*deterministic=*/true};
    TxRequestTable single{/*deterministic=*/true};
    Fill(full, rng, 125);
    Fill(single, rng, 1);
    bench::CompareRounds(
        state,
        [&] { benchmark::DoNotOptimize(full.CollectRequestable(64, NOW).size()); },
        [&] { benchmark::DoNotOptimize(single.CollectRequestable(0, NOW).size()); });
}
BENCHMARK(TxRequestCollect125PeersVsOne)->Iterations(30);

} // namespace
