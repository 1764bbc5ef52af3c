#include <cluster_linearize.h>

#include <linearization_rng.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace {

// The price of each operation in cost units. Budgets are given in these
// units, so the numbers are part of the behaviour: changing one changes how
// far a given budget gets.
namespace cost {
constexpr uint64_t BUILD_PER_TX{87};
constexpr uint64_t BUILD_PER_PARENT{4};
constexpr uint64_t TOPOLOGICAL_PER_CHUNK{20};
constexpr uint64_t TOPOLOGICAL_PER_POP{28};
constexpr uint64_t PARTNER_PER_CANDIDATE{8};
constexpr uint64_t MERGE_PAIR_PER_UPPER_TX{2};
constexpr uint64_t MERGE_PAIR_PER_UPPER_INDEX{3}; // × the index of the member whose dependency is taken
constexpr uint64_t MERGE_PAIR_ACTIVATE{5};
constexpr uint64_t ACTIVATE_PER_TX{10};
constexpr uint64_t ACTIVATE_DISCOUNT{9};
constexpr uint64_t DEACTIVATE_PER_TX{11};
constexpr uint64_t DEACTIVATE_DISCOUNT{3};
constexpr uint64_t OPTIMIZE_START_PER_CHUNK{13};
constexpr uint64_t OPTIMIZE_STEP{5};
constexpr uint64_t OPTIMIZE_EXHAUSTED{4};
constexpr uint64_t OPTIMIZE_SEARCH_PER_TX{8};
constexpr uint64_t OPTIMIZE_SEARCH{9};
constexpr uint64_t MINIMIZE_START_PER_TASK{18};
constexpr uint64_t MINIMIZE_SEARCH_PER_TX{11}; // × (chunk size + 1)
constexpr uint64_t MINIMIZE_MERGE_BACK{7};
constexpr uint64_t MINIMIZE_SPLIT{24};
} // namespace cost

/** A set slot: a chunk, or the top set of one active dependency. */
using SetSlot = uint8_t;
constexpr SetSlot NO_SLOT{255};

/** First-in first-out queue of at most N elements, indexable from the front. */
template <typename T, size_t N>
class FixedQueue
{
    std::array<T, N> m_items{};
    size_t m_head{0};
    size_t m_size{0};

public:
    bool Empty() const { return m_size == 0; }
    size_t Size() const { return m_size; }
    void Clear() { m_head = m_size = 0; }
    T& operator[](size_t i) { return m_items[(m_head + i) % N]; }
    void PushBack(const T& item)
    {
        Assert(m_size < N);
        m_items[(m_head + m_size++) % N] = item;
    }
    T PopFront()
    {
        const T item{m_items[m_head]};
        m_head = (m_head + 1) % N;
        --m_size;
        return item;
    }
};

/** A chunk waiting for the minimality search, with the transaction it splits around. */
struct PivotTask {
    SetSlot chunk;
    uint8_t pivot;
    /** Bit 0: the pivot moves down (stays out of the top set); bit 1: the other direction was tried. */
    uint8_t flags;
};
constexpr uint8_t PIVOT_DOWN{1};
constexpr uint8_t PIVOT_TRIED_BOTH{2};

enum class Phase { CONTINUE, DONE };

/** The member of `set` at index `n` in ascending order; requires n < set.Count(). */
DepGraphPos NthMember(const SetType& set, uint64_t n)
{
    for (const DepGraphPos pos : set) {
        if (n-- == 0) return pos;
    }
    Assume(false);
    return 0;
}

/**
 * The working state of one linearization. Invariant: the active dependencies
 * form a forest with one tree per chunk, so chunks plus active dependencies
 * number n, one set slot each. Every active dependency's slot holds its top
 * set: the part of its chunk still connected to the parent without it.
 */
class DependencyForest
{
    struct TxData {
        SetType parents;         //!< direct parents
        SetType children;        //!< direct children
        SetType active_children; //!< children whose dependency is active
        SetSlot chunk{NO_SLOT};
        /** By child position: the top-set slot of the active dependency to that child. */
        std::array<SetSlot, SetType::Size()> top_slot;
    };

