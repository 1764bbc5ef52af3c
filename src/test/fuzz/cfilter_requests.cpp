// "getcfilters", "getcfheaders" and "getcfcheckpt" from a light client, as
// raw bytes or as requests near the chain's blocks, against a short chain
// with a running filter index. Invariants: an answer is one "cfilter" per
// block of the range, or one "cfheaders"/"cfcheckpt"; a peer that got an
// answer to a request is not dropped for it.
#include <blockfilter.h>
#include <chain.h>
#include <kernel/cs_main.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/light_client.h>
#include <test/util/registered_filter_index.h>
#include <util/check.h>
#include <validation.h>

#include <string>
#include <vector>

namespace {

constexpr int CHAIN_LENGTH{40};

struct Node {
    test::PeerManagerHarness harness;
    test::RegisteredFilterIndex index{harness.chain()};
    test::PeerManagerHarness::TestPeer* peer{nullptr};

    Node()
    {
        test::OfferServices(harness, NodeServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_COMPACT_FILTERS));
        harness.chain().MineCoinbases(CHAIN_LENGTH);
        Assert(index.Start());
    }
};

uint256 StopHash(fuzz::DataProvider& provider, Node& node)
{
    if (provider.ConsumeBool()) {
        uint256 hash;
        hash.data()[0] = provider.ConsumeIntegral<uint8_t>();
        return hash;
    }
    LOCK(cs_main);
    return node.harness.chain().chainman->CurrentChainstate().m_chain[provider.ConsumeIntegralInRange(0, CHAIN_LENGTH)]->GetBlockHash();
}

} // namespace

FUZZ_TARGET(cfilter_requests)
{
    static Node node;
    fuzz::DataProvider provider{buffer};
    for (int step = 0; step < 8 && provider.RemainingBytes() > 0; ++step) {
        if (!node.peer || node.peer->node->m_marked_for_disconnect) {
            node.harness.Reap();
            node.peer = &test::ConnectLightClient(node.harness);
        }
        const std::string type{std::vector<std::string>{"getcfilters", "getcfheaders",
                                                        "getcfcheckpt"}[provider.ConsumeIntegralInRange(0, 2)]};
        std::vector<uint8_t> payload;
        if (provider.ConsumeBool()) {
            payload = provider.ConsumeRandomLengthBytes(80);
        } else {
            const uint8_t filter_type{provider.ConsumeBool() ? uint8_t{0} : provider.ConsumeIntegral<uint8_t>()};
            const uint32_t start{provider.ConsumeBool() ? provider.ConsumeIntegralInRange<uint32_t>(0, CHAIN_LENGTH + 1)
                                                        : provider.ConsumeIntegral<uint32_t>()};
            const uint256 stop{StopHash(provider, node)};
            payload = type == "getcfcheckpt" ? test::Payload(filter_type, stop) : test::Payload(filter_type, start, stop);
        }
        node.harness.Deliver(*node.peer, type, payload);
        node.harness.TurnAll(*node.peer);
        const auto sent{node.harness.Sent(*node.peer)};
        if (sent.empty()) continue;
        Assert(!node.peer->node->m_marked_for_disconnect);
        const std::string expected{type == "getcfilters" ? "cfilter" : type == "getcfheaders" ? "cfheaders" : "cfcheckpt"};
        for (const auto& msg : sent) Assert(msg.type == expected);
        if (type != "getcfilters") Assert(sent.size() == 1);
        // The start height is the payload's bytes 1 to 4: the filters cover it up to the stop block.
        if (type == "getcfilters") {
            const uint32_t start{uint32_t(payload[1]) | uint32_t(payload[2]) << 8 | uint32_t(payload[3]) << 16 |
                                 uint32_t(payload[4]) << 24};
            Assert(start + sent.size() <= CHAIN_LENGTH + 1);
        }
    }
}
