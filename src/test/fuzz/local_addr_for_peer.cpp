// The endpoint advertised to a peer, with arbitrary own addresses, peer
// addresses and addresses the peer reports for us: an answer is routable and
// is either an own entry the privacy rules allow for that peer or the peer's
// own view of us.
#include <chainparams.h>
#include <net_local_addresses.h>
#include <net_node.h>
#include <netbase.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/net.h>
#include <util/chaintype.h>
#include <util/check.h>

#include <array>

namespace {

CNetAddr ConsumeAddress(fuzz::DataProvider& provider)
{
    switch (provider.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
        // IPv4 through its mapped form, which is how it reads from the wire too.
        std::array<uint8_t, 16> bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        const auto v4{provider.ConsumeFixedBytes<4>()};
        std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
        CNetAddr address;
        address.SetFromLegacyIPv6(bytes);
        return address;
    }
    case 1: {
        CNetAddr address;
        address.SetFromLegacyIPv6(provider.ConsumeFixedBytes<16>());
        return address;
    }
    case 2: return test::OnionAddr(provider.ConsumeFixedBytes<32>());
    default: return test::I2PAddr(provider.ConsumeFixedBytes<32>());
    }
}

CService ConsumeService(fuzz::DataProvider& provider)
{
    const CNetAddr address{ConsumeAddress(provider)};
    return CService{address, provider.ConsumeIntegral<uint16_t>()};
}

bool PrivacyAddress(const CNetAddr& address) { return address.IsOnion() || address.IsI2P(); }

} // namespace

FUZZ_TARGET(local_addr_for_peer)
{
    // The listen port falls back to the chain's default.
    static const bool selected{(SelectChainParams(ChainType::CHAIN_REGTEST), true)};
    (void)selected;
    fuzz::DataProvider provider{buffer};
    WITH_LOCK(g_local_addresses_mutex, g_local_addresses.clear());
    g_listen = provider.ConsumeBool();
    g_discover = provider.ConsumeBool();
    for (int i{provider.ConsumeIntegralInRange<int>(0, 4)}; i > 0; --i) {
        const CService own{ConsumeService(provider)};
        (void)AddLocal(own, provider.ConsumeIntegralInRange<int>(SCORE_INTERFACE, SCORE_MANUAL + 2), provider.ConsumeBool());
    }
    const auto type{provider.PickValue({ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY,
                                              ConnectionType::MANUAL, ConnectionType::BLOCK_RELAY_ONLY})};
    const bool inbound_onion{type == ConnectionType::INBOUND && provider.ConsumeBool()};
    const CService peer_address{ConsumeService(provider)};
    CNode peer{0, nullptr, CAddress{peer_address, NODE_NONE}, 0, 0, CService{}, "", type, inbound_onion, 0};
    const CService reported{ConsumeService(provider)};
    peer.SetReportedLocalAddress(reported);

    const auto advertised{GetLocalAddrForPeer(peer)};
    if (advertised) {
        Assert(advertised->IsRoutable());
        const bool own{IsLocalAddress(*advertised)};
        const bool peers_view{CNetAddr{*advertised} == CNetAddr{reported}};
        Assert(own || peers_view);
        if (!own) Assert(g_discover && peer_address.IsRoutable());
        if (!peers_view) {
            Assert(g_listen);
            const Network peer_network{peer.ConnectedThroughNetwork()};
            if (PrivacyAddress(*advertised) || peer.IsPrivacyNetworkPeer()) Assert(advertised->GetNetwork() == peer_network);
        }
    }
    WITH_LOCK(g_local_addresses_mutex, g_local_addresses.clear());
    g_listen = true;
    g_discover = true;
}
