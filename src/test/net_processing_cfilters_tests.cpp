// The compact block filter service on the real peer manager over a regtest
// chain with a running filter index: ranges at and past their limits,
// checkpoints, previous headers that link the answers to the index's chain of
// headers, the requests that disconnect, and the ones that go unanswered.
#include <blockfilter.h>
#include <chain.h>
#include <index/blockfilterindex.h>
#include <streams.h>
#include <test/util/light_client.h>
#include <test/util/log_capture.h>
#include <test/util/peer_manager.h>
#include <test/util/registered_filter_index.h>
#include <util/check.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using test::PeerManagerHarness;
using test::Payload;
using test::WireMessage;

namespace {

class FilterServiceTest : public testing::Test
{
protected:
    explicit FilterServiceTest(NodeServiceFlags services = NodeServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_COMPACT_FILTERS))
    {
        log.logger().EnableCategory(BCLog::NET);
        test::OfferServices(h, services);
    }

    /** Starts the basic filter index and waits until it has caught up with the chain. */
    BlockFilterIndex& StartIndex()
    {
        return *Assert(m_index.Start());
    }

    /** A new inbound peer that has completed the handshake, its handshake messages read. */
    PeerManagerHarness::TestPeer& Connect()
    {
        auto& peer{test::ConnectLightClient(h)};
        EXPECT_TRUE(peer.node->m_handshake_complete);
        return peer;
    }

    /** What the node answers `peer` to one request. */
    std::vector<WireMessage> Ask(PeerManagerHarness::TestPeer& peer, const std::string& type, std::vector<uint8_t> payload)
    {
        h.Deliver(peer, type, std::move(payload));
        h.TurnAll(peer);
        // Long answers outgrow the socket's buffer: move the rest along as it is read.
        std::vector<WireMessage> sent;
        for (auto more{h.Sent(peer)}; !more.empty(); more = h.Sent(peer)) {
            sent.insert(sent.end(), more.begin(), more.end());
            ConnmanTestAccess::SendQueued(h.connman(), *peer.node);
        }
        return sent;
    }

    const CBlockIndex& At(int height)
    {
        LOCK(cs_main);
        return *h.chain().chainman->CurrentChainstate().m_chain[height];
    }

    test::LogCapture log;
    PeerManagerHarness h;
    test::RegisteredFilterIndex m_index{h.chain()};
};

class FilterServiceOffTest : public FilterServiceTest
{
protected:
    FilterServiceOffTest() : FilterServiceTest{NodeServiceFlags(NODE_NETWORK | NODE_WITNESS)} {}
};

} // namespace

TEST_F(FilterServiceTest, ServesRangesHeadersAndCheckpoints)
{
    h.chain().MineCoinbases(2500);
    BlockFilterIndex& index{StartIndex()};
    auto& peer{Connect()};
    const uint256 stop_999{At(999).GetBlockHash()};

    // Heights 0 to 999: a thousand filters in height order, each for its own block.
    const auto filters{Ask(peer, "getcfilters", Payload(uint8_t{0}, uint32_t{0}, stop_999))};
    ASSERT_EQ(filters.size(), 1000U);
    for (int height = 0; height < 1000; ++height) {
        ASSERT_EQ(filters[height].type, "cfilter");
        BlockFilter expected;
        ASSERT_TRUE(index.ReadFilterForBlock(At(height), expected));
        EXPECT_EQ(filters[height].payload, Payload(expected)) << height;
    }
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);

    // One block alone.
    const uint256 hash_1700{At(1700).GetBlockHash()};
    const auto one{Ask(peer, "getcfilters", Payload(uint8_t{0}, uint32_t{1700}, hash_1700))};
    ASSERT_EQ(one.size(), 1U);
    EXPECT_EQ(std::vector<uint8_t>(one[0].payload.begin() + 1, one[0].payload.begin() + 33),
              std::vector<uint8_t>(hash_1700.begin(), hash_1700.end()));

    // Up to 2000 filter hashes: chained from the previous header they end at the stop block's header.
    for (const auto& [start, stop] : std::vector<std::pair<uint32_t, int>>{{0, 1999}, {500, 2499}, {2499, 2499}}) {
        const auto headers{Ask(peer, "getcfheaders", Payload(uint8_t{0}, start, At(stop).GetBlockHash()))};
        ASSERT_EQ(headers.size(), 1U);
        ASSERT_EQ(headers[0].type, "cfheaders");
        DataStream s{headers[0].payload};
        uint8_t type;
        uint256 stop_hash, prev_header;
        std::vector<uint256> hashes;
        s >> type >> stop_hash >> prev_header >> hashes;
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(type, 0);
        EXPECT_EQ(stop_hash, At(stop).GetBlockHash());
        uint256 expected_prev;
        if (start > 0) {
            ASSERT_TRUE(index.LookupFilterHeaderCached(At(start - 1), expected_prev));
        }
        EXPECT_EQ(prev_header, expected_prev) << start;
        ASSERT_EQ(hashes.size(), stop + 1 - start);
        uint256 header{prev_header};
        for (const uint256& hash : hashes) header = Hash(hash, header);
        uint256 stop_header;
        ASSERT_TRUE(index.LookupFilterHeaderCached(At(stop), stop_header));
        EXPECT_EQ(header, stop_header) << start;
    }

    // Checkpoints every thousand blocks below the stop block: none below 1000, two at 2500.
    for (const auto& [stop_height, checkpoints] : std::vector<std::pair<int, std::vector<int>>>{
             {2500, {1000, 2000}}, {999, {}}, {1000, {1000}}}) {
        const auto reply{Ask(peer, "getcfcheckpt", Payload(uint8_t{0}, At(stop_height).GetBlockHash()))};
        ASSERT_EQ(reply.size(), 1U);
        ASSERT_EQ(reply[0].type, "cfcheckpt");
        std::vector<uint256> expected;
        for (int height : checkpoints) {
            ASSERT_TRUE(index.LookupFilterHeaderCached(At(height), expected.emplace_back()));
        }
        EXPECT_EQ(reply[0].payload, Payload(uint8_t{0}, At(stop_height).GetBlockHash(), expected)) << stop_height;
    }
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);

    // 2001 filter hashes are one too many.
    EXPECT_TRUE(Ask(peer, "getcfheaders", Payload(uint8_t{0}, uint32_t{499}, At(2499).GetBlockHash())).empty());
    EXPECT_TRUE(peer.node->m_marked_for_disconnect);
    EXPECT_EQ(log.LinesWith("too many cfilters/cfheaders: 2001 / 2000").size(), 1U);
}

