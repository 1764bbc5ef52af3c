// The stale-tip task on the mock clock: when a stale tip is reported and the
// extra outbound peer asked for, and which surplus outbound peer is evicted.

#include <net.h>
#include <net_processing.h>
#include <node/connection_types.h>
#include <test/util/log_capture.h>
#include <test/util/peer_manager.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test::PeerManagerHarness;

namespace {

using namespace std::chrono_literals;

constexpr int64_t T0{1'900'000'000};

class StaleTipTest : public testing::Test
{
protected:
    StaleTipTest()
    {
        SetMockTime(T0);
        log.logger().EnableCategory(BCLog::NET);
    }
    ~StaleTipTest() override { SetMockTime(0); }

    void At(int64_t offset) { SetMockTime(T0 + offset); }
    void Check() { h.peerman().CheckForStaleTipAndEvictPeers(); }

    /** A connected outbound peer at `address` (its own /16 group unless told otherwise). */
    PeerManagerHarness::TestPeer& Outbound(ConnectionType type, const std::string& address)
    {
        auto& peer{h.Add(type, CAddress{CService{test::NumericAddr(address), 18444}, NODE_NETWORK})};
        peer.node->m_handshake_complete = true;
        return peer;
    }
    void SetAnnounce(NodeId id, int64_t at)
    {
        PeerManagerTestAccess::ChangeState(h.peerman(), id,
                                           [at](NodeBlockState& state, PeerManagerImpl&) { state.m_last_block_announce = at; });
    }
    bool Marked(const PeerManagerHarness::TestPeer& peer) const { return peer.node->m_marked_for_disconnect; }

    test::LogCapture log;
    PeerManagerHarness h;
};

TEST_F(StaleTipTest, StaleTipAsksForAnExtraPeerUntilABlockArrives)
{
    // The first evaluation starts the clock: a fresh node is not reported stale.
    Check();
    EXPECT_EQ(PeerManagerTestAccess::TipUpdatedAt(h.peerman()), std::chrono::seconds{T0});
    EXPECT_FALSE(h.connman().GetTryNewOutboundPeer());

    // 181 s without a block, but the previous evaluation was less than 600 s ago.
    At(181);
    Check();
    EXPECT_FALSE(h.connman().GetTryNewOutboundPeer());
    At(601);
    Check();
    EXPECT_TRUE(h.connman().GetTryNewOutboundPeer());
    EXPECT_EQ(log.LinesWith("Potential stale tip detected, will try using extra outbound peer (last tip update: 601 seconds ago)").size(), 1u);

    // A block arrives: the following evaluation stops asking.
    PeerManagerTestAccess::SetTipUpdatedAt(h.peerman(), std::chrono::seconds{T0 + 1100});
    At(1100);
    Check();
    EXPECT_TRUE(h.connman().GetTryNewOutboundPeer());
    At(1202);
    Check();
    EXPECT_FALSE(h.connman().GetTryNewOutboundPeer());
}

TEST_F(StaleTipTest, NothingStaleAtTheBoundaryOrWithABlockInFlight)
{
    auto& peer{Outbound(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1")};
    PeerManagerTestAccess::SetTipUpdatedAt(h.peerman(), std::chrono::seconds{T0 - 180});
    Check();
    EXPECT_FALSE(h.connman().GetTryNewOutboundPeer());

    PeerManagerTestAccess::SetTipUpdatedAt(h.peerman(), std::chrono::seconds{T0 - 1000});
    PeerManagerTestAccess::AddBlockInFlight(h.peerman(), peer.id(), h.chain().chainman->ActiveTip());
    At(601);
    Check();
    EXPECT_FALSE(h.connman().GetTryNewOutboundPeer());
}

TEST_F(StaleTipTest, ExtraBlockRelayOnlyPeerThatGaveNoRecentBlockGoes)
{
    auto& first{Outbound(ConnectionType::BLOCK_RELAY_ONLY, "11.1.0.1")};
    auto& seven{Outbound(ConnectionType::BLOCK_RELAY_ONLY, "11.2.0.1")};
    auto& nine{Outbound(ConnectionType::BLOCK_RELAY_ONLY, "11.3.0.1")};
    // The youngest (nine) delivered a block more recently than the second youngest: the older one goes.
    seven.node->m_last_block_at = std::chrono::seconds{T0 - 100};
    nine.node->m_last_block_at = std::chrono::seconds{T0 - 10};

    // Connected less than 30 s and idle: kept.
    At(29);
    Check();
    EXPECT_FALSE(Marked(seven));
    EXPECT_EQ(log.LinesWith(strprintf("keeping block-relay-only peer=%d chosen for eviction", seven.id())).size(), 1u);
    // Exactly 30 s is enough for a block-relay-only peer.
    At(30);
    Check();
    EXPECT_TRUE(Marked(seven));
    EXPECT_FALSE(Marked(first));
    EXPECT_FALSE(Marked(nine));
    EXPECT_EQ(log.LinesWith(strprintf("disconnecting extra block-relay-only peer=%d (last block received at time %d)", seven.id(), T0 - 100)).size(), 1u);
}

TEST_F(StaleTipTest, ExtraFullRelayPeerWithTheOldestAnnouncementGoes)
{
    // Nine full-relay peers against a target of eight.
    std::vector<PeerManagerHarness::TestPeer*> peers;
    for (int i{1}; i <= 8; ++i) peers.push_back(&Outbound(ConnectionType::OUTBOUND_FULL_RELAY, strprintf("11.%d.0.1", i)));
    // The only peer on its network announced least recently, and is never chosen.
    auto& alone{Outbound(ConnectionType::OUTBOUND_FULL_RELAY, "2a01:4f8::1")};
    ConnmanTestAccess::SetMultipleOutboundCount(h.connman(), NET_IPV4, 8);
    ConnmanTestAccess::SetMultipleOutboundCount(h.connman(), NET_IPV6, 1);
    SetAnnounce(alone.id(), 1);
    for (auto* peer : peers) SetAnnounce(peer->id(), 100);
    // A protected peer with the oldest announcement is exempt as well.
    SetAnnounce(peers[0]->id(), 2);
    PeerManagerTestAccess::SetProtected(h.peerman(), peers[0]->id());
    // The stale-tip evaluation runs now, so that only the eviction decides about the flag below.
    Check();
    h.connman().SetTryNewOutboundPeer(true);

    // Exactly 30 s connected: kept.
    At(30);
    Check();
    for (auto* peer : peers) EXPECT_FALSE(Marked(*peer));
    EXPECT_TRUE(h.connman().GetTryNewOutboundPeer());

    // On a tie, the youngest connection goes; asking for an extra peer stops.
    At(31);
    Check();
    EXPECT_TRUE(Marked(*peers.back()));
    for (size_t i{0}; i + 1 < peers.size(); ++i) EXPECT_FALSE(Marked(*peers[i])) << i;
    EXPECT_FALSE(Marked(alone));
    EXPECT_FALSE(h.connman().GetTryNewOutboundPeer());
    EXPECT_EQ(log.LinesWith(strprintf("disconnecting extra outbound peer=%d (last block announcement received at time 100)", peers.back()->id())).size(), 1u);
}

TEST_F(StaleTipTest, PeerWithBlocksInFlightIsKept)
{
    std::vector<PeerManagerHarness::TestPeer*> peers;
    for (int i{1}; i <= 9; ++i) peers.push_back(&Outbound(ConnectionType::OUTBOUND_FULL_RELAY, strprintf("11.%d.0.1", i)));
    ConnmanTestAccess::SetMultipleOutboundCount(h.connman(), NET_IPV4, 9);
    PeerManagerTestAccess::AddBlockInFlight(h.peerman(), peers.back()->id(), h.chain().chainman->ActiveTip());
    At(100);
    Check();
    for (auto* peer : peers) EXPECT_FALSE(Marked(*peer));
    EXPECT_EQ(log.LinesWith(strprintf("keeping outbound peer=%d chosen for eviction", peers.back()->id())).size(), 1u);
}

TEST_F(StaleTipTest, ChainSyncProbesThenDisconnectsAPeerBehindUs)
{
    h.chain().Mine();
    const CBlockIndex* tip{h.chain().chainman->ActiveTip()};
    auto& peer{Outbound(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1")};
    PeerManagerTestAccess::SetSyncStarted(h.peerman(), peer.id());
    const auto consider{[&](int64_t offset) {
        PeerManagerTestAccess::ConsiderEviction(h.peerman(), *peer.node, std::chrono::seconds{T0 + offset});
        return PeerManagerTestAccess::ChainSync(h.peerman(), peer.id());
    }};

    // Found behind (it knows no block of ours): 20 minutes to catch up, measured against our tip.
    ChainSyncCheck check{consider(0)};
    EXPECT_EQ(check.m_deadline, std::chrono::seconds{T0 + 1200});
    EXPECT_EQ(check.m_work_header, tip);
    EXPECT_FALSE(check.m_getheaders_sent);
    EXPECT_FALSE(consider(1200).m_getheaders_sent);
    EXPECT_TRUE(h.Sent(peer).empty());

    // At the deadline it is asked for headers from just below the benchmark, and gets 2 more minutes.
    check = consider(1201);
    EXPECT_TRUE(check.m_getheaders_sent);
    EXPECT_EQ(check.m_deadline, std::chrono::seconds{T0 + 1321});
    EXPECT_EQ(PeerManagerHarness::Types(h.Sent(peer)), std::vector<std::string>{"getheaders"});
    EXPECT_EQ(log.LinesWith(strprintf("sending getheaders to outbound peer=%d to verify chain work (current best known block:<none>, benchmark blockhash: %s)",
                                      peer.id(), tip->GetBlockHash().ToString()))
                  .size(),
              1u);
    consider(1321);
    EXPECT_FALSE(Marked(peer));
    consider(1322);
    EXPECT_TRUE(Marked(peer));
    EXPECT_EQ(log.LinesWith("Outbound peer has old chain, best known block = <none>").size(), 1u);
}

TEST_F(StaleTipTest, ChainSyncResetsOrRestartsWhenThePeerCatchesUp)
{
    h.chain().Mine();
    const CBlockIndex* old_tip{h.chain().chainman->ActiveTip()};
    auto& peer{Outbound(ConnectionType::BLOCK_RELAY_ONLY, "11.1.0.1")};
    PeerManagerTestAccess::SetSyncStarted(h.peerman(), peer.id());
    const auto consider{[&](int64_t offset) {
        PeerManagerTestAccess::ConsiderEviction(h.peerman(), *peer.node, std::chrono::seconds{T0 + offset});
        return PeerManagerTestAccess::ChainSync(h.peerman(), peer.id());
    }};
    const auto knows{[&](const CBlockIndex* block) {
        PeerManagerTestAccess::ChangeState(h.peerman(), peer.id(),
                                           [block](NodeBlockState& state, PeerManagerImpl&) { state.m_best_known_block = block; });
    }};
    EXPECT_EQ(consider(0).m_work_header, old_tip);

    // It reaches our old tip while ours moved on: a new check against the new tip.
    h.chain().Mine();
    knows(old_tip);
    ChainSyncCheck check{consider(100)};
    EXPECT_EQ(check.m_work_header, h.chain().chainman->ActiveTip());
    EXPECT_EQ(check.m_deadline, std::chrono::seconds{T0 + 1300});

    // It catches up with our tip: no check runs any more.
    knows(h.chain().chainman->ActiveTip());
    check = consider(5000);
    EXPECT_EQ(check.m_deadline, std::chrono::seconds{0});
    EXPECT_EQ(check.m_work_header, nullptr);
    EXPECT_FALSE(Marked(peer));
}

TEST_F(StaleTipTest, ChainSyncOnlyForUnprotectedSyncingOutboundPeers)
{
    h.chain().Mine();
    struct Case {
        ConnectionType type;
        bool sync_started, is_protected, checked;
    };
    const std::vector<Case> cases{
        {ConnectionType::OUTBOUND_FULL_RELAY, true, false, true}, {ConnectionType::BLOCK_RELAY_ONLY, true, false, true},
        {ConnectionType::OUTBOUND_FULL_RELAY, false, false, false}, {ConnectionType::OUTBOUND_FULL_RELAY, true, true, false},
        {ConnectionType::INBOUND, true, false, false}, {ConnectionType::MANUAL, true, false, false},
        {ConnectionType::FEELER, true, false, false}, {ConnectionType::ADDR_FETCH, true, false, false},
    };
    int i{0};
    for (const Case& c : cases) {
        auto& peer{Outbound(c.type, strprintf("11.%d.0.1", ++i))};
        if (c.sync_started) PeerManagerTestAccess::SetSyncStarted(h.peerman(), peer.id());
        if (c.is_protected) PeerManagerTestAccess::SetProtected(h.peerman(), peer.id());
        PeerManagerTestAccess::ConsiderEviction(h.peerman(), *peer.node, std::chrono::seconds{T0});
        EXPECT_EQ(PeerManagerTestAccess::ChainSync(h.peerman(), peer.id()).m_deadline != std::chrono::seconds{0}, c.checked)
            << ConnectionTypeName(c.type) << " " << c.sync_started << c.is_protected;
    }
}

} // namespace
