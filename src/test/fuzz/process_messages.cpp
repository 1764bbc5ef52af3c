// Arbitrary sequences of (message type, payload) from a few peers of every
// connection type, through the peer manager's message loop and send cycle,
// with the clock moving between turns. No input may crash the node, and once
// every peer is gone the node-wide counters are back at zero (FinalizeNode
// checks them itself when the last peer goes).
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/peer_manager.h>
#include <util/check.h>
#include <util/time.h>

#include <array>
#include <string>
#include <vector>

namespace {

/** The handshake types and a few that later handlers own, with the bytes of a valid version to start from. */
const std::array<std::string, 14> TYPES{"version", "verack", "wtxidrelay", "sendaddrv2", "feature", "sendtxrcncl",
                                        "sendheaders", "sendcmpct", "ping", "pong", "tx", "inv", "alert", "getaddr"};

std::vector<uint8_t> ValidVersion(fuzz::DataProvider& provider)
{
    std::vector<uint8_t> payload;
    VectorWriter{payload, 0, provider.ConsumeIntegralInRange<int32_t>(31790, 70020),
                 uint64_t{provider.ConsumeIntegral<uint8_t>()} | uint64_t{NODE_NETWORK_LIMITED & -uint64_t{provider.ConsumeBool()}},
                 GetTimeSeconds() + provider.ConsumeIntegralInRange<int64_t>(-4000, 4000), uint64_t{0}, CNetAddr::V1(CService{}),
                 uint64_t{0}, CNetAddr::V1(CService{}), provider.ConsumeIntegral<uint64_t>(), std::string{"/f:1/"},
                 int32_t{0}, provider.ConsumeBool()};
    // A cut anywhere exercises the optional fields and the short reads.
    if (provider.ConsumeBool()) payload.resize(provider.ConsumeIntegralInRange<size_t>(0, payload.size()));
    return payload;
}

} // namespace

FUZZ_TARGET(process_messages)
{
    static test::PeerManagerHarness harness;
    fuzz::DataProvider provider{buffer};
    const int64_t start{GetTimeSeconds()};
    const ConnectionType types[]{ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL,
                                 ConnectionType::FEELER, ConnectionType::BLOCK_RELAY_ONLY, ConnectionType::ADDR_FETCH};
    std::vector<test::PeerManagerHarness::TestPeer*> peers;
    const int count{provider.ConsumeIntegralInRange(1, 3)};
    for (int i = 0; i < count; ++i) {
        const auto address{provider.ConsumeBool() ? test::PeerManagerHarness::Routable() : test::PeerManagerHarness::Loopback()};
        peers.push_back(&harness.Add(types[provider.ConsumeIntegralInRange<size_t>(0, std::size(types) - 1)], address,
                                     provider.ConsumeBool() ? NetPermissionFlags::NoBan : NetPermissionFlags::None));
    }
    for (int step = 0; step < 64 && provider.RemainingBytes() > 0; ++step) {
        auto& peer{*peers[provider.ConsumeIntegralInRange<size_t>(0, peers.size() - 1)]};
        const uint8_t kind{provider.ConsumeIntegral<uint8_t>()};
        if (kind < 16) {
            SetMockTime(GetTimeSeconds() + provider.ConsumeIntegralInRange<int64_t>(0, 1500));
        } else if (kind < 32) {
            harness.peerman().RequestPingAll();
        } else {
            const std::string& type{TYPES[provider.ConsumeIntegralInRange<size_t>(0, TYPES.size() - 1)]};
            std::vector<uint8_t> payload{type == "version" && provider.ConsumeBool() ? ValidVersion(provider)
                                                                                    : provider.ConsumeRandomLengthBytes(600)};
            if (!peer.node->m_marked_for_disconnect) harness.Deliver(peer, type, std::move(payload));
        }
        harness.Turn(peer);
        harness.Sent(peer);
    }
    for (auto* peer : peers) peer->node->CloseSocketDisconnect();
    harness.Reap();
    const auto counters{PeerManagerTestAccess::GetCounters(harness.peerman())};
    Assert(counters == (PeerManagerTestAccess::Counters{counters.sync_started, 0, 0, 0, 0, 0, 0}));
    SetMockTime(start);
}
