// Transaction relay through the real peer manager: the announcement backlog
// and its buckets, the extra-transaction ring, "tx", "inv", "notfound",
// "mempool" and "feefilter", the trickle and the transaction requests.
#include <consensus/amount.h>
#include <net_processing.h>
#include <policy/fees/fee_filter_quantizer.h>
#include <streams.h>
#include <test/util/log_capture.h>
#include <test/util/peer_manager.h>
#include <test/util/transaction.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using test::PeerManagerHarness;
using test::WireMessage;
using Access = PeerManagerTestAccess;

namespace {

template <typename... Args>
std::vector<uint8_t> Payload(const Args&... args)
{
    std::vector<uint8_t> out;
    VectorWriter{out, 0, args...};
    return out;
}

std::vector<uint8_t> VersionPayload(bool relay = true)
{
    DataStream s;
    const uint64_t services{NODE_NETWORK | NODE_WITNESS};
    s << int32_t{70017} << services << GetTimeSeconds() << uint64_t{0} << CNetAddr::V1(CService{}) << services
      << CNetAddr::V1(CService{}) << uint64_t{0x1234} << std::string{"/test:1.0/"} << int32_t{0} << relay;
    const auto* data{reinterpret_cast<const uint8_t*>(s.data())};
    return {data, data + s.size()};
}

/** The entries of every message of `type` among `messages`, in order. */
std::vector<std::vector<CInv>> InvsOf(const std::vector<WireMessage>& messages, const std::string& type)
{
    std::vector<std::vector<CInv>> out;
    for (const WireMessage& msg : messages) {
        if (msg.type != type) continue;
        DataStream s{msg.payload};
        std::vector<CInv> invs;
        s >> invs;
        out.push_back(std::move(invs));
    }
    return out;
}

class TxRelayTest : public testing::Test
{
protected:
    explicit TxRelayTest(PeerManager::Options options = {}) : h{options} { log.logger().EnableCategory(BCLog::NET); }

    /** A completed handshake (relay on, wtxid relay) followed by the first send cycle, which schedules the trickle. */
    PeerManagerHarness::TestPeer& Connect(ConnectionType type, NetPermissionFlags permissions = NetPermissionFlags::None,
                                          bool wtxidrelay = true)
    {
        auto& peer{h.Add(type, PeerManagerHarness::Loopback(), permissions)};
        h.Turn(peer);
        h.Deliver(peer, "version", VersionPayload());
        if (wtxidrelay) h.Deliver(peer, "wtxidrelay");
        h.Deliver(peer, "verack");
        h.TurnAll(peer);
        EXPECT_TRUE(peer.node->m_handshake_complete);
        h.Sent(peer);
        return peer;
    }

    /** A transaction added straight to the pool (its input is made up), with the given fee and weight. */
    CTransactionRef AddToPool(CAmount fee, int64_t weight = 0)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        uint256 hash;
        m_rng.FillBytes(std::span{hash.data(), hash.size()});
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(hash), 0});
        mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
        if (weight > 0) Assert(test::PadWitnessToWeight(mtx, weight));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        CTxMemPool& pool{h.pool()};
        LOCK(pool.cs_mempool);
        const auto changeset{pool.OpenChangeSet()};
        changeset->StageAddition(tx, fee, /*time=*/0, /*entry_height=*/1, pool.CurrentSequence(), false, 0, LockPoints{});
        Assert(changeset->CheckClusterLimits());
        changeset->Apply();
        return tx;
    }
    std::vector<Wtxid> AddManyToPool(size_t count, int64_t weight = 0)
    {
        std::vector<Wtxid> wtxids;
        for (size_t i{0}; i < count; ++i) wtxids.push_back(AddToPool(1000 + CAmount(i), weight)->GetWitnessHash());
        return wtxids;
    }

    test::LogCapture log;
    PeerManagerHarness h;
    FastRandomContext m_rng{/*deterministic=*/true};
};

class TxRelayRateTest : public TxRelayTest
{
protected:
    TxRelayRateTest() : TxRelayTest{PeerManager::Options{.tx_send_rate = 1}} {}
};

} // namespace

