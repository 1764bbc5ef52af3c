// Arbitrary "getdata", "getblocks" and "getheaders" payloads from a peer that
// completed its handshake with a node holding a short chain: raw bytes, or
// well-formed requests naming known and unknown blocks with any inventory
// type. No input may crash the node, and the request queue is drained within
// as many turns as it had entries.
#include <net_payloads.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/peer_manager.h>
#include <util/check.h>
#include <util/time.h>

#include <array>
#include <string>
#include <vector>

namespace {

struct ServingNode {
    test::PeerManagerHarness harness;
    std::vector<uint256> hashes;

    ServingNode()
    {
        for (const CBlock& block : harness.chain().MineCoinbases(6)) hashes.push_back(block.GetHash());
        hashes.push_back(harness.chain().params->GenesisBlock().GetHash());
    }
};

uint256 SomeHash(fuzz::DataProvider& provider, const std::vector<uint256>& known)
{
    if (provider.ConsumeBool()) return known[provider.ConsumeIntegralInRange<size_t>(0, known.size() - 1)];
    uint256 hash;
    *hash.begin() = provider.ConsumeIntegral<uint8_t>();
    return hash;
}

std::vector<uint8_t> Request(fuzz::DataProvider& provider, const std::string& type, const std::vector<uint256>& known)
{
    if (provider.ConsumeBool()) return provider.ConsumeRandomLengthBytes(2000);
    std::vector<uint8_t> payload;
    const size_t count{provider.ConsumeIntegralInRange<size_t>(0, 110)};
    if (type == "getdata") {
        constexpr std::array<uint32_t, 9> inv_types{0, INV_TX, INV_BLOCK, INV_FILTERED_BLOCK, INV_CMPCT_BLOCK, INV_WTX,
                                                     INV_WITNESS_TX, INV_WITNESS_BLOCK, INV_FILTERED_WITNESS_BLOCK};
        std::vector<CInv> invs;
        for (size_t i{0}; i < count; ++i) {
            invs.emplace_back(inv_types[provider.ConsumeIntegralInRange<size_t>(0, inv_types.size() - 1)], SomeHash(provider, known));
        }
        VectorWriter{payload, 0, invs};
    } else {
        std::vector<uint256> locator;
        for (size_t i{0}; i < count; ++i) locator.push_back(SomeHash(provider, known));
        VectorWriter{payload, 0, CBlockLocator{locator}, provider.ConsumeBool() ? uint256{} : SomeHash(provider, known)};
    }
    return payload;
}

} // namespace

FUZZ_TARGET(serve_requests)
{
    static ServingNode node;
    test::PeerManagerHarness& harness{node.harness};
    fuzz::DataProvider provider{buffer};
    const ConnectionType type{provider.ConsumeBool() ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY};
    auto& peer{harness.Add(type, test::PeerManagerHarness::Loopback(),
                           provider.ConsumeBool() ? NetPermissionFlags::BloomFilter : NetPermissionFlags::None)};
    harness.Turn(peer);
    VersionRecord record;
    record.version = 70017;
    record.services = NODE_NETWORK | NODE_WITNESS;
    record.time = GetTimeSeconds();
    record.nonce = 0x1234;
    record.relay = provider.ConsumeBool();
    std::vector<uint8_t> version;
    VectorWriter{version, 0, record};
    harness.Deliver(peer, "version", std::move(version));
    harness.Deliver(peer, "verack");
    harness.TurnAll(peer);

    const std::array<std::string, 3> types{"getdata", "getblocks", "getheaders"};
    for (int step = 0; step < 16 && provider.RemainingBytes() > 0 && !peer.node->m_marked_for_disconnect; ++step) {
        const std::string& msg_type{types[provider.ConsumeIntegralInRange<size_t>(0, types.size() - 1)]};
        harness.Deliver(peer, msg_type, Request(provider, msg_type, node.hashes));
        for (int turn = 0; turn < 120 && harness.Turn(peer); ++turn) {
        }
        harness.Sent(peer);
    }
    const PeerRef state{PeerManagerTestAccess::GetPeer(harness.peerman(), peer.id())};
    Assert(peer.node->m_marked_for_disconnect || WITH_LOCK(state->m_getdata_mutex, return state->m_getdata_queue.empty()));
    harness.Remove(peer);
}
