#include <node/txorphanage.h>

#include <primitives/block.h>
#include <random.h>
#include <test/util/log_capture.h>
#include <test/util/transaction.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using node::CreateTxOrphanage;
using node::TxOrphanage;

Txid RandomTxid(FastRandomContext& rng)
{
    uint256 hash;
    rng.FillBytes(std::span{hash.begin(), hash.size()});
    return Txid::FromUint256(hash);
}

/**
 * A transaction with a witness spending `prevouts` (random ones when empty), with `outputs`
 * outputs, padded to `weight` when it is not 0.
 */
CTransactionRef MakeTx(FastRandomContext& rng, std::vector<COutPoint> prevouts = {}, size_t outputs = 1, int64_t weight = 0)
{
    if (prevouts.empty()) prevouts.emplace_back(RandomTxid(rng), 0);
    CMutableTransaction mtx;
    for (const COutPoint& prevout : prevouts) {
        mtx.vin.emplace_back(prevout);
        mtx.vin.back().scriptWitness.stack = {{0x01}};
    }
    for (size_t i{0}; i < outputs; ++i) mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    if (weight != 0) {
        EXPECT_TRUE(test::PadWitnessToWeight(mtx, weight));
    }
    return MakeTransactionRef(std::move(mtx));
}

/** Random prevouts, for a transaction with a given number of inputs. */
std::vector<COutPoint> RandomPrevouts(FastRandomContext& rng, size_t count)
{
    std::vector<COutPoint> ret;
    for (size_t i{0}; i < count; ++i) ret.emplace_back(RandomTxid(rng), 0);
    return ret;
}

class TxOrphanageTest : public ::testing::Test
{
protected:
    FastRandomContext m_rng{/*deterministic=*/true};
    std::unique_ptr<TxOrphanage> m_orphanage{CreateTxOrphanage()};
    test::LogCapture m_log;

    TxOrphanageTest() { m_log.logger().EnableCategory(BCLog::TXPACKAGES); }

    bool Add(const CTransactionRef& tx, NodeId peer)
    {
        const bool ret{m_orphanage->AddTx(tx, peer)};
        m_orphanage->CheckInvariants();
        return ret;
    }

    /** The logged messages containing `needle`, without any prefix before it. */
    std::vector<std::string> Messages(std::string_view needle) const
    {
        std::vector<std::string> ret;
        for (const std::string& line : m_log.LinesWith(needle)) ret.push_back(line.substr(line.find(needle)));
        return ret;
    }
};

TEST_F(TxOrphanageTest, WeightLimitIsInclusive)
{
    const auto at_limit{MakeTx(m_rng, {}, 1, node::MAX_ORPHAN_TX_WEIGHT)};
    const auto over_limit{MakeTx(m_rng, {}, 1, node::MAX_ORPHAN_TX_WEIGHT + 1)};
    EXPECT_TRUE(Add(at_limit, 1));
    EXPECT_FALSE(Add(over_limit, 1));
    EXPECT_FALSE(m_orphanage->ContainsOrphan(over_limit->GetWitnessHash()));
    EXPECT_EQ(m_orphanage->TotalOrphanUsage(), node::MAX_ORPHAN_TX_WEIGHT);
    const std::string expected{"ignoring large orphan tx (size: 400001, txid: " + over_limit->GetHash().ToString() +
                               ", wtxid: " + over_limit->GetWitnessHash().ToString() + ")\n"};
    EXPECT_EQ(Messages("ignoring large orphan tx"), std::vector<std::string>{expected});
}