// A burst of 1000 queued transactions: each direction takes its count tokens
// from the full 420 down to the floor of -70, then waits until they are back
// above zero and takes at most enough to return to the floor.
TEST_F(TxRelayTest, BacklogDrainsToTheFloorAndWaitsForTokens)
{
    auto& in{Connect(ConnectionType::INBOUND)};
    auto& out{Connect(ConnectionType::OUTBOUND_FULL_RELAY)};
    const std::vector<Wtxid> wtxids{AddManyToPool(1000)};
    Access::QueueBacklog(h.peerman(), wtxids);
    const NodeClock::time_point t0{NodeClockNow() + std::chrono::seconds{1}};

    Access::ProcessInvBacklog(h.peerman(), t0, /*force=*/false);
    EXPECT_EQ(Access::PendingInvs(h.peerman(), in.id()).size(), 490u);
    EXPECT_EQ(Access::PendingInvs(h.peerman(), out.id()).size(), 490u);
    PeerManagerSummary summary{h.peerman().GetSummary()};
    EXPECT_EQ(summary.inbound_backlog, 510u);
    EXPECT_EQ(summary.outbound_backlog, 510u);
    EXPECT_DOUBLE_EQ(summary.inbound_count_tokens, -70);
    EXPECT_DOUBLE_EQ(summary.outbound_count_tokens, -70);
    // The best 490 by mining order: the highest fees, as every transaction has the same size.
    std::vector<Wtxid> best(wtxids.end() - 490, wtxids.end());
    std::vector<Wtxid> got{Access::PendingInvs(h.peerman(), in.id())};
    std::ranges::sort(best);
    std::ranges::sort(got);
    EXPECT_EQ(got, best);

    // Not forced and within 100 ms of the last run: nothing happens at all.
    Access::ProcessInvBacklog(h.peerman(), t0 + std::chrono::milliseconds{100}, /*force=*/false);
    EXPECT_EQ(h.peerman().GetSummary().inbound_count_tokens, -70);

    struct Step {
        std::chrono::milliseconds after;
        size_t inbound_pending;
        size_t outbound_pending;
    };
    // Outbound refills at 35 a second and inbound at 14: outbound is back above zero after 2 s (and takes 70),
    // inbound after 5 s; by then outbound has earned 105 more.
    const std::vector<Step> steps{
        {std::chrono::milliseconds{1000}, 490, 490},
        {std::chrono::milliseconds{2010}, 490, 560},
        {std::chrono::milliseconds{5010}, 560, 665},
    };
    for (const Step& step : steps) {
        Access::ProcessInvBacklog(h.peerman(), t0 + step.after, /*force=*/false);
        EXPECT_EQ(Access::PendingInvs(h.peerman(), in.id()).size(), step.inbound_pending) << step.after.count();
        EXPECT_EQ(Access::PendingInvs(h.peerman(), out.id()).size(), step.outbound_pending) << step.after.count();
    }
    summary = h.peerman().GetSummary();
    EXPECT_GT(summary.inbound_count_tokens, -70);
    EXPECT_LE(summary.inbound_count_tokens, -69);
}

TEST_F(TxRelayTest, OneAtATimeAnnouncementsStopWhenTokensRunOut)
{
    auto& in{Connect(ConnectionType::INBOUND)};
    for (const Wtxid& wtxid : AddManyToPool(500)) h.peerman().AnnounceTransaction(wtxid);
    // The mock clock stands still: no refill, so the count tokens go from 420 to 0 one by one.
    EXPECT_EQ(Access::PendingInvs(h.peerman(), in.id()).size(), 420u);
    const PeerManagerSummary summary{h.peerman().GetSummary()};
    EXPECT_EQ(summary.inbound_backlog, 80u);
    EXPECT_DOUBLE_EQ(summary.inbound_count_tokens, 0);
}

