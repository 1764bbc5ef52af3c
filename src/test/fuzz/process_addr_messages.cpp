// "addr", "addrv2" and "getaddr" from a peer of any connection type, with or
// without the address permission, through the peer manager's message loop and
// send cycle. The payload is either arbitrary bytes or a well-formed list of
// fuzzed addresses, so that both the decoder and the relay logic are reached.
// No input may crash the node or leave a send queue over its cap.
#include <protocol.h>
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/peer_manager.h>
#include <util/check.h>
#include <util/time.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Version()
{
    std::vector<uint8_t> payload;
    VectorWriter{payload, 0, int32_t{70017}, uint64_t{NODE_NETWORK | NODE_WITNESS}, GetTimeSeconds(), uint64_t{0},
                 CNetAddr::V1(CService{}), uint64_t{0}, CNetAddr::V1(CService{}), uint64_t{7}, std::string{"/f:1/"},
                 int32_t{0}, true};
    return payload;
}

/** Up to `max` addresses read from the fuzz input in the v2 layout (any network, any time, any services). */
std::vector<CAddress> Addresses(fuzz::DataProvider& provider, size_t max)
{
    std::vector<CAddress> out;
    const size_t count{provider.ConsumeIntegralInRange<size_t>(0, max)};
    for (size_t i = 0; i < count && provider.RemainingBytes() > 0; ++i) {
        DataStream record{fuzz::AsBytes(provider.ConsumeRandomLengthBytes(50))};
        CAddress address;
        try {
            record >> CAddress::V2_NETWORK(address);
        } catch (const std::ios_base::failure&) {
            continue;
        }
        out.push_back(address);
    }
    return out;
}

void Run(const std::string& type, std::span<const uint8_t> buffer)
{
    static test::PeerManagerHarness harness;
    fuzz::DataProvider provider{buffer};
    const int64_t start{GetTimeSeconds()};
    const ConnectionType types[]{ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL,
                                 ConnectionType::FEELER, ConnectionType::BLOCK_RELAY_ONLY, ConnectionType::ADDR_FETCH};
    std::vector<test::PeerManagerHarness::TestPeer*> peers;
    for (int i = 0; i < 2; ++i) {
        auto& peer{harness.Add(types[provider.ConsumeIntegralInRange<size_t>(0, std::size(types) - 1)],
                               test::PeerManagerHarness::Routable(),
                               provider.ConsumeBool() ? NetPermissionFlags::Addr : NetPermissionFlags::None)};
        harness.Turn(peer);
        harness.Deliver(peer, "version", Version());
        if (provider.ConsumeBool()) harness.Deliver(peer, "sendaddrv2");
        harness.Deliver(peer, "verack");
        harness.TurnAll(peer);
        peers.push_back(&peer);
    }
    for (int step = 0; step < 16 && provider.RemainingBytes() > 0; ++step) {
        auto& peer{*peers[provider.ConsumeIntegralInRange<size_t>(0, peers.size() - 1)]};
        if (provider.ConsumeBool()) SetMockTime(GetTimeSeconds() + provider.ConsumeIntegralInRange<int64_t>(0, 100000));
        std::vector<uint8_t> payload;
        if (type == "getaddr" || provider.ConsumeBool()) {
            payload = provider.ConsumeRandomLengthBytes(200);
        } else if (type == "addrv2") {
            VectorWriter{payload, 0, CAddress::V2_NETWORK(Addresses(provider, 1001))};
        } else {
            VectorWriter{payload, 0, CAddress::V1_NETWORK(Addresses(provider, 1001))};
        }
        if (!peer.node->m_marked_for_disconnect) harness.Deliver(peer, type, std::move(payload));
        harness.Turn(peer);
        harness.Sent(peer);
        const PeerRef record{PeerManagerTestAccess::GetPeer(harness.peerman(), peer.id())};
        Assert(!record || record->m_addr_send_queue.size() <= 1000);
    }
    for (auto* peer : peers) peer->node->CloseSocketDisconnect();
    harness.Reap();
    SetMockTime(start);
}

} // namespace

FUZZ_TARGET(process_addr) { Run("addr", buffer); }
FUZZ_TARGET(process_addrv2) { Run("addrv2", buffer); }
FUZZ_TARGET(process_getaddr) { Run("getaddr", buffer); }
