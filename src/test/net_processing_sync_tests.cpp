// Header and block synchronisation with scripted peers through the real peer
// manager. Headers: message limits, proof-of-work and continuity checks, the
// getheaders rate limit, unconnecting headers, the hand-over of low-work
// chains to presync, block announcements by inv, the start of the header sync
// and the direct fetch of new blocks. Blocks: the request budget and window,
// stalling, the download timeouts, received blocks and their verdict, and the
// fetch of one block from a chosen peer.
#include <chain.h>
#include <net_payloads.h>
#include <net_processing.h>
#include <streams.h>
#include <test/util/log_capture.h>
#include <test/util/peer_manager.h>
#include <test/util/regtest_headers.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using test::PeerManagerHarness;
using test::WireMessage;
using TestPeer = PeerManagerHarness::TestPeer;

namespace {

constexpr uint64_t FULL_NODE{NODE_NETWORK | NODE_WITNESS};

template <typename... Args>
std::vector<uint8_t> Serialized(const Args&... args)
{
    std::vector<uint8_t> out;
    VectorWriter{out, 0, args...};
    return out;
}

/** A "headers" payload: each header followed by its (empty) transaction count. */
std::vector<uint8_t> HeadersPayload(const std::vector<CBlockHeader>& headers)
{
    DataStream s;
    WriteCompactSize(s, headers.size());
    for (const CBlockHeader& header : headers) {
        s << header;
        WriteCompactSize(s, 0);
    }
    const auto* data{reinterpret_cast<const uint8_t*>(s.data())};
    return {data, data + s.size()};
}

std::vector<WireMessage> OfType(const std::vector<WireMessage>& messages, const std::string& type)
{
    std::vector<WireMessage> out;
    std::ranges::copy_if(messages, std::back_inserter(out), [&](const WireMessage& m) { return m.type == type; });
    return out;
}

/** The (type, hash) entries of an inv or getdata message. */
std::vector<std::pair<uint32_t, uint256>> ReadInvs(const WireMessage& msg)
{
    std::vector<CInv> invs;
    SpanReader{msg.payload} >> invs;
    std::vector<std::pair<uint32_t, uint256>> out;
    for (const CInv& inv : invs) out.emplace_back(inv.type, inv.hash);
    return out;
}

class HeadersTest : public testing::Test
{
protected:
    explicit HeadersTest(PeerManager::Options options = {}) : h{options}
    {
        log.logger().EnableCategory(BCLog::NET);
        genesis = h.chain().params->GenesisBlock();
    }

    const Consensus::Params& consensus() { return h.chain().params->GetConsensus(); }
    bool Logged(std::string_view text) const { return !log.LinesWith(text).empty(); }

    /** The handshake with the given services; the node's first send cycle may start the header sync. */
    void Connect(TestPeer& peer, uint64_t services = FULL_NODE)
    {
        h.Turn(peer);
        h.Deliver(peer, "version",
                  Serialized(VersionRecord{.version = 70017, .services = services, .time = GetTimeSeconds(), .receiver = {}, .nonce = 77,
                                           .user_agent = "/scripted/", .start_height = 0, .relay = true}));
        h.Deliver(peer, "verack");
        h.TurnAll(peer);
        ASSERT_TRUE(peer.node->m_handshake_complete);
    }

    void SendHeaders(TestPeer& peer, const std::vector<CBlockHeader>& headers)
    {
        h.Deliver(peer, "headers", HeadersPayload(headers));
        h.TurnAll(peer);
    }

    size_t Count(TestPeer& peer, const std::string& type) { return OfType(h.Sent(peer), type).size(); }

    int BestHeaderHeight() { return WITH_LOCK(::cs_main, return h.chain().chainman->m_best_header->nHeight); }
    PeerSyncStats Stats(TestPeer& peer)
    {
        PeerSyncStats stats;
        EXPECT_TRUE(h.peerman().GetPeerSyncStats(peer.id(), stats));
        return stats;
    }

    test::LogCapture log;
    PeerManagerHarness h;
    CBlockHeader genesis;
};

} // namespace