TEST_F(TxRelayTest, LargeTransactionsStopARunOnSize)
{
    auto& in{Connect(ConnectionType::INBOUND)};
    const std::vector<Wtxid> wtxids{AddManyToPool(200, /*weight=*/400000)};
    const double size{double(h.pool().FindTx(wtxids[0])->GetTotalSize())};
    // The run takes transactions until the size tokens (12000000 at start) are at -50000 or below; the one that
    // crosses that line is included.
    size_t expected{0};
    for (double tokens{12000000}; tokens > -50000; tokens -= size) ++expected;
    ASSERT_LT(expected, 200u);
    Access::QueueBacklog(h.peerman(), wtxids);
    Access::ProcessInvBacklog(h.peerman(), NodeClockNow() + std::chrono::seconds{1}, /*force=*/false);
    EXPECT_EQ(Access::PendingInvs(h.peerman(), in.id()).size(), expected);
    EXPECT_LE(h.peerman().GetSummary().inbound_size_tokens, -50000);
}

TEST_F(TxRelayTest, BacklogWithoutEligiblePeersIsDropped)
{
    auto& out{Connect(ConnectionType::OUTBOUND_FULL_RELAY)};
    Access::QueueBacklog(h.peerman(), AddManyToPool(10));
    Access::ProcessInvBacklog(h.peerman(), NodeClockNow() + std::chrono::seconds{1}, /*force=*/false);
    EXPECT_EQ(Access::PendingInvs(h.peerman(), out.id()).size(), 10u);
    // No inbound peer had its trickle scheduled: the inbound backlog is emptied, whatever its tokens.
    EXPECT_EQ(h.peerman().GetSummary().inbound_backlog, 0u);
}

TEST_F(TxRelayTest, BacklogStatusLinesWhileLong)
{
    log.Clear();
    const auto lines{[&] { return log.LinesWith("Transaction rate-limiting backlog").size(); }};
    const NodeClock::time_point t0{NodeClockNow() + std::chrono::seconds{1}};
    // 99 entries are not enough; none is in the pool, so each run empties the backlogs.
    Access::QueueBacklog(h.peerman(), std::vector<Wtxid>(99, Wtxid{}));
    Access::ProcessInvBacklog(h.peerman(), t0, /*force=*/true);
    EXPECT_EQ(lines(), 0u);

    Access::QueueBacklog(h.peerman(), std::vector<Wtxid>(100, Wtxid{}));
    Access::ProcessInvBacklog(h.peerman(), t0 + std::chrono::seconds{1}, /*force=*/true);
    EXPECT_EQ(lines(), 1u);
    EXPECT_EQ(log.LinesWith("inbound=100 itok=").size(), 1u);
    // Within 2 s of the last line nothing more; then the last line, showing both backlogs empty.
    Access::ProcessInvBacklog(h.peerman(), t0 + std::chrono::milliseconds{2500}, /*force=*/true);
    EXPECT_EQ(lines(), 1u);
    Access::ProcessInvBacklog(h.peerman(), t0 + std::chrono::seconds{3}, /*force=*/true);
    EXPECT_EQ(lines(), 2u);
    EXPECT_EQ(log.LinesWith("inbound=0 itok=").size(), 1u);
    EXPECT_EQ(log.LinesWith("outbound=0 otok=").size(), 1u);
    // Logging is off again.
    Access::ProcessInvBacklog(h.peerman(), t0 + std::chrono::seconds{10}, /*force=*/true);
    EXPECT_EQ(lines(), 2u);
}

TEST_F(TxRelayRateTest, LowSendRateShowsTheBacklogInTheSummary)
{
    Connect(ConnectionType::INBOUND);
    Access::QueueBacklog(h.peerman(), AddManyToPool(100));
    Access::ProcessInvBacklog(h.peerman(), NodeClockNow() + std::chrono::seconds{1}, /*force=*/false);
    // One transaction a second: capacity 30, floor -5, so 35 go and 65 wait.
    const PeerManagerSummary summary{h.peerman().GetSummary()};
    EXPECT_EQ(summary.tx_send_rate, 1);
    EXPECT_EQ(summary.inbound_backlog, 65u);
    EXPECT_DOUBLE_EQ(summary.inbound_count_tokens, -5);
    EXPECT_EQ(summary.outbound_backlog, 0u); // no outbound peer
}

