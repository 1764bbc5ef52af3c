// The request tracker under an input-driven stream of announcements, collects,
// requests, answers, departures and drops, with the clock moving both ways, on
// a few peers and hashes so that records of one hash compete. Every step ends
// with the tracker's own consistency checks.
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/tx_family.h>
#include <txrequest.h>
#include <util/check.h>

#include <chrono>
#include <vector>

namespace {

constexpr size_t MAX_OPS{400};

uint256 HashNumber(uint8_t n)
{
    uint256 hash;
    hash.data()[0] = n;
    hash.data()[31] = static_cast<uint8_t>(n * 37);
    return hash;
}

} // namespace

FUZZ_TARGET(txrequest, .seeds = {fuzz::OperationSeed(1), fuzz::OperationSeed(2), fuzz::OperationSeed(3)})
{
    fuzz::DataProvider provider{buffer};
    TxRequestTable table{/*deterministic=*/provider.ConsumeBool()};
    std::chrono::microseconds now{provider.ConsumeIntegralInRange<int64_t>(0, 1'000'000)};
    const auto pick_peer{[&] { return provider.ConsumeIntegralInRange<NodeId>(0, 7); }};
    const auto pick_hash{[&] { return HashNumber(provider.ConsumeIntegralInRange<uint8_t>(0, 15)); }};
    const auto pick_time{[&] { return now + std::chrono::microseconds{provider.ConsumeIntegralInRange<int64_t>(-10, 30)}; }};

    for (size_t op{0}; op < MAX_OPS && provider.RemainingBytes() > 0; ++op) {
        provider.CallOneOf(
            [&] {
                const uint256 hash{pick_hash()};
                const GenTxid gtxid{provider.ConsumeBool() ? GenTxid{Wtxid::FromUint256(hash)} : GenTxid{Txid::FromUint256(hash)}};
                const NodeId peer{pick_peer()};
                const bool preferred{provider.ConsumeBool()};
                table.RecordAnnouncement(peer, gtxid, preferred, pick_time());
            },
            [&] {
                std::vector<std::pair<NodeId, GenTxid>> expired;
                const NodeId peer{pick_peer()};
                const std::vector<GenTxid> requestable{table.CollectRequestable(peer, now, &expired)};
                table.CheckTimesAfterCollect(now);
                for (const auto& [expired_peer, gtxid] : expired) Assert(expired_peer >= 0 && expired_peer <= 7);
                for (const GenTxid& gtxid : requestable) {
                    if (provider.ConsumeBool()) table.MarkRequested(peer, gtxid.ToUint256(), pick_time());
                }
            },
            [&] {
                const NodeId peer{pick_peer()};
                table.MarkRequested(peer, pick_hash(), pick_time());
            },
            [&] {
                const NodeId peer{pick_peer()};
                table.MarkResponded(peer, pick_hash());
            },
            [&] { table.RemovePeer(pick_peer()); },
            [&] { table.DropHash(pick_hash()); },
            [&] { now += std::chrono::microseconds{provider.ConsumeIntegralInRange<int64_t>(-20, 40)}; },
            [&] {
                std::vector<NodeId> peers;
                table.ListAnnouncers(pick_hash(), peers);
                for (const NodeId peer : peers) Assert(table.Count(peer) > 0);
            });
        table.CheckInvariants();
        size_t total{0};
        for (NodeId peer{0}; peer <= 7; ++peer) {
            Assert(table.CountPeerCandidates(peer) + table.CountRequested(peer) <= table.Count(peer));
            total += table.Count(peer);
        }
        Assert(total == table.Size());
    }
}