    const DependencyGraph& m_graph;
    LinearizationRng m_rng;
    SetType m_chunk_slots;
    SetType m_queued_slots;
    std::vector<TxData> m_tx;
    std::vector<TxSetInfo> m_sets;
    /** By chunk slot: direct parents and children outside the chunk. */
    std::vector<SetType> m_reach_up;
    std::vector<SetType> m_reach_down;
    FixedQueue<SetSlot, SetType::Size()> m_work;
    FixedQueue<PivotTask, SetType::Size()> m_pivots;
    uint64_t m_cost{0};

    template <typename T, size_t N>
    void RandomInsert(FixedQueue<T, N>& queue, const T& item)
    {
        queue.PushBack(item);
        const size_t last{queue.Size() - 1};
        const size_t j{static_cast<size_t>(m_rng.UniformBelow(queue.Size()))};
        if (j != last) std::swap(queue[j], queue[last]);
    }

    void QueueWork(SetSlot slot)
    {
        if (m_queued_slots[slot]) return;
        m_queued_slots.Set(slot);
        m_work.PushBack(slot);
    }

    /** Merges the chunks of parent and child through their dependency; returns the merged chunk's slot. */
    SetSlot Activate(DepGraphPos parent, DepGraphPos child)
    {
        const SetSlot p_slot{m_tx[parent].chunk};
        const SetSlot c_slot{m_tx[child].chunk};
        const TxSetInfo upper{m_sets[p_slot]};
        const TxSetInfo lower{m_sets[c_slot]};
        for (const DepGraphPos tx : upper.transactions) {
            m_tx[tx].chunk = c_slot;
            for (const DepGraphPos ch : m_tx[tx].active_children) {
                TxSetInfo& top{m_sets[m_tx[tx].top_slot[ch]]};
                if (top.transactions[parent]) top.Add(lower);
            }
        }
        for (const DepGraphPos tx : lower.transactions) {
            for (const DepGraphPos ch : m_tx[tx].active_children) {
                TxSetInfo& top{m_sets[m_tx[tx].top_slot[ch]]};
                if (top.transactions[child]) top.Add(upper);
            }
        }
        // The upper chunk's slot already holds exactly the new dependency's top set.
        m_sets[c_slot].Add(upper);
        m_tx[parent].top_slot[child] = p_slot;
        m_tx[parent].active_children.Set(child);
        const SetType& merged{m_sets[c_slot].transactions};
        m_reach_up[c_slot] = (m_reach_up[c_slot] | m_reach_up[p_slot]) - merged;
        m_reach_down[c_slot] = (m_reach_down[c_slot] | m_reach_down[p_slot]) - merged;
        m_chunk_slots.Reset(p_slot);
        m_cost += cost::ACTIVATE_PER_TX * merged.Count() - cost::ACTIVATE_DISCOUNT;
        return c_slot;
    }

    /** Splits a chunk at an active dependency; returns the slots of the top and bottom parts. */
    std::pair<SetSlot, SetSlot> Deactivate(DepGraphPos parent, DepGraphPos child)
    {
        const SetSlot b_slot{m_tx[parent].chunk};
        const SetSlot t_slot{m_tx[parent].top_slot[child]};
        m_tx[parent].active_children.Reset(child);
        m_chunk_slots.Set(t_slot);
        const unsigned chunk_size{m_sets[b_slot].transactions.Count()};
        m_sets[b_slot].Subtract(m_sets[t_slot]);
        const TxSetInfo top{m_sets[t_slot]};
        const TxSetInfo bottom{m_sets[b_slot]};
        // Each part's active dependencies lose the other part from the top sets it hung below.
        const auto detach = [&](const TxSetInfo& part, SetSlot slot, DepGraphPos anchor, const TxSetInfo& other) {
            SetType parents;
            SetType children;
            for (const DepGraphPos tx : part.transactions) {
                m_tx[tx].chunk = slot;
                for (const DepGraphPos ch : m_tx[tx].active_children) {
                    TxSetInfo& set{m_sets[m_tx[tx].top_slot[ch]]};
                    if (set.transactions[anchor]) set.Subtract(other);
                }
                parents |= m_tx[tx].parents;
                children |= m_tx[tx].children;
            }
            m_reach_up[slot] = parents - part.transactions;
            m_reach_down[slot] = children - part.transactions;
        };
        detach(top, t_slot, parent, bottom);
        detach(bottom, b_slot, child, top);
        m_cost += cost::DEACTIVATE_PER_TX * chunk_size - cost::DEACTIVATE_DISCOUNT;
        return {t_slot, b_slot};
    }