// The backlogs have no cap: while the tokens are exhausted, every accepted
// transaction stays queued. This records what that costs.
TEST_F(TxRelayTest, SustainedAcceptanceUnderTokenStarvation)
{
    Connect(ConnectionType::INBOUND);
    Connect(ConnectionType::OUTBOUND_FULL_RELAY);
    const std::vector<Wtxid> wtxids{AddManyToPool(2000)};
    // The clock stands still, so no token ever comes back after the first 420.
    for (int round{0}; round < 10; ++round) {
        for (const Wtxid& wtxid : wtxids) h.peerman().AnnounceTransaction(wtxid);
    }
    const PeerManagerSummary summary{h.peerman().GetSummary()};
    EXPECT_EQ(summary.inbound_backlog, 20000u - 420);
    EXPECT_EQ(summary.outbound_backlog, 20000u - 420);
    const size_t bytes{Access::BacklogStorageBytes(h.peerman())};
    EXPECT_GE(bytes, summary.inbound_backlog * sizeof(Wtxid));
    RecordProperty("queued_per_direction", std::to_string(summary.inbound_backlog));
    RecordProperty("inbound_backlog_bytes", std::to_string(bytes));
}

TEST(TokenBucketTest, FirstRefillStartsTheClockAndCapacityCaps)
{
    node::TokenBucket bucket{.m_rate = 10, .m_capacity = 100, .m_tokens = -20};
    const NodeClock::time_point t0{std::chrono::seconds{1000}};
    bucket.Refill(t0);
    EXPECT_EQ(bucket.m_tokens, -20);
    bucket.Refill(t0 + std::chrono::milliseconds{1500});
    EXPECT_DOUBLE_EQ(bucket.m_tokens, -5);
    // An earlier time adds nothing but moves the clock.
    bucket.Refill(t0);
    EXPECT_DOUBLE_EQ(bucket.m_tokens, -5);
    bucket.Refill(t0 + std::chrono::seconds{100});
    EXPECT_DOUBLE_EQ(bucket.m_tokens, 100);
    // Above capacity (as set from outside) it stays.
    bucket.m_tokens = 150;
    bucket.Refill(t0 + std::chrono::seconds{200});
    EXPECT_DOUBLE_EQ(bucket.m_tokens, 150);
}

TEST(TokenBucketTest, BacklogsFollowTheSendRate)
{
    for (const double rate : {14.0, 1000.0}) {
        const auto in{node::TxAnnouncementBacklog::Make(/*inbound=*/true, rate)};
        const auto out{node::TxAnnouncementBacklog::Make(/*inbound=*/false, rate)};
        EXPECT_EQ(in.m_floor, -5 * rate);
        EXPECT_EQ(out.m_floor, -5 * rate);
        EXPECT_EQ(in.m_count_bucket.m_capacity, 30 * rate);
        EXPECT_EQ(in.m_count_bucket.m_tokens, 30 * rate);
        EXPECT_EQ(in.m_count_bucket.m_rate, rate);
        EXPECT_EQ(out.m_count_bucket.m_rate, 2.5 * rate);
        EXPECT_EQ(in.m_size_bucket.m_rate, 20000);
        EXPECT_EQ(out.m_size_bucket.m_rate, 50000);
        EXPECT_EQ(out.m_size_bucket.m_tokens, 12000000);
        EXPECT_EQ(out.m_size_bucket.m_capacity, 50000000);
    }
}

TEST(ExtraTxnRingTest, KeepsTheLatestAndOverwritesTheOldest)
{
    struct Case {
        uint32_t size;
        int added;
        std::vector<int> expected; // indexes of the added transactions, in slot order
    };
    const std::vector<Case> cases{
        {0, 4, {}},
        {3, 2, {0, 1}},
        {3, 4, {3, 1, 2}},
        {3, 5, {3, 4, 2}},
        {1, 3, {2}},
    };
    for (const Case& c : cases) {
        PeerManagerHarness h{PeerManager::Options{.extra_tx_pool_size = c.size}};
        std::vector<CTransactionRef> txs;
        for (int i = 0; i < c.added; ++i) {
            CMutableTransaction mtx;
            mtx.nLockTime = uint32_t(i);
            txs.push_back(MakeTransactionRef(std::move(mtx)));
            Access::AddExtraTxn(h.peerman(), txs.back());
        }
        std::vector<Wtxid> expected;
        for (int i : c.expected) expected.push_back(txs[i]->GetWitnessHash());
        EXPECT_EQ(Access::ExtraTxns(h.peerman()), expected) << c.size << " " << c.added;
    }
}

