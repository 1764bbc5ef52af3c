#include <node/txdownloadman.h>

#include <policy/packages.h>
#include <primitives/block.h>
#include <random.h>
#include <test/util/check_failure.h>
#include <test/util/mempool.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using node::TxDownloadManager;
using node::TxDownloadPeerTraits;

constexpr TxDownloadPeerTraits PREFERRED_WTXID{.m_preferred_source = true, .m_has_relay_permission = false, .m_wtxid_relay = true};
constexpr TxDownloadPeerTraits INBOUND_WTXID{.m_preferred_source = false, .m_has_relay_permission = false, .m_wtxid_relay = true};

bool Contains(const std::vector<GenTxid>& gtxids, const uint256& hash)
{
    return std::any_of(gtxids.begin(), gtxids.end(), [&](const GenTxid& g) { return g.ToUint256() == hash; });
}

TxValidationState Rejected(TxValidationResult result)
{
    TxValidationState state;
    state.Invalid(result, "rejected");
    return state;
}

class TxDownloadManagerTest : public ::testing::Test
{
protected:
    test::MempoolHarness m_harness{{}, /*record=*/false};
    FastRandomContext m_rng{/*deterministic=*/true};
    std::optional<TxDownloadManager> m_manager;
    const std::chrono::microseconds m_now{std::chrono::seconds{1'700'000'000}};

    TxDownloadManagerTest() { Reset(); }
    ~TxDownloadManagerTest() override { SetMockTime(0); }

    void Reset() { m_manager.emplace(node::TxDownloadConfig{.m_mempool = *m_harness.pool, .m_deterministic = true}); }

    Txid RandomTxid()
    {
        uint256 hash;
        m_rng.FillBytes(std::span{hash.begin(), hash.size()});
        return Txid::FromUint256(hash);
    }

    /** A transaction spending `prevouts` (one random outpoint when empty), with a witness unless told otherwise. */
    CTransactionRef MakeTx(std::vector<COutPoint> prevouts = {}, bool witness = true, size_t outputs = 1)
    {
        if (prevouts.empty()) prevouts.emplace_back(RandomTxid(), 0);
        CMutableTransaction mtx;
        for (const COutPoint& prevout : prevouts) {
            mtx.vin.emplace_back(prevout);
            if (witness) mtx.vin.back().scriptWitness.stack = {{0x01}};
        }
        for (size_t i{0}; i < outputs; ++i) mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
        return MakeTransactionRef(std::move(mtx));
    }

    TxDownloadManager& Manager() { return *m_manager; }
};

TEST_F(TxDownloadManagerTest, AnnouncementLimitAppliesWithoutRelayPermission)
{
    struct Case {
        bool relay_permission;
        size_t expected_requests;
    };
    for (const Case c : {Case{false, node::MAX_PEER_TX_ANNOUNCEMENTS}, Case{true, node::MAX_PEER_TX_ANNOUNCEMENTS + 1}}) {
        SCOPED_TRACE(c.relay_permission);
        Reset();
        Manager().PeerConnected(1, {.m_preferred_source = true, .m_has_relay_permission = c.relay_permission, .m_wtxid_relay = true});
        std::vector<Wtxid> announced;
        for (size_t i{0}; i <= node::MAX_PEER_TX_ANNOUNCEMENTS; ++i) {
            announced.push_back(Wtxid::FromUint256(RandomTxid().ToUint256()));
            EXPECT_FALSE(Manager().TxAnnounced(1, announced.back(), m_now));
        }
        const auto requests{Manager().GetRequestsToSend(1, m_now)};
        EXPECT_EQ(requests.size(), c.expected_requests);
        // The 5000th announcement (made at a count of 4999) is recorded; the next one is not.
        EXPECT_TRUE(Contains(requests, announced[node::MAX_PEER_TX_ANNOUNCEMENTS - 1].ToUint256()));
        EXPECT_EQ(Contains(requests, announced.back().ToUint256()), c.relay_permission);
    }
}

TEST_F(TxDownloadManagerTest, RequestDelays)
{
    struct Case {
        const char* name;
        TxDownloadPeerTraits traits;
        bool by_txid;
        bool other_wtxid_peer;
        bool hundred_in_flight;
        std::chrono::microseconds delay;
    };
    const TxDownloadPeerTraits inbound_txid{.m_preferred_source = false, .m_has_relay_permission = false, .m_wtxid_relay = false};
    const TxDownloadPeerTraits preferred_txid{.m_preferred_source = true, .m_has_relay_permission = false, .m_wtxid_relay = false};
    const TxDownloadPeerTraits relay_permission{.m_preferred_source = true, .m_has_relay_permission = true, .m_wtxid_relay = true};
    const Case cases[]{
        {"all three delays", inbound_txid, true, true, true, 6s},
        {"preferred wtxid announcer", PREFERRED_WTXID, false, false, false, 0s},
        {"non-preferred", INBOUND_WTXID, false, false, false, 2s},
        {"txid while a peer relays by wtxid", preferred_txid, true, true, false, 2s},
        {"txid without wtxid peers", preferred_txid, true, false, false, 0s},
        {"overloaded", PREFERRED_WTXID, false, false, true, 2s},
        {"overloaded with the Relay permission", relay_permission, false, false, true, 0s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Manager().PeerConnected(1, c.traits);
        if (c.other_wtxid_peer) Manager().PeerConnected(2, INBOUND_WTXID);
        if (c.hundred_in_flight) {
            for (size_t i{0}; i < node::MAX_PEER_TX_REQUEST_IN_FLIGHT; ++i) Manager().TxAnnounced(1, RandomTxid(), m_now - 30s);
            ASSERT_EQ(Manager().GetRequestsToSend(1, m_now - 20s).size(), node::MAX_PEER_TX_REQUEST_IN_FLIGHT);
        }
        const Txid txid{RandomTxid()};
        const GenTxid gtxid{c.by_txid ? GenTxid{txid} : GenTxid{Wtxid::FromUint256(txid.ToUint256())}};
        EXPECT_FALSE(Manager().TxAnnounced(1, gtxid, m_now));
        if (c.delay > 0s) {
            EXPECT_FALSE(Contains(Manager().GetRequestsToSend(1, m_now + c.delay - 1us), txid.ToUint256()));
        }
        const auto requests{Manager().GetRequestsToSend(1, m_now + c.delay)};
        ASSERT_TRUE(Contains(requests, txid.ToUint256()));
        EXPECT_EQ(requests.back().IsWtxid(), !c.by_txid);
    }
}

TEST_F(TxDownloadManagerTest, UnknownPeersAreNotRecorded)
{
    EXPECT_FALSE(Manager().TxAnnounced(5, RandomTxid(), m_now));
    EXPECT_TRUE(Manager().GetRequestsToSend(5, m_now + 10s).empty());
    Manager().AssertEmpty(5);
    Manager().AssertEmpty();
}

TEST_F(TxDownloadManagerTest, RejectionsFillTheRightFilters)
{
    struct Case {
        const char* name;
        TxValidationResult result;
        bool witness;
        bool txid_known;
        bool wtxid_known;
    };
    const Case cases[]{
        {"inputs not standard, with witness", TxValidationResult::TX_INPUTS_NONSTANDARD, true, true, true},
        {"inputs not standard, no witness", TxValidationResult::TX_INPUTS_NONSTANDARD, false, true, true},
        {"consensus, with witness: the txid stays fetchable", TxValidationResult::TX_CONSENSUS, true, false, true},
        {"low fee: reconsiderable by wtxid only", TxValidationResult::TX_LOW_FEE, true, false, true},
        {"witness stripped: nothing remembered", TxValidationResult::TX_WITNESS_MISSING, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Manager().PeerConnected(1, PREFERRED_WTXID);
        const auto tx{MakeTx({}, c.witness)};
        EXPECT_EQ(tx->HasWitness(), c.witness);
        Manager().MempoolRejectedTx(tx, Rejected(c.result), 1, true);
        EXPECT_EQ(Manager().TxAnnounced(1, tx->GetHash(), m_now), c.txid_known);
        EXPECT_EQ(Manager().TxAnnounced(1, tx->GetWitnessHash(), m_now), c.wtxid_known);
        // Sent anyway, a remembered transaction is not validated alone.
        EXPECT_EQ(Manager().ReceivedTx(1, tx).first, !c.wtxid_known);
    }
}

TEST_F(TxDownloadManagerTest, TipChangeForgetsRejectionsAndDisconnectForgetsConfirmations)
{
    Manager().PeerConnected(1, PREFERRED_WTXID);
    const auto rejected{MakeTx()};
    Manager().MempoolRejectedTx(rejected, Rejected(TxValidationResult::TX_CONSENSUS), 1, true);
    EXPECT_TRUE(Manager().TxAnnounced(1, rejected->GetWitnessHash(), m_now));
    Manager().OnTipChange();
    EXPECT_FALSE(Manager().TxAnnounced(1, rejected->GetWitnessHash(), m_now));
    EXPECT_EQ(Manager().GetRequestsToSend(1, m_now), std::vector<GenTxid>{rejected->GetWitnessHash()});

    const auto confirmed{MakeTx()};
    Manager().TxAnnounced(1, confirmed->GetWitnessHash(), m_now);
    CBlock block;
    block.vtx.push_back(confirmed);
    Manager().OnBlockConnected(block);
    EXPECT_FALSE(Contains(Manager().GetRequestsToSend(1, m_now), confirmed->GetHash().ToUint256())) << "dropped by the block";
    EXPECT_TRUE(Manager().TxAnnounced(1, confirmed->GetHash(), m_now));
    EXPECT_TRUE(Manager().TxAnnounced(1, confirmed->GetWitnessHash(), m_now));
    Manager().OnTipChange();
    EXPECT_TRUE(Manager().TxAnnounced(1, confirmed->GetWitnessHash(), m_now)) << "a tip change keeps confirmations";
    Manager().OnBlockDisconnected();
    EXPECT_FALSE(Manager().TxAnnounced(1, confirmed->GetWitnessHash(), m_now));
}

TEST_F(TxDownloadManagerTest, KnownTransactionsAreNotRequested)
{
    Manager().PeerConnected(1, PREFERRED_WTXID);
    const CTransactionRef in_pool{m_harness.AddSingle()->GetSharedTx()};
    EXPECT_TRUE(Manager().TxAnnounced(1, in_pool->GetWitnessHash(), m_now));
    EXPECT_TRUE(Manager().TxAnnounced(1, in_pool->GetHash(), m_now));

    // Announced first, then accepted through another path before the request goes out.
    const auto later{MakeTx()};
    Manager().TxAnnounced(1, later->GetWitnessHash(), m_now);
    Manager().TxAcceptedToMempool(later);
    EXPECT_TRUE(Manager().GetRequestsToSend(1, m_now).empty());
}

TEST_F(TxDownloadManagerTest, UnansweredRequestsMoveToTheNextPeer)
{
    Manager().PeerConnected(1, PREFERRED_WTXID);
    Manager().PeerConnected(2, INBOUND_WTXID);
    const Wtxid wtxid{Wtxid::FromUint256(RandomTxid().ToUint256())};
    Manager().TxAnnounced(1, wtxid, m_now);
    Manager().TxAnnounced(2, wtxid, m_now);
    ASSERT_EQ(Manager().GetRequestsToSend(1, m_now).size(), 1u);
    EXPECT_TRUE(Manager().GetRequestsToSend(2, m_now + node::GETDATA_TX_INTERVAL - 1us).empty());
    EXPECT_EQ(Manager().GetRequestsToSend(2, m_now + node::GETDATA_TX_INTERVAL), std::vector<GenTxid>{wtxid});

    // "notfound" hands over at once.
    const Wtxid other{Wtxid::FromUint256(RandomTxid().ToUint256())};
    Manager().TxAnnounced(1, other, m_now);
    Manager().TxAnnounced(2, other, m_now);
    const auto later{m_now + node::GETDATA_TX_INTERVAL};
    ASSERT_EQ(Manager().GetRequestsToSend(1, later), std::vector<GenTxid>{other});
    Manager().TxNotFound(1, {other});
    EXPECT_EQ(Manager().GetRequestsToSend(2, later + 2s), std::vector<GenTxid>{other});
}

TEST_F(TxDownloadManagerTest, OrphanIsKeptAndItsParentsAskedFromAnnouncers)
{
    SetMockTime(m_now.count() / 1'000'000);
    Manager().PeerConnected(1, PREFERRED_WTXID);
    Manager().PeerConnected(2, PREFERRED_WTXID);
    Manager().PeerConnected(3, PREFERRED_WTXID);
    const Txid parent_a{RandomTxid()};
    const Txid parent_b{RandomTxid()};
    const auto orphan{MakeTx({{parent_b, 0}, {parent_a, 1}, {parent_a, 0}})};
    // Peer 2 announced it too, before peer 1 delivered it.
    Manager().TxAnnounced(2, orphan->GetWitnessHash(), m_now);
    ASSERT_TRUE(Manager().ReceivedTx(1, orphan).first);

    const auto todo{Manager().MempoolRejectedTx(orphan, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, true)};
    EXPECT_TRUE(todo.m_add_to_extra_txns);
    std::vector<Txid> expected_parents{parent_a, parent_b};
    std::sort(expected_parents.begin(), expected_parents.end());
    EXPECT_EQ(todo.m_parent_txids, expected_parents);
    const auto orphans{Manager().ListOrphans()};
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].m_announcers, (std::set<NodeId>{1, 2}));
    // Both candidates get the parents recorded by txid (2 s later, as peers relay by wtxid); each
    // parent is requested from one of them.
    EXPECT_TRUE(Manager().GetRequestsToSend(1, m_now + 2s - 1us).empty());
    std::vector<Txid> requested;
    for (NodeId peer : {1, 2}) {
        for (const GenTxid& gtxid : Manager().GetRequestsToSend(peer, m_now + 2s)) {
            EXPECT_FALSE(gtxid.IsWtxid());
            requested.push_back(Txid::FromUint256(gtxid.ToUint256()));
        }
    }
    std::sort(requested.begin(), requested.end());
    EXPECT_EQ(requested, expected_parents);

    // A new announcer of the orphan becomes a candidate; the orphan counts as known.
    EXPECT_TRUE(Manager().TxAnnounced(3, orphan->GetWitnessHash(), m_now));
    EXPECT_EQ(Manager().ListOrphans()[0].m_announcers, (std::set<NodeId>{1, 2, 3}));
    SetMockTime(0);
}

TEST_F(TxDownloadManagerTest, AnnouncerOfOrphanWithKnownParentsIsNotAdded)
{
    Manager().PeerConnected(1, PREFERRED_WTXID);
    Manager().PeerConnected(2, PREFERRED_WTXID);
    const auto parent{MakeTx()};
    const auto orphan{MakeTx({{parent->GetHash(), 0}})};
    Manager().MempoolRejectedTx(orphan, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    // The parent becomes known (confirmed) before the orphan is reconsidered.
    CBlock block;
    block.vtx.push_back(parent);
    Manager().OnBlockConnected(block);
    EXPECT_TRUE(Manager().HasOrphanWork(1));
    EXPECT_TRUE(Manager().TxAnnounced(2, orphan->GetWitnessHash(), m_now));
    EXPECT_EQ(Manager().ListOrphans()[0].m_announcers, std::set<NodeId>{1});
    EXPECT_EQ(Manager().NextOrphanToReconsider(1), orphan);
    EXPECT_EQ(Manager().NextOrphanToReconsider(1), nullptr);
}

TEST_F(TxDownloadManagerTest, OrphansOfRejectedParentsAreNotKept)
{
    Manager().PeerConnected(1, PREFERRED_WTXID);
    struct Case {
        const char* name;
        std::vector<TxValidationResult> parent_results;
        bool kept;
    };
    const Case cases[]{
        {"one parent rejected", {TxValidationResult::TX_CONSENSUS}, false},
        {"one parent refused for its fee", {TxValidationResult::TX_LOW_FEE}, true},
        {"two parents refused for their fee", {TxValidationResult::TX_LOW_FEE, TxValidationResult::TX_LOW_FEE}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<COutPoint> prevouts;
        for (const TxValidationResult result : c.parent_results) {
            // Without witness, so that the parent's wtxid is its txid, which the child names.
            const auto parent{MakeTx({}, false)};
            Manager().MempoolRejectedTx(parent, Rejected(result), 1, true);
            prevouts.emplace_back(parent->GetHash(), 0);
        }
        const auto orphan{MakeTx(prevouts)};
        const auto todo{Manager().MempoolRejectedTx(orphan, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, true)};
        EXPECT_EQ(todo.m_parent_txids.empty(), !c.kept);
        EXPECT_TRUE(Manager().TxAnnounced(1, orphan->GetWitnessHash(), m_now)) << "an orphan or rejected";
        EXPECT_EQ(Manager().TxAnnounced(1, orphan->GetHash(), m_now), !c.kept) << "only rejection covers the txid";
        const auto listed{Manager().ListOrphans()};
        const bool stored{std::any_of(listed.begin(), listed.end(), [&](const auto& e) { return e.m_tx_ref == orphan; })};
        EXPECT_EQ(stored, c.kept);
    }
}

TEST_F(TxDownloadManagerTest, FeeRefusedParentWithOrphanChildFromSamePeerMakesAPackage)
{
    Manager().PeerConnected(1, PREFERRED_WTXID);
    Manager().PeerConnected(2, PREFERRED_WTXID);
    const auto parent{MakeTx({}, true, 2)};
    const auto child{MakeTx({{parent->GetHash(), 0}})};
    Manager().MempoolRejectedTx(child, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, true);

    // The parent from another peer finds no child of that peer.
    auto todo{Manager().MempoolRejectedTx(parent, Rejected(TxValidationResult::TX_LOW_FEE), 2, true)};
    EXPECT_FALSE(todo.m_package.has_value());

    // Received again while its wtxid is reconsiderable: not validated alone, paired with peer 1's orphan.
    const auto [submit, package]{Manager().ReceivedTx(1, parent)};
    EXPECT_FALSE(submit);
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(package->m_package_txs, (std::vector<CTransactionRef>{parent, child}));
    EXPECT_EQ(package->m_package_senders, (std::vector<NodeId>{1, 1}));
    EXPECT_EQ(package->ToString(), "parent " + parent->GetHash().ToString() + " (wtxid=" + parent->GetWitnessHash().ToString() +
                                       ", sender=1) + child " + child->GetHash().ToString() + " (wtxid=" +
                                       child->GetWitnessHash().ToString() + ", sender=1)");

    // A package refused as a whole is not offered again.
    Manager().PackageRejectedFromMempool(package->m_package_txs);
    EXPECT_FALSE(Manager().ReceivedTx(1, parent).second.has_value());
    Manager().OnTipChange();

    // First-time failure from the same peer gives the package directly; a repeated failure does not look.
    todo = Manager().MempoolRejectedTx(parent, Rejected(TxValidationResult::TX_LOW_FEE), 1, true);
    ASSERT_TRUE(todo.m_package.has_value());
    EXPECT_EQ(todo.m_package->m_package_txs.back(), child);
    todo = Manager().MempoolRejectedTx(parent, Rejected(TxValidationResult::TX_LOW_FEE), 1, false);
    EXPECT_FALSE(todo.m_package.has_value());
    EXPECT_FALSE(todo.m_add_to_extra_txns);
}

TEST_F(TxDownloadManagerTest, ReconsideredOrphanStillMissingInputsStays)
{
    Manager().PeerConnected(1, PREFERRED_WTXID);
    const auto orphan{MakeTx()};
    Manager().MempoolRejectedTx(orphan, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    const auto todo{Manager().MempoolRejectedTx(orphan, Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, false)};
    EXPECT_FALSE(todo.m_add_to_extra_txns);
    EXPECT_TRUE(todo.m_parent_txids.empty());
    EXPECT_EQ(Manager().ListOrphans().size(), 1u);
    // Any other failure removes it.
    Manager().MempoolRejectedTx(orphan, Rejected(TxValidationResult::TX_CONSENSUS), 1, false);
    EXPECT_TRUE(Manager().ListOrphans().empty());
}

TEST_F(TxDownloadManagerTest, DisconnectionClearsThePeerAndWtxidPeersCountOnce)
{
    Manager().PeerConnected(1, PREFERRED_WTXID);
    Manager().PeerConnected(1, PREFERRED_WTXID);
    Manager().PeerConnected(2, {.m_preferred_source = true, .m_has_relay_permission = false, .m_wtxid_relay = false});
    Manager().TxAnnounced(1, RandomTxid(), m_now);
    Manager().MempoolRejectedTx(MakeTx(), Rejected(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    EXPECT_TRUE(test::FailsAssertion("m_txrequest.Count(nodeid) == 0", [&] { Manager().AssertEmpty(1); }));
    Manager().PeerDisconnected(1);
    Manager().AssertEmpty(1);
    EXPECT_TRUE(Manager().ListOrphans().empty());

    // Peer 1 counted once: with it gone, txid announcements get no wtxid delay.
    const Txid txid{RandomTxid()};
    Manager().TxAnnounced(2, txid, m_now);
    EXPECT_EQ(Manager().GetRequestsToSend(2, m_now), std::vector<GenTxid>{txid});
    Manager().PeerDisconnected(2);
    Manager().AssertEmpty();
}

} // namespace