    /** Merges `lower` into `upper` through a uniformly chosen dependency between them, if any. */
    SetSlot MergeChunkPair(SetSlot upper, SetSlot lower)
    {
        const SetType upper_txs{m_sets[upper].transactions};
        const SetType lower_txs{m_sets[lower].transactions};
        uint64_t total{0};
        for (const DepGraphPos tx : upper_txs) total += (m_tx[tx].children & lower_txs).Count();
        m_cost += cost::MERGE_PAIR_PER_UPPER_TX * upper_txs.Count();
        if (total == 0) return NO_SLOT;
        uint64_t pick{m_rng.UniformBelow(total)};
        uint64_t index{0};
        for (const DepGraphPos tx : upper_txs) {
            ++index;
            const SetType targets{m_tx[tx].children & lower_txs};
            if (pick < targets.Count()) {
                m_cost += cost::MERGE_PAIR_PER_UPPER_INDEX * index + cost::MERGE_PAIR_ACTIVATE;
                return Activate(tx, NthMember(targets, pick));
            }
            pick -= targets.Count();
        }
        Assume(false);
        return NO_SLOT;
    }

    /**
     * Upward: the lowest-fee-rate chunk that `slot` depends on directly whose
     * fee rate is at most its own; downward: the highest-fee-rate dependent
     * chunk whose fee rate is at least its own. Ties are broken at random.
     */
    SetSlot ChoosePartner(SetSlot slot, bool upward)
    {
        FeeFrac best_rate{m_sets[slot].feerate};
        uint64_t best_key{0};
        SetSlot best{NO_SLOT};
        SetType rest{upward ? m_reach_up[slot] : m_reach_down[slot]};
        while (rest.Any()) {
            const SetSlot candidate{m_tx[rest.First()].chunk};
            rest -= m_sets[candidate].transactions;
            m_cost += cost::PARTNER_PER_CANDIDATE;
            const auto cmp{ByRatio{m_sets[candidate].feerate} <=> ByRatio{best_rate}};
            if (upward ? cmp < 0 : cmp > 0) {
                best_key = m_rng.Next64();
            } else if (cmp == 0) {
                const uint64_t key{m_rng.Next64()};
                if (key < best_key) continue;
                best_key = key;
            } else {
                continue;
            }
            best = candidate;
            best_rate = m_sets[candidate].feerate;
        }
        return best;
    }

    /** One upward or downward merge of `slot`; the merged slot, or NO_SLOT without a partner. */
    SetSlot MergeStep(SetSlot slot, bool upward)
    {
        const SetSlot partner{ChoosePartner(slot, upward)};
        if (partner == NO_SLOT) return NO_SLOT;
        return upward ? MergeChunkPair(partner, slot) : MergeChunkPair(slot, partner);
    }

    /** Merges in one direction until no partner is left; returns the final slot. */
    SetSlot MergeSequence(SetSlot slot, bool upward)
    {
        for (SetSlot merged{MergeStep(slot, upward)}; merged != NO_SLOT; merged = MergeStep(slot, upward)) {
            slot = merged;
        }
        return slot;
    }

public:
    DependencyForest(const DependencyGraph& graph, uint64_t seed) : m_graph{graph}, m_rng{seed}
    {
        const unsigned count{graph.TxCount()};
        m_tx.resize(graph.PositionRange());
        m_sets.resize(count);
        m_reach_up.resize(count);
        m_reach_down.resize(count);
        SetSlot slot{0};
        uint64_t parent_count{0};
        for (const DepGraphPos pos : graph.Positions()) {
            m_tx[pos].parents = graph.DirectParents(pos);
            parent_count += m_tx[pos].parents.Count();
            for (const DepGraphPos parent : m_tx[pos].parents) m_tx[parent].children.Set(pos);
            m_tx[pos].chunk = slot;
            m_sets[slot] = {SetType::Singleton(pos), graph.TxFeerate(pos)};
            ++slot;
        }
        for (const DepGraphPos pos : graph.Positions()) {
            m_reach_up[m_tx[pos].chunk] = m_tx[pos].parents;
            m_reach_down[m_tx[pos].chunk] = m_tx[pos].children;
        }
        m_chunk_slots = SetType::Fill(count);
        m_cost += cost::BUILD_PER_TX * count + cost::BUILD_PER_PARENT * parent_count;
    }