TEST_F(TxRelayTest, FeeFilterRangeTable)
{
    auto& peer{Connect(ConnectionType::INBOUND)};
    struct Case {
        int64_t sent;
        CAmount stored;
    };
    const std::vector<Case> cases{
        {1000, 1000},
        {-1, 1000},
        {2100000000000000001, 1000},
        {2100000000000000000, 2100000000000000000},
        {0, 0},
    };
    for (const Case& c : cases) {
        h.Deliver(peer, "feefilter", Payload(c.sent));
        h.TurnAll(peer);
        PeerSyncStats stats;
        ASSERT_TRUE(h.peerman().GetPeerSyncStats(peer.id(), stats));
        EXPECT_EQ(stats.fee_filter_received, c.stored) << c.sent;
        EXPECT_FALSE(peer.node->m_marked_for_disconnect);
    }
}

TEST_F(TxRelayTest, FeeFilterWeSendIsTheRoundedMaximumDuringInitialDownload)
{
    h.chain().chainman->m_in_initial_download = true;
    auto& peer{h.Add(ConnectionType::INBOUND)};
    h.Deliver(peer, "version", VersionPayload());
    h.Deliver(peer, "verack");
    h.TurnAll(peer);
    FastRandomContext rng{/*deterministic=*/true};
    FeeFilterQuantizer rounder{CFeeRate{100}, rng};
    const auto filters{[&] {
        std::vector<CAmount> values;
        for (const WireMessage& msg : h.Sent(peer)) {
            if (msg.type != "feefilter") continue;
            DataStream s{msg.payload};
            CAmount value;
            s >> value;
            values.push_back(value);
        }
        return values;
    }};
    EXPECT_EQ(filters(), std::vector<CAmount>{rounder.quantize(MAX_MONEY)});

    // Out of initial download, the next cycle sends the real value at once.
    h.chain().chainman->m_in_initial_download = false;
    h.Turn(peer);
    const std::vector<CAmount> sent{filters()};
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], h.pool().m_opts.min_relay_tx_fee.GetFeePerKvB());
}

namespace {

/** Transactions through full validation: the chain has mature coins and is out of initial download. */
class TxChainTest : public TxRelayTest
{
protected:
    void SetUp() override
    {
        const std::vector<CBlock> blocks{h.chain().MineCoinbases(110)};
        for (int i = 0; i < 8; ++i) m_coins.push_back(test::ChainHarness::MinerOutput(blocks[i]));
        ASSERT_FALSE(h.chain().chainman->IsInitialBlockDownload());
    }

    static CTransactionRef Spend(const test::SpendableOutput& in, CAmount fee)
    {
        return MakeTransactionRef(test::SpendOpTrue({in}, {CTxOut{in.out.nValue - fee, test::OpTrueOutputScript()}}));
    }
    static test::SpendableOutput OutputOf(const CTransactionRef& tx)
    {
        return {COutPoint{tx->GetHash(), 0}, tx->vout[0]};
    }
    void Send(PeerManagerHarness::TestPeer& peer, const CTransactionRef& tx)
    {
        h.Deliver(peer, "tx", Payload(TX_WITH_WITNESS(*tx)));
        h.TurnAll(peer);
    }
    bool InPool(const CTransactionRef& tx) { return h.pool().exists(tx->GetHash()); }
    /** Moves the clock past every trickle time and runs a send cycle for the peer. */
    std::vector<std::vector<CInv>> InvsAfterTrickle(PeerManagerHarness::TestPeer& peer)
    {
        SetMockTime(GetTimeSeconds() + 600);
        h.Turn(peer);
        return InvsOf(h.Sent(peer), "inv");
    }

    std::vector<test::SpendableOutput> m_coins;
};

bool Announces(const std::vector<std::vector<CInv>>& invs, const CInv& wanted)
{
    return std::ranges::any_of(invs, [&](const auto& msg) {
        return std::ranges::any_of(msg, [&](const CInv& inv) { return inv.type == wanted.type && inv.hash == wanted.hash; });
    });
}

} // namespace

