#include <node/txorphanage.h>

#include <init/option_defaults.h>
#include <logging.h>
#include <net.h>
#include <primitives/block.h>
#include <primitives/transaction_hashers.h>
#include <random.h>
#include <util/check.h>
#include <util/feefrac.h>

#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

namespace node {

// Every peer holding orphans gets an equal share of the latency budget; with more such peers
// than budget points the share would round to 0. Keep every possible connection within it.
static_assert(MAX_PEER_CONNECTIONS + MAX_OUTBOUND_FULL_RELAY_CONNECTIONS + MAX_BLOCK_RELAY_ONLY_CONNECTIONS +
                  MAX_FEELER_CONNECTIONS + MAX_ADDNODE_CONNECTIONS + MAX_PRIVATE_BROADCAST_CONNECTIONS <=
              int64_t{DEFAULT_ORPHAN_LATENCY_LIMIT});

namespace {

using SeqNo = int64_t;

int64_t OrphanUsage(const CTransaction& tx) { return GetTransactionWeight(tx); }

/** Cost of validating an orphan's inputs, in units of ten inputs. */
uint32_t RoundedInputScore(const CTransaction& tx) { return static_cast<uint32_t>(tx.vin.size() / 10); }

struct OrphanAnnouncement {
    const CTransactionRef m_tx_ref;
    const NodeId m_from_peer;
    const SeqNo m_seq_no;
    /** Marked for reconsideration by this peer; at most one announcement of a wtxid is. */
    bool m_in_workset{false};

    OrphanAnnouncement(CTransactionRef tx, NodeId peer, SeqNo seq_no)
        : m_tx_ref{std::move(tx)}, m_from_peer{peer}, m_seq_no{seq_no} {}

    const Wtxid& GetWtxid() const { return m_tx_ref->GetWitnessHash(); }
    uint32_t GetLatencyScore() const { return 1 + RoundedInputScore(*m_tx_ref); }
};

struct ByWtxidPeer {};
using ByWtxidPeerView = std::tuple<Wtxid, NodeId>;
struct ByWtxidPeerViewExtractor {
    using result_type = ByWtxidPeerView;
    result_type operator()(const OrphanAnnouncement& ann) const { return {ann.GetWtxid(), ann.m_from_peer}; }
};

// A peer's unmarked announcements oldest first, then its marked ones oldest first.
struct ByPeerWorkset {};
using ByPeerWorksetView = std::tuple<NodeId, bool, SeqNo>;
struct ByPeerWorksetViewExtractor {
    using result_type = ByPeerWorksetView;
    result_type operator()(const OrphanAnnouncement& ann) const { return {ann.m_from_peer, ann.m_in_workset, ann.m_seq_no}; }
};

using AnnouncementMap = boost::multi_index_container<
    OrphanAnnouncement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByWtxidPeer>, ByWtxidPeerViewExtractor>,
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeerWorkset>, ByPeerWorksetViewExtractor>>>;

template <typename Tag>
using Iter = typename AnnouncementMap::index<Tag>::type::iterator;

constexpr NodeId MIN_PEER{std::numeric_limits<NodeId>::min()};
constexpr NodeId MAX_PEER{std::numeric_limits<NodeId>::max()};
constexpr SeqNo MIN_SEQ{std::numeric_limits<SeqNo>::min()};
constexpr SeqNo MAX_SEQ{std::numeric_limits<SeqNo>::max()};

/** What one peer is charged for its announcements. */
struct PeerOrphanUsage {
    int64_t m_usage{0};
    uint32_t m_announcement_count{0};
    uint32_t m_latency_score{0};

    friend bool operator==(const PeerOrphanUsage&, const PeerOrphanUsage&) = default;