TEST_F(TxOrphanageTest, AnnouncersShareTheOrphanButAreChargedInFull)
{
    const auto tx{MakeTx(m_rng, RandomPrevouts(m_rng, 25))};
    const int64_t weight{GetTransactionWeight(*tx)};
    EXPECT_TRUE(Add(tx, 1));
    EXPECT_FALSE(Add(tx, 2)) << "already stored: another announcer, not a new orphan";
    EXPECT_TRUE(m_orphanage->AddAnnouncer(tx->GetWitnessHash(), 3));
    m_orphanage->CheckInvariants();

    // Same peer again, or an unknown orphan: nothing changes.
    EXPECT_FALSE(Add(tx, 2));
    EXPECT_FALSE(m_orphanage->AddAnnouncer(tx->GetWitnessHash(), 3));
    EXPECT_FALSE(m_orphanage->AddAnnouncer(MakeTx(m_rng)->GetWitnessHash(), 4));

    EXPECT_EQ(m_orphanage->CountUniqueOrphans(), 1u);
    EXPECT_EQ(m_orphanage->AnnouncementCount(), 3u);
    EXPECT_EQ(m_orphanage->TotalOrphanUsage(), weight);
    // Three announcements plus the input score (25 inputs: 2) of the one orphan.
    EXPECT_EQ(m_orphanage->CurrentLatencyScore(), 3u + 2u);
    for (NodeId peer : {1, 2, 3}) {
        EXPECT_EQ(m_orphanage->UsageByPeer(peer), weight);
        EXPECT_EQ(m_orphanage->PeerLatencyScore(peer), 3u);
        EXPECT_EQ(m_orphanage->PeerAnnouncementCount(peer), 1u);
        EXPECT_TRUE(m_orphanage->IsAnnouncedBy(tx->GetWitnessHash(), peer));
    }
    EXPECT_EQ(m_orphanage->UsageByPeer(4), 0);
    const auto listed{m_orphanage->ListOrphans()};
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].m_announcers, (std::set<NodeId>{1, 2, 3}));
    EXPECT_EQ(m_log.LinesWith("added peer=2 as announcer of orphan tx").size(), 1u);

    // The orphan lives until its last announcer goes.
    m_orphanage->EraseForPeer(1);
    m_orphanage->EraseForPeer(2);
    m_orphanage->CheckInvariants();
    EXPECT_EQ(m_orphanage->FindOrphan(tx->GetWitnessHash()), tx);
    m_orphanage->EraseForPeer(3);
    m_orphanage->CheckInvariants();
    EXPECT_EQ(m_orphanage->FindOrphan(tx->GetWitnessHash()), nullptr);
    EXPECT_EQ(m_orphanage->TotalOrphanUsage(), 0);
    EXPECT_EQ(m_log.LinesWith("Erased 1 orphan transaction(s) from peer=3\n").size(), 1u);
}

TEST_F(TxOrphanageTest, SharedOutpointStaysUntilBothSpendersAreGone)
{
    const auto parent{MakeTx(m_rng)};
    const auto child_a{MakeTx(m_rng, {COutPoint{parent->GetHash(), 0}})};
    const auto child_b{MakeTx(m_rng, {COutPoint{parent->GetHash(), 0}, COutPoint{RandomTxid(m_rng), 1}})};
    Add(child_a, 1);
    Add(child_b, 1);
    EXPECT_TRUE(m_orphanage->RemoveOrphan(child_a->GetWitnessHash()));
    EXPECT_FALSE(m_orphanage->RemoveOrphan(child_a->GetWitnessHash()));
    m_orphanage->CheckInvariants();
    const auto marked{m_orphanage->AddChildrenToWorkSet(*parent, m_rng)};
    EXPECT_EQ(marked, (std::vector<std::pair<Wtxid, NodeId>>{{child_b->GetWitnessHash(), 1}}));

    // Erasing a marked orphan drops its mark and the outpoint with it.
    EXPECT_TRUE(m_orphanage->RemoveOrphan(child_b->GetWitnessHash()));
    m_orphanage->CheckInvariants();
    EXPECT_FALSE(m_orphanage->HasReconsiderable(1));
    EXPECT_TRUE(m_orphanage->AddChildrenToWorkSet(*parent, m_rng).empty());
}

TEST_F(TxOrphanageTest, EraseForBlockRemovesIncludedAndConflictingOrphans)
{
    const auto included{MakeTx(m_rng)};
    const COutPoint contested{RandomTxid(m_rng), 3};
    const auto conflicted{MakeTx(m_rng, {contested})};
    const auto unrelated{MakeTx(m_rng)};
    Add(included, 1);
    Add(included, 2);
    Add(conflicted, 1);
    Add(unrelated, 2);

    CBlock block;
    block.vtx.push_back(included);
    block.vtx.push_back(MakeTx(m_rng, {contested}));
    m_orphanage->EraseForBlock(block);
    m_orphanage->CheckInvariants();
    EXPECT_FALSE(m_orphanage->ContainsOrphan(included->GetWitnessHash()));
    EXPECT_FALSE(m_orphanage->ContainsOrphan(conflicted->GetWitnessHash()));
    EXPECT_TRUE(m_orphanage->ContainsOrphan(unrelated->GetWitnessHash()));
    // Counts orphans, not announcements.
    EXPECT_EQ(m_log.LinesWith("Erased 2 orphan transaction(s) included or conflicted by block\n").size(), 1u);

    m_orphanage->RemoveOrphan(unrelated->GetWitnessHash());
    m_log.Clear();
    m_orphanage->EraseForBlock(block);
    EXPECT_TRUE(m_log.LinesWith("Erased").empty());
}

