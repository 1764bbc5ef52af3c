// The transaction graph against a plain model: per level a map of fees and
// sizes and a list of edges (staging a full copy of main). The input drives
// adds, removals (with their descendants, as the pool removes), edges from
// older to newer transactions, fee changes, handle moves and deaths, staging,
// budgeted work, trimming and block building. After every operation the
// graph checks itself; when the input asks, every answer is compared with the
// model: membership and counts, clusters, ancestors and descendants, the
// oversize verdict, the mining order and the builder, staging diagrams,
// memory, and proven linearizations of small clusters against the oracle.
#include <depgraph.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/cluster_linearize.h>
#include <test/util/txgraph.h>
#include <txgraph.h>
#include <txgraph_impl.h>
#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using test_util::IdOf;
using test_util::TestRef;
using Level = TxGraph::Level;

constexpr size_t MAX_TXS{160};
constexpr size_t MAX_OPS{300};

/** One level of the model. */
struct ModelLevel {
    std::map<uint64_t, FeeFrac> txs;
    std::set<std::pair<uint64_t, uint64_t>> edges; //!< (parent, child)

    bool Has(uint64_t id) const { return txs.contains(id); }

    /** The closure of `start` along edges, towards ancestors or descendants. */
    std::set<uint64_t> Closure(const std::set<uint64_t>& start, bool ancestors) const
    {
        std::set<uint64_t> result{start};
        std::vector<uint64_t> todo(start.begin(), start.end());
        while (!todo.empty()) {
            const uint64_t id{todo.back()};
            todo.pop_back();
            for (const auto& [parent, child] : edges) {
                const uint64_t from{ancestors ? child : parent};
                const uint64_t to{ancestors ? parent : child};
                if (from == id && result.insert(to).second) todo.push_back(to);
            }
        }
        return result;
    }

    std::set<uint64_t> Component(uint64_t id) const
    {
        std::set<uint64_t> result{id};
        std::vector<uint64_t> todo{id};
        while (!todo.empty()) {
            const uint64_t cur{todo.back()};
            todo.pop_back();
            for (const auto& [parent, child] : edges) {
                if (parent == cur && result.insert(child).second) todo.push_back(child);
                if (child == cur && result.insert(parent).second) todo.push_back(parent);
            }
        }
        return result;
    }

    std::vector<std::set<uint64_t>> Components() const
    {
        std::vector<std::set<uint64_t>> result;
        std::set<uint64_t> seen;
        for (const auto& [id, feerate] : txs) {
            if (seen.contains(id)) continue;
            result.push_back(Component(id));
            seen.insert(result.back().begin(), result.back().end());
        }
        return result;
    }

    bool Oversized(uint32_t max_count, uint64_t max_size) const
    {
        for (const auto& component : Components()) {
            uint64_t size{0};
            for (const uint64_t id : component) size += static_cast<uint64_t>(txs.at(id).size);
            if (component.size() > max_count || size > max_size) return true;
        }
        return false;
    }

    void Remove(uint64_t id)
    {
        txs.erase(id);
        std::erase_if(edges, [&](const auto& edge) { return edge.first == id || edge.second == id; });
    }

    FeeFrac Total() const
    {
        FeeFrac total;
        for (const auto& [id, feerate] : txs) total += feerate;
        return total;
    }
};

/** Main as a canonical value: clusters with their orders, and the chunk index. */
struct MainDump {
    std::vector<std::tuple<uint64_t, txgraph::ClusterQuality, std::vector<uint64_t>>> clusters;
    std::vector<std::pair<uint64_t, txgraph::LinearizationIndex>> chunks;
    uint32_t tx_count;
    size_t usage;
    friend bool operator==(const MainDump&, const MainDump&) = default;
};

std::vector<uint64_t> ClusterIds(const txgraph::TxGraphImpl& graph, const txgraph::Cluster& cluster)
{
    std::vector<TxGraph::Ref*> refs(cluster.GetTxCount());
    cluster.FillClusterRefs(graph, refs, 0);
    std::vector<uint64_t> ids;
    for (const TxGraph::Ref* ref : refs) ids.push_back(ref == nullptr ? uint64_t(-1) : IdOf(ref));
    return ids;
}