    /** How far over its share the peer is: the larger of its memory and latency fractions (above 1 is over). */
    FeeFrac GetDosScore(uint32_t max_peer_latency_score, int32_t max_peer_memory) const
    {
        Assert(max_peer_latency_score > 0);
        Assert(max_peer_memory > 0);
        const FeeFrac latency{m_latency_score, static_cast<int32_t>(std::min<uint32_t>(max_peer_latency_score, std::numeric_limits<int32_t>::max()))};
        const FeeFrac memory{m_usage, max_peer_memory};
        return std::max(latency, memory);
    }
};

/** Identity hash: peer ids are assigned by us, not chosen by peers. */
struct PeerIdHasher {
    size_t operator()(NodeId peer) const { return static_cast<size_t>(peer); }
};

const FeeFrac SCORE_ONE{1, 1};

} // namespace

class TxOrphanageImpl final : public TxOrphanage
{
    SeqNo m_next_seq_no{0};
    AnnouncementMap m_orphans;
    const uint32_t m_latency_limit_total;
    const int64_t m_usage_reserve_per_peer;
    uint32_t m_unique_orphans{0};
    int64_t m_unique_orphan_usage{0};
    uint32_t m_unique_rounded_input_scores{0};
    std::unordered_map<COutPoint, std::set<Wtxid>, SaltedOutpointHasher> m_outpoint_to_orphan_wtxids;
    std::set<Wtxid> m_reconsiderable_wtxids;
    std::unordered_map<NodeId, PeerOrphanUsage, PeerIdHasher> m_peer_orphanage_info;

    size_t PeerCountForLimits() const { return std::max<size_t>(m_peer_orphanage_info.size(), 1); }

    /** The per-peer latency share, at least 1 so that eviction scores stay defined. */
    uint32_t ClampedPeerLatencyLimit() const { return std::max<uint32_t>(PerPeerLatencyLimit(), 1); }

    /** The per-peer weight reserve as the 32-bit denominator of an eviction score. */
    int32_t ClampedPeerUsageLimit() const
    {
        return static_cast<int32_t>(std::clamp<int64_t>(m_usage_reserve_per_peer, 1, std::numeric_limits<int32_t>::max()));
    }

    bool NeedsTrim() const
    {
        return CurrentLatencyScore() > m_latency_limit_total || m_unique_orphan_usage > GlobalUsageLimit();
    }

    /** Whether the announcement is the only one of its wtxid. */
    bool IsUnique(Iter<ByWtxidPeer> it) const
    {
        const auto& index{m_orphans.get<ByWtxidPeer>()};
        if (it != index.begin() && std::prev(it)->GetWtxid() == it->GetWtxid()) return false;
        const auto it_next{std::next(it)};
        return it_next == index.end() || it_next->GetWtxid() != it->GetWtxid();
    }

    void Charge(const OrphanAnnouncement& ann)
    {
        PeerOrphanUsage& info{m_peer_orphanage_info[ann.m_from_peer]};
        info.m_usage += OrphanUsage(*ann.m_tx_ref);
        info.m_latency_score += ann.GetLatencyScore();
        ++info.m_announcement_count;
    }

    /** Removes one announcement with all its accounting; the orphan goes with its last one. Returns the next in Tag order. */
    template <typename Tag>
    Iter<Tag> Erase(Iter<Tag> it)
    {
        const int64_t usage{OrphanUsage(*it->m_tx_ref)};
        const auto peer_it{m_peer_orphanage_info.find(it->m_from_peer)};
        Assert(peer_it != m_peer_orphanage_info.end());
        peer_it->second.m_usage -= usage;
        peer_it->second.m_latency_score -= it->GetLatencyScore();
        if (--peer_it->second.m_announcement_count == 0) m_peer_orphanage_info.erase(peer_it);

        if (IsUnique(m_orphans.project<ByWtxidPeer>(it))) {
            --m_unique_orphans;
            m_unique_rounded_input_scores -= RoundedInputScore(*it->m_tx_ref);
            m_unique_orphan_usage -= usage;
            for (const CTxIn& input : it->m_tx_ref->vin) {
                const auto out_it{m_outpoint_to_orphan_wtxids.find(input.prevout)};
                if (out_it == m_outpoint_to_orphan_wtxids.end()) continue;
                out_it->second.erase(it->GetWtxid());
                if (out_it->second.empty()) m_outpoint_to_orphan_wtxids.erase(out_it);
            }
        }
        if (it->m_in_workset) m_reconsiderable_wtxids.erase(it->GetWtxid());
        return m_orphans.get<Tag>().erase(it);
    }

    /** Removes every announcement of the wtxid; false if there was none. */
    bool EraseTxInternal(const Wtxid& wtxid)
    {
        auto& index{m_orphans.get<ByWtxidPeer>()};
        auto it{index.lower_bound(ByWtxidPeerView{wtxid, MIN_PEER})};
        if (it == index.end() || it->GetWtxid() != wtxid) return false;
        const CTransactionRef tx{it->m_tx_ref};
        uint32_t erased{0};
        while (it != index.end() && it->GetWtxid() == wtxid) {
            it = Erase<ByWtxidPeer>(it);
            ++erased;
        }
        LogDebug(BCLog::TXPACKAGES, "removed orphan tx %s (wtxid=%s) (%u announcements)\n",
                 tx->GetHash().ToString(), wtxid.ToString(), erased);
        return true;
    }

