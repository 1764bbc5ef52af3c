#include <chain.h>
#include <net_payloads.h>
#include <net_processing.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/util/log_capture.h>
#include <test/util/peer_manager.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using test::PeerManagerHarness;
using test::WireMessage;
using Types = std::vector<std::string>;

namespace {

template <typename... Args>
std::vector<uint8_t> Payload(const Args&... args)
{
    std::vector<uint8_t> out;
    VectorWriter{out, 0, args...};
    return out;
}

/** A hash whose first byte is `n`. */
uint256 NumberedHash(uint8_t n)
{
    uint256 hash;
    *hash.begin() = n;
    return hash;
}

template <typename T>
T Decode(const WireMessage& msg)
{
    DataStream s{std::span<const uint8_t>{msg.payload}};
    T value;
    s >> value;
    return value;
}

/** The entries of an "inv" or "notfound" as texts, for comparison. */
std::vector<std::string> InvTexts(const WireMessage& msg)
{
    std::vector<std::string> texts;
    for (const CInv& inv : Decode<std::vector<CInv>>(msg)) texts.push_back(inv.ToString());
    return texts;
}
std::vector<std::string> InvTexts(const std::vector<CInv>& invs)
{
    std::vector<std::string> texts;
    for (const CInv& inv : invs) texts.push_back(inv.ToString());
    return texts;
}

std::vector<CBlockHeader> DecodeHeaders(const WireMessage& msg)
{
    DataStream s{std::span<const uint8_t>{msg.payload}};
    std::vector<CBlockHeader> headers;
    s >> HeadersList(headers);
    return headers;
}

bool Contains(const Types& types, const std::string& type) { return std::ranges::find(types, type) != types.end(); }

VersionRecord Version(int32_t version)
{
    VersionRecord record;
    record.version = version;
    record.services = NODE_NETWORK | NODE_WITNESS;
    record.time = GetTimeSeconds();
    record.nonce = 0x1234;
    return record;
}

std::vector<uint8_t> LocatorPayload(std::vector<uint256> hashes, const uint256& stop = uint256{})
{
    return Payload(CBlockLocator{std::move(hashes)}, stop);
}

class ServeTest : public testing::Test
{
protected:
    explicit ServeTest(PeerManager::Options options = {}) : h{options} { log.logger().EnableCategory(BCLog::NET); }

    /** An inbound peer through the handshake, with what the node sent so far read away. */
    PeerManagerHarness::TestPeer& Connect(NetPermissionFlags permissions = NetPermissionFlags::None)
    {
        auto& peer{h.Add(ConnectionType::INBOUND, PeerManagerHarness::Loopback(), permissions)};
        h.Deliver(peer, "version", Payload(Version(70017)));
        h.Deliver(peer, "verack");
        h.TurnAll(peer);
        EXPECT_TRUE(peer.node->m_handshake_complete);
        h.Sent(peer);
        return peer;
    }

    bool Logged(const std::string& text) const { return !log.LinesWith(text).empty(); }

    /** Sends `type` with `payload` and turns the loop once. */
    std::vector<WireMessage> Ask(PeerManagerHarness::TestPeer& peer, const std::string& type, std::vector<uint8_t> payload)
    {
        h.Deliver(peer, type, std::move(payload));
        h.Turn(peer);
        return h.Sent(peer);
    }

    const CBlockIndex& AtHeight(int height)
    {
        LOCK(cs_main);
        return *Assert(h.chain().chainstate().m_chain[height]);
    }

    const CBlockIndex& Index(const uint256& hash)
    {
        LOCK(cs_main);
        return *Assert(h.chain().chainman->m_blockman.LookupBlockIndex(hash));
    }