TEST_F(TxChainTest, AcceptedTransactionIsAnnouncedToOthersButNotTheSender)
{
    auto& sender{Connect(ConnectionType::INBOUND)};
    auto& other{Connect(ConnectionType::OUTBOUND_FULL_RELAY)};
    auto& legacy{Connect(ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::None, /*wtxidrelay=*/false)};
    const CTransactionRef tx{Spend(m_coins[0], 10000)};
    Send(sender, tx);
    ASSERT_TRUE(InPool(tx));
    EXPECT_GT(sender.node->m_last_tx_at.load().count(), 0);
    EXPECT_TRUE(Announces(InvsAfterTrickle(other), CInv{INV_WTX, tx->GetWitnessHash().ToUint256()}));
    EXPECT_TRUE(Announces(InvsAfterTrickle(legacy), CInv{INV_TX, tx->GetHash().ToUint256()}));
    EXPECT_FALSE(Announces(InvsAfterTrickle(sender), CInv{INV_WTX, tx->GetWitnessHash().ToUint256()}));
}

TEST_F(TxChainTest, ChildBeforeParentResolvesThroughTheOrphanPool)
{
    auto& peer{Connect(ConnectionType::INBOUND)};
    const CTransactionRef parent{Spend(m_coins[1], 10000)};
    const CTransactionRef child{Spend(OutputOf(parent), 10000)};
    Send(peer, child);
    EXPECT_FALSE(InPool(child));
    EXPECT_EQ(Access::WithTxFetcher(h.peerman(), [](node::TxDownloadManager& f) { return f.ListOrphans().size(); }), 1u);
    // The missing parent is requested from the peer that sent the orphan.
    SetMockTime(GetTimeSeconds() + 10);
    h.Turn(peer);
    const auto requests{InvsOf(h.Sent(peer), "getdata")};
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].front().hash, parent->GetHash().ToUint256());

    Send(peer, parent);
    EXPECT_TRUE(InPool(parent));
    EXPECT_TRUE(InPool(child));
    EXPECT_EQ(Access::WithTxFetcher(h.peerman(), [](node::TxDownloadManager& f) { return f.ListOrphans().size(); }), 0u);
}

TEST_F(TxChainTest, LowFeeParentEntersWithItsChildAsAPackage)
{
    auto& peer{Connect(ConnectionType::INBOUND)};
    log.logger().EnableCategory(BCLog::TXPACKAGES);
    log.logger().EnableCategory(BCLog::MEMPOOLREJ);
    const CTransactionRef parent{Spend(m_coins[2], 0)};
    const CTransactionRef child{Spend(OutputOf(parent), 100000)};
    Send(peer, parent);
    EXPECT_FALSE(InPool(parent));
    Send(peer, child);
    EXPECT_FALSE(InPool(child));
    // The parent once more: it is a reconsiderable rejection with an orphan child from the same peer.
    Send(peer, parent);
    EXPECT_TRUE(InPool(parent));
    EXPECT_TRUE(InPool(child));
    EXPECT_EQ(log.LinesWith("package accepted").size(), 1u);
}

TEST_F(TxChainTest, RejectionIsNotMisbehaviour)
{
    auto& peer{Connect(ConnectionType::INBOUND)};
    log.logger().EnableCategory(BCLog::MEMPOOLREJ);
    // Creates value out of nothing.
    const CTransactionRef bad{Spend(m_coins[3], -1000)};
    Send(peer, bad);
    EXPECT_FALSE(InPool(bad));
    EXPECT_EQ(log.LinesWith("was not accepted").size(), 1u);
    EXPECT_FALSE(peer.node->m_marked_for_disconnect);
    EXPECT_FALSE(WITH_LOCK(Access::GetPeer(h.peerman(), peer.id())->m_punish_mutex,
                           return Access::GetPeer(h.peerman(), peer.id())->m_discourage_pending));
}