TEST_F(HeadersTest, MessageSizeLimitAndSequenceChecks)
{
    auto headers{test::HeaderChain(genesis, consensus(), 2001)};
    SetMockTime(headers.back().nTime);

    // One over the limit: punished before anything is looked at.
    auto& flooder{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(flooder);
    SendHeaders(flooder, headers);
    EXPECT_TRUE(Logged(strprintf("Misbehaving: peer=%d: headers message size = 2001", flooder.id())));
    EXPECT_EQ(BestHeaderHeight(), 0);

    struct Case {
        const char* what;
        std::function<void(std::vector<CBlockHeader>&)> spoil;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"bad proof of work", [&](auto& hs) { hs[5] = test::NextHeader(hs[4], consensus(), 0, /*fail_pow=*/true); },
         "header with invalid proof of work"},
        {"gap", [](auto& hs) { hs.erase(hs.begin() + 3); }, "non-continuous headers sequence"},
    };
    for (const Case& c : cases) {
        auto spoiled{std::vector<CBlockHeader>(headers.begin(), headers.begin() + 10)};
        c.spoil(spoiled);
        auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
        Connect(peer);
        SendHeaders(peer, spoiled);
        EXPECT_TRUE(Logged(strprintf("Misbehaving: peer=%d: %s", peer.id(), c.reason))) << c.what;
        EXPECT_EQ(BestHeaderHeight(), 0) << c.what;
    }

    // Exactly the limit is processed, and a full reply asks for more from its last header.
    auto& good{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(good);
    h.Sent(good);
    headers.pop_back();
    SendHeaders(good, headers);
    EXPECT_EQ(BestHeaderHeight(), 2000);
    EXPECT_EQ(Stats(good).sync_height, 2000);
    EXPECT_TRUE(Logged(strprintf("more getheaders (2000) to end to peer=%d", good.id())));
    const auto getheaders{OfType(h.Sent(good), "getheaders")};
    ASSERT_EQ(getheaders.size(), 1u);
    CBlockLocator locator;
    uint256 stop;
    SpanReader{getheaders[0].payload} >> locator >> stop;
    EXPECT_EQ(locator.m_hashes.front(), headers.back().GetHash());
    EXPECT_TRUE(stop.IsNull());
}

TEST_F(HeadersTest, UnconnectingHeadersAskOnceAndRememberTheHash)
{
    const auto chain{test::HeaderChain(genesis, consensus(), 6)};
    SetMockTime(chain.back().nTime);
    auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(peer);
    h.Sent(peer);
    // The initial getheaders is outstanding: its reply would clear it, an unconnecting list does not.
    SetMockTime(GetTimeSeconds() + 121);
    const std::vector<CBlockHeader> tail(chain.begin() + 3, chain.end());
    SendHeaders(peer, tail);
    EXPECT_EQ(Count(peer, "getheaders"), 1u);
    EXPECT_TRUE(Logged("missing prev block"));
    SendHeaders(peer, tail);
    SetMockTime(GetTimeSeconds() + 120);
    SendHeaders(peer, tail);
    EXPECT_EQ(Count(peer, "getheaders"), 0u) << "another request within 120 s";
    SetMockTime(GetTimeSeconds() + 1);
    SendHeaders(peer, tail);
    EXPECT_EQ(Count(peer, "getheaders"), 1u);
    EXPECT_FALSE(Logged("Misbehaving"));
    EXPECT_EQ(Stats(peer).sync_height, -1);

    // Another peer supplies the missing headers: the remembered tip becomes the first peer's best known block.
    auto& other{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(other);
    SendHeaders(other, chain);
    EXPECT_EQ(BestHeaderHeight(), 6);
    // Any later news from the peer resolves the remembered hash first.
    h.Deliver(peer, "inv", Serialized(std::vector<CInv>{{INV_BLOCK, genesis.GetHash()}}));
    h.TurnAll(peer);
    EXPECT_EQ(Stats(peer).sync_height, 6);
}

TEST_F(HeadersTest, EmptyReplyClearsTheOutstandingRequest)
{
    const auto chain{test::HeaderChain(genesis, consensus(), 3)};
    auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(peer);
    h.Sent(peer);
    // The initial request is outstanding, so a block announcement sends nothing until it is answered.
    h.Deliver(peer, "inv", Serialized(std::vector<CInv>{{INV_BLOCK, chain[2].GetHash()}}));
    h.TurnAll(peer);
    EXPECT_EQ(Count(peer, "getheaders"), 0u);
    h.Deliver(peer, "headers", HeadersPayload({}));
    h.Deliver(peer, "inv", Serialized(std::vector<CInv>{{INV_BLOCK, chain[2].GetHash()}}));
    h.TurnAll(peer);
    EXPECT_EQ(Count(peer, "getheaders"), 1u);
}

TEST_F(HeadersTest, InvBeforeSyncStartAsksOncePerPeerAndBlock)
{
    // Peers that serve no blocks never start a header sync of their own.
    auto& a{h.Add(ConnectionType::INBOUND)};
    auto& b{h.Add(ConnectionType::INBOUND)};
    Connect(a, NODE_WITNESS);
    Connect(b, NODE_WITNESS);
    h.Sent(a);
    h.Sent(b);
    const auto chain{test::HeaderChain(genesis, consensus(), 2)};
    const auto announce{[&](TestPeer& peer, const CBlockHeader& block) {
        h.Deliver(peer, "inv", Serialized(std::vector<CInv>{{INV_BLOCK, block.GetHash()}}));
        h.TurnAll(peer);
        return Count(peer, "getheaders");
    }};
    EXPECT_EQ(announce(a, chain[0]), 1u);
    EXPECT_EQ(announce(b, chain[0]), 0u) << "the same block from a second peer";
    SetMockTime(GetTimeSeconds() + 200);
    EXPECT_EQ(announce(a, chain[1]), 0u) << "a peer asks at most once before its sync starts";
    EXPECT_EQ(announce(b, chain[1]), 1u);
    EXPECT_TRUE(Logged(strprintf("got inv: block %s new peer=%d", chain[1].GetHash().ToString(), b.id())));

    const std::vector<CInv> too_many(50001, CInv{INV_BLOCK, chain[0].GetHash()});
    h.Deliver(a, "inv", Serialized(too_many));
    h.TurnAll(a);
    EXPECT_TRUE(Logged(strprintf("Misbehaving: peer=%d: inv message size = 50001", a.id())));
}

TEST_F(HeadersTest, HeaderSyncStartsOnceWithItsDeadline)
{
    // With the best header two days old, only one peer is asked at a time, against a deadline.
    SetMockTime(genesis.nTime + 2 * 24 * 3600);
    auto& first{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(first);
    EXPECT_TRUE(Logged(strprintf("initial getheaders (0) to peer=%d", first.id())));
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).sync_started, 1);
    // Fifteen minutes plus a millisecond for each block spacing the best header lies behind the clock.
    const auto deadline{PeerManagerTestAccess::GetPeer(h.peerman(), first.id())->m_headers_deadline};
    EXPECT_EQ(deadline, std::chrono::seconds{GetTimeSeconds()} + std::chrono::minutes{15} +
                            std::chrono::milliseconds{(GetTimeSeconds() - genesis.nTime) / 60});

    auto& second{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(second);
    EXPECT_EQ(Count(second, "getheaders"), 0u);
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).sync_started, 1);

    // Past the deadline the late peer is dropped, since another preferred peer can take over.
    SetMockTime(GetTimeSeconds() + 15 * 60 + 3);
    h.Turn(first);
    EXPECT_TRUE(first.node->m_marked_for_disconnect);
    EXPECT_TRUE(Logged("Timeout downloading headers, disconnecting"));
    h.Reap();
    h.Turn(second);
    EXPECT_EQ(Count(second, "getheaders"), 1u) << "the other peer takes over";
}