    /** Adds `tx` to the pool with the given entry sequence number. */
    void AddToPool(const CTransactionRef& tx, uint64_t sequence)
    {
        CTxMemPool& pool{h.mempool()};
        LOCK(pool.cs_mempool);
        const auto changeset{pool.OpenChangeSet()};
        changeset->StageAddition(tx, /*fee=*/1000, /*time=*/0, /*entry_height=*/1, sequence, false, 0, LockPoints{});
        changeset->Apply();
    }

    test::LogCapture log;
    PeerManagerHarness h;
};

CTransactionRef SomeTx(uint32_t n)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(NumberedHash(uint8_t(n))), n});
    mtx.vin[0].scriptWitness.stack.push_back({uint8_t(n)});
    mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

} // namespace

TEST_F(ServeTest, TransactionsAreServedInBatchesAndBlocksOnePerCall)
{
    const std::vector<CBlock> blocks{h.chain().MineCoinbases(2)};
    auto& peer{Connect()};
    // Announced before (sequence below what the peer was sent), never announced, unknown.
    const CTransactionRef announced{SomeTx(1)}, unannounced{SomeTx(2)}, unknown{SomeTx(3)};
    AddToPool(announced, 0);
    AddToPool(unannounced, 7);
    h.mempool().AddUnbroadcastTx(announced->GetHash());

    const std::vector<CInv> request{
        {INV_TX, announced->GetHash().ToUint256()},
        {INV_WTX, unannounced->GetWitnessHash().ToUint256()},
        {INV_WITNESS_TX, unknown->GetHash().ToUint256()},
        {INV_BLOCK, blocks[0].GetHash()},
        {INV_WITNESS_BLOCK, blocks[1].GetHash()},
    };
    const auto first{Ask(peer, "getdata", Payload(request))};
    ASSERT_EQ(PeerManagerHarness::Types(first), (Types{"tx", "block", "notfound"}));
    EXPECT_EQ(first[0].payload, Payload(TX_NO_WITNESS(*announced)));
    EXPECT_EQ(first[1].payload, Payload(TX_NO_WITNESS(blocks[0])));
    EXPECT_EQ(InvTexts(first[2]), InvTexts({request[1], request[2]}));
    EXPECT_TRUE(WITH_LOCK(h.mempool().cs_mempool, return h.mempool().GetUnbroadcastTxs().empty()));

    // The second block waits for the next call, and a message that arrived meanwhile is read only after it.
    h.Deliver(peer, "ping", Payload(uint64_t{9}));
    h.Turn(peer);
    const auto second{h.Sent(peer)};
    ASSERT_EQ(PeerManagerHarness::Types(second), (Types{"block", "pong"}));
    EXPECT_EQ(second[0].payload, Payload(TX_WITH_WITNESS(blocks[1])));
}

TEST_F(ServeTest, EntriesOfOtherTypesAreDroppedOneAtATime)
{
    const CBlock block{h.chain().Mine()};
    auto& peer{Connect()};
    const CTransactionRef tx{SomeTx(1)};
    AddToPool(tx, 0);
    // An unknown type ends the transaction walk like a block would; the transaction behind it waits.
    EXPECT_TRUE(Ask(peer, "getdata", Payload(std::vector<CInv>{{7, block.GetHash()}, {INV_WTX, tx->GetWitnessHash().ToUint256()},
                                                                {INV_BLOCK, NumberedHash(0xab)}, {INV_BLOCK, block.GetHash()}}))
                    .empty());
    h.Turn(peer);
    EXPECT_EQ(PeerManagerHarness::Types(h.Sent(peer)), (Types{"tx"})); // then the unknown block: no reply
    h.Turn(peer);
    EXPECT_EQ(PeerManagerHarness::Types(h.Sent(peer)), (Types{"block"}));
}

