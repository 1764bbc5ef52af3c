#include <txrequest.h>

#include <crypto/siphash.h>
#include <random.h>
#include <util/check.h>

#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/tuple/tuple.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

namespace {

/** Record states. Their values order the records of one hash in the by-hash view. */
enum class State : uint8_t {
    /** Announced; the request time has not come yet. */
    CANDIDATE_DELAYED,
    /** Requestable, but another record of the hash is best or requested. */
    CANDIDATE_READY,
    /** Requestable, and this peer is the one to ask. At most one per hash, exclusive with REQUESTED. */
    CANDIDATE_BEST,
    /** Asked; m_time is the expiry. */
    REQUESTED,
    /** Answered, expired, or gone while other records of the hash are still open. */
    COMPLETED,
};

using Priority = uint64_t;

/** The smallest hash, where scans over one peer's records start. */
const uint256 ZERO_HASH{};

/** The salted priority of (hash, peer): preferred peers first, then a keyed hash nobody outside can predict. */
class PriorityComputer
{
    const uint64_t m_key0;
    const uint64_t m_key1;

public:
    explicit PriorityComputer(bool deterministic)
        : m_key0{deterministic ? 0 : FastRandomContext{}.Next64()},
          m_key1{deterministic ? 0 : FastRandomContext{}.Next64()} {}

    Priority operator()(const uint256& txhash, NodeId peer, bool preferred) const
    {
        const uint64_t low{CSipHasher{m_key0, m_key1}.Write(txhash).Write(static_cast<uint64_t>(peer)).Finalize() >> 1};
        return low | (uint64_t{preferred} << 63);
    }
};

struct Announcement {
    const GenTxid m_announced_id;
    /** Request time while delayed, expiry while requested, the last value set otherwise. */
    std::chrono::microseconds m_time;
    const NodeId m_peer_id;
    /** Creation order across all peers; 59 bits never wrap in practice. */
    const uint64_t m_order : 59;
    const uint64_t m_is_preferred : 1;
    /** A State; a bitfield to keep the record small. */
    uint64_t m_status : 3;

    Announcement(const GenTxid& gtxid, NodeId peer, bool preferred, std::chrono::microseconds reqtime, uint64_t order)
        : m_announced_id{gtxid}, m_time{reqtime}, m_peer_id{peer}, m_order{order}, m_is_preferred{preferred},
          m_status{static_cast<uint64_t>(State::CANDIDATE_DELAYED)} {}

    State GetState() const { return static_cast<State>(m_status); }
    void SetState(State state) { m_status = static_cast<uint64_t>(state); }
    const uint256& Hash() const { return m_announced_id.ToUint256(); }
    /** Best or requested: the one record of its hash that is being (or about to be) asked for. */
    bool IsSelected() const { return GetState() == State::CANDIDATE_BEST || GetState() == State::REQUESTED; }
    bool IsWaiting() const { return GetState() == State::CANDIDATE_DELAYED || GetState() == State::REQUESTED; }
    bool IsSelectable() const { return GetState() == State::CANDIDATE_READY || GetState() == State::CANDIDATE_BEST; }
};

// By announcer: (peer, is best, hash), unique. Puts each peer's best records in one run.
struct ByAnnouncer {};
using ByAnnouncerView = std::tuple<NodeId, bool, const uint256&>;
struct ByAnnouncerViewExtractor {
    using result_type = ByAnnouncerView;
    result_type operator()(const Announcement& ann) const
    {
        return ByAnnouncerView{ann.m_peer_id, ann.GetState() == State::CANDIDATE_BEST, ann.Hash()};
    }
};

// By hash: (hash, state, priority for ready records else 0). Within a hash: delayed, ready from
// lowest to highest priority, the best one, the requested one, completed ones.
struct ByTxHash {};
using ByTxHashView = std::tuple<const uint256&, State, Priority>;
class ByTxHashViewExtractor
{
    const PriorityComputer& m_computer;

public:
    explicit ByTxHashViewExtractor(const PriorityComputer& computer) : m_computer{computer} {}
    using result_type = ByTxHashView;
    result_type operator()(const Announcement& ann) const
    {
        const Priority prio{ann.GetState() == State::CANDIDATE_READY ? m_computer(ann.Hash(), ann.m_peer_id, ann.m_is_preferred) : 0};
        return ByTxHashView{ann.Hash(), ann.GetState(), prio};
    }
};

// By deadline: (wait class, time). Records waiting for a time come first, so the next due one is
// at the front; requestable ones come last, so the latest ready one is at the back.
enum class WaitState : uint8_t {
    FUTURE_EVENT,
    NO_EVENT,
    PAST_EVENT,
};

WaitState GetWaitState(const Announcement& ann)
{
    if (ann.IsWaiting()) return WaitState::FUTURE_EVENT;
    if (ann.IsSelectable()) return WaitState::PAST_EVENT;
    return WaitState::NO_EVENT;
}

struct ByDeadline {};
using ByDeadlineView = std::tuple<WaitState, std::chrono::microseconds>;
struct ByDeadlineViewExtractor {
    using result_type = ByDeadlineView;
    result_type operator()(const Announcement& ann) const { return ByDeadlineView{GetWaitState(ann), ann.m_time}; }
};

using Index = boost::multi_index_container<
    Announcement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByAnnouncer>, ByAnnouncerViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTxHash>, ByTxHashViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByDeadline>, ByDeadlineViewExtractor>>>;

template <typename Tag>
using Iter = typename Index::index<Tag>::type::iterator;

/** Per-peer record counts, kept exact so that the count queries are constant-time. */
struct PeerTally {
    size_t m_total_count{0};
    size_t m_completed_count{0};
    size_t m_requested_count{0};