TEST_F(HeadersTest, TrustedPeerLosesOnlyItsSyncRoleAtTheDeadline)
{
    SetMockTime(genesis.nTime + 2 * 24 * 3600);
    auto& trusted{h.Add(ConnectionType::OUTBOUND_FULL_RELAY, PeerManagerHarness::Loopback(), NetPermissionFlags::NoBan)};
    Connect(trusted);
    // Alone, the late peer keeps its role: nobody could take over.
    SetMockTime(GetTimeSeconds() + 16 * 60);
    h.Turn(trusted);
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).sync_started, 1);
    auto& other{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(other);
    h.Turn(trusted);
    EXPECT_FALSE(trusted.node->m_marked_for_disconnect);
    EXPECT_TRUE(Logged("Timeout downloading headers from noban peer, not disconnecting"));
    h.Turn(other);
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).sync_started, 1);
    EXPECT_EQ(Count(other, "getheaders"), 1u);
}

TEST_F(HeadersTest, DirectFetchOfAnnouncedBlocks)
{
    auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(peer);
    h.Sent(peer);
    const auto chain{test::HeaderChain(genesis, consensus(), 3)};
    SetMockTime(chain.back().nTime);
    SendHeaders(peer, chain);
    const auto getdata{OfType(h.Sent(peer), "getdata")};
    ASSERT_EQ(getdata.size(), 1u);
    const auto invs{ReadInvs(getdata[0])};
    ASSERT_EQ(invs.size(), 3u);
    for (size_t i = 0; i < invs.size(); ++i) EXPECT_EQ(invs[i], std::make_pair(uint32_t{INV_WITNESS_BLOCK}, chain[i].GetHash()));
    EXPECT_TRUE(Logged("via headers direct fetch"));
    EXPECT_EQ(Stats(peer).heights_in_flight, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(HeadersTest, DirectFetchAsksForACompactBlockWhenItIsTheOnlyOneAwaited)
{
    auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(peer);
    h.Deliver(peer, "sendcmpct", Serialized(uint8_t{0}, uint64_t{2}));
    h.TurnAll(peer);
    h.Sent(peer);
    const auto chain{test::HeaderChain(genesis, consensus(), 1)};
    SetMockTime(chain.back().nTime);
    SendHeaders(peer, chain);
    const auto getdata{OfType(h.Sent(peer), "getdata")};
    ASSERT_EQ(getdata.size(), 1u);
    EXPECT_EQ(ReadInvs(getdata[0]), (std::vector<std::pair<uint32_t, uint256>>{{INV_CMPCT_BLOCK, chain[0].GetHash()}}));
}

TEST_F(HeadersTest, OutboundPeersWithAGoodChainAreProtectedUpToFour)
{
    const auto chain{test::HeaderChain(genesis, consensus(), 1)};
    SetMockTime(chain.back().nTime);
    for (int i = 0; i < 5; ++i) {
        auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
        Connect(peer);
        SendHeaders(peer, chain);
    }
    auto& inbound{h.Add(ConnectionType::INBOUND)};
    Connect(inbound);
    SendHeaders(inbound, chain);
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).protected_outbound, 4);
}