TEST_F(ServeTest, TransactionsOfTheMostRecentBlockAreServedByTheirOwnKindOfId)
{
    const auto block{std::make_shared<const CBlock>(h.chain().Mine())};
    PeerManagerTestAccess::SetRecentBlock(h.peerman(), block);
    const CTransaction& coinbase{*block->vtx[0]};
    ASSERT_NE(coinbase.GetHash().ToUint256(), coinbase.GetWitnessHash().ToUint256());
    auto& peer{Connect()};

    struct Case {
        CInv inv;
        std::string reply;
    };
    const std::vector<Case> cases{
        {{INV_TX, coinbase.GetHash().ToUint256()}, "tx"},
        {{INV_WITNESS_TX, coinbase.GetHash().ToUint256()}, "tx"},
        {{INV_WTX, coinbase.GetWitnessHash().ToUint256()}, "tx"},
        {{INV_WTX, coinbase.GetHash().ToUint256()}, "notfound"},
        {{INV_TX, coinbase.GetWitnessHash().ToUint256()}, "notfound"},
    };
    for (const Case& c : cases) {
        const auto sent{Ask(peer, "getdata", Payload(std::vector<CInv>{c.inv}))};
        ASSERT_EQ(PeerManagerHarness::Types(sent), Types{c.reply}) << c.inv.ToString();
        if (c.reply == "tx") {
            EXPECT_EQ(sent[0].payload, c.inv.type == INV_TX ? Payload(TX_NO_WITNESS(coinbase)) : Payload(TX_WITH_WITNESS(coinbase)));
        }
    }
}

TEST_F(ServeTest, GetdataSizeLimit)
{
    for (const size_t count : {MAX_INV_SZ, MAX_INV_SZ + 1}) {
        auto& peer{Connect()};
        std::vector<CInv> request;
        for (size_t i{0}; i < count; ++i) request.emplace_back(INV_TX, NumberedHash(uint8_t(i)));
        Ask(peer, "getdata", Payload(request));
        const bool over{count > MAX_INV_SZ};
        EXPECT_EQ(Logged(strprintf("getdata message size = %u", count)), over) << count;
        EXPECT_EQ(Logged(strprintf("received getdata (%u invsz)", count)), !over) << count;
        EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), over) << count;
        h.Remove(peer);
    }
}

TEST_F(ServeTest, LocatorsOfMoreThan101HashesDisconnect)
{
    h.chain().Mine();
    for (const std::string type : {"getblocks", "getheaders"}) {
        for (const size_t count : {MAX_LOCATOR_SZ, MAX_LOCATOR_SZ + 1}) {
            auto& peer{Connect()};
            const std::vector<uint256> hashes(count, AtHeight(0).GetBlockHash());
            const auto sent{Ask(peer, type, LocatorPayload(hashes))};
            const bool over{count > MAX_LOCATOR_SZ};
            EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), over) << type << count;
            EXPECT_EQ(Logged(strprintf("%s locator size %d > 101", type, count)), over) << type << count;
            // Served: getheaders answers at once, getblocks announces through the send cycle.
            if (!over) {
                EXPECT_EQ(PeerManagerHarness::Types(sent), (Types{type == "getblocks" ? "inv" : "headers"})) << type;
            }
            h.Remove(peer);
        }
    }
}