    /** Evicts announcements of the peers furthest over their share until both global budgets are met. */
    void LimitOrphans()
    {
        if (!NeedsTrim()) return;
        // Fixed for the whole call, even when peers leave on the way.
        const uint32_t max_peer_latency_score{ClampedPeerLatencyLimit()};
        const int32_t max_peer_memory{ClampedPeerUsageLimit()};
        const uint32_t original_unique_orphans{m_unique_orphans};

        using HeapEntry = std::pair<FeeFrac, NodeId>;
        // Larger score first; on equal scores the larger peer id.
        const auto heap_less{[](const HeapEntry& a, const HeapEntry& b) {
            const auto cmp{a.first <=> b.first};
            if (cmp != 0) return cmp < 0;
            return a.second < b.second;
        }};
        std::vector<HeapEntry> heap;
        for (const auto& [peer, info] : m_peer_orphanage_info) {
            const FeeFrac score{info.GetDosScore(max_peer_latency_score, max_peer_memory)};
            if (score > SCORE_ONE) heap.emplace_back(score, peer);
        }
        std::make_heap(heap.begin(), heap.end(), heap_less);

        uint32_t total_erased{0};
        auto& index{m_orphans.get<ByPeerWorkset>()};
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), heap_less);
            const NodeId worst_peer{heap.back().second};
            heap.pop_back();
            // Trim this peer only while it stays strictly worse than the next one.
            const FeeFrac threshold{heap.empty() ? SCORE_ONE : heap.front().first};

            const uint32_t count_at_start{PeerAnnouncementCount(worst_peer)};
            uint32_t erased_this_round{0};
            auto it{index.lower_bound(ByPeerWorksetView{worst_peer, false, MIN_SEQ})};
            while (NeedsTrim() && it != index.end() && it->m_from_peer == worst_peer) {
                it = Erase<ByPeerWorkset>(it);
                ++erased_this_round;
                ++total_erased;
                const auto peer_it{m_peer_orphanage_info.find(worst_peer)};
                if (peer_it == m_peer_orphanage_info.end()) break;
                if (!(peer_it->second.GetDosScore(max_peer_latency_score, max_peer_memory) > threshold)) break;
            }
            LogDebug(BCLog::TXPACKAGES, "peer=%d orphanage overflow, removed %u of %u announcements\n",
                     worst_peer, erased_this_round, count_at_start);

            if (!NeedsTrim()) {
                LogDebug(BCLog::TXPACKAGES, "orphanage overflow, removed %u tx (%u announcements)\n",
                         original_unique_orphans - m_unique_orphans, total_erased);
                return;
            }
            const auto peer_it{m_peer_orphanage_info.find(worst_peer)};
            if (peer_it != m_peer_orphanage_info.end()) {
                heap.emplace_back(peer_it->second.GetDosScore(max_peer_latency_score, max_peer_memory), worst_peer);
                std::push_heap(heap.begin(), heap.end(), heap_less);
            }
        }
    }

    /** The range of the peer's announcements in ByPeerWorkset order. */
    std::pair<Iter<ByPeerWorkset>, Iter<ByPeerWorkset>> PeerRange(NodeId peer) const
    {
        const auto& index{m_orphans.get<ByPeerWorkset>()};
        return {index.lower_bound(ByPeerWorksetView{peer, false, MIN_SEQ}),
                index.upper_bound(ByPeerWorksetView{peer, true, MAX_SEQ})};
    }

    Iter<ByWtxidPeer> FirstOf(const Wtxid& wtxid) const
    {
        return m_orphans.get<ByWtxidPeer>().lower_bound(ByWtxidPeerView{wtxid, MIN_PEER});
    }

