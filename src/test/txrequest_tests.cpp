#include <txrequest.h>

#include <crypto/siphash.h>
#include <random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Expired = std::vector<std::pair<NodeId, GenTxid>>;

uint256 RandomHash(FastRandomContext& rng)
{
    uint256 hash;
    rng.FillBytes(std::span{hash.begin(), hash.size()});
    return hash;
}

/** The priority rule written out, for a tracker built with `deterministic` (both keys 0). */
uint64_t DeterministicPriority(const uint256& hash, NodeId peer, bool preferred)
{
    const uint64_t low{CSipHasher{0, 0}.Write(hash).Write(static_cast<uint64_t>(peer)).Finalize() >> 1};
    return low | (uint64_t{preferred} << 63);
}

/** Two non-preferred peers for `hash`, the first with the lower priority. */
std::pair<NodeId, NodeId> PeersLowHigh(const uint256& hash, NodeId a, NodeId b)
{
    if (DeterministicPriority(hash, a, false) < DeterministicPriority(hash, b, false)) return {a, b};
    return {b, a};
}

class TxRequestTableTest : public ::testing::Test
{
protected:
    TxRequestTable m_table{/*deterministic=*/true};
    FastRandomContext m_rng{/*deterministic=*/true};
    const std::chrono::microseconds m_start{1'000'000'000};

    std::vector<GenTxid> Collect(NodeId peer, std::chrono::microseconds now, Expired* expired = nullptr)
    {
        auto ret{m_table.CollectRequestable(peer, now, expired)};
        m_table.CheckInvariants();
        m_table.CheckTimesAfterCollect(now);
        return ret;
    }
};

TEST_F(TxRequestTableTest, ReannouncementIgnoredInEveryState)
{
    const uint256 hash{RandomHash(m_rng)};
    const GenTxid gtxid{Wtxid::FromUint256(hash)};
    m_table.RecordAnnouncement(1, gtxid, false, m_start);
    m_table.RecordAnnouncement(2, gtxid, false, m_start);
    ASSERT_EQ(m_table.Count(1), 1u);

    // Delayed, best, requested, completed: a second announcement by peer 1 changes nothing.
    m_table.RecordAnnouncement(1, gtxid, true, m_start - 1s);
    EXPECT_EQ(m_table.Size(), 2u);
    Collect(1, m_start);
    m_table.RecordAnnouncement(1, gtxid, true, m_start);
    EXPECT_EQ(m_table.Size(), 2u);
    m_table.MarkRequested(1, hash, m_start + 60s);
    m_table.RecordAnnouncement(1, gtxid, true, m_start);
    EXPECT_EQ(m_table.CountRequested(1), 1u);
    m_table.MarkResponded(1, hash);
    m_table.RecordAnnouncement(1, gtxid, true, m_start);
    m_table.CheckInvariants();
    EXPECT_EQ(m_table.Count(1), 1u);
    EXPECT_EQ(m_table.CountPeerCandidates(1), 0u);
    // The completed record stays until the hash goes, and peer 1 is never asked again.
    EXPECT_TRUE(Collect(1, m_start + 1s).empty());
    EXPECT_EQ(Collect(2, m_start + 1s), std::vector<GenTxid>{gtxid});
}

TEST_F(TxRequestTableTest, TxidAndWtxidOfTheSameBytesAreOneHash)
{
    const uint256 hash{RandomHash(m_rng)};
    m_table.RecordAnnouncement(1, Txid::FromUint256(hash), false, m_start);
    m_table.RecordAnnouncement(1, Wtxid::FromUint256(hash), false, m_start);
    EXPECT_EQ(m_table.Size(), 1u);
    // The request goes out as first announced.
    const auto requestable{Collect(1, m_start)};
    ASSERT_EQ(requestable.size(), 1u);
    EXPECT_FALSE(requestable[0].IsWtxid());
    // Dropping by the same bytes forgets it whatever the kind.
    m_table.DropHash(hash);
    EXPECT_EQ(m_table.Size(), 0u);
    EXPECT_EQ(m_table.Count(1), 0u);
}

TEST_F(TxRequestTableTest, RequestTimeAndExpiryBoundaries)
{
    const uint256 hash{RandomHash(m_rng)};
    const GenTxid gtxid{Txid::FromUint256(hash)};
    // Recorded with a time in the past: still delayed until the next advance.
    m_table.RecordAnnouncement(1, gtxid, false, m_start - 5s);
    m_table.CheckInvariants();
    EXPECT_EQ(m_table.CountPeerCandidates(1), 1u);

    m_table.RecordAnnouncement(2, Txid::FromUint256(RandomHash(m_rng)), false, m_start + 1s);
    EXPECT_TRUE(Collect(2, m_start + 1s - 1us).empty());
    EXPECT_EQ(Collect(2, m_start + 1s).size(), 1u) << "a request time equal to now is reached";

    EXPECT_EQ(Collect(1, m_start), std::vector<GenTxid>{gtxid});
    m_table.MarkRequested(1, hash, m_start + 60s);
    Expired expired{{7, gtxid}};
    EXPECT_TRUE(Collect(1, m_start + 60s - 1us, &expired).empty());
    EXPECT_TRUE(expired.empty()) << "the list is cleared first";
    Collect(1, m_start + 60s, &expired);
    ASSERT_EQ(expired.size(), 1u) << "an expiry equal to now expires";
    EXPECT_EQ(expired[0].first, 1);
    EXPECT_EQ(expired[0].second, gtxid);
    // It was the only open record: the hash is gone, and reported only once.
    EXPECT_EQ(m_table.Count(1), 0u);
    Collect(1, m_start + 61s, &expired);
    EXPECT_TRUE(expired.empty());
}

TEST_F(TxRequestTableTest, PriorityFollowsTheSaltedRule)
{
    for (int i{0}; i < 20; ++i) {
        const uint256 hash{RandomHash(m_rng)};
        const NodeId peer{static_cast<NodeId>(m_rng.Next64())};
        const bool preferred{m_rng.NextBelow(2) == 1};
        EXPECT_EQ(m_table.PriorityOf(hash, peer, preferred), DeterministicPriority(hash, peer, preferred));
    }
    // Salted trackers differ from each other and from the unsalted one.
    const uint256 hash{RandomHash(m_rng)};
    const TxRequestTable salted_a, salted_b;
    EXPECT_NE(salted_a.PriorityOf(hash, 1, false), salted_b.PriorityOf(hash, 1, false));
    EXPECT_NE(salted_a.PriorityOf(hash, 1, false), m_table.PriorityOf(hash, 1, false));
}

TEST_F(TxRequestTableTest, PreferredBeatsAnySalt)
{
    for (int i{0}; i < 32; ++i) {
        TxRequestTable table{true};
        const uint256 hash{RandomHash(m_rng)};
        const GenTxid gtxid{Wtxid::FromUint256(hash)};
        // The non-preferred peer gets the higher salted hash, so only the flag can make the other win.
        const auto [low, high]{PeersLowHigh(hash, 1, 2)};
        table.RecordAnnouncement(high, gtxid, false, m_start);
        table.RecordAnnouncement(low, gtxid, true, m_start);
        EXPECT_TRUE(table.CollectRequestable(high, m_start).empty());
        EXPECT_EQ(table.CollectRequestable(low, m_start), std::vector<GenTxid>{gtxid});
        table.CheckInvariants();
    }
}

TEST_F(TxRequestTableTest, ReadyLaterReplacesBestOnlyWithHigherPriorityAndUntilRequested)
{
    const uint256 hash{RandomHash(m_rng)};
    const GenTxid gtxid{Txid::FromUint256(hash)};
    const auto [low, high]{PeersLowHigh(hash, 10, 11)};
    struct Case {
        const char* name;
        NodeId first;
        NodeId second;
        bool request_first;
        NodeId expected_best;
    };
    const Case cases[]{
        {"higher replaces best", low, high, false, high},
        {"lower does not replace best", high, low, false, high},
        {"higher does not replace a requested one", low, high, true, low},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxRequestTable table{true};
        table.RecordAnnouncement(c.first, gtxid, false, m_start);
        table.RecordAnnouncement(c.second, gtxid, false, m_start + 1s);
        ASSERT_EQ(table.CollectRequestable(c.first, m_start), std::vector<GenTxid>{gtxid});
        if (c.request_first) table.MarkRequested(c.first, hash, m_start + 60s);
        table.CollectRequestable(c.second, m_start + 1s);
        table.CheckInvariants();
        const NodeId other{c.expected_best == c.first ? c.second : c.first};
        if (c.request_first) {
            EXPECT_EQ(table.CountRequested(c.expected_best), 1u);
        } else {
            EXPECT_EQ(table.CollectRequestable(c.expected_best, m_start + 1s), std::vector<GenTxid>{gtxid});
        }
        EXPECT_TRUE(table.CollectRequestable(other, m_start + 1s).empty());
    }
}

TEST_F(TxRequestTableTest, CollectReturnsOnlyOwnBestInFirstRecordedOrder)
{
    std::vector<GenTxid> own;
    for (int i{0}; i < 6; ++i) {
        const uint256 hash{RandomHash(m_rng)};
        // Peer 1 is preferred, so it is best for every hash it announced; peer 2 for the others.
        if (i % 2 == 0) {
            own.emplace_back(Wtxid::FromUint256(hash));
            m_table.RecordAnnouncement(2, own.back(), false, m_start);
            m_table.RecordAnnouncement(1, own.back(), true, m_start + std::chrono::seconds{6 - i});
        } else {
            m_table.RecordAnnouncement(2, Wtxid::FromUint256(hash), false, m_start);
        }
    }
    EXPECT_TRUE(Collect(3, m_start + 10s).empty());
    // Ordered by first recording across peers, not by request time.
    EXPECT_EQ(Collect(1, m_start + 10s), own);
    EXPECT_EQ(Collect(1, m_start + 10s), own) << "unchanged without MarkRequested";
    EXPECT_EQ(Collect(2, m_start + 10s).size(), 3u);
}

TEST_F(TxRequestTableTest, ExpiryHandsOverToTheNextBest)
{
    const uint256 hash{RandomHash(m_rng)};
    const GenTxid gtxid{Wtxid::FromUint256(hash)};
    m_table.RecordAnnouncement(1, gtxid, true, m_start);
    m_table.RecordAnnouncement(2, gtxid, false, m_start);
    m_table.RecordAnnouncement(3, gtxid, false, m_start);
    ASSERT_EQ(Collect(1, m_start).size(), 1u);
    m_table.MarkRequested(1, hash, m_start + 60s);
    EXPECT_TRUE(Collect(2, m_start + 59s).empty());

    Expired expired;
    const auto [low, high]{PeersLowHigh(hash, 2, 3)};
    EXPECT_EQ(Collect(high, m_start + 60s, &expired), std::vector<GenTxid>{gtxid});
    EXPECT_EQ(expired, (Expired{{1, gtxid}}));
    EXPECT_EQ(m_table.Count(1), 1u) << "the expired record stays completed while others are open";
    EXPECT_EQ(m_table.CountPeerCandidates(1), 0u);
    m_table.MarkResponded(high, hash);
    EXPECT_EQ(Collect(low, m_start + 60s), std::vector<GenTxid>{gtxid});
    m_table.MarkResponded(low, hash);
    m_table.CheckInvariants();
    EXPECT_EQ(m_table.Size(), 0u) << "no open record left: all completed records go";
}

TEST_F(TxRequestTableTest, MarkRequestedTakesOverOrChangesNothing)
{
    const uint256 hash{RandomHash(m_rng)};
    const GenTxid gtxid{Txid::FromUint256(hash)};
    m_table.RecordAnnouncement(1, gtxid, true, m_start);
    m_table.RecordAnnouncement(2, gtxid, false, m_start);
    m_table.RecordAnnouncement(3, gtxid, false, m_start + 10s);
    ASSERT_EQ(Collect(1, m_start).size(), 1u);

    // A ready record takes the request over: the best one is demoted to ready.
    m_table.MarkRequested(2, hash, m_start + 60s);
    m_table.CheckInvariants();
    EXPECT_EQ(m_table.CountRequested(2), 1u);
    EXPECT_EQ(m_table.CountPeerCandidates(1), 1u);
    EXPECT_TRUE(Collect(1, m_start).empty());

    // A delayed record takes it over too: the requested one becomes completed.
    m_table.MarkRequested(3, hash, m_start + 70s);
    m_table.CheckInvariants();
    EXPECT_EQ(m_table.CountRequested(3), 1u);
    EXPECT_EQ(m_table.CountRequested(2), 0u);
    EXPECT_EQ(m_table.CountPeerCandidates(2), 0u);
    EXPECT_EQ(m_table.Count(2), 1u);

    // Requested, completed and unknown records: nothing changes.
    m_table.MarkRequested(3, hash, m_start + 1s);
    m_table.MarkRequested(2, hash, m_start + 1s);
    m_table.MarkRequested(4, hash, m_start + 1s);
    m_table.MarkRequested(1, RandomHash(m_rng), m_start + 1s);
    m_table.CheckInvariants();
    EXPECT_EQ(m_table.CountRequested(3), 1u);
    EXPECT_EQ(m_table.CountRequested(2), 0u);
    Expired expired;
    Collect(1, m_start + 69s, &expired);
    EXPECT_TRUE(expired.empty()) << "the expiry of peer 3 stayed at 70 s";
}

TEST_F(TxRequestTableTest, BackwardsClockDemotesReadyAndBestOnly)
{
    const uint256 requested_hash{RandomHash(m_rng)};
    const uint256 best_hash{RandomHash(m_rng)};
    m_table.RecordAnnouncement(1, Txid::FromUint256(requested_hash), false, m_start + 5s);
    m_table.RecordAnnouncement(2, Txid::FromUint256(requested_hash), false, m_start + 5s);
    m_table.RecordAnnouncement(1, Txid::FromUint256(best_hash), true, m_start + 5s);
    m_table.RecordAnnouncement(2, Txid::FromUint256(best_hash), false, m_start + 5s);
    Collect(1, m_start + 5s);
    Collect(2, m_start + 5s);
    std::vector<NodeId> best_of_requested;
    m_table.ListAnnouncers(requested_hash, best_of_requested);
    const NodeId requester{best_of_requested.back()};
    m_table.MarkRequested(requester, requested_hash, m_start + 20s);

    EXPECT_TRUE(Collect(1, m_start + 4s).empty());
    EXPECT_TRUE(Collect(2, m_start + 4s).empty());
    EXPECT_EQ(m_table.CountRequested(requester), 1u) << "a requested record keeps its state";
    EXPECT_EQ(m_table.CountPeerCandidates(1) + m_table.CountPeerCandidates(2), 3u);
    // Forward again: the preferred peer is best again.
    EXPECT_EQ(Collect(1, m_start + 5s), std::vector<GenTxid>{Txid::FromUint256(best_hash)});
}

TEST_F(TxRequestTableTest, RemovePeerReselectsOrForgetsTheHash)
{
    const uint256 shared{RandomHash(m_rng)};
    const uint256 lonely{RandomHash(m_rng)};
    m_table.RecordAnnouncement(1, Wtxid::FromUint256(shared), true, m_start);
    m_table.RecordAnnouncement(2, Wtxid::FromUint256(shared), false, m_start);
    m_table.RecordAnnouncement(1, Wtxid::FromUint256(lonely), false, m_start);
    m_table.RecordAnnouncement(3, Wtxid::FromUint256(lonely), false, m_start);
    Collect(1, m_start);
    m_table.MarkResponded(3, lonely);
    ASSERT_EQ(m_table.Count(3), 1u);

    m_table.RemovePeer(1);
    m_table.CheckInvariants();
    EXPECT_EQ(m_table.Count(1), 0u);
    EXPECT_EQ(Collect(2, m_start), std::vector<GenTxid>{Wtxid::FromUint256(shared)});
    // Peer 1's record of `lonely` was its only open one: peer 3's completed record went too.
    EXPECT_EQ(m_table.Count(3), 0u);
    EXPECT_EQ(m_table.Size(), 1u);
    m_table.RemovePeer(42);
    EXPECT_EQ(m_table.Size(), 1u);
}

TEST_F(TxRequestTableTest, DropHashRemovesCompletedRecordsWithoutReselection)
{
    const uint256 hash{RandomHash(m_rng)};
    const uint256 other{RandomHash(m_rng)};
    for (NodeId peer : {1, 2, 3}) m_table.RecordAnnouncement(peer, Txid::FromUint256(hash), false, m_start);
    m_table.RecordAnnouncement(2, Txid::FromUint256(other), false, m_start);
    Collect(1, m_start);
    m_table.MarkResponded(3, hash);
    m_table.DropHash(hash);
    m_table.CheckInvariants();
    EXPECT_EQ(m_table.Count(1), 0u);
    EXPECT_EQ(m_table.Count(2), 1u);
    EXPECT_EQ(m_table.Count(3), 0u);
    EXPECT_EQ(m_table.Size(), 1u);
    EXPECT_EQ(Collect(2, m_start), std::vector<GenTxid>{Txid::FromUint256(other)});
}

TEST_F(TxRequestTableTest, ListAnnouncersAppendsInHashOrder)
{
    const uint256 hash{RandomHash(m_rng)};
    const GenTxid gtxid{Wtxid::FromUint256(hash)};
    for (NodeId peer{1}; peer <= 4; ++peer) m_table.RecordAnnouncement(peer, gtxid, false, m_start);
    m_table.RecordAnnouncement(5, gtxid, false, m_start + 10s);
    m_table.RecordAnnouncement(6, gtxid, false, m_start);
    Collect(1, m_start);
    m_table.MarkResponded(6, hash);

    std::vector<NodeId> peers{99};
    m_table.ListAnnouncers(hash, peers);
    ASSERT_EQ(peers.size(), 6u);
    EXPECT_EQ(peers[0], 99);
    EXPECT_EQ(peers[1], 5) << "delayed first";
    // Then ready from lowest to highest priority, then the best; the completed peer 6 is not listed.
    std::vector<NodeId> ready{1, 2, 3, 4};
    std::sort(ready.begin(), ready.end(), [&](NodeId a, NodeId b) {
        return DeterministicPriority(hash, a, false) < DeterministicPriority(hash, b, false);
    });
    EXPECT_EQ(std::vector<NodeId>(peers.begin() + 2, peers.end()), ready);
    std::vector<NodeId> none;
    m_table.ListAnnouncers(RandomHash(m_rng), none);
    EXPECT_TRUE(none.empty());
}

// A plain model of the tracker's rules, without any index: for every hash the selected record
// (best or requested) is recomputed from scratch after every operation.
class ReferenceTracker
{
public:
    enum class State { DELAYED, READY, BEST, REQUESTED, COMPLETED };
    struct Record {
        NodeId peer;
        GenTxid gtxid;
        bool preferred;
        std::chrono::microseconds time;
        uint64_t order;
        State state;
    };

