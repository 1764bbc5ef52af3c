#include <blockencodings.h>
#include <chain.h>
#include <consensus/consensus.h>
#include <net_payloads.h>
#include <net_processing.h>
#include <streams.h>
#include <test/util/log_capture.h>
#include <test/util/peer_manager.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <optional>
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

/**
 * A peer through the handshake that then announced compact blocks of `cmpct_version` (or none);
 * what the node sent it so far is dropped.
 */
PeerManagerHarness::TestPeer& CompactPeer(PeerManagerHarness& h, ConnectionType type,
                                          std::optional<uint64_t> cmpct_version = 2)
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
    if (cmpct_version) h.Deliver(peer, "sendcmpct", Payload(false, *cmpct_version));
    h.TurnAll(peer);
    EXPECT_TRUE(peer.node->m_handshake_complete);
    h.Sent(peer);
    return peer;
}

class CompactRelayTest : public testing::Test
{
protected:
    PeerManagerHarness::TestPeer& CompactPeer(ConnectionType type, std::optional<uint64_t> cmpct_version = 2)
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

namespace {

template <typename T>
T Decode(const test::WireMessage& msg)
{
    DataStream s{std::span<const uint8_t>{msg.payload}};
    T value;
    s >> value;
    return value;
}

/**
 * Compact blocks from scripted peers against a chain whose first coinbases are mature. Blocks
 * are made on the tip but not connected: the peers bring them.
 */
class CompactBlockExchangeTest : public testing::Test
{
protected:
    CompactBlockExchangeTest()
    {
        log.logger().EnableCategory(BCLog::NET);
        log.logger().EnableCategory(BCLog::CMPCTBLOCK);
        coinbases = h.chain().MineCoinbases(COINBASE_MATURITY + 4);
    }

    /** A transaction spending the `i`-th coinbase; in the node's mempool when asked. */
    CTransactionRef Spend(size_t i, bool in_mempool)
    {
        const test::SpendableOutput coin{test::ChainHarness::MinerOutput(coinbases.at(i))};
        const CTransactionRef tx{MakeTransactionRef(
            test::SpendOpTrue({coin}, {CTxOut{coin.out.nValue - 1000, test::OpTrueOutputScript()}}))};
        if (in_mempool) {
            CTxMemPool& pool{h.pool()};
            LOCK(pool.cs_mempool);
            const auto changeset{pool.OpenChangeSet()};
            changeset->StageAddition(tx, 1000, GetTimeSeconds(), 1, pool.CurrentSequence(), false, 0, LockPoints{});
            changeset->Apply();
        }
        return tx;
    }

    /** A peer we chose as high-bandwidth. */
    PeerManagerHarness::TestPeer& HighBandwidthPeer()
    {
        auto& peer{CompactPeer(h, ConnectionType::OUTBOUND_FULL_RELAY)};
        PeerManagerTestAccess::ConsiderHighBandwidth(h.peerman(), peer.id());
        h.Sent(peer);
        return peer;
    }

    void Send(PeerManagerHarness::TestPeer& peer, const std::string& type, const auto& record)
    {
        h.Deliver(peer, type, Payload(record));
        h.TurnAll(peer);
    }

    uint256 TipHash() { return WITH_LOCK(::cs_main, return h.chain().Tip().GetBlockHash()); }
    bool Logged(std::string_view text) const { return !log.LinesWith(text).empty(); }
    /** What the node sent the peer since the last look, but its "sendheaders" (once a peer's chain is known). */
    std::vector<test::WireMessage> Received(PeerManagerHarness::TestPeer& peer)
    {
        auto sent{h.Sent(peer)};
        std::erase_if(sent, [](const test::WireMessage& msg) { return msg.type == "sendheaders"; });
        return sent;
    }
    std::vector<std::string> SentTypes(PeerManagerHarness::TestPeer& peer) { return PeerManagerHarness::Types(Received(peer)); }