    uint64_t Cost() const { return m_cost; }

    /** Merges each transaction of an old order upward as far as it goes: the forest is then no worse than it. */
    void LoadOrder(std::span<const DepGraphPos> order)
    {
        for (const DepGraphPos pos : order) MergeSequence(m_tx[pos].chunk, /*upward=*/true);
    }

    /** Merges until no inactive dependency runs into a chunk of equal or higher fee rate. */
    void MergeUntilTopological()
    {
        const bool only_down{m_rng.TakeBit()};
        m_queued_slots = m_chunk_slots;
        m_work.Clear();
        for (const SetSlot slot : m_chunk_slots) RandomInsert(m_work, slot);
        const uint64_t initial_chunks{m_chunk_slots.Count()};
        uint64_t pops{0};
        SetType merged;
        while (!m_work.Empty()) {
            const SetSlot slot{m_work.PopFront()};
            ++pops;
            m_queued_slots.Reset(slot);
            if (!m_chunk_slots[slot]) continue;
            const bool up_first{m_rng.TakeBit()};
            for (const bool upward : {up_first, !up_first}) {
                // A chunk not yet merged only tries the direction of this pass.
                if (!merged[slot] && upward == only_down) continue;
                const SetSlot result{MergeStep(slot, upward)};
                if (result == NO_SLOT) continue;
                merged.Set(result);
                QueueWork(result);
                break;
            }
        }
        m_cost += cost::TOPOLOGICAL_PER_CHUNK * initial_chunks + cost::TOPOLOGICAL_PER_POP * pops;
    }

    void StartOptimizing()
    {
        m_queued_slots = m_chunk_slots;
        m_work.Clear();
        for (const SetSlot slot : m_chunk_slots) RandomInsert(m_work, slot);
        m_cost += cost::OPTIMIZE_START_PER_CHUNK * m_chunk_slots.Count();
    }

    /** Splits one queued chunk whose top part pays more than the whole; DONE when none is left. */
    Phase OptimizeStep()
    {
        uint64_t stale{0};
        SetSlot chunk{NO_SLOT};
        while (!m_work.Empty()) {
            const SetSlot slot{m_work.PopFront()};
            m_queued_slots.Reset(slot);
            if (m_chunk_slots[slot]) {
                chunk = slot;
                break;
            }
            ++stale;
        }
        if (chunk == NO_SLOT) {
            m_cost += cost::OPTIMIZE_EXHAUSTED + stale;
            return Phase::DONE;
        }
        m_cost += cost::OPTIMIZE_STEP + stale;

        const TxSetInfo& info{m_sets[chunk]};
        uint64_t best_key{0};
        std::pair<DepGraphPos, DepGraphPos> best{0, 0};
        bool found{false};
        for (const DepGraphPos tx : info.transactions) {
            for (const DepGraphPos ch : m_tx[tx].active_children) {
                if (ByRatio{m_sets[m_tx[tx].top_slot[ch]].feerate} <= ByRatio{info.feerate}) continue;
                const uint64_t key{m_rng.Next64()};
                if (key < best_key) continue;
                best_key = key;
                best = {tx, ch};
                found = true;
            }
        }
        m_cost += cost::OPTIMIZE_SEARCH_PER_TX * info.transactions.Count() + cost::OPTIMIZE_SEARCH;
        if (!found) return m_work.Empty() ? Phase::DONE : Phase::CONTINUE;

        const auto [top, bottom]{Deactivate(best.first, best.second)};
        if (m_reach_up[top].Overlaps(m_sets[bottom].transactions)) {
            // The top part still depends on the bottom one: join them again through another dependency.
            QueueWork(MergeChunkPair(bottom, top));
        } else {
            QueueWork(MergeSequence(top, /*upward=*/true));
            QueueWork(MergeSequence(bottom, /*upward=*/false));
        }
        return Phase::CONTINUE;
    }