TEST_F(ServeTest, GetblocksAnnouncesFiveHundredAndContinuesFromTheLast)
{
    h.chain().MineCoinbases(510);
    auto& peer{Connect()};
    const auto sent{Ask(peer, "getblocks", LocatorPayload({AtHeight(0).GetBlockHash()}))};
    ASSERT_EQ(PeerManagerHarness::Types(sent), (Types{"inv"}));
    const auto invs{Decode<std::vector<CInv>>(sent[0])};
    ASSERT_EQ(invs.size(), 500u);
    for (int height{1}; height <= 500; ++height) {
        EXPECT_EQ(invs[height - 1].ToString(), CInv(INV_BLOCK, AtHeight(height).GetBlockHash()).ToString());
    }
    EXPECT_TRUE(Logged(strprintf(" getblocks stopping at limit 500 %s", AtHeight(500).GetBlockHash().ToString())));

    // A block before the last one does not continue; the last one brings an inv of the tip, once.
    EXPECT_EQ(PeerManagerHarness::Types(Ask(peer, "getdata", Payload(std::vector<CInv>{{INV_BLOCK, AtHeight(499).GetBlockHash()}}))),
              (Types{"block"}));
    for (const Types& expected : {Types{"block", "inv"}, Types{"block"}}) {
        const auto reply{Ask(peer, "getdata", Payload(std::vector<CInv>{{INV_WITNESS_BLOCK, AtHeight(500).GetBlockHash()}}))};
        ASSERT_EQ(PeerManagerHarness::Types(reply), expected);
        if (expected.size() == 2) {
            EXPECT_EQ(InvTexts(reply[1]), InvTexts({{INV_BLOCK, AtHeight(510).GetBlockHash()}}));
        }
    }

    // Asking again from there reaches the tip; a stop hash ends the list before it.
    const auto rest{Ask(peer, "getblocks", LocatorPayload({AtHeight(500).GetBlockHash()}))};
    ASSERT_EQ(PeerManagerHarness::Types(rest), (Types{"inv"}));
    EXPECT_EQ(Decode<std::vector<CInv>>(rest[0]).size(), 10u);
    const auto stopped{Ask(peer, "getblocks", LocatorPayload({AtHeight(500).GetBlockHash()}, AtHeight(505).GetBlockHash()))};
    ASSERT_EQ(PeerManagerHarness::Types(stopped), (Types{"inv"}));
    EXPECT_EQ(Decode<std::vector<CInv>>(stopped[0]).size(), 4u);
    // Nothing after our tip: no inv at all.
    EXPECT_TRUE(Ask(peer, "getblocks", LocatorPayload({AtHeight(510).GetBlockHash()})).empty());
}

TEST_F(ServeTest, GetheadersAnswers)
{
    h.chain().MineCoinbases(12);
    auto& peer{Connect()};
    const auto best_sent{[&] {
        const CBlockIndex* sent{nullptr};
        PeerManagerTestAccess::ChangeState(h.peerman(), peer.id(),
                                           [&](NodeBlockState& state, PeerManagerImpl&) { sent = state.m_best_header_sent; });
        return sent;
    }};
    struct Case {
        std::string what;
        std::vector<uint256> locator;
        uint256 stop;
        std::optional<std::pair<int, int>> heights; // first and last header; none: no reply
        int best_sent;
    };
    const uint256 unknown{NumberedHash(0x77)};
    const std::vector<Case> cases{
        {"from genesis", {AtHeight(0).GetBlockHash()}, {}, std::pair{1, 12}, 12},
        {"stop hash", {AtHeight(3).GetBlockHash()}, AtHeight(6).GetBlockHash(), std::pair{4, 6}, 6},
        {"fork point is the tip", {AtHeight(12).GetBlockHash()}, {}, std::pair{0, -1}, 12},
        {"unknown locator hashes fall back to genesis", {unknown}, {}, std::pair{1, 12}, 12},
        {"empty locator, known stop", {}, AtHeight(5).GetBlockHash(), std::pair{5, 5}, 5},
        {"empty locator, unknown stop", {}, unknown, std::nullopt, 5},
    };
    for (const Case& c : cases) {
        const auto sent{Ask(peer, "getheaders", LocatorPayload(c.locator, c.stop))};
        if (!c.heights) {
            EXPECT_TRUE(sent.empty()) << c.what;
        } else {
            ASSERT_EQ(PeerManagerHarness::Types(sent), (Types{"headers"})) << c.what;
            const auto headers{DecodeHeaders(sent[0])};
            const auto [first, last]{*c.heights};
            ASSERT_EQ(int(headers.size()), last - first + 1) << c.what;
            for (size_t i{0}; i < headers.size(); ++i) {
                EXPECT_EQ(headers[i].GetHash(), AtHeight(first + int(i)).GetBlockHash()) << c.what;
            }
        }
        EXPECT_EQ(best_sent(), &AtHeight(c.best_sent)) << c.what;
    }
}