    void Announce(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        if (Find(peer, gtxid.ToUint256())) return;
        m_records.push_back({peer, gtxid, preferred, reqtime, m_next_order++, State::DELAYED});
    }

    std::vector<GenTxid> Collect(NodeId peer, std::chrono::microseconds now, Expired& expired)
    {
        expired.clear();
        for (Record& r : m_records) {
            if (r.state == State::DELAYED && r.time <= now) r.state = State::READY;
            if (r.state == State::REQUESTED && r.time <= now) {
                expired.emplace_back(r.peer, r.gtxid);
                r.state = State::COMPLETED;
            }
            if ((r.state == State::READY || r.state == State::BEST) && r.time > now) r.state = State::DELAYED;
        }
        Normalize();
        std::vector<const Record*> best;
        for (const Record& r : m_records) {
            if (r.peer == peer && r.state == State::BEST) best.push_back(&r);
        }
        std::sort(best.begin(), best.end(), [](auto* a, auto* b) { return a->order < b->order; });
        std::vector<GenTxid> ret;
        for (const Record* r : best) ret.push_back(r->gtxid);
        return ret;
    }

    void MarkRequested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry)
    {
        Record* rec{Find(peer, hash)};
        if (!rec || rec->state == State::REQUESTED || rec->state == State::COMPLETED) return;
        for (Record& r : m_records) {
            if (r.gtxid.ToUint256() != hash || &r == rec) continue;
            if (r.state == State::BEST) r.state = State::READY;
            if (r.state == State::REQUESTED) r.state = State::COMPLETED;
        }
        rec->state = State::REQUESTED;
        rec->time = expiry;
        Normalize();
    }