    friend bool operator==(const PeerTally&, const PeerTally&) = default;
};

/** Identity hash: peer ids are assigned by us, not chosen by peers. */
struct PeerIdHasher {
    size_t operator()(NodeId peer) const { return static_cast<size_t>(peer); }
};

using PeerInfo = std::unordered_map<NodeId, PeerTally, PeerIdHasher>;

PeerInfo RecomputePeerInfo(const Index& index)
{
    PeerInfo ret;
    for (const Announcement& ann : index) {
        PeerTally& tally{ret[ann.m_peer_id]};
        ++tally.m_total_count;
        tally.m_requested_count += ann.GetState() == State::REQUESTED;
        tally.m_completed_count += ann.GetState() == State::COMPLETED;
    }
    return ret;
}

} // namespace

class TxRequestTable::Impl
{
    uint64_t m_next_order{0};
    const PriorityComputer m_computer;
    Index m_index;
    PeerInfo m_peerinfo;

    void TallyOut(const Announcement& ann)
    {
        PeerTally& tally{m_peerinfo.at(ann.m_peer_id)};
        tally.m_completed_count -= ann.GetState() == State::COMPLETED;
        tally.m_requested_count -= ann.GetState() == State::REQUESTED;
    }

    void TallyIn(const Announcement& ann)
    {
        PeerTally& tally{m_peerinfo.at(ann.m_peer_id)};
        tally.m_completed_count += ann.GetState() == State::COMPLETED;
        tally.m_requested_count += ann.GetState() == State::REQUESTED;
    }

    /** Removes one record, keeping the tallies exact. Returns the next record in the Tag order. */
    template <typename Tag>
    Iter<Tag> Erase(Iter<Tag> it)
    {
        TallyOut(*it);
        const auto peer_it{m_peerinfo.find(it->m_peer_id)};
        if (--peer_it->second.m_total_count == 0) m_peerinfo.erase(peer_it);
        return m_index.get<Tag>().erase(it);
    }

    /** Changes a record in place (state and/or time), re-sorting it in every order and keeping the tallies exact. */
    template <typename Tag, typename Modifier>
    void Modify(Iter<Tag> it, Modifier modifier)
    {
        TallyOut(*it);
        m_index.get<Tag>().modify(it, std::move(modifier));
        TallyIn(*it);
    }

    void SetState(Iter<ByTxHash> it, State state)
    {
        Modify<ByTxHash>(it, [state](Announcement& ann) { ann.SetState(state); });
    }

    Priority PriorityOfRecord(const Announcement& ann) const
    {
        return m_computer(ann.Hash(), ann.m_peer_id, ann.m_is_preferred);
    }