class ServeFewHeadersTest : public ServeTest
{
protected:
    ServeFewHeadersTest() : ServeTest{PeerManager::Options{.max_headers_per_message = 5}} {}
};

TEST_F(ServeFewHeadersTest, GetheadersAnswersAtMostTheMessageLimit)
{
    h.chain().MineCoinbases(8);
    auto& peer{Connect()};
    const auto sent{Ask(peer, "getheaders", LocatorPayload({AtHeight(0).GetBlockHash()}))};
    ASSERT_EQ(PeerManagerHarness::Types(sent), (Types{"headers"}));
    const auto headers{DecodeHeaders(sent[0])};
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers.back().GetHash(), AtHeight(5).GetBlockHash());
    PeerManagerTestAccess::ChangeState(h.peerman(), peer.id(), [&](NodeBlockState& state, PeerManagerImpl&) {
        EXPECT_EQ(state.m_best_header_sent, &AtHeight(5));
    });
}

TEST_F(ServeTest, SideChainBlocksAreServedWhileRecentAndValid)
{
    h.chain().MineCoinbases(2);
    const CBlock orphaned{h.chain().Mine()};
    // A longer branch from height 2 takes over: the block at height 3 was connected once and is now a side block.
    const CBlock b3{h.chain().MakeBlock({}, {}, &AtHeight(2))};
    ASSERT_TRUE(h.chain().Connect(b3).IsValid());
    const CBlock b4{h.chain().MakeBlock({}, {}, &Index(b3.GetHash()))};
    ASSERT_TRUE(h.chain().Connect(b4).IsValid());
    ASSERT_EQ(AtHeight(4).GetBlockHash(), b4.GetHash());
    ASSERT_EQ(AtHeight(3).GetBlockHash(), b3.GetHash());
    // A block on a branch with less work was stored but never connected.
    const CBlock stored{h.chain().MakeBlock({}, {}, &AtHeight(1))};
    ASSERT_TRUE(h.chain().Store(stored).IsValid());

    PeerManagerHarness::TestPeer* peer{&Connect()};
    const auto served{[&](const CBlock& block) {
        const auto sent{Ask(*peer, "getdata", Payload(std::vector<CInv>{{INV_WITNESS_BLOCK, block.GetHash()}}))};
        const bool getheaders_served{!Ask(*peer, "getheaders", LocatorPayload({}, block.GetHash())).empty()};
        EXPECT_EQ(getheaders_served, !sent.empty());
        EXPECT_FALSE(peer->node->m_marked_for_disconnect);
        return PeerManagerHarness::Types(sent) == Types{"block"};
    }};
    EXPECT_TRUE(served(b4));
    EXPECT_TRUE(served(orphaned));
    EXPECT_FALSE(served(stored));
    EXPECT_TRUE(Logged(strprintf("ProcessGetBlockData: ignoring request from peer=%d for old block that isn't in the main chain",
                                 peer->id())));
    EXPECT_TRUE(Logged(strprintf(
        "ProcessMessage: ignoring request from peer=%d for old block header that isn't in the main chain", peer->id())));

    // Thirty days on, by the best header's time, the side block is no longer handed out; main-chain blocks still are.
    // (A new peer: the old one's ping went unanswered for far too long.)
    h.Remove(*peer);
    SetMockTime(int64_t{orphaned.nTime} + 30 * 24 * 60 * 60 - 61);
    h.chain().Mine();
    peer = &Connect();
    EXPECT_TRUE(served(orphaned));
    h.chain().Mine();
    EXPECT_FALSE(served(orphaned));
    EXPECT_TRUE(served(b3));
}