    void MarkResponded(NodeId peer, const uint256& hash)
    {
        if (Record* rec{Find(peer, hash)}) rec->state = State::COMPLETED;
        Normalize();
    }

    void RemovePeer(NodeId peer)
    {
        // A peer leaving with open records completes them first: a hash left without open records goes entirely.
        for (Record& r : m_records) {
            if (r.peer == peer) r.state = State::COMPLETED;
        }
        Normalize();
        std::erase_if(m_records, [&](const Record& r) { return r.peer == peer; });
    }

    void DropHash(const uint256& hash)
    {
        std::erase_if(m_records, [&](const Record& r) { return r.gtxid.ToUint256() == hash; });
    }

    size_t Count(NodeId peer, std::optional<State> state = std::nullopt) const
    {
        return std::count_if(m_records.begin(), m_records.end(),
                             [&](const Record& r) { return r.peer == peer && (!state || r.state == *state); });
    }
    size_t Size() const { return m_records.size(); }

    /** Delayed peers (as a set: their order is the index's business), then the rest in order. */
    std::pair<std::set<NodeId>, std::vector<NodeId>> Announcers(const uint256& hash) const
    {
        std::set<NodeId> delayed;
        std::vector<const Record*> rest;
        for (const Record& r : m_records) {
            if (r.gtxid.ToUint256() != hash || r.state == State::COMPLETED) continue;
            if (r.state == State::DELAYED) {
                delayed.insert(r.peer);
            } else {
                rest.push_back(&r);
            }
        }
        std::sort(rest.begin(), rest.end(), [](auto* a, auto* b) {
            if ((a->state == State::READY) != (b->state == State::READY)) return a->state == State::READY;
            return Priority(*a) < Priority(*b);
        });
        std::vector<NodeId> ordered;
        for (const Record* r : rest) ordered.push_back(r->peer);
        return {delayed, ordered};
    }

private:
    std::vector<Record> m_records;
    uint64_t m_next_order{0};