TEST_F(TxChainTest, ForceRelayPeerHasTransactionsAnnouncedAgain)
{
    auto& force{Connect(ConnectionType::INBOUND, NetPermissionFlags::ForceRelay)};
    auto& other{Connect(ConnectionType::OUTBOUND_FULL_RELAY)};
    const CTransactionRef tx{Spend(m_coins[4], 10000)};
    Send(force, tx);
    ASSERT_TRUE(InPool(tx));
    InvsAfterTrickle(other);
    Send(force, tx);
    EXPECT_EQ(log.LinesWith("Force relaying tx " + tx->GetHash().ToString()).size(), 1u);
    EXPECT_EQ(Access::PendingInvs(h.peerman(), other.id()), std::vector<Wtxid>{tx->GetWitnessHash()});

    const CTransactionRef bad{Spend(m_coins[5], -1000)};
    Send(force, bad);
    Send(force, bad);
    EXPECT_EQ(log.LinesWith("Not relaying non-mempool transaction " + bad->GetHash().ToString()).size(), 1u);
}

TEST_F(TxRelayTest, TransactionsFromPeersThatMayNotSendThem)
{
    struct Case {
        const char* name;
        ConnectionType type;
        bool disconnected;
    };
    const std::vector<Case> cases{
        {"block-relay-only", ConnectionType::BLOCK_RELAY_ONLY, true},
        {"inbound in initial download", ConnectionType::INBOUND, false},
    };
    // In initial download transactions are ignored, not punished.
    h.chain().chainman->m_in_initial_download = true;
    log.logger().EnableCategory(BCLog::MEMPOOLREJ);
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(*uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001")), 0});
    mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    for (const Case& c : cases) {
        log.Clear();
        auto& peer{Connect(c.type)};
        h.Deliver(peer, "tx", Payload(TX_WITH_WITNESS(*tx)));
        h.TurnAll(peer);
        EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), c.disconnected) << c.name;
        EXPECT_EQ(log.LinesWith("transaction sent in violation of protocol").size(), c.disconnected ? 1u : 0u) << c.name;
        EXPECT_TRUE(log.LinesWith("was not accepted").empty()) << c.name;
    }
}

TEST_F(TxRelayTest, PeersFeeFilterStopsAnnouncementsBelowIt)
{
    auto& cheap{Connect(ConnectionType::OUTBOUND_FULL_RELAY)};
    auto& picky{Connect(ConnectionType::OUTBOUND_FULL_RELAY)};
    h.Deliver(picky, "feefilter", Payload(int64_t{1000000}));
    h.TurnAll(picky);
    // 1000 tovins for about 100 virtual bytes: about 10000 per 1000 virtual bytes.
    const CTransactionRef low{AddToPool(1000)};
    const CTransactionRef high{AddToPool(1000000)};
    h.peerman().AnnounceTransaction(low->GetWitnessHash());
    h.peerman().AnnounceTransaction(high->GetWitnessHash());
    SetMockTime(GetTimeSeconds() + 600);
    for (auto* peer : {&cheap, &picky}) h.Turn(*peer);
    const auto to_cheap{InvsOf(h.Sent(cheap), "inv")};
    const auto to_picky{InvsOf(h.Sent(picky), "inv")};
    EXPECT_TRUE(Announces(to_cheap, CInv{INV_WTX, low->GetWitnessHash().ToUint256()}));
    EXPECT_TRUE(Announces(to_cheap, CInv{INV_WTX, high->GetWitnessHash().ToUint256()}));
    EXPECT_FALSE(Announces(to_picky, CInv{INV_WTX, low->GetWitnessHash().ToUint256()}));
    EXPECT_TRUE(Announces(to_picky, CInv{INV_WTX, high->GetWitnessHash().ToUint256()}));
    // Lowering the filter later does not bring the dropped announcement back.
    h.Deliver(picky, "feefilter", Payload(int64_t{0}));
    SetMockTime(GetTimeSeconds() + 600);
    h.TurnAll(picky);
    EXPECT_FALSE(Announces(InvsOf(h.Sent(picky), "inv"), CInv{INV_WTX, low->GetWitnessHash().ToUint256()}));
}

