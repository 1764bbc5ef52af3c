// "cmpctblock", "blocktxn" and "getblocktxn" from scripted peers through the
// peer manager's message loop, over a chain that grows as compact blocks are
// rebuilt. Each message is either bytes as a peer might send them or a record
// built from a real block on our tip and then damaged: prefilled positions
// moved, short ids duplicated, transactions dropped, added or swapped. No
// input may crash the node, and once the peers are gone no download is left
// booked.
#include <blockencodings.h>
#include <chain.h>
#include <net_payloads.h>
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/peer_manager.h>
#include <util/check.h>
#include <util/time.h>

#include <string>
#include <vector>

namespace {

template <typename T>
std::vector<uint8_t> Bytes(const T& record)
{
    std::vector<uint8_t> out;
    VectorWriter{out, 0, record};
    return out;
}

test::PeerManagerHarness::TestPeer& Connect(test::PeerManagerHarness& harness, fuzz::DataProvider& provider)
{
    auto& peer{harness.Add(provider.ConsumeBool() ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY)};
    harness.Turn(peer);
    VersionRecord version;
    version.version = 70017;
    version.services = NODE_NETWORK | NODE_WITNESS;
    version.time = GetTimeSeconds();
    harness.Deliver(peer, "version", Bytes(version));
    harness.Deliver(peer, "wtxidrelay");
    harness.Deliver(peer, "verack");
    std::vector<uint8_t> sendcmpct{Bytes(provider.ConsumeBool())};
    const std::vector<uint8_t> cmpct_version{Bytes(uint64_t{provider.ConsumeIntegralInRange<uint64_t>(1, 2)})};
    sendcmpct.insert(sendcmpct.end(), cmpct_version.begin(), cmpct_version.end());
    harness.Deliver(peer, "sendcmpct", std::move(sendcmpct));
    harness.TurnAll(peer);
    if (provider.ConsumeBool()) PeerManagerTestAccess::ConsiderHighBandwidth(harness.peerman(), peer.id());
    return peer;
}

} // namespace

FUZZ_TARGET(compact_block_messages)
{
    static test::PeerManagerHarness harness;
    fuzz::DataProvider provider{buffer};
    std::vector<test::PeerManagerHarness::TestPeer*> peers;
    for (int i{provider.ConsumeIntegralInRange(1, 2)}; i > 0; --i) peers.push_back(&Connect(harness, provider));

    // A block on our tip (a new one once a peer got the last one through); its compact form, and the
    // transactions a peer would send for it.
    static CBlock block{harness.chain().MakeBlock()};
    if (harness.chain().Tip().GetBlockHash() == block.GetHash()) block = harness.chain().MakeBlock();
    CBlockHeaderAndShortTxIDs cmpct{block, provider.ConsumeIntegral<uint64_t>()};
    std::vector<CTransactionRef> txs{block.vtx};

    for (int step{0}; step < 16 && provider.RemainingBytes() > 0; ++step) {
        auto& peer{*peers[provider.ConsumeIntegralInRange<size_t>(0, peers.size() - 1)]};
        const bool raw{provider.ConsumeIntegralInRange(0, 3) == 0};
        std::string type;
        std::vector<uint8_t> payload;
        switch (provider.ConsumeIntegralInRange(0, 2)) {
        case 0: {
            type = "cmpctblock";
            if (provider.ConsumeBool() && !cmpct.prefilled.empty()) {
                cmpct.prefilled[0].index = provider.ConsumeIntegral<uint16_t>();
            }
            if (provider.ConsumeBool()) cmpct.short_ids.push_back(provider.ConsumeIntegral<uint64_t>() & 0xFFFF'FFFF'FFFF);
            payload = Bytes(cmpct);
            break;
        }
        case 1: {
            type = "blocktxn";
            std::vector<CTransactionRef> sent{txs};
            if (!sent.empty() && provider.ConsumeBool()) sent.erase(sent.begin() + provider.ConsumeIntegralInRange<size_t>(0, sent.size() - 1));
            if (sent.size() > 1 && provider.ConsumeBool()) std::swap(sent.front(), sent.back());
            payload = Bytes(BlockTransactions{block.GetHash(), sent});
            break;
        }
        default: {
            type = "getblocktxn";
            BlockTransactionsRequest request{provider.ConsumeBool() ? block.GetHash() : harness.chain().Tip().GetBlockHash(), {}};
            uint16_t position{0};
            for (int i{provider.ConsumeIntegralInRange(0, 4)}; i > 0; --i) {
                request.indexes.push_back(position);
                position += provider.ConsumeIntegralInRange<uint16_t>(1, 3);
            }
            payload = Bytes(request);
            break;
        }
        }
        if (raw) payload = provider.ConsumeRandomLengthBytes(400);
        if (!peer.node->m_marked_for_disconnect) harness.Deliver(peer, type, std::move(payload));
        harness.TurnAll(peer);
        harness.Sent(peer);
    }
    for (auto* peer : peers) peer->node->CloseSocketDisconnect();
    harness.Reap();
    const auto counters{PeerManagerTestAccess::GetCounters(harness.peerman())};
    Assert(counters.blocks_in_flight == 0 && counters.downloading_from == 0 && counters.block_states == 0);
}