public:
    TxOrphanageImpl(uint32_t max_global_latency_score, int64_t reserved_peer_usage)
        : m_latency_limit_total{max_global_latency_score}, m_usage_reserve_per_peer{reserved_peer_usage} {}

    bool AddTx(const CTransactionRef& tx, NodeId peer) override
    {
        const int64_t weight{OrphanUsage(*tx)};
        if (weight > MAX_ORPHAN_TX_WEIGHT) {
            LogDebug(BCLog::TXPACKAGES, "ignoring large orphan tx (size: %u, txid: %s, wtxid: %s)\n",
                     weight, tx->GetHash().ToString(), tx->GetWitnessHash().ToString());
            return false;
        }
        const bool brand_new{!ContainsOrphan(tx->GetWitnessHash())};
        const auto [it, inserted]{m_orphans.get<ByWtxidPeer>().emplace(tx, peer, m_next_seq_no)};
        if (!inserted) return false;
        ++m_next_seq_no;
        Charge(*it);
        if (brand_new) {
            for (const CTxIn& input : tx->vin) m_outpoint_to_orphan_wtxids[input.prevout].insert(tx->GetWitnessHash());
            ++m_unique_orphans;
            m_unique_orphan_usage += weight;
            m_unique_rounded_input_scores += RoundedInputScore(*tx);
            LogDebug(BCLog::TXPACKAGES, "stored orphan tx %s (wtxid=%s), weight: %u (mapsz %u outsz %u)\n",
                     tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), weight, m_orphans.size(),
                     m_outpoint_to_orphan_wtxids.size());
        } else {
            LogDebug(BCLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s (wtxid=%s)\n",
                     peer, tx->GetHash().ToString(), tx->GetWitnessHash().ToString());
        }
        LimitOrphans();
        return brand_new;
    }

    bool AddAnnouncer(const Wtxid& wtxid, NodeId peer) override
    {
        const auto existing{FirstOf(wtxid)};
        if (existing == m_orphans.get<ByWtxidPeer>().end() || existing->GetWtxid() != wtxid) return false;
        const CTransactionRef tx{existing->m_tx_ref};
        const auto [it, inserted]{m_orphans.get<ByWtxidPeer>().emplace(tx, peer, m_next_seq_no)};
        if (!inserted) return false;
        ++m_next_seq_no;
        Charge(*it);
        LogDebug(BCLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s (wtxid=%s)\n",
                 peer, tx->GetHash().ToString(), wtxid.ToString());
        LimitOrphans();
        return true;
    }

    CTransactionRef FindOrphan(const Wtxid& wtxid) const override
    {
        const auto it{FirstOf(wtxid)};
        if (it == m_orphans.get<ByWtxidPeer>().end() || it->GetWtxid() != wtxid) return nullptr;
        return it->m_tx_ref;
    }

    bool ContainsOrphan(const Wtxid& wtxid) const override
    {
        const auto it{FirstOf(wtxid)};
        return it != m_orphans.get<ByWtxidPeer>().end() && it->GetWtxid() == wtxid;
    }

    bool IsAnnouncedBy(const Wtxid& wtxid, NodeId peer) const override
    {
        return m_orphans.get<ByWtxidPeer>().count(ByWtxidPeerView{wtxid, peer}) > 0;
    }

    CTransactionRef TakeReconsiderable(NodeId peer) override
    {
        auto& index{m_orphans.get<ByPeerWorkset>()};
        const auto it{index.lower_bound(ByPeerWorksetView{peer, true, MIN_SEQ})};
        if (it == index.end() || it->m_from_peer != peer) return nullptr;
        index.modify(it, [](OrphanAnnouncement& ann) { ann.m_in_workset = false; });
        m_reconsiderable_wtxids.erase(it->GetWtxid());
        return it->m_tx_ref;
    }

    bool RemoveOrphan(const Wtxid& wtxid) override
    {
        const bool erased{EraseTxInternal(wtxid)};
        LimitOrphans();
        return erased;
    }

    void EraseForPeer(NodeId peer) override
    {
        auto [it, end]{PeerRange(peer)};
        if (it == end) return;
        uint32_t erased{0};
        while (it != end) {
            it = Erase<ByPeerWorkset>(it);
            ++erased;
        }
        LogDebug(BCLog::TXPACKAGES, "Erased %d orphan transaction(s) from peer=%d\n", erased, peer);
        // One peer fewer lowers the global weight budget, which may trim the others.
        LimitOrphans();
    }

    void EraseForBlock(const CBlock& block) override
    {
        if (m_orphans.empty()) return;
        std::set<Wtxid> to_erase;
        for (const CTransactionRef& tx : block.vtx) {
            for (const CTxIn& input : tx->vin) {
                const auto it{m_outpoint_to_orphan_wtxids.find(input.prevout)};
                if (it != m_outpoint_to_orphan_wtxids.end()) to_erase.insert(it->second.begin(), it->second.end());
            }
        }
        uint32_t erased{0};
        for (const Wtxid& wtxid : to_erase) erased += EraseTxInternal(wtxid);
        if (erased != 0) {
            LogDebug(BCLog::TXPACKAGES, "Erased %d orphan transaction(s) included or conflicted by block\n", erased);
        }
        LimitOrphans();
    }

    std::vector<std::pair<Wtxid, NodeId>> AddChildrenToWorkSet(const CTransaction& tx, FastRandomContext& rng) override
    {
        std::vector<std::pair<Wtxid, NodeId>> ret;
        if (m_orphans.empty()) return ret;
        auto& index{m_orphans.get<ByWtxidPeer>()};
        for (uint32_t i{0}; i < tx.vout.size(); ++i) {
            const auto out_it{m_outpoint_to_orphan_wtxids.find(COutPoint{tx.GetHash(), i})};
            if (out_it == m_outpoint_to_orphan_wtxids.end()) continue;
            for (const Wtxid& wtxid : out_it->second) {
                if (m_reconsiderable_wtxids.contains(wtxid)) continue;
                const auto first{FirstOf(wtxid)};
                const auto last{index.upper_bound(ByWtxidPeerView{wtxid, MAX_PEER})};
                const auto count{static_cast<uint64_t>(std::distance(first, last))};
                if (count == 0) continue;
                const auto chosen{std::next(first, count == 1 ? 0 : rng.NextBelow(count))};
                index.modify(chosen, [](OrphanAnnouncement& ann) { ann.m_in_workset = true; });
                ret.emplace_back(wtxid, chosen->m_from_peer);
                m_reconsiderable_wtxids.insert(wtxid);
                LogDebug(BCLog::TXPACKAGES, "added %s (wtxid=%s) to peer %d workset\n",
                         chosen->m_tx_ref->GetHash().ToString(), wtxid.ToString(), chosen->m_from_peer);
            }
        }
        return ret;
    }

    bool HasReconsiderable(NodeId peer) const override
    {
        const auto& index{m_orphans.get<ByPeerWorkset>()};
        const auto it{index.lower_bound(ByPeerWorksetView{peer, true, MIN_SEQ})};
        return it != index.end() && it->m_from_peer == peer;
    }

    std::vector<CTransactionRef> ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const override
    {
        std::vector<CTransactionRef> children;
        const auto [begin, end]{PeerRange(peer)};
        for (auto it{end}; it != begin;) {
            --it;
            const auto& vin{it->m_tx_ref->vin};
            if (std::any_of(vin.begin(), vin.end(), [&](const CTxIn& input) { return input.prevout.hash == parent->GetHash(); })) {
                children.push_back(it->m_tx_ref);
            }
        }
        return children;
    }

    std::vector<OrphanEntryInfo> ListOrphans() const override
    {
        std::vector<OrphanEntryInfo> ret;
        ret.reserve(m_unique_orphans);
        for (const OrphanAnnouncement& ann : m_orphans.get<ByWtxidPeer>()) {
            if (ret.empty() || ret.back().m_tx_ref->GetWitnessHash() != ann.GetWtxid()) ret.push_back({ann.m_tx_ref, {}});
            ret.back().m_announcers.insert(ann.m_from_peer);
        }
        return ret;
    }

    int64_t TotalOrphanUsage() const override { return m_unique_orphan_usage; }

    int64_t UsageByPeer(NodeId peer) const override
    {
        const auto it{m_peer_orphanage_info.find(peer)};
        return it == m_peer_orphanage_info.end() ? 0 : it->second.m_usage;
    }

    void CheckInvariants() const override
    {
        std::unordered_map<NodeId, PeerOrphanUsage, PeerIdHasher> reconstructed_peer_info;
        std::map<Wtxid, std::pair<int64_t, uint32_t>> unique_wtxids_to_scores;
        std::set<COutPoint> all_outpoints;
        std::set<Wtxid> reconstructed_reconsiderable_wtxids;
        for (const OrphanAnnouncement& ann : m_orphans.get<ByWtxidPeer>()) {
            PeerOrphanUsage& info{reconstructed_peer_info[ann.m_from_peer]};
            info.m_usage += OrphanUsage(*ann.m_tx_ref);
            info.m_latency_score += ann.GetLatencyScore();
            ++info.m_announcement_count;
            unique_wtxids_to_scores.try_emplace(ann.GetWtxid(), OrphanUsage(*ann.m_tx_ref), RoundedInputScore(*ann.m_tx_ref));
            for (const CTxIn& input : ann.m_tx_ref->vin) all_outpoints.insert(input.prevout);
            if (ann.m_in_workset) {
                const bool added{reconstructed_reconsiderable_wtxids.insert(ann.GetWtxid()).second};
                Assert(added);
            }
        }
        Assert(reconstructed_peer_info.size() == m_peer_orphanage_info.size());
        Assert(reconstructed_peer_info == m_peer_orphanage_info);
        Assert(m_reconsiderable_wtxids == reconstructed_reconsiderable_wtxids);
        Assert(all_outpoints.size() == m_outpoint_to_orphan_wtxids.size());
        for (const auto& [outpoint, wtxids] : m_outpoint_to_orphan_wtxids) {
            Assert(all_outpoints.contains(outpoint));
            for (const Wtxid& wtxid : wtxids) Assert(unique_wtxids_to_scores.contains(wtxid));
        }
        Assert(m_orphans.size() >= m_unique_orphans);
        Assert(m_orphans.size() <= m_peer_orphanage_info.size() * m_unique_orphans);
        Assert(unique_wtxids_to_scores.size() == m_unique_orphans);

        int64_t calculated_dedup_usage{0};
        uint32_t calculated_total_latency_score{0};
        for (const auto& [wtxid, scores] : unique_wtxids_to_scores) {
            calculated_dedup_usage += scores.first;
            calculated_total_latency_score += scores.second;
        }
        Assert(calculated_dedup_usage == m_unique_orphan_usage);
        int64_t summed_peer_usage{0};
        uint64_t summed_peer_latency_score{0};
        for (const auto& [peer, info] : m_peer_orphanage_info) {
            summed_peer_usage += info.m_usage;
            summed_peer_latency_score += info.m_latency_score;
        }
        Assert(summed_peer_usage >= m_unique_orphan_usage);
        Assert(calculated_total_latency_score == m_unique_rounded_input_scores);
        Assert(summed_peer_latency_score >= uint64_t{m_unique_rounded_input_scores} + m_orphans.size());
        Assert(!NeedsTrim());
    }

    uint32_t AnnouncementCount() const override { return static_cast<uint32_t>(m_orphans.size()); }
    uint32_t CountUniqueOrphans() const override { return m_unique_orphans; }

    uint32_t PeerAnnouncementCount(NodeId peer) const override
    {
        const auto it{m_peer_orphanage_info.find(peer)};
        return it == m_peer_orphanage_info.end() ? 0 : it->second.m_announcement_count;
    }

    uint32_t PeerLatencyScore(NodeId peer) const override
    {
        const auto it{m_peer_orphanage_info.find(peer)};
        return it == m_peer_orphanage_info.end() ? 0 : it->second.m_latency_score;
    }

    uint32_t GlobalLatencyLimit() const override { return m_latency_limit_total; }

    uint32_t CurrentLatencyScore() const override
    {
        return static_cast<uint32_t>(m_orphans.size()) + m_unique_rounded_input_scores;
    }

    int64_t PerPeerUsageReserve() const override { return m_usage_reserve_per_peer; }

    uint32_t PerPeerLatencyLimit() const override
    {
        return static_cast<uint32_t>(m_latency_limit_total / PeerCountForLimits());
    }

    int64_t GlobalUsageLimit() const override
    {
        return m_usage_reserve_per_peer * static_cast<int64_t>(PeerCountForLimits());
    }
};

std::unique_ptr<TxOrphanage> CreateTxOrphanage()
{
    return std::make_unique<TxOrphanageImpl>(DEFAULT_ORPHAN_LATENCY_LIMIT, DEFAULT_ORPHAN_WEIGHT_RESERVE_PER_PEER);
}

std::unique_ptr<TxOrphanage> CreateTxOrphanage(uint32_t max_global_latency_score, int64_t reserved_peer_usage)
{
    return std::make_unique<TxOrphanageImpl>(max_global_latency_score, reserved_peer_usage);
}

} // namespace node