    static uint64_t Priority(const Record& r) { return DeterministicPriority(r.gtxid.ToUint256(), r.peer, r.preferred); }

    Record* Find(NodeId peer, const uint256& hash)
    {
        for (Record& r : m_records) {
            if (r.peer == peer && r.gtxid.ToUint256() == hash) return &r;
        }
        return nullptr;
    }

    /** Forgets hashes without open records; where nothing is requested, the top ready record is best. */
    void Normalize()
    {
        std::map<uint256, std::vector<Record*>> by_hash;
        for (Record& r : m_records) by_hash[r.gtxid.ToUint256()].push_back(&r);
        std::set<uint256> dead;
        for (auto& [hash, records] : by_hash) {
            if (std::all_of(records.begin(), records.end(), [](auto* r) { return r->state == State::COMPLETED; })) {
                dead.insert(hash);
                continue;
            }
            if (std::any_of(records.begin(), records.end(), [](auto* r) { return r->state == State::REQUESTED; })) continue;
            Record* top{nullptr};
            for (Record* r : records) {
                if (r->state != State::READY && r->state != State::BEST) continue;
                r->state = State::READY;
                if (!top || Priority(*r) > Priority(*top)) top = r;
            }
            if (top) top->state = State::BEST;
        }
        std::erase_if(m_records, [&](const Record& r) { return dead.contains(r.gtxid.ToUint256()); });
    }
};