TEST_F(TxOrphanageTest, WorkSetMarksEachOrphanOnceAndHandsItOutOldestFirst)
{
    const auto parent{MakeTx(m_rng, {}, 3)};
    const auto child{MakeTx(m_rng, {COutPoint{parent->GetHash(), 0}, COutPoint{parent->GetHash(), 2}})};
    const auto second_child{MakeTx(m_rng, {COutPoint{parent->GetHash(), 1}})};
    Add(child, 7);
    Add(second_child, 7);

    // With one announcer each, the generator is not drawn from.
    FastRandomContext rng{/*deterministic=*/true};
    FastRandomContext untouched{/*deterministic=*/true};
    const auto marked{m_orphanage->AddChildrenToWorkSet(*parent, rng)};
    m_orphanage->CheckInvariants();
    EXPECT_EQ(rng.Next64(), untouched.Next64());
    ASSERT_EQ(marked.size(), 2u) << "the child spending two outputs is marked once";
    EXPECT_EQ(marked[0], std::make_pair(child->GetWitnessHash(), NodeId{7}));
    EXPECT_EQ(marked[1], std::make_pair(second_child->GetWitnessHash(), NodeId{7}));
    EXPECT_TRUE(m_orphanage->AddChildrenToWorkSet(*parent, rng).empty()) << "already marked";

    EXPECT_TRUE(m_orphanage->HasReconsiderable(7));
    EXPECT_FALSE(m_orphanage->HasReconsiderable(8));
    EXPECT_EQ(m_orphanage->TakeReconsiderable(7), child);
    m_orphanage->CheckInvariants();
    EXPECT_EQ(m_orphanage->TakeReconsiderable(7), second_child);
    EXPECT_EQ(m_orphanage->TakeReconsiderable(7), nullptr);
    EXPECT_FALSE(m_orphanage->HasReconsiderable(7));
    EXPECT_EQ(m_orphanage->CountUniqueOrphans(), 2u) << "taking does not remove";

    // Unmarked again, so a later parent arrival can mark it again.
    EXPECT_EQ(m_orphanage->AddChildrenToWorkSet(*parent, rng).size(), 2u);
    EXPECT_TRUE(CreateTxOrphanage()->AddChildrenToWorkSet(*parent, rng).empty());
}

TEST_F(TxOrphanageTest, WorkSetPicksOneOfSeveralAnnouncers)
{
    const auto parent{MakeTx(m_rng)};
    const auto child{MakeTx(m_rng, {COutPoint{parent->GetHash(), 0}})};
    for (NodeId peer : {3, 5, 9}) Add(child, peer);
    std::set<NodeId> chosen;
    for (int i{0}; i < 40; ++i) {
        const auto marked{m_orphanage->AddChildrenToWorkSet(*parent, m_rng)};
        ASSERT_EQ(marked.size(), 1u);
        chosen.insert(marked[0].second);
        EXPECT_TRUE(m_orphanage->HasReconsiderable(marked[0].second));
        EXPECT_EQ(m_orphanage->TakeReconsiderable(marked[0].second), child);
        m_orphanage->CheckInvariants();
    }
    EXPECT_EQ(chosen, (std::set<NodeId>{3, 5, 9}));
}

