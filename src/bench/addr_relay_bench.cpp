// A received "addr" of 1000 addresses, from framing through decoding, the
// per-address checks and the address manager, against adding the same 1000
// addresses to another address manager directly. Both see the addresses as
// new in the first round and as known afterwards. "vs_reference" must stay at
// 1/2 = 0.5 or more.
#include <addrman.h>
#include <bench/compare.h>
#include <netgroup.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/net.h>
#include <test/util/peer_manager.h>
#include <test/util/v1_wire.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

void AddrMessage1000(benchmark::State& state)
{
    std::vector<CAddress> addresses;
    for (int i{0}; i < 1000; ++i) {
        const CService endpoint{test::NumericAddr(strprintf("20.%d.%d.1", i % 250, i / 250)), 8333};
        addresses.emplace_back(endpoint, NodeServiceFlags(NODE_NETWORK | NODE_WITNESS),
                               NodeSeconds{std::chrono::seconds{GetTimeSeconds()}});
    }
    CSerializedNetMsg msg;
    msg.msg_type = NetMsgType::ADDR;
    VectorWriter{msg.payload, 0, CAddress::V1_NETWORK(addresses)};
    const std::vector<uint8_t> wire{test::V1WireBytes(std::move(msg))};

    test::PeerManagerHarness harness;
    // The address permission lifts the rate limit, so that every round processes all 1000.
    auto& peer{harness.Add(ConnectionType::INBOUND, test::PeerManagerHarness::Loopback(), NetPermissionFlags::Addr)};
    std::vector<uint8_t> version;
    VectorWriter{version, 0, int32_t{70017}, uint64_t{NODE_NETWORK | NODE_WITNESS}, GetTimeSeconds(), uint64_t{0},
                 CNetAddr::V1(CService{}), uint64_t{0}, CNetAddr::V1(CService{}), uint64_t{1}, std::string{"/b/"},
                 int32_t{0}, true};
    harness.Deliver(peer, "version", version);
    harness.Deliver(peer, "verack");
    harness.TurnAll(peer);
    (void)harness.Sent(peer);

    const NetGroupManager groups{{}, {}};
    AddrMan direct{groups, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    const CNetAddr source{peer.node->m_address};
    bench::CompareRounds(
        state,
        [&] {
            harness.DeliverRaw(peer, wire);
            harness.Turn(peer);
        },
        [&] { benchmark::DoNotOptimize(direct.Add(addresses, source, std::chrono::hours{2})); });
}

} // namespace

BENCHMARK(AddrMessage1000)->Iterations(21)->Unit(benchmark::kMillisecond);