namespace {

class SmallHeadersTest : public HeadersTest
{
protected:
    SmallHeadersTest() : HeadersTest{PeerManager::Options{.max_headers_per_message = 10}} {}
};

} // namespace

TEST_F(SmallHeadersTest, LowWorkChainsArePresyncedOrIgnored)
{
    // With 170 blocks connected, a branch from the genesis needs far more than ten headers to count.
    h.chain().MineCoinbases(170);
    const auto branch{test::HeaderChain(genesis, consensus(), 10, /*salt=*/1)};

    auto& short_peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(short_peer);
    SendHeaders(short_peer, std::vector<CBlockHeader>(branch.begin(), branch.end() - 1));
    EXPECT_TRUE(Logged(strprintf("Ignoring low-work chain (height=9) from peer=%d", short_peer.id())));
    EXPECT_EQ(Stats(short_peer).presync_height, -1);

    auto& full_peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(full_peer);
    h.Sent(full_peer);
    SendHeaders(full_peer, branch);
    EXPECT_EQ(Stats(full_peer).presync_height, 10);
    EXPECT_EQ(Count(full_peer, "getheaders"), 1u) << "presync asks for the next headers";
    // Nothing of the branch was stored.
    EXPECT_EQ(WITH_LOCK(::cs_main, return h.chain().chainman->m_blockman.LookupBlockIndex(branch[0].GetHash())), nullptr);

    // An empty reply ends the presync.
    SendHeaders(full_peer, {});
    EXPECT_EQ(Stats(full_peer).presync_height, -1);

    // A trusted peer's headers are stored whatever their work.
    auto& trusted{h.Add(ConnectionType::OUTBOUND_FULL_RELAY, PeerManagerHarness::Loopback(), NetPermissionFlags::NoBan)};
    Connect(trusted);
    SendHeaders(trusted, branch);
    EXPECT_NE(WITH_LOCK(::cs_main, return h.chain().chainman->m_blockman.LookupBlockIndex(branch.back().GetHash())), nullptr);
}