TEST_F(TxOrphanageTest, ChildrenFromPeerListsMarkedThenUnmarkedNewestFirst)
{
    const auto parent{MakeTx(m_rng, {}, 4)};
    std::vector<CTransactionRef> children;
    for (uint32_t i{0}; i < 4; ++i) {
        children.push_back(MakeTx(m_rng, {COutPoint{parent->GetHash(), i}}));
        Add(children.back(), 1);
    }
    Add(MakeTx(m_rng, {COutPoint{parent->GetHash(), 0}, COutPoint{RandomTxid(m_rng), 0}}), 2);
    Add(MakeTx(m_rng), 1);
    // Mark every child (peer 2's too), then take peer 1's two oldest back out of its work set.
    m_orphanage->AddChildrenToWorkSet(*parent, m_rng);
    for (int i{0}; i < 4; ++i) m_orphanage->TakeReconsiderable(2);
    EXPECT_EQ(m_orphanage->TakeReconsiderable(1), children[0]);
    EXPECT_EQ(m_orphanage->TakeReconsiderable(1), children[1]);

    const std::vector<CTransactionRef> expected{children[3], children[2], children[1], children[0]};
    EXPECT_EQ(m_orphanage->ChildrenFromPeer(parent, 1), expected);
    EXPECT_EQ(m_orphanage->ChildrenFromPeer(parent, 2).size(), 1u);
    EXPECT_TRUE(m_orphanage->ChildrenFromPeer(parent, 3).empty());
}

TEST_F(TxOrphanageTest, ListOrphansInWtxidOrder)
{
    std::vector<CTransactionRef> txs;
    for (int i{0}; i < 5; ++i) {
        txs.push_back(MakeTx(m_rng));
        Add(txs.back(), i % 2);
    }
    std::sort(txs.begin(), txs.end(), [](const auto& a, const auto& b) { return a->GetWitnessHash() < b->GetWitnessHash(); });
    const auto listed{m_orphanage->ListOrphans()};
    ASSERT_EQ(listed.size(), txs.size());
    for (size_t i{0}; i < txs.size(); ++i) EXPECT_EQ(listed[i].m_tx_ref, txs[i]);
}