    test::LogCapture log;
    PeerManagerHarness h;
    std::vector<CBlock> coinbases;
};

} // namespace

TEST_F(CompactBlockExchangeTest, CompleteMempoolRebuildsWithoutRoundTrip)
{
    auto& peer{HighBandwidthPeer()};
    const CBlock block{h.chain().MakeBlock({Spend(0, true), Spend(1, true)})};
    Send(peer, "cmpctblock", CBlockHeaderAndShortTxIDs{block, 5});
    EXPECT_EQ(TipHash(), block.GetHash());
    EXPECT_TRUE(SentTypes(peer).empty());
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
}

TEST_F(CompactBlockExchangeTest, MissingTransactionFetchedWithOneRoundTrip)
{
    auto& peer{HighBandwidthPeer()};
    const CTransactionRef missing{Spend(1, false)};
    const CBlock block{h.chain().MakeBlock({Spend(0, true), missing})};
    Send(peer, "cmpctblock", CBlockHeaderAndShortTxIDs{block, 5});
    const auto sent{Received(peer)};
    ASSERT_EQ(PeerManagerHarness::Types(sent), std::vector<std::string>{"getblocktxn"});
    const auto request{Decode<BlockTransactionsRequest>(sent[0])};
    EXPECT_EQ(request.blockhash, block.GetHash());
    EXPECT_EQ(request.indexes, std::vector<uint16_t>{2});

    Send(peer, "blocktxn", BlockTransactions{block.GetHash(), {missing}});
    EXPECT_EQ(TipHash(), block.GetHash());
    // The download is over: a late copy is merely unexpected.
    Send(peer, "blocktxn", BlockTransactions{block.GetHash(), {missing}});
    EXPECT_TRUE(Logged("sent us block transactions for block we weren't expecting"));
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
}

TEST_F(CompactBlockExchangeTest, HostilePeersArePunished)
{
    const CTransactionRef missing{Spend(1, false)};
    const CBlock block{h.chain().MakeBlock({Spend(0, true), missing})};
    const CBlockHeaderAndShortTxIDs cmpct{block, 5};
    const CTransactionRef stranger{Spend(2, false)};
    CBlockHeaderAndShortTxIDs bad_offset{cmpct};
    bad_offset.prefilled[0].index = 3;

    struct Case {
        std::string name;
        std::function<void(PeerManagerHarness::TestPeer&)> act;
        std::string reason;
    };
    const Case cases[]{
        {"prefilled position past the end",
         [&](PeerManagerHarness::TestPeer& peer) { Send(peer, "cmpctblock", bad_offset); }, "invalid compact block"},
        {"one transaction too many",
         [&](PeerManagerHarness::TestPeer& peer) {
             Send(peer, "cmpctblock", cmpct);
             Send(peer, "blocktxn", BlockTransactions{block.GetHash(), {missing, stranger}});
         },
         "invalid compact block/non-matching block transactions"},
        {"second blocktxn after a failed rebuild",
         [&](PeerManagerHarness::TestPeer& peer) {
             Send(peer, "cmpctblock", cmpct);
             // The wrong transaction: the rebuild fails and the full block is asked for instead.
             Send(peer, "blocktxn", BlockTransactions{block.GetHash(), {stranger}});
             EXPECT_EQ(SentTypes(peer), (std::vector<std::string>{"getblocktxn", "getdata"}));
             EXPECT_FALSE(peer.node->m_marked_for_disconnect);
             Send(peer, "blocktxn", BlockTransactions{block.GetHash(), {missing}});
         },
         "previous compact block reconstruction attempt failed"},
        {"getblocktxn beyond the block",
         [&](PeerManagerHarness::TestPeer& peer) {
             Send(peer, "getblocktxn", BlockTransactionsRequest{TipHash(), {1}});
             EXPECT_TRUE(SentTypes(peer).empty());
         },
         "getblocktxn with out-of-bounds tx indices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& peer{HighBandwidthPeer()};
        c.act(peer);
        EXPECT_TRUE(Logged(strprintf("Misbehaving: peer=%d: %s", peer.id(), c.reason)));
        EXPECT_TRUE(peer.node->m_marked_for_disconnect);
        EXPECT_NE(TipHash(), block.GetHash());
    }

    // An empty request drops the peer without calling it misbehaviour.
    auto& empty{HighBandwidthPeer()};
    Send(empty, "getblocktxn", BlockTransactionsRequest{TipHash(), {}});
    EXPECT_TRUE(empty.node->m_marked_for_disconnect);
    EXPECT_TRUE(Logged("getblocktxn received with no transaction indexes"));
    EXPECT_TRUE(log.LinesWith(strprintf("Misbehaving: peer=%d", empty.id())).empty());

    // The node keeps relaying: an honest peer still gets the block through.
    auto& honest{HighBandwidthPeer()};
    Send(honest, "cmpctblock", cmpct);
    Send(honest, "blocktxn", BlockTransactions{block.GetHash(), {missing}});
    EXPECT_EQ(TipHash(), block.GetHash());
}

TEST_F(CompactBlockExchangeTest, UnaskedCompactBlocksAreIgnored)
{
    const CBlock block{h.chain().MakeBlock({Spend(0, true)})};
    const CBlockHeaderAndShortTxIDs cmpct{block, 5};

    // Never announced compact blocks.
    auto& plain{CompactPeer(h, ConnectionType::OUTBOUND_FULL_RELAY, std::nullopt)};
    Send(plain, "cmpctblock", cmpct);
    EXPECT_TRUE(Logged("sent us a compact block despite never having sent us a SENDCMPCT!"));

    // Announced them, but we did not choose it and did not ask.
    auto& unchosen{CompactPeer(h, ConnectionType::OUTBOUND_FULL_RELAY)};
    Send(unchosen, "cmpctblock", cmpct);
    EXPECT_TRUE(Logged("not marked as high-bandwidth, sent us an unsolicited compact block!"));

    // Neither is rebuilt from; the header is kept, and the ordinary download may fetch the block.
    EXPECT_NE(TipHash(), block.GetHash());
    for (auto* peer : {&plain, &unchosen}) {
        for (const std::string& type : SentTypes(*peer)) EXPECT_EQ(type, "getdata");
    }
    EXPECT_FALSE(plain.node->m_marked_for_disconnect || unchosen.node->m_marked_for_disconnect);
}

TEST_F(CompactBlockExchangeTest, GetBlockTxnDepth)
{
    auto& peer{HighBandwidthPeer()};
    const int tip_height{WITH_LOCK(::cs_main, return h.chain().Tip().nHeight)};
    for (const int depth : {10, 11}) {
        SCOPED_TRACE(depth);
        const CBlockIndex* index{WITH_LOCK(::cs_main, return h.chain().chainstate().m_chain[tip_height - depth])};
        Send(peer, "getblocktxn", BlockTransactionsRequest{index->GetBlockHash(), {0}});
        const auto sent{Received(peer)};
        ASSERT_EQ(sent.size(), 1u);
        if (depth == 10) {
            ASSERT_EQ(sent[0].type, "blocktxn");
            const auto answer{Decode<BlockTransactions>(sent[0])};
            ASSERT_EQ(answer.txn.size(), 1u);
            EXPECT_TRUE(answer.txn[0]->IsCoinBase());
        } else {
            // Too deep: served as a whole block instead.
            EXPECT_EQ(sent[0].type, "block");
        }
    }
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
}

TEST_F(CompactBlockExchangeTest, NewBlocksArePushedToPeersThatAsked)
{
    auto& wants{CompactPeer(h, ConnectionType::INBOUND)};
    h.Deliver(wants, "sendcmpct", Payload(true, uint64_t{2}));
    h.TurnAll(wants);
    auto& other{CompactPeer(h, ConnectionType::INBOUND)};
    const CBlockIndex* tip{WITH_LOCK(::cs_main, return &h.chain().Tip())};
    for (auto* peer : {&wants, &other}) {
        // Both know our tip's header.
        PeerManagerTestAccess::ChangeState(h.peerman(), peer->id(), [&](NodeBlockState& state, PeerManagerImpl&) {
            state.m_best_known_block = tip;
        });
    }

    const auto block{std::make_shared<const CBlock>(h.chain().MakeBlock({Spend(0, false)}))};
    BlockValidationState state;
    const CBlockIndex* index{nullptr};
    const CBlockHeader header{block->GetBlockHeader()};
    ASSERT_TRUE(h.chain().chainman->ProcessNewBlockHeaders({&header, 1}, true, state, &index));
    PeerManagerTestAccess::Impl(h.peerman()).NewPoWValidBlock(index, block);
    const auto sent{Received(wants)};
    ASSERT_EQ(PeerManagerHarness::Types(sent), std::vector<std::string>{"cmpctblock"});
    const auto pushed{Decode<CBlockHeaderAndShortTxIDs>(sent[0])};
    EXPECT_EQ(pushed.header.GetHash(), block->GetHash());
    EXPECT_EQ(pushed.short_ids.size(), 1u);
    EXPECT_TRUE(SentTypes(other).empty());

    // The same height again is not announced.
    PeerManagerTestAccess::Impl(h.peerman()).NewPoWValidBlock(index, block);
    EXPECT_TRUE(SentTypes(wants).empty());

    // Its transactions are served from memory before the block is even stored.
    Send(wants, "getblocktxn", BlockTransactionsRequest{block->GetHash(), {1}});
    const auto answer{Received(wants)};
    ASSERT_EQ(PeerManagerHarness::Types(answer), std::vector<std::string>{"blocktxn"});
    EXPECT_EQ(Decode<BlockTransactions>(answer[0]).txn.at(0)->GetHash(), block->vtx[1]->GetHash());

    // Once connected, a compact request for it gets the cached compact block; one for a block six
    // below the tip gets the whole block.
    ASSERT_TRUE(h.chain().Connect(*block).IsValid());
    Send(wants, "getdata", std::vector<CInv>{CInv{INV_CMPCT_BLOCK, block->GetHash()}});
    const auto served{Received(wants)};
    ASSERT_EQ(PeerManagerHarness::Types(served), std::vector<std::string>{"cmpctblock"});
    EXPECT_EQ(Decode<CBlockHeaderAndShortTxIDs>(served[0]).nonce, pushed.nonce);
    const uint256 deep{WITH_LOCK(::cs_main, return h.chain().chainstate().m_chain[index->nHeight - 6]->GetBlockHash())};
    Send(wants, "getdata", std::vector<CInv>{CInv{INV_CMPCT_BLOCK, deep}});
    EXPECT_EQ(SentTypes(wants), std::vector<std::string>{"block"});
}