    void StartMinimizing()
    {
        m_pivots.Clear();
        for (const SetSlot slot : m_chunk_slots) RandomInsert(m_pivots, RandomTask(slot));
        m_cost += cost::MINIMIZE_START_PER_TASK * m_chunk_slots.Count();
    }

    /** A task for `slot` around a random member, moved in a random direction. */
    PivotTask RandomTask(SetSlot slot)
    {
        const SetType& members{m_sets[slot].transactions};
        const auto pivot{static_cast<uint8_t>(NthMember(members, m_rng.UniformBelow(members.Count())))};
        const auto flags{static_cast<uint8_t>(m_rng.TakeBit() ? PIVOT_DOWN : 0)};
        return {slot, pivot, flags};
    }

    /** Splits one chunk of an optimal forest into equal-fee-rate parts where it can; DONE when all are minimal. */
    Phase MinimizeStep()
    {
        if (m_pivots.Empty()) return Phase::DONE;
        const PivotTask task{m_pivots.PopFront()};
        const TxSetInfo& info{m_sets[task.chunk]};
        const bool pivot_down{(task.flags & PIVOT_DOWN) != 0};
        bool any_equal{false};
        uint64_t best_key{0};
        std::pair<DepGraphPos, DepGraphPos> best{0, 0};
        for (const DepGraphPos tx : info.transactions) {
            for (const DepGraphPos ch : m_tx[tx].active_children) {
                const TxSetInfo& top{m_sets[m_tx[tx].top_slot[ch]]};
                // In an optimal forest no top set pays more, so this means an equal fee rate.
                if (ByRatio{top.feerate} < ByRatio{info.feerate}) continue;
                any_equal = true;
                if (top.transactions[task.pivot] == pivot_down) continue;
                const uint64_t key{m_rng.Next64() | 1};
                if (key <= best_key) continue;
                best_key = key;
                best = {tx, ch};
            }
        }
        m_cost += cost::MINIMIZE_SEARCH_PER_TX * (info.transactions.Count() + 1);
        if (!any_equal) return Phase::CONTINUE;
        if (best_key == 0) {
            if ((task.flags & PIVOT_TRIED_BOTH) == 0) {
                m_pivots.PushBack({task.chunk, task.pivot, static_cast<uint8_t>(task.flags ^ (PIVOT_DOWN | PIVOT_TRIED_BOTH))});
            }
            return Phase::CONTINUE;
        }

        const auto [top, bottom]{Deactivate(best.first, best.second)};
        if (m_reach_up[top].Overlaps(m_sets[bottom].transactions)) {
            m_pivots.PushBack({MergeChunkPair(bottom, top), task.pivot, task.flags});
            m_cost += cost::MINIMIZE_MERGE_BACK;
            return Phase::CONTINUE;
        }
        if (pivot_down) {
            m_pivots.PushBack(RandomTask(top));
            m_pivots.PushBack({bottom, task.pivot, task.flags});
        } else {
            m_pivots.PushBack({top, task.pivot, task.flags});
            m_pivots.PushBack(RandomTask(bottom));
        }
        if (m_rng.TakeBit()) std::swap(m_pivots[m_pivots.Size() - 2], m_pivots[m_pivots.Size() - 1]);
        m_cost += cost::MINIMIZE_SPLIT;
        return Phase::CONTINUE;
    }