TEST_F(SmallHeadersTest, ClockFarBehindTheChainAbandonsPresyncAndWarns)
{
    h.chain().MineCoinbases(170);
    const auto branch{test::HeaderChain(genesis, consensus(), 10, /*salt=*/2)};
    auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(peer);
    // The start block is the genesis: a clock ten minutes before it cannot bound the presync.
    SetMockTime(genesis.nTime - 600);
    SendHeaders(peer, branch);
    EXPECT_TRUE(Logged("Failure when attempting to initiate headers sync"));
    EXPECT_EQ(Stats(peer).presync_height, -1);
    EXPECT_FALSE(h.warnings().GetMessages().empty());
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
}

namespace {

/** Block download: a chain of headers the node knows, whose blocks it lacks. */
class DownloadTest : public HeadersTest
{
protected:
    /** Stores `count` headers on the genesis directly in the block index. */
    std::vector<CBlockHeader> KnownHeaders(int count)
    {
        auto headers{test::HeaderChain(genesis, consensus(), count)};
        SetMockTime(headers.back().nTime);
        BlockValidationState state;
        EXPECT_TRUE(h.chain().chainman->ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state));
        return headers;
    }
    const CBlockIndex* Index(const CBlockHeader& header)
    {
        return WITH_LOCK(::cs_main, return h.chain().chainman->m_blockman.LookupBlockIndex(header.GetHash()));
    }
    /** Tells the node the peer has `header`'s chain, as an announcement does. */
    void Announce(TestPeer& peer, const CBlockHeader& header)
    {
        h.Deliver(peer, "inv", Serialized(std::vector<CInv>{{INV_BLOCK, header.GetHash()}}));
        h.TurnAll(peer);
    }
    std::vector<int> RequestedHeights(TestPeer& peer)
    {
        std::vector<int> heights;
        for (const WireMessage& msg : OfType(h.Sent(peer), "getdata")) {
            for (const auto& [type, hash] : ReadInvs(msg)) heights.push_back(HeightOf(hash));
        }
        return heights;
    }
    int HeightOf(const uint256& hash)
    {
        return WITH_LOCK(::cs_main, return h.chain().chainman->m_blockman.LookupBlockIndex(hash)->nHeight);
    }
    static std::chrono::microseconds NowMicros() { return std::chrono::seconds{GetTimeSeconds()}; }
};

std::vector<int> Range(int first, int last)
{
    std::vector<int> out;
    for (int i = first; i <= last; ++i) out.push_back(i);
    return out;
}

} // namespace

TEST_F(DownloadTest, AtMostSixteenBlocksInFlightPerPeer)
{
    const auto headers{KnownHeaders(20)};
    auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(peer);
    Announce(peer, headers.back());
    EXPECT_EQ(RequestedHeights(peer), Range(1, 16));
    h.TurnAll(peer);
    EXPECT_TRUE(RequestedHeights(peer).empty());
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).blocks_in_flight, 16u);
}

TEST_F(DownloadTest, LimitedPeerIsNotAskedForDeepBlocks)
{
    const auto headers{KnownHeaders(1000)};
    h.chain().chainman->m_in_initial_download = false;
    auto& peer{h.Add(ConnectionType::INBOUND)};
    Connect(peer, NODE_NETWORK_LIMITED | NODE_WITNESS);
    Announce(peer, headers.back());
    const auto heights{RequestedHeights(peer)};
    EXPECT_EQ(heights, Range(715, 730)) << "286 below its best block is too deep, 285 is not";
}

TEST_F(DownloadTest, PeerWithoutWitnessesIsNotAskedForSegwitBlocks)
{
    const auto headers{KnownHeaders(5)};
    h.chain().chainman->m_in_initial_download = false;
    auto& peer{h.Add(ConnectionType::INBOUND)};
    Connect(peer, NODE_NETWORK);
    Announce(peer, headers.back());
    // Regtest enforces the witness rules from the start.
    EXPECT_TRUE(RequestedHeights(peer).empty());
}

