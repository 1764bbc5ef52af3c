#include <net_payloads.h>
#include <net_processing.h>
#include <streams.h>
#include <test/util/peer_manager.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

using test::PeerManagerHarness;

namespace {

template <typename... Args>
std::vector<uint8_t> Payload(const Args&... args)
{
    std::vector<uint8_t> out;
    VectorWriter{out, 0, args...};
    return out;
}

/** A peer through the handshake that then announced compact blocks of `cmpct_version`; what the node sent it so far is dropped. */
PeerManagerHarness::TestPeer& CompactPeer(PeerManagerHarness& h, ConnectionType type, uint64_t cmpct_version = 2)
{
    auto& peer{h.Add(type)};
    h.Turn(peer);
    VersionRecord version;
    version.version = 70017;
    version.services = NODE_NETWORK | NODE_WITNESS;
    version.time = GetTimeSeconds();
    version.nonce = 0x1234;
    h.Deliver(peer, "version", Payload(version));
    h.Deliver(peer, "wtxidrelay");
    h.Deliver(peer, "verack");
    h.Deliver(peer, "sendcmpct", Payload(false, cmpct_version));
    h.TurnAll(peer);
    EXPECT_TRUE(peer.node->m_handshake_complete);
    h.Sent(peer);
    return peer;
}

class CompactRelayTest : public testing::Test
{
protected:
    PeerManagerHarness::TestPeer& CompactPeer(ConnectionType type, uint64_t cmpct_version = 2)
    {
        return ::CompactPeer(h, type, cmpct_version);
    }

    /** The "sendcmpct" messages the node sent the peer since the last look: their announce flags. */
    std::vector<bool> SendCmpctFlags(PeerManagerHarness::TestPeer& peer)
    {
        std::vector<bool> flags;
        for (const auto& msg : h.Sent(peer)) {
            if (msg.type != "sendcmpct") continue;
            DataStream s{msg.payload};
            bool announce;
            uint64_t version;
            s >> announce >> version;
            EXPECT_EQ(version, 2u);
            flags.push_back(announce);
        }
        return flags;
    }

    std::list<NodeId> Chosen() { return PeerManagerTestAccess::HighBandwidthPeers(h.peerman()); }
    void Consider(PeerManagerHarness::TestPeer& peer)
    {
        PeerManagerTestAccess::ConsiderHighBandwidth(h.peerman(), peer.id());
    }

    PeerManagerHarness h;
};

} // namespace

TEST_F(CompactRelayTest, AtMostThreeHighBandwidthPeersOldestDropped)
{
    auto& a{CompactPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    auto& b{CompactPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    auto& c{CompactPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    auto& d{CompactPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    for (auto* peer : {&a, &b, &c}) {
        Consider(*peer);
        EXPECT_EQ(SendCmpctFlags(*peer), std::vector<bool>{true});
        EXPECT_TRUE(peer->node->m_compact_hb_to);
    }
    // Choosing a chosen peer again only makes it the newest choice.
    Consider(a);
    EXPECT_TRUE(SendCmpctFlags(a).empty());
    EXPECT_EQ(Chosen(), (std::list<NodeId>{b.id(), c.id(), a.id()}));

    Consider(d);
    EXPECT_EQ(SendCmpctFlags(d), std::vector<bool>{true});
    EXPECT_EQ(SendCmpctFlags(b), std::vector<bool>{false});
    EXPECT_FALSE(b.node->m_compact_hb_to);
    EXPECT_EQ(Chosen(), (std::list<NodeId>{c.id(), a.id(), d.id()}));
}

TEST_F(CompactRelayTest, LastOutboundHighBandwidthPeerIsKept)
{
    auto& a{CompactPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    auto& b{CompactPeer(ConnectionType::INBOUND)};
    auto& c{CompactPeer(ConnectionType::INBOUND)};
    auto& d{CompactPeer(ConnectionType::INBOUND)};
    for (auto* peer : {&a, &b, &c}) Consider(*peer);
    for (auto* peer : {&a, &b, &c}) h.Sent(*peer);

    Consider(d);
    EXPECT_EQ(Chosen(), (std::list<NodeId>{a.id(), c.id(), d.id()}));
    EXPECT_EQ(SendCmpctFlags(b), std::vector<bool>{false});
    EXPECT_TRUE(SendCmpctFlags(a).empty());
    EXPECT_TRUE(a.node->m_compact_hb_to);

    // An outbound newcomer may push out the outbound one: it is outbound itself.
    auto& e{CompactPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    Consider(e);
    EXPECT_EQ(Chosen(), (std::list<NodeId>{c.id(), d.id(), e.id()}));
    EXPECT_EQ(SendCmpctFlags(a), std::vector<bool>{false});
}

TEST_F(CompactRelayTest, HighBandwidthNeedsCompactVersionTwo)
{
    auto& v1{CompactPeer(ConnectionType::INBOUND, /*cmpct_version=*/1)};
    Consider(v1);
    EXPECT_TRUE(Chosen().empty());
    EXPECT_TRUE(SendCmpctFlags(v1).empty());

    // A chosen peer that left is dropped when its turn comes, without a message to anybody.
    auto& a{CompactPeer(ConnectionType::INBOUND)};
    Consider(a);
    const NodeId gone{a.id()};
    h.Remove(a);
    auto& b{CompactPeer(ConnectionType::INBOUND)};
    auto& c{CompactPeer(ConnectionType::INBOUND)};
    auto& d{CompactPeer(ConnectionType::INBOUND)};
    for (auto* peer : {&b, &c}) Consider(*peer);
    EXPECT_EQ(Chosen(), (std::list<NodeId>{gone, b.id(), c.id()}));
    Consider(d);
    EXPECT_EQ(Chosen(), (std::list<NodeId>{b.id(), c.id(), d.id()}));
}

TEST(CompactRelayBlocksOnlyTest, NoHighBandwidthPeersInBlocksOnlyMode)
{
    PeerManagerHarness h{PeerManager::Options{.blocks_only = true}};
    auto& peer{CompactPeer(h, ConnectionType::OUTBOUND_FULL_RELAY)};
    PeerManagerTestAccess::ConsiderHighBandwidth(h.peerman(), peer.id());
    EXPECT_TRUE(PeerManagerTestAccess::HighBandwidthPeers(h.peerman()).empty());
}