    /**
     * The forest's order: ready chunks by fee rate (then smaller size, then
     * the fallback order of their greatest member, then its position), each
     * chunk's ready members by the same rules. Costs nothing.
     */
    std::vector<DepGraphPos> Extract(FallbackOrder fallback) const
    {
        std::vector<DepGraphPos> order;
        order.reserve(m_graph.TxCount());
        std::array<unsigned, SetType::Size()> tx_unmet{};
        std::array<unsigned, SetType::Size()> chunk_unmet{};
        std::array<DepGraphPos, SetType::Size()> representative{};
        for (const DepGraphPos pos : m_graph.Positions()) tx_unmet[pos] = m_tx[pos].parents.Count();
        for (const SetSlot slot : m_chunk_slots) {
            for (const DepGraphPos pos : m_sets[slot].transactions) {
                chunk_unmet[slot] += (m_tx[pos].parents - m_sets[slot].transactions).Count();
            }
        }
        // Whether a (fee rate, position) goes before b; the heaps keep the first at their front.
        const auto goes_before = [&](const FeeFrac& rate_a, DepGraphPos a, const FeeFrac& rate_b, DepGraphPos b) {
            if (const auto cmp{rate_a <=> rate_b}; cmp != 0) return cmp > 0;
            if (const int cmp{fallback(a, b)}; cmp != 0) return cmp < 0;
            return a > b;
        };
        const auto chunk_after = [&](SetSlot a, SetSlot b) {
            return goes_before(m_sets[b].feerate, representative[b], m_sets[a].feerate, representative[a]);
        };
        const auto tx_after = [&](DepGraphPos a, DepGraphPos b) {
            return goes_before(m_graph.TxFeerate(b), b, m_graph.TxFeerate(a), a);
        };
        std::vector<SetSlot> ready_chunks;
        const auto make_chunk_ready = [&](SetSlot slot) {
            DepGraphPos rep{m_sets[slot].transactions.First()};
            for (const DepGraphPos pos : m_sets[slot].transactions) {
                if (fallback(pos, rep) > 0) rep = pos;
            }
            representative[slot] = rep;
            ready_chunks.push_back(slot);
            std::push_heap(ready_chunks.begin(), ready_chunks.end(), chunk_after);
        };
        for (const SetSlot slot : m_chunk_slots) {
            if (chunk_unmet[slot] == 0) make_chunk_ready(slot);
        }
        std::vector<DepGraphPos> ready_txs;
        while (!ready_chunks.empty()) {
            std::pop_heap(ready_chunks.begin(), ready_chunks.end(), chunk_after);
            const SetSlot slot{ready_chunks.back()};
            ready_chunks.pop_back();
            for (const DepGraphPos pos : m_sets[slot].transactions) {
                if (tx_unmet[pos] == 0) ready_txs.push_back(pos);
            }
            std::make_heap(ready_txs.begin(), ready_txs.end(), tx_after);
            while (!ready_txs.empty()) {
                std::pop_heap(ready_txs.begin(), ready_txs.end(), tx_after);
                const DepGraphPos pos{ready_txs.back()};
                ready_txs.pop_back();
                order.push_back(pos);
                for (const DepGraphPos child : m_tx[pos].children) {
                    --tx_unmet[child];
                    const SetSlot child_slot{m_tx[child].chunk};
                    if (child_slot == slot) {
                        if (tx_unmet[child] == 0) {
                            ready_txs.push_back(child);
                            std::push_heap(ready_txs.begin(), ready_txs.end(), tx_after);
                        }
                    } else if (--chunk_unmet[child_slot] == 0) {
                        make_chunk_ready(child_slot);
                    }
                }
            }
        }
        Assume(order.size() == m_graph.TxCount());
        return order;
    }
};

} // namespace

LinearizationResult ComputeLinearization(const DependencyGraph& graph, uint64_t max_cost, uint64_t seed,
                                         FallbackOrder fallback_order, std::span<const DepGraphPos> old_linearization,
                                         bool is_topological)
{
    Assume(old_linearization.empty() || old_linearization.size() == graph.TxCount());
    DependencyForest forest{graph, seed};
    if (old_linearization.empty()) {
        forest.MergeUntilTopological();
    } else {
        forest.LoadOrder(old_linearization);
        if (!is_topological) forest.MergeUntilTopological();
    }
    // A phase: its start and first step whatever the budget, then steps while budget is left; true when it finished.
    const auto run_phase = [&](void (DependencyForest::*start)(), Phase (DependencyForest::*step)()) {
        (forest.*start)();
        Phase phase;
        do {
            phase = (forest.*step)();
        } while (phase == Phase::CONTINUE && forest.Cost() < max_cost);
        return phase == Phase::DONE;
    };
    const bool optimal{forest.Cost() < max_cost &&
                       run_phase(&DependencyForest::StartOptimizing, &DependencyForest::OptimizeStep)};
    const bool proven{optimal && forest.Cost() < max_cost &&
                      run_phase(&DependencyForest::StartMinimizing, &DependencyForest::MinimizeStep)};
    return {forest.Extract(fallback_order), proven, forest.Cost()};
}