TEST_F(ServeTest, UploadTargetRefusesHistoricalBlocks)
{
    CConnman::Options options;
    options.local_services = NodeServiceFlags(NODE_NETWORK | NODE_WITNESS);
    options.msgproc = &h.peerman();
    options.send_buffer_max = 1'000'000;
    options.recv_flood_size = 5'000'000;
    options.max_upload_target = 1;
    ConnmanTestAccess::ApplyOptions(h.connman(), options);
    ASSERT_TRUE(h.connman().OutboundTargetReached(/*historical_block_serving=*/true));

    const CBlock old_block{h.chain().Mine()};
    SetMockTime(int64_t{old_block.nTime} + 7 * 24 * 60 * 60 - 60);
    const CBlock week_later{h.chain().Mine()};
    ASSERT_EQ(week_later.nTime - old_block.nTime, 7u * 24 * 60 * 60);

    struct Case {
        std::string what;
        uint32_t type;
        uint256 hash;
        NetPermissionFlags permissions;
        std::string reply_or_log; // "block", or the log line of the disconnection
    };
    const auto check{[&](const Case& c) {
        auto& peer{Connect(c.permissions)};
        const auto sent{Ask(peer, "getdata", Payload(std::vector<CInv>{{c.type, c.hash}}))};
        if (c.reply_or_log == "block") {
            EXPECT_EQ(PeerManagerHarness::Types(sent), (Types{"block"})) << c.what;
            EXPECT_FALSE(peer.node->m_marked_for_disconnect) << c.what;
        } else {
            EXPECT_TRUE(sent.empty()) << c.what;
            EXPECT_TRUE(peer.node->m_marked_for_disconnect) << c.what;
            EXPECT_TRUE(Logged(c.reply_or_log)) << c.what;
        }
        h.Remove(peer);
    }};
    check({"exactly a week old", INV_WITNESS_BLOCK, old_block.GetHash(), NetPermissionFlags::None, "block"});
    h.chain().Mine();
    const std::vector<Case> cases{
        {"over a week old", INV_WITNESS_BLOCK, old_block.GetHash(), NetPermissionFlags::None, "historical block serving limit reached"},
        {"over a week old, download permission", INV_BLOCK, old_block.GetHash(), NetPermissionFlags::Download, "block"},
        {"recent", INV_WITNESS_BLOCK, week_later.GetHash(), NetPermissionFlags::None, "block"},
        {"filtered, no filter service", INV_FILTERED_BLOCK, week_later.GetHash(), NetPermissionFlags::None,
         "filtered block request received when NODE_BLOOM service disabled"},
        {"filtered counts as historical", INV_FILTERED_BLOCK, week_later.GetHash(), NetPermissionFlags::BloomFilter,
         "historical block serving limit reached"},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(ServeTest, LimitedNodeServesOnly290BelowItsTip)
{
    CConnman::Options options;
    options.local_services = NodeServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS);
    options.msgproc = &h.peerman();
    options.send_buffer_max = 1'000'000;
    options.recv_flood_size = 5'000'000;
    ConnmanTestAccess::ApplyOptions(h.connman(), options);
    h.chain().MineCoinbases(292);

    struct Case {
        int height;
        NetPermissionFlags permissions;
        bool served;
    };
    for (const Case& c : {Case{2, NetPermissionFlags::None, true}, Case{1, NetPermissionFlags::None, false},
                          Case{1, NetPermissionFlags::NoBan, true}}) {
        auto& peer{Connect(c.permissions)};
        const auto sent{Ask(peer, "getdata", Payload(std::vector<CInv>{{INV_WITNESS_BLOCK, AtHeight(c.height).GetBlockHash()}}))};
        EXPECT_EQ(PeerManagerHarness::Types(sent), c.served ? Types{"block"} : Types{}) << c.height;
        EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), !c.served) << c.height;
        h.Remove(peer);
    }
    EXPECT_TRUE(Logged("Ignore block request below NODE_NETWORK_LIMITED threshold"));
}