TEST_F(FilterServiceTest, ForbiddenRequestsDisconnect)
{
    h.chain().MineCoinbases(1001);
    StartIndex();
    const uint256 tip{At(1000).GetBlockHash()};
    struct Case {
        std::string name;
        std::string type;
        std::vector<uint8_t> payload;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"1001 filters", "getcfilters", Payload(uint8_t{0}, uint32_t{0}, tip), "too many cfilters/cfheaders: 1001 / 1000"},
        {"filter type 1", "getcfilters", Payload(uint8_t{1}, uint32_t{0}, At(5).GetBlockHash()),
         "unsupported block filter type: 1"},
        {"type 1 checkpoints", "getcfcheckpt", Payload(uint8_t{1}, tip), "unsupported block filter type: 1"},
        {"unknown stop block", "getcfheaders", Payload(uint8_t{0}, uint32_t{0}, uint256{std::vector<unsigned char>(32, 7)}), "invalid block hash"},
        {"start above stop", "getcfilters", Payload(uint8_t{0}, uint32_t{11}, At(10).GetBlockHash()),
         "invalid getcfilters/getcfheaders with start height 11 and stop height 10"},
        {"start far above stop", "getcfheaders", Payload(uint8_t{0}, uint32_t{0xffffffff}, At(10).GetBlockHash()),
         "start height 4294967295 and stop height 10"},
    };
    for (const Case& c : cases) {
        auto& peer{Connect()};
        log.Clear();
        const auto reply{Ask(peer, c.type, c.payload)};
        EXPECT_TRUE(reply.empty()) << c.name;
        EXPECT_TRUE(peer.node->m_marked_for_disconnect) << c.name;
        EXPECT_EQ(log.LinesWith(c.logged).size(), 1U) << c.name;
        h.Reap();
    }
}

TEST_F(FilterServiceTest, RequestsGoUnansweredWithoutARunningIndex)
{
    h.chain().MineCoinbases(3);
    auto& peer{Connect()};
    for (const std::string type : {"getcfilters", "getcfheaders"}) {
        EXPECT_TRUE(Ask(peer, type, Payload(uint8_t{0}, uint32_t{0}, At(3).GetBlockHash())).empty());
    }
    EXPECT_TRUE(Ask(peer, "getcfcheckpt", Payload(uint8_t{0}, At(3).GetBlockHash())).empty());
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
    EXPECT_EQ(log.LinesWith("Filter index for supported type basic not found").size(), 3U);
}

TEST_F(FilterServiceOffTest, RequestsDisconnectWhenTheServiceIsNotOffered)
{
    h.chain().MineCoinbases(3);
    StartIndex();
    auto& peer{Connect()};
    EXPECT_TRUE(Ask(peer, "getcfcheckpt", Payload(uint8_t{0}, At(3).GetBlockHash())).empty());
    EXPECT_TRUE(peer.node->m_marked_for_disconnect);
    EXPECT_EQ(log.LinesWith("peer requested unsupported block filter type: 0").size(), 1U);
}