MainDump DumpMain(const txgraph::TxGraphImpl& graph)
{
    MainDump dump{.clusters = {}, .chunks = {}, .tx_count = graph.m_main_clusterset.m_tx_count,
                  .usage = graph.m_main_clusterset.m_cluster_usage};
    for (const auto& list : graph.m_main_clusterset.m_clusters) {
        for (const auto& cluster : list) {
            dump.clusters.emplace_back(cluster->m_sequence, cluster->m_quality, ClusterIds(graph, *cluster));
        }
    }
    std::sort(dump.clusters.begin(), dump.clusters.end());
    for (const txgraph::ChunkData& chunk : graph.m_main_chunkindex) {
        dump.chunks.emplace_back(IdOf(graph.m_entries[chunk.m_last_tx].m_ref), chunk.m_chunk_count);
    }
    // Chunks still waiting for the index, in an order of their own.
    const auto indexed{static_cast<std::ptrdiff_t>(dump.chunks.size())};
    for (const txgraph::ChunkData& chunk : graph.m_queued_chunks) {
        if (chunk.m_last_tx == txgraph::NO_ENTRY) continue;
        dump.chunks.emplace_back(IdOf(graph.m_entries[chunk.m_last_tx].m_ref), chunk.m_chunk_count);
    }
    std::sort(dump.chunks.begin() + indexed, dump.chunks.end());
    return dump;
}