TEST_F(TxRelayTest, MempoolRequests)
{
    struct Case {
        const char* name;
        NetPermissionFlags permissions;
        bool disconnected;
        bool answered;
    };
    const std::vector<Case> cases{
        {"no filter service", NetPermissionFlags::None, true, false},
        {"noban", NetPermissionFlags::NoBan, false, false},
        {"mempool permission", NetPermissionFlags::Mempool, false, true},
    };
    const CTransactionRef low{AddToPool(10)};
    const CTransactionRef high{AddToPool(100000)};
    const CInv high_inv{INV_WTX, high->GetWitnessHash().ToUint256()};
    for (const Case& c : cases) {
        auto& peer{Connect(ConnectionType::INBOUND, c.permissions)};
        h.Deliver(peer, "feefilter", Payload(int64_t{5000}));
        h.Deliver(peer, "mempool");
        h.TurnAll(peer);
        // The answer waits for the peer's next trickle.
        SetMockTime(GetTimeSeconds() + 600);
        h.Turn(peer);
        EXPECT_EQ(peer.node->m_marked_for_disconnect.load(), c.disconnected) << c.name;
        const auto invs{InvsOf(h.Sent(peer), "inv")};
        EXPECT_EQ(Announces(invs, high_inv), c.answered) << c.name;
        EXPECT_FALSE(Announces(invs, CInv{INV_WTX, low->GetWitnessHash().ToUint256()})) << c.name;
        if (!c.answered) continue;
        // Announced before: a second answer lists it all the same.
        h.Deliver(peer, "mempool");
        h.TurnAll(peer);
        SetMockTime(GetTimeSeconds() + 600);
        h.Turn(peer);
        EXPECT_TRUE(Announces(InvsOf(h.Sent(peer), "inv"), high_inv)) << c.name;
    }
}

TEST_F(TxRelayTest, NotFoundUpToTheLimitIsPassedOn)
{
    for (const size_t count : {size_t{5016}, size_t{5017}}) {
        auto& first{Connect(ConnectionType::OUTBOUND_FULL_RELAY)};
        auto& second{Connect(ConnectionType::OUTBOUND_FULL_RELAY)};
        uint256 hash;
        m_rng.FillBytes(std::span{hash.data(), hash.size()});
        const Wtxid wtxid{Wtxid::FromUint256(hash)};
        const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClockNow().time_since_epoch())};
        // The second announcement comes once the first peer was asked, so the request stays with the first.
        const std::vector<GenTxid> requested{Access::WithTxFetcher(h.peerman(), [&](node::TxDownloadManager& f) {
            f.TxAnnounced(first.id(), wtxid, now);
            auto sent{f.GetRequestsToSend(first.id(), now)};
            f.TxAnnounced(second.id(), wtxid, now);
            return sent;
        })};
        ASSERT_EQ(requested.size(), 1u);
        std::vector<CInv> invs(count, CInv{INV_WTX, *uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001")});
        invs.back() = CInv{INV_WTX, hash};
        h.Deliver(first, "notfound", Payload(invs));
        h.TurnAll(first);
        // Once the first peer said it has nothing, the second is asked at once.
        const size_t asked{Access::WithTxFetcher(
            h.peerman(), [&](node::TxDownloadManager& f) { return f.GetRequestsToSend(second.id(), now).size(); })};
        EXPECT_EQ(asked, count == 5016 ? 1u : 0u) << count;
        EXPECT_FALSE(first.node->m_marked_for_disconnect) << count;
    }
}

TEST_F(TxRelayTest, TransactionRequestsGoOutInGetdataOfAThousand)
{
    for (const size_t count : {size_t{1000}, size_t{1001}}) {
        auto& peer{Connect(ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::Relay)};
        const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClockNow().time_since_epoch())};
        Access::WithTxFetcher(h.peerman(), [&](node::TxDownloadManager& f) {
            for (size_t i{0}; i < count; ++i) {
                uint256 hash;
                m_rng.FillBytes(std::span{hash.data(), hash.size()});
                f.TxAnnounced(peer.id(), Wtxid::FromUint256(hash), now);
            }
            return 0;
        });
        h.Turn(peer);
        std::vector<size_t> sizes;
        for (const auto& getdata : InvsOf(h.Sent(peer), "getdata")) sizes.push_back(getdata.size());
        const std::vector<size_t> expected{count == 1000 ? std::vector<size_t>{1000} : std::vector<size_t>{1000, 1}};
        EXPECT_EQ(sizes, expected) << count;
    }
}