TEST_F(DownloadTest, StallingPeerIsDroppedAndTheTimeoutDoubles)
{
    const auto headers{KnownHeaders(1030)};
    auto& slow{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    auto& fast{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(slow);
    Connect(fast);
    // The whole window is booked with the slow peer.
    for (int height = 1; height <= 1024; ++height) {
        PeerManagerTestAccess::AddBlockInFlight(h.peerman(), slow.id(), Index(headers[height - 1]));
    }
    PeerManagerTestAccess::ChangeState(h.peerman(), slow.id(), [&](NodeBlockState& state, PeerManagerImpl&) {
        state.m_downloading_since = NowMicros();
    });
    Announce(fast, headers.back());
    EXPECT_TRUE(RequestedHeights(fast).empty());
    EXPECT_TRUE(Logged(strprintf("Stall started peer=%d", slow.id())));

    SetMockTime(GetTimeSeconds() + 2);
    h.Turn(slow);
    EXPECT_FALSE(slow.node->m_marked_for_disconnect) << "exactly the timeout is not yet a stall";
    SetMockTime(GetTimeSeconds() + 1);
    h.Turn(slow);
    EXPECT_TRUE(slow.node->m_marked_for_disconnect);
    EXPECT_TRUE(Logged("Peer is stalling block download"));
    EXPECT_TRUE(Logged("Increased stalling timeout temporarily to 4 seconds"));
    h.Reap();
    // The window is free again: the other peer gets the blocks.
    h.TurnAll(fast);
    EXPECT_EQ(RequestedHeights(fast), Range(1, 16));
}

TEST_F(DownloadTest, DownloadTimeoutGrowsWithTheDownloaders)
{
    const auto headers{KnownHeaders(3)};
    std::vector<TestPeer*> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(&h.Add(ConnectionType::INBOUND));
        Connect(*peers.back(), NODE_WITNESS); // serves no blocks: the test books its requests
        PeerManagerTestAccess::AddBlockInFlight(h.peerman(), peers.back()->id(), Index(headers[i]));
    }
    // One spacing per downloader beyond the first, halved: 60 s * (1 + 0.5 * 2).
    const auto started{[&](std::chrono::microseconds ago) {
        PeerManagerTestAccess::ChangeState(h.peerman(), peers[0]->id(), [&](NodeBlockState& state, PeerManagerImpl&) {
            state.m_downloading_since = NowMicros() - ago;
        });
        h.Turn(*peers[0]);
        return peers[0]->node->m_marked_for_disconnect.load();
    }};
    EXPECT_FALSE(started(std::chrono::seconds{120}));
    EXPECT_TRUE(started(std::chrono::seconds{120} + std::chrono::microseconds{1}));
    EXPECT_TRUE(Logged(strprintf("Timeout downloading block %s", headers[0].GetHash().ToString())));
}

TEST_F(DownloadTest, ReceivedBlocksAndTheirVerdict)
{
    h.chain().signals->RegisterValidationInterface(&h.peerman());
    auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY, PeerManagerHarness::Routable())};
    Connect(peer);
    const auto deliver{[&](TestPeer& to, const CBlock& block) {
        h.Deliver(to, "block", Serialized(TX_WITH_WITNESS(block)));
        h.TurnAll(to);
    }};

    // A good block connects and clears its request.
    const CBlock good{h.chain().MakeBlock()};
    SetMockTime(good.nTime);
    SendHeaders(peer, {good.GetBlockHeader()});
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).blocks_in_flight, 1u);
    deliver(peer, good);
    EXPECT_EQ(h.chain().Tip().GetBlockHash(), good.GetHash());
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(h.peerman()).blocks_in_flight, 0u);
    EXPECT_EQ(peer.node->m_last_block_at.load(), std::chrono::seconds{GetTimeSeconds()});

    // Transactions that do not match the header: punished before validation sees the block.
    CBlock mutated{h.chain().MakeBlock()};
    mutated.vtx.push_back(mutated.vtx.front());
    auto& second{h.Add(ConnectionType::OUTBOUND_FULL_RELAY, PeerManagerHarness::Routable())};
    Connect(second);
    deliver(second, mutated);
    EXPECT_TRUE(Logged(strprintf("Misbehaving: peer=%d: mutated block", second.id())));

    // A block breaking a consensus rule, sent in full, is punished once validation has judged it.
    CBlock invalid{h.chain().MakeBlock({}, [](CMutableTransaction& coinbase) { coinbase.vout[0].nValue += 1; })};
    auto& third{h.Add(ConnectionType::OUTBOUND_FULL_RELAY, PeerManagerHarness::Routable())};
    Connect(third);
    deliver(third, invalid);
    EXPECT_TRUE(Logged(strprintf("Misbehaving: peer=%d", third.id())));
    h.Turn(third);
    EXPECT_TRUE(h.banman()->IsAddressDiscouraged(PeerManagerHarness::Routable()));
    h.chain().signals->UnregisterValidationInterface(&h.peerman());
}