class AnnounceTest : public ServeTest
{
protected:
    std::vector<uint256> Queued(const PeerManagerHarness::TestPeer& peer)
    {
        const PeerRef record{PeerManagerTestAccess::GetPeer(h.peerman(), peer.id())};
        return WITH_LOCK(record->m_announce_mutex, return record->m_header_blocks_to_announce);
    }
    void SetBestKnown(const PeerManagerHarness::TestPeer& peer, const CBlockIndex* index)
    {
        PeerManagerTestAccess::ChangeState(h.peerman(), peer.id(),
                                           [&](NodeBlockState& state, PeerManagerImpl&) { state.m_best_known_block = index; });
    }
    /** The tip moved from `fork` to the current tip, as the validation signal reports it. */
    void TipMoved(int fork_height, bool initial_download = false)
    {
        PeerManagerTestAccess::Impl(h.peerman()).UpdatedBlockTip(&h.chain().Tip(), &AtHeight(fork_height), initial_download);
    }
};

TEST_F(AnnounceTest, TipChangesQueueAtMostTheEightNewestOldestFirst)
{
    h.chain().MineCoinbases(20);
    auto& peer{Connect()};
    TipMoved(17, /*initial_download=*/true);
    EXPECT_TRUE(Queued(peer).empty());
    TipMoved(17);
    EXPECT_EQ(Queued(peer), (std::vector<uint256>{AtHeight(18).GetBlockHash(), AtHeight(19).GetBlockHash(), AtHeight(20).GetBlockHash()}));
    h.Turn(peer);
    EXPECT_TRUE(Queued(peer).empty());
    TipMoved(0);
    std::vector<uint256> newest;
    for (int height{13}; height <= 20; ++height) newest.push_back(AtHeight(height).GetBlockHash());
    EXPECT_EQ(Queued(peer), newest);
}

TEST_F(AnnounceTest, AnnouncementByHeadersCompactBlockOrInv)
{
    const auto tip_block{std::make_shared<const CBlock>(h.chain().MineCoinbases(30).back())};
    auto compact{std::make_shared<CBlockHeaderAndShortTxIDs>()};
    compact->header = *tip_block;
    compact->nonce = 42;
    PeerManagerTestAccess::SetRecentBlock(h.peerman(), tip_block, compact);

    struct Case {
        std::string what;
        bool wants_headers;
        bool hb_compact;
        int best_known;     // the peer's best known block height, -1 for none
        int fork;           // the tip moved from here to 30
        Types sent;
        int announced_from; // first header height, or the inv's height; -1 for nothing
    };
    const std::vector<Case> cases{
        {"headers: one new block", true, false, 29, 29, {"headers"}, 30},
        {"headers: eight new blocks", true, false, 22, 22, {"headers"}, 23},
        {"headers: nine queued fall back to an inv of the newest", true, false, 21, 21, {"inv"}, 30},
        {"headers: the first one does not connect to what the peer knows", true, false, 20, 27, {"inv"}, 30},
        {"headers: known blocks are skipped", true, false, 28, 26, {"headers"}, 29},
        {"headers: everything known, nothing sent", true, false, 30, 27, {}, -1},
        {"no headers, no compact", false, false, 29, 29, {"inv"}, 30},
        {"compact: one new block", false, true, 29, 29, {"cmpctblock"}, 30},
        {"compact: two new blocks", false, true, 28, 28, {"inv"}, 30},
        {"inv: the peer already has it", false, false, 30, 29, {}, -1},
    };
    for (const Case& c : cases) {
        auto& peer{Connect()};
        if (c.wants_headers) h.Deliver(peer, "sendheaders");
        if (c.hb_compact) h.Deliver(peer, "sendcmpct", Payload(uint8_t{1}, uint64_t{2}));
        h.TurnAll(peer);
        SetBestKnown(peer, c.best_known < 0 ? nullptr : &AtHeight(c.best_known));
        h.Sent(peer);
        TipMoved(c.fork);
        h.Turn(peer);
        auto sent{h.Sent(peer)};
        std::erase_if(sent, [](const WireMessage& msg) { return msg.type == "sendheaders"; });
        ASSERT_EQ(PeerManagerHarness::Types(sent), c.sent) << c.what;
        if (c.sent == Types{"headers"}) {
            const auto headers{DecodeHeaders(sent[0])};
            ASSERT_EQ(int(headers.size()), 30 - c.announced_from + 1) << c.what;
            EXPECT_EQ(headers.front().GetHash(), AtHeight(c.announced_from).GetBlockHash()) << c.what;
        } else if (c.sent == Types{"inv"}) {
            EXPECT_EQ(InvTexts(sent[0]), InvTexts({{INV_BLOCK, AtHeight(c.announced_from).GetBlockHash()}}))
                << c.what;
        } else if (c.sent == Types{"cmpctblock"}) {
            EXPECT_EQ(sent[0].payload, Payload(*compact)) << c.what;
        }
        if (c.sent == Types{"headers"} || c.sent == Types{"cmpctblock"}) {
            PeerManagerTestAccess::ChangeState(h.peerman(), peer.id(), [&](NodeBlockState& state, PeerManagerImpl&) {
                EXPECT_EQ(state.m_best_header_sent, &h.chain().Tip()) << c.what;
            });
            // What was announced is known: the same tip change again sends nothing.
            TipMoved(c.fork);
            h.Turn(peer);
            EXPECT_TRUE(h.Sent(peer).empty()) << c.what;
        }
        h.Remove(peer);
    }
}