TEST_F(TxOrphanageTest, SinglePeerOverBudgetLosesOldestUnmarkedFirst)
{
    struct Case {
        const char* name;
        int64_t reserve;
        int64_t weight;
        size_t inputs;
        size_t count;
        size_t expected_left;
    };
    const Case cases[]{
        // 5 × 100000 > 404000: one goes.
        {"memory", node::DEFAULT_ORPHAN_WEIGHT_RESERVE_PER_PEER, 100'000, 1, 5, 4},
        // Each orphan scores 1 + 40/10 = 5, so 600 fit in 3000. One peer cannot reach that score
        // within the default weight reserve, hence a larger one here.
        {"latency", 100'000'000, 0, 40, 601, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool{CreateTxOrphanage(node::DEFAULT_ORPHAN_LATENCY_LIMIT, c.reserve)};
        const auto parent{MakeTx(m_rng)};
        std::vector<CTransactionRef> txs;
        for (size_t i{0}; i < c.count; ++i) {
            auto prevouts{RandomPrevouts(m_rng, c.inputs)};
            // The first orphan spends `parent`, so that it can be marked.
            if (i == 0) prevouts[0] = COutPoint{parent->GetHash(), 0};
            txs.push_back(MakeTx(m_rng, prevouts, 1, c.weight));
            pool->AddTx(txs.back(), 1);
            if (i == 0) pool->AddChildrenToWorkSet(*parent, m_rng);
        }
        pool->CheckInvariants();
        EXPECT_EQ(pool->CountUniqueOrphans(), c.expected_left);
        // The marked oldest survives; the oldest unmarked one went.
        EXPECT_TRUE(pool->ContainsOrphan(txs[0]->GetWitnessHash()));
        EXPECT_FALSE(pool->ContainsOrphan(txs[1]->GetWitnessHash()));
        EXPECT_TRUE(pool->ContainsOrphan(txs.back()->GetWitnessHash()));
    }
}

TEST_F(TxOrphanageTest, MarkedAnnouncementsGoOnlyAfterTheUnmarkedOnes)
{
    Add(MakeTx(m_rng, {}, 1, 10'000), 2);
    const auto parent{MakeTx(m_rng, {}, 6)};
    std::vector<CTransactionRef> children;
    for (uint32_t i{0}; i < 6; ++i) {
        children.push_back(MakeTx(m_rng, {COutPoint{parent->GetHash(), i}}, 1, 100'000));
        Add(children.back(), 1);
    }
    m_orphanage->AddChildrenToWorkSet(*parent, m_rng);
    const auto newest{MakeTx(m_rng, {}, 1, 100'000)};
    Add(newest, 1);
    ASSERT_EQ(m_orphanage->TotalOrphanUsage(), 710'000) << "peer 1 is over its reserve, the pool is not over budget";

    // Peer 2 leaving halves the budget: the unmarked orphan goes first, then the oldest marked ones.
    m_orphanage->EraseForPeer(2);
    m_orphanage->CheckInvariants();
    EXPECT_EQ(m_orphanage->TotalOrphanUsage(), 400'000);
    EXPECT_FALSE(m_orphanage->ContainsOrphan(newest->GetWitnessHash()));
    for (size_t i{0}; i < children.size(); ++i) {
        EXPECT_EQ(m_orphanage->ContainsOrphan(children[i]->GetWitnessHash()), i >= 2) << i;
    }
}

TEST_F(TxOrphanageTest, OnlyThePeerOverItsReserveIsTrimmed)
{
    std::vector<CTransactionRef> from_a, from_b;
    for (int i{0}; i < 2; ++i) {
        from_b.push_back(MakeTx(m_rng, {}, 1, 100'000));
        Add(from_b.back(), 2);
    }
    for (int i{0}; i < 7; ++i) {
        from_a.push_back(MakeTx(m_rng, {}, 1, 100'000));
        Add(from_a.back(), 1);
    }
    // 900000 > 2 × 404000: A's oldest goes, which brings the total to 800000.
    EXPECT_EQ(m_orphanage->UsageByPeer(2), 200'000);
    EXPECT_EQ(m_orphanage->UsageByPeer(1), 600'000);
    EXPECT_EQ(m_orphanage->TotalOrphanUsage(), 800'000);
    EXPECT_FALSE(m_orphanage->ContainsOrphan(from_a[0]->GetWitnessHash()));
    EXPECT_EQ(m_log.LinesWith("peer=1 orphanage overflow, removed 1 of 7 announcements\n").size(), 1u);
    EXPECT_EQ(m_log.LinesWith("orphanage overflow, removed 1 tx (1 announcements)\n").size(), 1u);
    EXPECT_TRUE(m_log.LinesWith("peer=2 orphanage overflow").empty());

    // A peer over its own reserve loses nothing while the global budgets hold.
    auto pool{CreateTxOrphanage()};
    for (int i{0}; i < 4; ++i) pool->AddTx(MakeTx(m_rng, {}, 1, 100'000), 1);
    pool->AddTx(MakeTx(m_rng, {}, 1, 10'000), 2);
    pool->AddTx(MakeTx(m_rng, {}, 1, 100'000), 1);
    pool->CheckInvariants();
    EXPECT_EQ(pool->UsageByPeer(1), 500'000);
}

TEST_F(TxOrphanageTest, PeersOverTheirShareAreTrimmedWorstFirst)
{
    struct Case {
        const char* name;
        int count_1;
        int count_2;
        std::vector<std::string> rounds;
    };
    const Case cases[]{
        {"equal scores alternate, larger id first", 14, 14,
         {"peer=2 orphanage overflow, removed 1 of 14 announcements\n", "peer=1 orphanage overflow, removed 1 of 14 announcements\n",
          "peer=2 orphanage overflow, removed 1 of 13 announcements\n", "peer=1 orphanage overflow, removed 1 of 13 announcements\n",
          "peer=2 orphanage overflow, removed 1 of 12 announcements\n", "peer=1 orphanage overflow, removed 1 of 12 announcements\n",
          "peer=2 orphanage overflow, removed 1 of 11 announcements\n", "peer=1 orphanage overflow, removed 1 of 11 announcements\n"}},
        {"the worse one down to the other's score first", 17, 12,
         {"peer=1 orphanage overflow, removed 5 of 17 announcements\n", "peer=2 orphanage overflow, removed 1 of 12 announcements\n",
          "peer=1 orphanage overflow, removed 1 of 12 announcements\n", "peer=2 orphanage overflow, removed 1 of 11 announcements\n",
          "peer=1 orphanage overflow, removed 1 of 11 announcements\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Weight only: the latency budget is far away.
        auto pool{CreateTxOrphanage(100'000, 100'000)};
        pool->AddTx(MakeTx(m_rng, {}, 1, 10'000), 9);
        for (int i{0}; i < c.count_1; ++i) pool->AddTx(MakeTx(m_rng, {}, 1, 10'000), 1);
        for (int i{0}; i < c.count_2; ++i) pool->AddTx(MakeTx(m_rng, {}, 1, 10'000), 2);
        pool->CheckInvariants();
        ASSERT_EQ(pool->AnnouncementCount(), static_cast<uint32_t>(1 + c.count_1 + c.count_2)) << "nothing trimmed yet";
        m_log.Clear();
        // Peer 9 leaving lowers the weight budget from 3 to 2 reserves.
        pool->EraseForPeer(9);
        pool->CheckInvariants();
        std::vector<std::string> rounds;
        for (const std::string& line : Messages("peer=")) {
            if (line.find("orphanage overflow") != std::string::npos) rounds.push_back(line);
        }
        EXPECT_EQ(rounds, c.rounds);
        EXPECT_EQ(pool->UsageByPeer(1), 100'000);
        EXPECT_EQ(pool->UsageByPeer(2), 100'000);
    }
}

TEST_F(TxOrphanageTest, MorePeersThanLatencyPointsDoNotAbort)
{
    // Five latency points shared by seven peers: each share rounds down to zero. The node's
    // connection cap keeps this from happening with the default budget; here the trim must
    // not abort, and no peer holding a single announcement counts as over its share.
    auto pool{CreateTxOrphanage(5, node::DEFAULT_ORPHAN_WEIGHT_RESERVE_PER_PEER)};
    for (NodeId peer{0}; peer < 7; ++peer) pool->AddTx(MakeTx(m_rng), peer);
    EXPECT_EQ(pool->PerPeerLatencyLimit(), 0u);
    EXPECT_EQ(pool->AnnouncementCount(), 7u);
}

TEST_F(TxOrphanageTest, InvariantsHoldAfterEveryOperationOfRandomStreams)
{
    for (int run{0}; run < 30; ++run) {
        SCOPED_TRACE(run);
        // Small budgets so that trimming happens often; at least one latency point per possible peer.
        auto pool{CreateTxOrphanage(static_cast<uint32_t>(m_rng.NextBelow(60)) + 6, static_cast<int64_t>(m_rng.NextBelow(20'000)) + 1)};
        std::vector<CTransactionRef> txs;
        for (int step{0}; step < 300; ++step) {
            const NodeId peer{static_cast<NodeId>(m_rng.NextBelow(6))};
            const auto any_tx{[&]() -> CTransactionRef {
                if (txs.empty() || m_rng.NextBelow(3) == 0) {
                    std::vector<COutPoint> prevouts;
                    for (uint64_t i{m_rng.NextBelow(14)}; i > 0 || prevouts.empty(); i = i == 0 ? 0 : i - 1) {
                        // Often spend outputs of known transactions, so that children and conflicts exist.
                        if (!txs.empty() && m_rng.NextBelow(2)) {
                            prevouts.emplace_back(txs[m_rng.NextBelow(txs.size())]->GetHash(), static_cast<uint32_t>(m_rng.NextBelow(3)));
                        } else {
                            prevouts.emplace_back(RandomTxid(m_rng), 0);
                        }
                        if (i == 0) break;
                    }
                    txs.push_back(MakeTx(m_rng, prevouts, 3));
                }
                return txs[m_rng.NextBelow(txs.size())];
            }};
            switch (m_rng.NextBelow(10)) {
            case 0: case 1: case 2: pool->AddTx(any_tx(), peer); break;
            case 3: pool->AddAnnouncer(any_tx()->GetWitnessHash(), peer); break;
            case 4: pool->RemoveOrphan(any_tx()->GetWitnessHash()); break;
            case 5: pool->EraseForPeer(peer); break;
            case 6: {
                CBlock block;
                block.vtx.push_back(any_tx());
                pool->EraseForBlock(block);
                break;
            }
            case 7: pool->AddChildrenToWorkSet(*any_tx(), m_rng); break;
            case 8: pool->TakeReconsiderable(peer); break;
            case 9: {
                const auto tx{any_tx()};
                for (const auto& child : pool->ChildrenFromPeer(tx, peer)) {
                    ASSERT_TRUE(pool->IsAnnouncedBy(child->GetWitnessHash(), peer));
                }
                break;
            }
            }
            pool->CheckInvariants();
        }
    }
}

} // namespace