TEST_F(DownloadTest, FetchBlockFromAChosenPeer)
{
    const auto headers{KnownHeaders(2)};
    const CBlockIndex& block{*Index(headers[1])};
    auto& full{h.Add(ConnectionType::INBOUND)};
    auto& old{h.Add(ConnectionType::INBOUND)};
    auto& other{h.Add(ConnectionType::INBOUND)};
    Connect(full, NODE_WITNESS);
    Connect(old, NODE_NETWORK);
    Connect(other, NODE_WITNESS);
    const auto error{[&](NodeId id) {
        const auto result{h.peerman().FetchBlock(id, block)};
        return result ? std::string{} : result.error();
    }};
    EXPECT_EQ(error(999), "Peer does not exist");
    EXPECT_EQ(error(old.id()), "Pre-SegWit peer");

    // An earlier request from another peer is dropped for the new one.
    PeerManagerTestAccess::AddBlockInFlight(h.peerman(), other.id(), &block);
    h.Sent(full);
    EXPECT_EQ(error(full.id()), "");
    const auto getdata{OfType(h.Sent(full), "getdata")};
    ASSERT_EQ(getdata.size(), 1u);
    EXPECT_EQ(ReadInvs(getdata[0]), (std::vector<std::pair<uint32_t, uint256>>{{INV_WITNESS_BLOCK, block.GetBlockHash()}}));
    PeerSyncStats stats;
    ASSERT_TRUE(h.peerman().GetPeerSyncStats(other.id(), stats));
    EXPECT_TRUE(stats.heights_in_flight.empty());
    EXPECT_EQ(Stats(full).heights_in_flight, (std::vector<int32_t>{2}));

    other.node->m_marked_for_disconnect = true;
    EXPECT_EQ(error(other.id()), "Peer not fully connected");
    h.chain().chainman->m_blockman.m_importing = true;
    EXPECT_EQ(error(full.id()), "Loading blocks ...");
    h.chain().chainman->m_blockman.m_importing = false;
}

TEST_F(DownloadTest, AnsweredRequestRestartsTheTimeoutClock)
{
    auto& peer{h.Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    Connect(peer);
    const CBlock first{h.chain().MakeBlock()};
    SetMockTime(first.nTime);
    SendHeaders(peer, {first.GetBlockHeader()});
    const CBlock second{h.chain().MakeBlock({}, {}, Index(first.GetBlockHeader()))};
    SetMockTime(second.nTime);
    SendHeaders(peer, {second.GetBlockHeader()});
    ASSERT_EQ(Stats(peer).heights_in_flight, (std::vector<int32_t>{1, 2}));

    // The oldest request is answered after 50 s: the next one gets a whole spacing from then.
    SetMockTime(GetTimeSeconds() + 50);
    h.Deliver(peer, "block", Serialized(TX_WITH_WITNESS(first)));
    h.TurnAll(peer);
    SetMockTime(GetTimeSeconds() + 60);
    h.Turn(peer);
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
    SetMockTime(GetTimeSeconds() + 1);
    h.Turn(peer);
    EXPECT_TRUE(peer.node->m_marked_for_disconnect);
    EXPECT_TRUE(Logged(strprintf("Timeout downloading block %s", second.GetHash().ToString())));
}