    /** A delayed record whose time has come becomes ready, and best if it beats the current best. */
    void PromoteDelayed(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        Assert(it->GetState() == State::CANDIDATE_DELAYED);
        SetState(it, State::CANDIDATE_READY);
        // Ready records sort by priority below the best/requested one, so the successor tells
        // whether this record is now the highest ready one and who holds the selection.
        auto it_next{std::next(it)};
        if (it_next == m_index.get<ByTxHash>().end() || it_next->Hash() != it->Hash() ||
            it_next->GetState() == State::COMPLETED) {
            SetState(it, State::CANDIDATE_BEST);
        } else if (it_next->GetState() == State::CANDIDATE_BEST) {
            // Equal priority keeps the current best.
            if (PriorityOfRecord(*it_next) < PriorityOfRecord(*it)) {
                SetState(it_next, State::CANDIDATE_READY);
                SetState(it, State::CANDIDATE_BEST);
            }
        }
    }

    /** Gives a record a new state; if it held the selection, the highest ready record of the hash takes it. */
    void SetStateAndReselect(Iter<ByTxHash> it, State new_state)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        if (it->IsSelected() && it != m_index.get<ByTxHash>().begin()) {
            const auto it_prev{std::prev(it)};
            // The predecessor of the selected record is the highest-priority ready one, if any.
            if (it_prev->Hash() == it->Hash() && it_prev->GetState() == State::CANDIDATE_READY) {
                SetState(it_prev, State::CANDIDATE_BEST);
            }
        }
        SetState(it, new_state);
    }

    /** Whether this (open) record is the only open record of its hash. */
    bool IsLastOpen(Iter<ByTxHash> it) const
    {
        Assert(it != m_index.get<ByTxHash>().end());
        Assert(it->GetState() != State::COMPLETED);
        if (it != m_index.get<ByTxHash>().begin() && std::prev(it)->Hash() == it->Hash()) return false;
        const auto it_next{std::next(it)};
        return it_next == m_index.get<ByTxHash>().end() || it_next->Hash() != it->Hash() ||
               it_next->GetState() == State::COMPLETED;
    }

    /**
     * Completes a record. When it was the last open one of its hash, every
     * record of the hash goes and false is returned; otherwise true.
     */
    bool CompleteAnnouncement(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        if (it->GetState() == State::COMPLETED) return true;
        if (IsLastOpen(it)) {
            // Its predecessor has another hash, so it starts the run of its hash.
            const uint256 txhash{it->Hash()};
            do {
                it = Erase<ByTxHash>(it);
            } while (it != m_index.get<ByTxHash>().end() && it->Hash() == txhash);
            return false;
        }
        SetStateAndReselect(it, State::COMPLETED);
        return true;
    }

    void AdvanceTo(std::chrono::microseconds now, std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        if (expired) expired->clear();
        while (!m_index.empty()) {
            const auto it{m_index.get<ByDeadline>().begin()};
            if (it->GetState() == State::CANDIDATE_DELAYED && it->m_time <= now) {
                PromoteDelayed(m_index.project<ByTxHash>(it));
            } else if (it->GetState() == State::REQUESTED && it->m_time <= now) {
                if (expired) expired->emplace_back(it->m_peer_id, it->m_announced_id);
                CompleteAnnouncement(m_index.project<ByTxHash>(it));
            } else {
                break;
            }
        }
        // The clock went backwards: requestable records whose time lies in the future wait again.
        while (!m_index.empty()) {
            const auto it{std::prev(m_index.get<ByDeadline>().end())};
            if (!it->IsSelectable() || it->m_time <= now) break;
            SetStateAndReselect(m_index.project<ByTxHash>(it), State::CANDIDATE_DELAYED);
        }
    }