class Harness
{
public:
    Harness(fuzz::DataProvider& provider)
        : m_provider{provider},
          m_max_count{[&] { // small limits to reach oversize often; 16 stands for the ceiling
              const auto count{provider.ConsumeIntegralInRange<uint32_t>(1, 16)};
              return count == 16 ? CLUSTER_COUNT_CEILING : count;
          }()},
          m_max_size{provider.ConsumeIntegralInRange<uint64_t>(1, 4000)},
          m_graph{test_util::MakeTestGraph(m_max_count, m_max_size, provider.ConsumeIntegralInRange<uint64_t>(0, 20'000))},
          m_impl{static_cast<txgraph::TxGraphImpl&>(*m_graph)}
    {
    }

    void Run()
    {
        for (size_t op{0}; op < MAX_OPS && m_provider.RemainingBytes() > 0; ++op) {
            Step();
            m_graph->CheckInvariants();
            if (m_provider.ConsumeIntegralInRange<int>(0, 3) == 0) CompareWithModel();
        }
        CompareWithModel();
        // Handles die in random order (some after the graph): every survivor keeps naming its own transaction.
        while (!m_refs.empty()) {
            const size_t i{m_provider.ConsumeIntegralInRange<size_t>(0, m_refs.size() - 1)};
            DestroyClosure(m_refs[i]->id);
            m_graph->CheckInvariants();
            for (const auto& ref : m_refs) {
                Assert(m_graph->ContainsTx(*ref, Level::TOPMOST) == Top().Has(ref->id));
                if (m_main.Has(ref->id)) Assert(m_graph->GetTxFeerate(*ref) == m_main.txs.at(ref->id));
            }
            if (m_provider.ConsumeIntegralInRange<int>(0, 15) == 0) break;
        }
        m_graph.reset();
        m_refs.clear();
    }

private:
    fuzz::DataProvider& m_provider;
    const uint32_t m_max_count;
    const uint64_t m_max_size;
    std::unique_ptr<TxGraph> m_graph;
    txgraph::TxGraphImpl& m_impl;
    std::vector<std::unique_ptr<TestRef>> m_refs;
    uint64_t m_next_id{0};
    ModelLevel m_main;
    std::optional<ModelLevel> m_staging;
    /** Main as staging opened it, while nothing has touched main since. */
    std::optional<MainDump> m_dump_at_open;
    std::set<std::tuple<uint64_t, int64_t, uint64_t>> m_oracle_checked;
    /** A main transaction died while staging exists: main's oversize verdict may be stale until staging ends. */
    bool m_main_flag_may_lag{false};

    ModelLevel& Top() { return m_staging ? *m_staging : m_main; }
    ModelLevel& ModelAt(Level level) { return level == Level::MAIN ? m_main : Top(); }

    TestRef* FindRef(uint64_t id)
    {
        for (const auto& ref : m_refs) {
            if (ref->id == id) return ref.get();
        }
        return nullptr;
    }

    /** Some transaction present at the top of the model, or none. */
    std::optional<uint64_t> PickTopTx()
    {
        if (Top().txs.empty()) return std::nullopt;
        auto it{Top().txs.begin()};
        std::advance(it, m_provider.ConsumeIntegralInRange<size_t>(0, Top().txs.size() - 1));
        return it->first;
    }

    FeeFrac ConsumeFeerate()
    {
        const int64_t fee{m_provider.ConsumeIntegralInRange<int64_t>(-1000, 100'000)};
        // Now and then a transaction too large for any cluster.
        const uint64_t max{m_provider.ConsumeIntegralInRange<int>(0, 15) == 0 ? m_max_size + 100 : m_max_size / 3 + 1};
        return {fee, static_cast<int32_t>(m_provider.ConsumeIntegralInRange<uint64_t>(1, max))};
    }

    void DestroyClosure(uint64_t id)
    {
        // Descendants at either level go too, so no implied relation through a gone transaction remains.
        std::set<uint64_t> doomed{id};
        for (size_t before{0}; before != doomed.size();) {
            before = doomed.size();
            for (ModelLevel* level : {&m_main, m_staging ? &*m_staging : nullptr}) {
                if (level != nullptr) doomed = level->Closure(doomed, false);
            }
        }
        for (const uint64_t gone : doomed) {
            if (m_main.Has(gone)) {
                m_dump_at_open.reset();
                if (m_staging) m_main_flag_may_lag = true;
            }
            m_main.Remove(gone);
            if (m_staging) m_staging->Remove(gone);
            std::erase_if(m_refs, [&](const auto& ref) { return ref->id == gone; });
        }
    }

    void Add()
    {
        if (m_next_id >= MAX_TXS) return;
        const FeeFrac feerate{ConsumeFeerate()};
        auto& ref{m_refs.emplace_back(std::make_unique<TestRef>(m_next_id++))};
        m_graph->AddTx(*ref, FeePerWeight{feerate});
        Top().txs.emplace(ref->id, feerate);
    }

    void RemoveWithDescendants()
    {
        const auto id{PickTopTx()};
        if (!id) return;
        for (const uint64_t gone : Top().Closure({*id}, false)) {
            m_graph->RemoveTx(*FindRef(gone));
            Top().Remove(gone);
        }
    }

    /** From the older to the newer transaction, so no cycle can form. */
    void AddEdge()
    {
        const auto a{PickTopTx()};
        const auto b{PickTopTx()};
        if (!a || !b) return;
        m_graph->AddTxDependency(*FindRef(std::min(*a, *b)), *FindRef(std::max(*a, *b)));
        if (*a != *b) Top().edges.emplace(std::min(*a, *b), std::max(*a, *b));
    }

    void ChangeFee()
    {
        if (m_refs.empty()) return;
        TestRef& ref{*m_refs[m_provider.ConsumeIntegralInRange<size_t>(0, m_refs.size() - 1)]};
        const int64_t fee{m_provider.ConsumeIntegralInRange<int64_t>(-1000, 100'000)};
        if (m_main.Has(ref.id)) m_dump_at_open.reset();
        m_graph->SetTxFee(ref, fee);
        for (ModelLevel* level : {&m_main, m_staging ? &*m_staging : nullptr}) {
            if (level != nullptr && level->Has(ref.id)) level->txs[ref.id].fee = fee;
        }
    }

    void MoveRef()
    {
        if (m_refs.empty()) return;
        auto& slot{m_refs[m_provider.ConsumeIntegralInRange<size_t>(0, m_refs.size() - 1)]};
        slot = std::make_unique<TestRef>(std::move(*slot));
    }

    /** With main acceptable first (when the input says so), a later drop must restore main exactly. */
    void Open()
    {
        if (m_graph->HasStaging()) return;
        const bool settle{!m_graph->IsOversized(Level::MAIN) && m_provider.ConsumeBool()};
        if (settle) m_graph->GetLowestMainChunk();
        m_graph->OpenStaging();
        m_staging = m_main;
        if (settle) m_dump_at_open = DumpMain(m_impl);
    }

    void Commit()
    {
        if (!m_graph->HasStaging()) return;
        m_graph->CommitStagingChanges();
        m_main = std::move(*m_staging);
        m_staging.reset();
        m_main_flag_may_lag = false;
        m_dump_at_open.reset();
        CompareWithModel(); // main now holds what the staged steps did
    }

    void Drop()
    {
        if (!m_graph->HasStaging()) return;
        m_graph->DropStaging();
        m_staging.reset();
        m_main_flag_may_lag = false;
        if (m_dump_at_open) Assert(DumpMain(m_impl) == *m_dump_at_open);
        m_dump_at_open.reset();
    }

    void Work()
    {
        m_dump_at_open.reset();
        m_graph->DoLinearizationWork(m_provider.ConsumeIntegralInRange<uint64_t>(0, 200'000));
    }

    /** One operation; additions and edges are the most frequent, so graphs grow. */
    void Step()
    {
        const uint8_t op{m_provider.ConsumeIntegral<uint8_t>()};
        if (op < 80) return Add();
        if (op < 140) return AddEdge();
        if (op < 150) return RemoveWithDescendants();
        if (op < 160) return ChangeFee();
        if (op < 168) return MoveRef();
        if (op < 174) {
            if (!m_refs.empty()) DestroyClosure(m_refs[m_provider.ConsumeIntegralInRange<size_t>(0, m_refs.size() - 1)]->id);
            return;
        }
        if (op < 184) return Open();
        if (op < 191) return Commit();
        if (op < 198) return Drop();
        if (op < 214) return Work();
        if (op < 230) return Trim();
        CheckMiningOrder();
    }

    /** The graph entry of a handle, found through the entries' back pointers. */
    txgraph::EntryIndex EntryOf(const TxGraph::Ref* ref) const
    {
        for (txgraph::EntryIndex idx{0}; idx < m_impl.m_entries.size(); ++idx) {
            if (m_impl.m_entries[idx].m_ref == ref) return idx;
        }
        Assert(!"handle without entry");
        return 0;
    }

    void Trim()
    {
        const bool was_oversized{Top().Oversized(m_max_count, m_max_size)};
        const std::vector<TxGraph::Ref*> removed{m_graph->TrimOversized()};
        Assert(was_oversized || removed.empty());
        std::set<uint64_t> gone;
        for (const TxGraph::Ref* ref : removed) gone.insert(IdOf(ref));
        Assert(gone.size() == removed.size());
        // Each cluster keeps a prefix of its order (the removals are only queued, so the clusters are intact).
        for (const TxGraph::Ref* ref : removed) {
            const txgraph::Cluster& cluster{*Assert(m_impl.FindCluster(EntryOf(ref), m_impl.TopLevel()))};
            bool in_suffix{false};
            for (const uint64_t id : ClusterIds(m_impl, cluster)) {
                in_suffix |= gone.contains(id);
                Assert(!in_suffix || gone.contains(id));
            }
        }
        // No retained transaction keeps a removed ancestor.
        Assert(Top().Closure(gone, false) == gone);
        for (const uint64_t id : gone) Top().Remove(id);
        if (was_oversized) Assert(!Top().Oversized(m_max_count, m_max_size) && !m_graph->IsOversized(Level::TOPMOST));
    }

    struct Chunk {
        std::vector<uint64_t> ids;
        FeePerWeight feerate;
    };

    std::vector<Chunk> ReadChunks(TxGraph::BlockBuilder& builder)
    {
        std::vector<Chunk> chunks;
        while (const auto current{builder.CurrentChunk()}) {
            chunks.push_back({test_util::Ids(current->first), current->second});
            builder.AcceptChunk();
        }
        return chunks;
    }

    /** The mining order: the builder's, the comparator's and the lowest chunk agree and respect the model. */
    void CheckMiningOrder()
    {
        if (m_main.Oversized(m_max_count, m_max_size) || m_main_flag_may_lag) return;
        std::vector<Chunk> chunks;
        {
            const auto builder{m_graph->MakeBlockBuilder()};
            chunks = ReadChunks(*builder);
            Assert(!builder->CurrentChunk());
            builder->AcceptChunk();
            builder->RejectChunk();
        }
        std::vector<uint64_t> order;
        std::map<uint64_t, size_t> position;
        for (size_t i{0}; i < chunks.size(); ++i) {
            FeeFrac sum;
            for (const uint64_t id : chunks[i].ids) {
                sum += m_main.txs.at(id);
                position[id] = order.size();
                order.push_back(id);
                Assert(m_graph->GetTxMainChunkFeerate(*FindRef(id)) == chunks[i].feerate);
            }
            Assert(sum == chunks[i].feerate);
            if (i > 0) Assert(ByRatio{chunks[i - 1].feerate} >= ByRatio{chunks[i].feerate});
        }
        Assert(order.size() == m_main.txs.size() && position.size() == order.size());
        for (const auto& [parent, child] : m_main.edges) Assert(position.at(parent) < position.at(child));
        for (size_t i{0}; i + 1 < order.size(); ++i) {
            Assert(m_graph->CompareMainOrder(*FindRef(order[i]), *FindRef(order[i + 1])) < 0);
            Assert(m_graph->CompareMainOrder(*FindRef(order[i + 1]), *FindRef(order[i])) > 0);
        }
        if (!order.empty()) Assert(m_graph->CompareMainOrder(*FindRef(order[0]), *FindRef(order[0])) == 0);
        // The whole order at once is the chunks' transactions one after the other.
        std::vector<uint64_t> chunked;
        for (const auto& chunk : chunks) chunked.insert(chunked.end(), chunk.ids.begin(), chunk.ids.end());
        Assert(test_util::Ids(m_graph->GetMainOrder()) == chunked);

        const auto [lowest, lowest_feerate]{m_graph->GetLowestMainChunk()};
        if (chunks.empty()) {
            Assert(lowest.empty() && lowest_feerate == FeePerWeight{});
        } else {
            std::vector<uint64_t> reversed{chunks.back().ids.rbegin(), chunks.back().ids.rend()};
            Assert(test_util::Ids(lowest) == reversed && lowest_feerate == chunks.back().feerate);
        }

        // Random accepts and rejects: a rejected chunk takes the rest of its cluster, nothing else.
        std::vector<uint64_t> cluster_of(chunks.size());
        std::vector<bool> ends_cluster(chunks.size(), true);
        for (size_t i{0}; i < chunks.size(); ++i) {
            cluster_of[i] = *m_main.Component(chunks[i].ids.front()).begin();
            for (size_t j{0}; j < i; ++j) {
                if (cluster_of[j] == cluster_of[i]) ends_cluster[j] = false;
            }
        }
        const auto builder{m_graph->MakeBlockBuilder()};
        // A live builder keeps background work off main.
        const MainDump before{DumpMain(m_impl)};
        m_graph->DoLinearizationWork(m_provider.ConsumeIntegralInRange<uint64_t>(0, 200'000));
        Assert(DumpMain(m_impl) == before);
        std::set<uint64_t> excluded;
        for (size_t i{0};; ++i) {
            while (i < chunks.size() && excluded.contains(cluster_of[i])) ++i;
            const auto current{builder->CurrentChunk()};
            if (i == chunks.size()) {
                Assert(!current);
                break;
            }
            Assert(current && test_util::Ids(current->first) == chunks[i].ids && current->second == chunks[i].feerate);
            if (m_provider.ConsumeBool()) {
                if (!ends_cluster[i]) excluded.insert(cluster_of[i]);
                builder->RejectChunk();
            } else {
                builder->AcceptChunk();
            }
        }
    }

    void CheckLevel(Level level)
    {
        const ModelLevel& model{ModelAt(level)};
        Assert(m_graph->CountTxs(level) == model.txs.size());
        for (const auto& ref : m_refs) Assert(m_graph->ContainsTx(*ref, level) == model.Has(ref->id));
        const bool oversized{model.Oversized(m_max_count, m_max_size)};
        const bool graph_oversized{m_graph->IsOversized(level)};
        // Main's known verdict may lag behind handle deaths until staging ends.
        Assert(graph_oversized == oversized || (m_main_flag_may_lag && level == Level::MAIN && graph_oversized));
        if (graph_oversized || oversized) return;

        std::vector<const TxGraph::Ref*> subset;
        for (const auto& [id, feerate] : model.txs) {
            const TestRef& ref{*FindRef(id)};
            if (m_provider.ConsumeIntegralInRange<int>(0, 3) == 0) subset.push_back(&ref);
            const std::vector<TxGraph::Ref*> cluster{m_graph->GetTxCluster(ref, level)};
            const std::set<uint64_t> component{model.Component(id)};
            Assert(test_util::SortedIds(cluster) == std::vector<uint64_t>(component.begin(), component.end()));
            std::map<uint64_t, size_t> position;
            for (const TxGraph::Ref* member : cluster) position.emplace(IdOf(member), position.size());
            for (const auto& [parent, child] : model.edges) {
                if (component.contains(child)) Assert(position.at(parent) < position.at(child));
            }
            const std::set<uint64_t> ancestors{model.Closure({id}, true)};
            const std::set<uint64_t> descendants{model.Closure({id}, false)};
            Assert(test_util::SortedIds(m_graph->GetTxAncestors(ref, level)) ==
                   std::vector<uint64_t>(ancestors.begin(), ancestors.end()));
            Assert(test_util::SortedIds(m_graph->GetTxDescendants(ref, level)) ==
                   std::vector<uint64_t>(descendants.begin(), descendants.end()));
        }
        std::set<uint64_t> subset_ids;
        std::set<uint64_t> components;
        for (const TxGraph::Ref* ref : subset) {
            subset_ids.insert(IdOf(ref));
            components.insert(*model.Component(IdOf(ref)).begin());
        }
        const std::set<uint64_t> ancestors{model.Closure(subset_ids, true)};
        const std::set<uint64_t> descendants{model.Closure(subset_ids, false)};
        Assert(test_util::SortedIds(m_graph->GetAncestorsOfAll(subset, level)) ==
               std::vector<uint64_t>(ancestors.begin(), ancestors.end()));
        Assert(test_util::SortedIds(m_graph->GetDescendantsOfAll(subset, level)) ==
               std::vector<uint64_t>(descendants.begin(), descendants.end()));
        Assert(m_graph->CountClustersOf(subset, level) == components.size());
    }

    /** Proven-optimal clusters of up to 12 transactions have the oracle's diagram. */
    void CheckProvenClusters()
    {
        for (int level{txgraph::MAIN_LEVEL}; level <= m_impl.TopLevel(); ++level) {
            for (const auto& cluster :
                 m_impl.GetClusterSet(level).m_clusters[static_cast<size_t>(txgraph::ClusterQuality::PROVEN_OPTIMAL)]) {
                const auto* generic{dynamic_cast<const txgraph::GenericClusterImpl*>(cluster.get())};
                if (generic == nullptr || generic->GetTxCount() > 12) continue;
                int64_t fees{0};
                for (const DepGraphPos pos : generic->m_linearization) fees += generic->m_depgraph.TxFeerate(pos).fee;
                if (!m_oracle_checked.emplace(generic->m_sequence, fees, generic->GetTxCount()).second) continue;
                const std::vector<FeeFrac> optimal{test_util::Feerates(test_util::OptimalChunks(generic->m_depgraph))};
                Assert(CompareFeerateDiagrams(ChunkFeerates(generic->m_depgraph, generic->m_linearization), optimal) == 0);
            }
        }
    }

    void CompareWithModel()
    {
        CheckLevel(Level::MAIN);
        CheckLevel(Level::TOPMOST);
        for (const auto& ref : m_refs) {
            const ModelLevel* source{m_main.Has(ref->id) ? &m_main : m_staging && m_staging->Has(ref->id) ? &*m_staging : nullptr};
            Assert(m_graph->GetTxFeerate(*ref) == (source == nullptr ? FeeFrac{} : source->txs.at(ref->id)));
        }
        CheckMiningOrder();
        if (!m_main.Oversized(m_max_count, m_max_size) && !m_main_flag_may_lag) {
            Assert(m_graph->GetMainMemoryUse() == 80 * m_graph->CountTxs(Level::MAIN) +
                                                      m_impl.m_main_clusterset.m_cluster_usage +
                                                      64 * m_impl.CountMainChunks());
        }
        if (m_staging && !m_main.Oversized(m_max_count, m_max_size) && !m_main_flag_may_lag &&
            !m_staging->Oversized(m_max_count, m_max_size)) {
            // Staging differs from main exactly by the clusters in the two lists.
            const auto [main_chunks, staging_chunks]{m_graph->GetMainStagingChunkFeerates()};
            FeeFrac difference;
            for (const FeeFrac& chunk : staging_chunks) difference += chunk;
            for (const FeeFrac& chunk : main_chunks) difference -= chunk;
            Assert(difference == m_staging->Total() - m_main.Total());
            Assert(std::is_sorted(main_chunks.begin(), main_chunks.end(), std::greater{}));
            Assert(std::is_sorted(staging_chunks.begin(), staging_chunks.end(), std::greater{}));
        }
        CheckProvenClusters();
    }
};

/** A fixed pseudo-random seed input: every operation kind turns up, in a long mixed run. */
std::string SeedInput(uint32_t state, size_t length)
{
    std::string input;
    for (size_t i{0}; i < length; ++i) {
        state = state * 1103515245 + 12345;
        input.push_back(static_cast<char>(state >> 24));
    }
    return input;
}

} // namespace

FUZZ_TARGET(txgraph, .seeds = {SeedInput(1, 400), SeedInput(2, 1200), SeedInput(3, 2000), SeedInput(4, 2000)})
{
    fuzz::DataProvider provider{buffer};
    Harness{provider}.Run();
}