TEST_F(AnnounceTest, BlocksLeftByAReorganisationAreAnnouncedByInv)
{
    h.chain().MineCoinbases(5);
    auto& peer{Connect()};
    h.Deliver(peer, "sendheaders");
    h.TurnAll(peer);
    SetBestKnown(peer, &AtHeight(4));
    h.Turn(peer); // our own "sendheaders" goes out
    h.Sent(peer);
    // Height 5 is queued, then replaced by a longer branch before the send cycle runs.
    TipMoved(4);
    const uint256 stale{AtHeight(5).GetBlockHash()};
    const CBlock replacement{h.chain().MakeBlock({}, {}, &AtHeight(4))};
    ASSERT_TRUE(h.chain().Connect(replacement).IsValid());
    ASSERT_TRUE(h.chain().Connect(h.chain().MakeBlock({}, {}, &Index(replacement.GetHash()))).IsValid());
    ASSERT_NE(AtHeight(5).GetBlockHash(), stale);
    h.Turn(peer);
    const auto sent{h.Sent(peer)};
    ASSERT_EQ(PeerManagerHarness::Types(sent), (Types{"inv"}));
    EXPECT_EQ(InvTexts(sent[0]), InvTexts({{INV_BLOCK, stale}}));
    EXPECT_TRUE(Logged(strprintf("Announcing block %s not on main chain (tip=%s)", stale.ToString(),
                                       h.chain().Tip().GetBlockHash().ToString())));
}

TEST_F(AnnounceTest, SendheadersGoesOutOnceToAPeerWithAChain)
{
    h.chain().Mine();
    for (const int32_t version : {70011, 70012}) {
        auto& peer{h.Add(ConnectionType::INBOUND)};
        h.Deliver(peer, "version", Payload(Version(version)));
        h.Deliver(peer, "verack");
        h.TurnAll(peer);
        EXPECT_FALSE(Contains(PeerManagerHarness::Types(h.Sent(peer)), "sendheaders")) << version;
        SetBestKnown(peer, &h.chain().Tip());
        int sendheaders{0};
        for (int turn{0}; turn < 3; ++turn) {
            h.Turn(peer);
            sendheaders += std::ranges::count(PeerManagerHarness::Types(h.Sent(peer)), "sendheaders");
        }
        EXPECT_EQ(sendheaders, version > 70011 ? 1 : 0) << version;
        h.Remove(peer);
    }
}