public:
    explicit Impl(bool deterministic)
        : m_computer{deterministic},
          m_index{boost::make_tuple(
              boost::make_tuple(ByAnnouncerViewExtractor{}, std::less<ByAnnouncerView>{}),
              boost::make_tuple(ByTxHashViewExtractor{m_computer}, std::less<ByTxHashView>{}),
              boost::make_tuple(ByDeadlineViewExtractor{}, std::less<ByDeadlineView>{}))} {}

    void RecordAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        // A best record sorts apart from the others in the unique peer order, so look for it first;
        // any other existing record makes the insertion below fail.
        if (m_index.get<ByAnnouncer>().count(ByAnnouncerView{peer, true, gtxid.ToUint256()})) return;
        const auto [it, inserted]{m_index.get<ByAnnouncer>().emplace(gtxid, peer, preferred, reqtime, m_next_order)};
        if (!inserted) return;
        ++m_peerinfo[peer].m_total_count;
        ++m_next_order;
    }

    std::vector<GenTxid> CollectRequestable(NodeId peer, std::chrono::microseconds now,
                                            std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        AdvanceTo(now, expired);
        std::vector<const Announcement*> selected;
        for (auto it{m_index.get<ByAnnouncer>().lower_bound(ByAnnouncerView{peer, true, ZERO_HASH})};
             it != m_index.get<ByAnnouncer>().end() && it->m_peer_id == peer && it->GetState() == State::CANDIDATE_BEST;
             ++it) {
            selected.push_back(&*it);
        }
        std::sort(selected.begin(), selected.end(),
                  [](const Announcement* a, const Announcement* b) { return a->m_order < b->m_order; });
        std::vector<GenTxid> ret;
        ret.reserve(selected.size());
        for (const Announcement* ann : selected) ret.push_back(ann->m_announced_id);
        return ret;
    }

    void MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
    {
        auto it{m_index.get<ByAnnouncer>().find(ByAnnouncerView{peer, true, txhash})};
        if (it == m_index.get<ByAnnouncer>().end()) {
            it = m_index.get<ByAnnouncer>().find(ByAnnouncerView{peer, false, txhash});
            if (it == m_index.get<ByAnnouncer>().end()) return;
            if (it->GetState() != State::CANDIDATE_DELAYED && it->GetState() != State::CANDIDATE_READY) return;
            // This record takes over the selection from whichever record of the hash holds it; the
            // request goes out now, so nothing else needs reselecting.
            const auto it_old{m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, State::CANDIDATE_BEST, 0})};
            if (it_old != m_index.get<ByTxHash>().end() && it_old->Hash() == txhash) {
                if (it_old->GetState() == State::CANDIDATE_BEST) {
                    SetState(it_old, State::CANDIDATE_READY);
                } else if (it_old->GetState() == State::REQUESTED) {
                    SetState(it_old, State::COMPLETED);
                }
            }
        }
        Modify<ByAnnouncer>(it, [expiry](Announcement& ann) {
            ann.SetState(State::REQUESTED);
            ann.m_time = expiry;
        });
    }

    void MarkResponded(NodeId peer, const uint256& txhash)
    {
        auto it{m_index.get<ByAnnouncer>().find(ByAnnouncerView{peer, false, txhash})};
        if (it == m_index.get<ByAnnouncer>().end()) {
            it = m_index.get<ByAnnouncer>().find(ByAnnouncerView{peer, true, txhash});
        }
        if (it != m_index.get<ByAnnouncer>().end()) CompleteAnnouncement(m_index.project<ByTxHash>(it));
    }

    void RemovePeer(NodeId peer)
    {
        auto& index{m_index.get<ByAnnouncer>()};
        auto it{index.lower_bound(ByAnnouncerView{peer, false, ZERO_HASH})};
        while (it != index.end() && it->m_peer_id == peer) {
            // Completing may move this record or delete other peers' records of its hash, never
            // another record of this peer, so the successor noted now stays valid.
            auto it_next{std::next(it)};
            if (it_next != index.end() && it_next->m_peer_id != peer) it_next = index.end();
            if (CompleteAnnouncement(m_index.project<ByTxHash>(it))) Erase<ByAnnouncer>(it);
            it = it_next;
        }
    }

    void DropHash(const uint256& txhash)
    {
        auto it{m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, State::CANDIDATE_DELAYED, 0})};
        while (it != m_index.get<ByTxHash>().end() && it->Hash() == txhash) it = Erase<ByTxHash>(it);
    }

    size_t Count(NodeId peer) const
    {
        const auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_total_count;
    }

    size_t CountRequested(NodeId peer) const
    {
        const auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_requested_count;
    }

    size_t CountPeerCandidates(NodeId peer) const
    {
        const auto it{m_peerinfo.find(peer)};
        if (it == m_peerinfo.end()) return 0;
        return it->second.m_total_count - it->second.m_completed_count - it->second.m_requested_count;
    }

    size_t Size() const { return m_index.size(); }

    void ListAnnouncers(const uint256& txhash, std::vector<NodeId>& peers) const
    {
        for (auto it{m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, State::CANDIDATE_DELAYED, 0})};
             it != m_index.get<ByTxHash>().end() && it->Hash() == txhash && it->GetState() != State::COMPLETED; ++it) {
            peers.push_back(it->m_peer_id);
        }
    }

    uint64_t PriorityOf(const uint256& txhash, NodeId peer, bool preferred) const
    {
        return m_computer(txhash, peer, preferred);
    }

    void CheckInvariants() const
    {
        Assert(m_peerinfo == RecomputePeerInfo(m_index));

        struct TxHashTally {
            size_t m_candidate_delayed{0};
            size_t m_candidate_ready{0};
            size_t m_candidate_best{0};
            size_t m_requested{0};
            Priority m_priority_candidate_best{std::numeric_limits<Priority>::max()};
            Priority m_priority_best_candidate_ready{0};
            std::vector<NodeId> m_peers;
        };
        std::map<uint256, TxHashTally> table;
        for (const Announcement& ann : m_index) {
            TxHashTally& info{table[ann.Hash()]};
            info.m_candidate_delayed += ann.GetState() == State::CANDIDATE_DELAYED;
            info.m_candidate_ready += ann.GetState() == State::CANDIDATE_READY;
            info.m_candidate_best += ann.GetState() == State::CANDIDATE_BEST;
            info.m_requested += ann.GetState() == State::REQUESTED;
            if (ann.GetState() == State::CANDIDATE_BEST) info.m_priority_candidate_best = PriorityOfRecord(ann);
            if (ann.GetState() == State::CANDIDATE_READY) {
                info.m_priority_best_candidate_ready = std::max(info.m_priority_best_candidate_ready, PriorityOfRecord(ann));
            }
            info.m_peers.push_back(ann.m_peer_id);
        }
        for (auto& [txhash, info] : table) {
            // Every hash has an open record, otherwise it should have been forgotten.
            Assert(info.m_candidate_delayed + info.m_candidate_ready + info.m_candidate_best + info.m_requested > 0);
            Assert(info.m_candidate_best + info.m_requested <= 1);
            if (info.m_candidate_ready > 0) {
                Assert(info.m_candidate_best + info.m_requested == 1);
                if (info.m_candidate_best > 0) {
                    Assert(info.m_priority_candidate_best >= info.m_priority_best_candidate_ready);
                }
            }
            std::sort(info.m_peers.begin(), info.m_peers.end());
            Assert(std::adjacent_find(info.m_peers.begin(), info.m_peers.end()) == info.m_peers.end());
        }
    }

    void CheckTimesAfterCollect(std::chrono::microseconds now) const
    {
        for (const Announcement& ann : m_index) {
            if (ann.IsWaiting()) {
                Assert(ann.m_time > now);
            } else if (ann.IsSelectable()) {
                Assert(ann.m_time <= now);
            }
        }
    }
};