TEST(TxRequestModelTest, RandomOperationStreamsMatchTheReferenceModel)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (int run{0}; run < 150; ++run) {
        SCOPED_TRACE(run);
        TxRequestTable table{/*deterministic=*/true};
        ReferenceTracker model;
        std::vector<uint256> hashes;
        for (int i{0}; i < 6; ++i) hashes.push_back(RandomHash(rng));
        const int peers{static_cast<int>(rng.NextBelow(6)) + 1};
        std::chrono::microseconds now{1'000'000'000'000};
        const auto pick_time{[&] { return now + std::chrono::microseconds{static_cast<int64_t>(rng.NextBelow(20)) - 5}; }};

        for (int step{0}; step < 300; ++step) {
            const NodeId peer{static_cast<NodeId>(rng.NextBelow(peers))};
            const uint256& hash{hashes[rng.NextBelow(hashes.size())]};
            switch (rng.NextBelow(9)) {
            case 0:
            case 1: {
                const GenTxid gtxid{rng.NextBelow(2) ? GenTxid{Wtxid::FromUint256(hash)} : GenTxid{Txid::FromUint256(hash)}};
                const bool preferred{rng.NextBelow(3) == 0};
                const auto reqtime{pick_time()};
                table.RecordAnnouncement(peer, gtxid, preferred, reqtime);
                model.Announce(peer, gtxid, preferred, reqtime);
                break;
            }
            case 2:
            case 3: {
                Expired expired, model_expired;
                const auto got{table.CollectRequestable(peer, now, &expired)};
                ASSERT_EQ(got, model.Collect(peer, now, model_expired));
                const auto key{[](const auto& e) { return std::make_pair(e.first, e.second.ToUint256()); }};
                std::vector<std::pair<NodeId, uint256>> a, b;
                for (const auto& e : expired) a.push_back(key(e));
                for (const auto& e : model_expired) b.push_back(key(e));
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
                ASSERT_EQ(a, b);
                table.CheckTimesAfterCollect(now);
                // Request some of what was offered, as the download manager does.
                for (const GenTxid& gtxid : got) {
                    if (rng.NextBelow(4) == 0) continue;
                    const auto expiry{pick_time()};
                    table.MarkRequested(peer, gtxid.ToUint256(), expiry);
                    model.MarkRequested(peer, gtxid.ToUint256(), expiry);
                }
                break;
            }
            case 4: {
                const auto expiry{pick_time()};
                table.MarkRequested(peer, hash, expiry);
                model.MarkRequested(peer, hash, expiry);
                break;
            }
            case 5:
                table.MarkResponded(peer, hash);
                model.MarkResponded(peer, hash);
                break;
            case 6:
                if (rng.NextBelow(4) == 0) {
                    table.RemovePeer(peer);
                    model.RemovePeer(peer);
                } else if (rng.NextBelow(3) == 0) {
                    table.DropHash(hash);
                    model.DropHash(hash);
                }
                break;
            case 7:
                // Mostly forwards, sometimes backwards.
                now += std::chrono::microseconds{static_cast<int64_t>(rng.NextBelow(12)) - 3};
                break;
            case 8: {
                std::vector<NodeId> listed;
                table.ListAnnouncers(hash, listed);
                const auto [delayed, ordered]{model.Announcers(hash)};
                ASSERT_EQ(listed.size(), delayed.size() + ordered.size());
                EXPECT_EQ(std::set<NodeId>(listed.begin(), listed.begin() + delayed.size()), delayed);
                EXPECT_EQ(std::vector<NodeId>(listed.begin() + delayed.size(), listed.end()), ordered);
                break;
            }
            }
            table.CheckInvariants();
            ASSERT_EQ(table.Size(), model.Size());
            for (NodeId p{0}; p < peers; ++p) {
                ASSERT_EQ(table.Count(p), model.Count(p));
                ASSERT_EQ(table.CountRequested(p), model.Count(p, ReferenceTracker::State::REQUESTED));
                ASSERT_EQ(table.CountPeerCandidates(p),
                          model.Count(p) - model.Count(p, ReferenceTracker::State::REQUESTED) -
                              model.Count(p, ReferenceTracker::State::COMPLETED));
            }
        }
    }
}

} // namespace