TxRequestTable::TxRequestTable(bool deterministic) : m_impl{std::make_unique<Impl>(deterministic)} {}

TxRequestTable::~TxRequestTable() = default;

void TxRequestTable::RecordAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
{
    m_impl->RecordAnnouncement(peer, gtxid, preferred, reqtime);
}

std::vector<GenTxid> TxRequestTable::CollectRequestable(NodeId peer, std::chrono::microseconds now,
                                                        std::vector<std::pair<NodeId, GenTxid>>* expired)
{
    return m_impl->CollectRequestable(peer, now, expired);
}

void TxRequestTable::MarkRequested(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
{
    m_impl->MarkRequested(peer, txhash, expiry);
}

void TxRequestTable::MarkResponded(NodeId peer, const uint256& txhash) { m_impl->MarkResponded(peer, txhash); }

void TxRequestTable::RemovePeer(NodeId peer) { m_impl->RemovePeer(peer); }

void TxRequestTable::DropHash(const uint256& txhash) { m_impl->DropHash(txhash); }

size_t TxRequestTable::Count(NodeId peer) const { return m_impl->Count(peer); }

size_t TxRequestTable::CountRequested(NodeId peer) const { return m_impl->CountRequested(peer); }

size_t TxRequestTable::CountPeerCandidates(NodeId peer) const { return m_impl->CountPeerCandidates(peer); }

size_t TxRequestTable::Size() const { return m_impl->Size(); }

void TxRequestTable::ListAnnouncers(const uint256& txhash, std::vector<NodeId>& peers) const
{
    m_impl->ListAnnouncers(txhash, peers);
}

uint64_t TxRequestTable::PriorityOf(const uint256& txhash, NodeId peer, bool preferred) const
{
    return m_impl->PriorityOf(txhash, peer, preferred);
}

void TxRequestTable::CheckInvariants() const { m_impl->CheckInvariants(); }

void TxRequestTable::CheckTimesAfterCollect(std::chrono::microseconds now) const { m_impl->CheckTimesAfterCollect(now); }
