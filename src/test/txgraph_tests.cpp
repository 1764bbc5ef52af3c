// The transaction graph on small hand-made cases: cluster transitions and
// their bookkeeping, handles, the lazy pipeline, trimming, the mining order
// and block builder, and staging. The model-based fuzz target covers random
// sequences; these pin the exact outcomes.
#include <test/util/check_failure.h>
#include <test/util/txgraph.h>
#include <txgraph.h>
#include <txgraph_impl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

using Level = TxGraph::Level;
using test_util::Ids;
using test_util::SortedIds;
using test_util::TestRef;
using txgraph::ClusterQuality;
using txgraph::TxGraphImpl;

constexpr uint64_t NO_SIZE_LIMIT{1'000'000};

TxGraphImpl& Impl(TxGraph& graph) { return static_cast<TxGraphImpl&>(graph); }

txgraph::EntryIndex EntryOf(const TxGraphImpl& graph, const TxGraph::Ref& ref)
{
    for (txgraph::EntryIndex idx{0}; idx < graph.m_entries.size(); ++idx) {
        if (graph.m_entries[idx].m_ref == &ref) return idx;
    }
    ADD_FAILURE() << "handle without entry";
    return 0;
}

const txgraph::Entry& EntryFor(const TxGraphImpl& graph, const TxGraph::Ref& ref)
{
    return graph.m_entries[EntryOf(graph, ref)];
}

txgraph::Cluster& MainClusterOf(TxGraphImpl& graph, const TxGraph::Ref& ref)
{
    return *EntryFor(graph, ref).m_locator[txgraph::MAIN_LEVEL].cluster;
}

/** A graph with handles 0..n-1 of the given fees and sizes, plus edges. */
struct Fixture {
    std::unique_ptr<TxGraph> graph;
    std::vector<std::unique_ptr<TestRef>> refs;

    explicit Fixture(uint32_t max_count = 64, uint64_t max_size = NO_SIZE_LIMIT, uint64_t good_enough = 75'000)
        : graph{test_util::MakeTestGraph(max_count, max_size, good_enough)}
    {
    }

    TestRef& Add(int64_t fee, int32_t size)
    {
        auto& ref{refs.emplace_back(std::make_unique<TestRef>(refs.size()))};
        graph->AddTx(*ref, {fee, size});
        return *ref;
    }
    void Edge(size_t parent, size_t child) { graph->AddTxDependency(*refs[parent], *refs[child]); }
    TestRef& operator[](size_t i) { return *refs[i]; }
    TxGraphImpl& impl() { return Impl(*graph); }
};

/** Every chunk the builder offers when everything is accepted; the whole order at once must agree. */
std::vector<std::vector<uint64_t>> MiningChunks(TxGraph& graph)
{
    std::vector<std::vector<uint64_t>> chunks;
    std::vector<uint64_t> order;
    {
        const auto builder{graph.MakeBlockBuilder()};
        while (const auto chunk{builder->CurrentChunk()}) {
            chunks.push_back(Ids(chunk->first));
            order.insert(order.end(), chunks.back().begin(), chunks.back().end());
            builder->AcceptChunk();
        }
    }
    EXPECT_EQ(Ids(graph.GetMainOrder()), order);
    return chunks;
}

TEST(TxGraphClusterTest, TwoTransactionClusterLosingOneBecomesProvenSingleton)
{
    Fixture f;
    f.Add(100, 10);
    f.Add(200, 10);
    f.Edge(0, 1);
    EXPECT_EQ(f.graph->GetTxCluster(f[0], Level::MAIN).size(), 2u);
    f.graph->RemoveTx(f[1]);
    EXPECT_EQ(f.graph->CountTxs(Level::MAIN), 1u); // applies the removal only
    EXPECT_EQ(MainClusterOf(f.impl(), f[0]).m_quality, ClusterQuality::MUST_SPLIT);
    f.graph->GetMainMemoryUse(); // splits
    const txgraph::Cluster& left{MainClusterOf(f.impl(), f[0])};
    EXPECT_EQ(left.m_quality, ClusterQuality::PROVEN_OPTIMAL);
    EXPECT_NE(dynamic_cast<const txgraph::SingletonClusterImpl*>(&left), nullptr);
    f.graph->CheckInvariants();
}

TEST(TxGraphClusterTest, SplitKeepsOrRebuildsByHoles)
{
    // 0 → 1, 0 → 2: removing the last position keeps the cluster object; removing a middle one rebuilds it.
    for (const size_t removed : {2u, 1u}) {
        Fixture f;
        for (int i{0}; i < 3; ++i) f.Add(100, 10);
        f.Edge(0, 1);
        f.Edge(0, 2);
        f.graph->GetTxCluster(f[0], Level::MAIN);
        const txgraph::Cluster* const before{&MainClusterOf(f.impl(), f[0])};
        const uint64_t sequence_before{before->m_sequence};
        f.graph->RemoveTx(f[removed]);
        f.graph->GetMainMemoryUse();
        auto& after{dynamic_cast<txgraph::GenericClusterImpl&>(MainClusterOf(f.impl(), f[0]))};
        const size_t kept{removed == 2 ? 1u : 2u};
        if (removed == 2) {
            EXPECT_EQ(&after, before);
            EXPECT_EQ(after.m_sequence, sequence_before);
            EXPECT_EQ(after.m_quality, ClusterQuality::MUST_IMPROVE);
        } else {
            EXPECT_NE(after.m_sequence, sequence_before);
            EXPECT_EQ(after.m_quality, ClusterQuality::MUST_IMPROVE);
        }
        EXPECT_EQ(after.m_depgraph.Positions(), SetType::Fill(2));
        // Old relative order: 0 first, then the survivor.
        EXPECT_EQ(after.m_mapping[after.m_linearization[0]], EntryOf(f.impl(), f[0]));
        EXPECT_EQ(after.m_mapping[after.m_linearization[1]], EntryOf(f.impl(), f[kept]));
        f.graph->CheckInvariants();
    }
}

TEST(TxGraphClusterTest, ChunkIndexCountsAndEqualFeeratePrefixes)
{
    // A chain whose chunks have fee rates 10, 10 and 5 and sizes 100, 200 and 50.
    Fixture f;
    f.Add(1000, 100);
    f.Add(2000, 200);
    f.Add(250, 50);
    f.Edge(0, 1);
    f.Edge(1, 2);
    ASSERT_EQ(MiningChunks(*f.graph), (std::vector<std::vector<uint64_t>>{{0}, {1}, {2}}));
    TxGraphImpl& g{f.impl()};
    EXPECT_EQ(EntryFor(g, f[0]).m_main_equal_feerate_chunk_prefix_size, 100);
    EXPECT_EQ(EntryFor(g, f[1]).m_main_equal_feerate_chunk_prefix_size, 300);
    EXPECT_EQ(EntryFor(g, f[2]).m_main_equal_feerate_chunk_prefix_size, 50);
    // A one-transaction chunk in the middle counts 1, the one-transaction last chunk -1.
    EXPECT_EQ(g.FindMainChunk(EntryFor(g, f[0]))->m_chunk_count, 1u);
    EXPECT_EQ(g.FindMainChunk(EntryFor(g, f[1]))->m_chunk_count, 1u);
    EXPECT_EQ(g.FindMainChunk(EntryFor(g, f[2]))->m_chunk_count, txgraph::NO_LIN_INDEX);
    // A two-transaction chunk is named by its last member.
    Fixture pair;
    pair.Add(1, 10);
    pair.Add(1000, 10);
    pair.Edge(0, 1);
    pair.graph->GetLowestMainChunk();
    EXPECT_EQ(pair.impl().FindMainChunk(EntryFor(pair.impl(), pair[0])), nullptr);
    EXPECT_EQ(pair.impl().FindMainChunk(EntryFor(pair.impl(), pair[1]))->m_chunk_count, 2u);
}

TEST(TxGraphClusterTest, ChunksWaitForTheIndexUntilTheOrderIsRead)
{
    Fixture f;
    f.Add(100, 10);
    f.Add(300, 10);
    f.Edge(0, 1);
    f.Add(50, 10);
    f.Add(70, 10);
    TxGraphImpl& g{f.impl()};
    // The child's own chunk came and went with the merge; what is left waits outside the tree.
    EXPECT_EQ(f.graph->GetTxMainChunkFeerate(f[1]), FeePerWeight(400, 20));
    EXPECT_TRUE(g.m_main_chunkindex.empty());
    EXPECT_EQ(g.CountMainChunks(), 3u);
    EXPECT_EQ(f.graph->GetMainMemoryUse(), 4 * 80u + g.m_main_clusterset.m_cluster_usage + 3 * 64u);
    f.graph->CheckInvariants();
    // A handle dies: the entry renumbered into its slot takes its waiting chunk along.
    f.refs[0].reset();
    EXPECT_EQ(f.graph->CountTxs(Level::MAIN), 3u);
    EXPECT_EQ(EntryOf(g, f[3]), 0u);
    ASSERT_NE(g.FindMainChunk(EntryFor(g, f[3])), nullptr);
    EXPECT_EQ(g.FindMainChunk(EntryFor(g, f[3]))->m_last_tx, 0u);
    f.graph->CheckInvariants();
    EXPECT_EQ(MiningChunks(*f.graph), (std::vector<std::vector<uint64_t>>{{1}, {3}, {2}}));
    EXPECT_EQ(g.m_main_chunkindex.size(), 3u);
    EXPECT_TRUE(g.m_queued_chunks.empty());
    f.graph->CheckInvariants();
}

TEST(TxGraphClusterTest, WithdrawnChunksDoNotPileUpInTheQueue)
{
    // Pairs merged one after the other leave a withdrawn slot each; the queue keeps to its live chunks.
    Fixture f;
    for (size_t pair{0}; pair < 1000; ++pair) {
        f.Add(100, 10);
        f.Add(300, 10);
        f.Edge(2 * pair, 2 * pair + 1);
        f.graph->GetTxMainChunkFeerate(f[2 * pair + 1]);
        EXPECT_LE(f.impl().m_queued_chunks.size(), 2 * f.impl().CountMainChunks() + 64);
    }
    EXPECT_EQ(f.impl().CountMainChunks(), 1000u);
    f.graph->CheckInvariants();
    EXPECT_EQ(f.graph->GetLowestMainChunk().second, FeePerWeight(400, 20));
    f.graph->CheckInvariants();
}

TEST(TxGraphClusterTest, MemoryEstimates)
{
    Fixture f;
    f.Add(100, 10);
    // One transaction: entry 80 + singleton 72 + one chunk-index node 64.
    EXPECT_EQ(f.graph->GetMainMemoryUse(), 80u + 72u + 64u);
    EXPECT_EQ(MainClusterOf(f.impl(), f[0]).GetMemoryUse(), 72u);
    f.Add(100, 10);
    f.Add(100, 10);
    f.Edge(0, 1);
    f.Edge(0, 2);
    f.graph->GetLowestMainChunk();
    // Three slots in each array: 136 + 32 + 32 + 112.
    EXPECT_EQ(MainClusterOf(f.impl(), f[0]).GetMemoryUse(), 312u);
    EXPECT_EQ(f.graph->GetMainMemoryUse(), 3 * 80u + 312u + 64u * f.impl().CountMainChunks());
    f.graph->CheckInvariants();
}

TEST(TxGraphClusterTest, MergeOfLargerIntoSmallerKeepsTargetFirst)
{
    Fixture f;
    for (int i{0}; i < 5; ++i) f.Add(100, 10);
    f.Edge(0, 1); // target-to-be: 2 transactions
    f.Edge(2, 3);
    f.Edge(2, 4); // 3 transactions
    f.graph->GetTxCluster(f[0], Level::MAIN);
    f.graph->GetTxCluster(f[2], Level::MAIN);
    txgraph::Cluster* const small{&MainClusterOf(f.impl(), f[0])};
    auto& large{dynamic_cast<txgraph::GenericClusterImpl&>(MainClusterOf(f.impl(), f[2]))};
    small->Merge(f.impl(), txgraph::MAIN_LEVEL, large);
    const auto& merged{dynamic_cast<txgraph::GenericClusterImpl&>(*small)};
    ASSERT_EQ(merged.m_linearization.size(), 5u);
    EXPECT_EQ(merged.m_mapping[merged.m_linearization[0]], EntryOf(f.impl(), f[0]));
    EXPECT_EQ(merged.m_mapping[merged.m_linearization[1]], EntryOf(f.impl(), f[1]));
    const DepGraphPos pos2{EntryFor(f.impl(), f[2]).m_locator[0].index};
    const DepGraphPos pos4{EntryFor(f.impl(), f[4]).m_locator[0].index};
    EXPECT_EQ(EntryFor(f.impl(), f[4]).m_locator[0].cluster, small);
    EXPECT_TRUE(merged.m_depgraph.Ancestors(pos4)[pos2]);
    EXPECT_EQ(f.impl().FindMainChunk(EntryFor(f.impl(), f[4])), nullptr);
    f.graph.reset(); // the graph's lists still hold the drained cluster: no further use
}

TEST(TxGraphClusterTest, TrimDataChainsTheLinearization)
{
    Fixture f;
    for (int i{0}; i < 3; ++i) f.Add(100, 10 + i);
    f.Edge(0, 1);
    f.Edge(1, 2);
    f.graph->GetTxCluster(f[0], Level::MAIN);
    std::vector<txgraph::TrimCandidate> cands;
    std::vector<txgraph::EntryPair> deps;
    EXPECT_EQ(MainClusterOf(f.impl(), f[0]).CollectTrimData(cands, deps), 33u);
    const auto idx = [&](size_t i) { return EntryOf(f.impl(), f[i]); };
    EXPECT_EQ(deps, (std::vector<txgraph::EntryPair>{{idx(0), idx(1)}, {idx(1), idx(2)}}));
    ASSERT_EQ(cands.size(), 3u);
    EXPECT_EQ(cands[1].tx_size, 11u);
    // Refs from index 1, two of them, reach the end; one from index 0 does not.
    std::vector<TxGraph::Ref*> two(2), one(1);
    EXPECT_TRUE(MainClusterOf(f.impl(), f[0]).FillClusterRefs(f.impl(), two, 1));
    EXPECT_EQ(Ids(two), (std::vector<uint64_t>{1, 2}));
    EXPECT_FALSE(MainClusterOf(f.impl(), f[0]).FillClusterRefs(f.impl(), one, 0));
}

TEST(TxGraphClusterTest, UnchangedFeeAndProvenClusterAreNoOps)
{
    Fixture f;
    f.Add(100, 10);
    f.Add(300, 10);
    f.Edge(0, 1);
    f.graph->DoLinearizationWork(1'000'000);
    txgraph::Cluster& cluster{MainClusterOf(f.impl(), f[0])};
    ASSERT_EQ(cluster.m_quality, ClusterQuality::PROVEN_OPTIMAL);
    EXPECT_EQ(cluster.ImproveLinearization(f.impl(), txgraph::MAIN_LEVEL, 1'000'000), std::make_pair(uint64_t{0}, false));
    const txgraph::ChunkData* const chunk_before{f.impl().FindMainChunk(EntryFor(f.impl(), f[1]))};
    f.graph->SetTxFee(f[0], 100);
    EXPECT_EQ(cluster.m_quality, ClusterQuality::PROVEN_OPTIMAL);
    EXPECT_EQ(f.impl().FindMainChunk(EntryFor(f.impl(), f[1])), chunk_before);
    f.graph->SetTxFee(f[0], 101);
    EXPECT_EQ(cluster.m_quality, ClusterQuality::MUST_IMPROVE);
    f.graph->CheckInvariants();
}

TEST(TxGraphRefTest, MovedHandleKeepsWorking)
{
    Fixture f;
    f.Add(100, 10);
    auto moved{std::make_unique<TestRef>(std::move(f[0]))};
    f.refs[0].reset(); // the moved-from handle is unbound: destroying it removes nothing
    EXPECT_TRUE(f.graph->ContainsTx(*moved, Level::MAIN));
    EXPECT_EQ(f.graph->GetTxFeerate(*moved), FeePerWeight(100, 10));
    EXPECT_EQ(Ids(f.graph->GetTxCluster(*moved, Level::MAIN)), (std::vector<uint64_t>{0}));
    f.graph->CheckInvariants();
    moved.reset();
    EXPECT_EQ(f.graph->CountTxs(Level::MAIN), 0u);
    f.graph->CheckInvariants();
}

TEST(TxGraphRefTest, QueriesFollowAHandleRenumberedByTheirOwnCleanUp)
{
    // B is the last entry; the removal of its parent X, whose handle is gone, runs inside the query,
    // splits their cluster and compacts the entries, moving B into X's slot. Each query must find B
    // where it lives afterwards.
    using Query = std::function<void(Fixture&)>;
    const std::vector<std::pair<const char*, Query>> queries{
        {"ContainsTx", [](Fixture& f) { EXPECT_TRUE(f.graph->ContainsTx(f[2], Level::MAIN)); }},
        {"GetTxFeerate", [](Fixture& f) { EXPECT_EQ(f.graph->GetTxFeerate(f[2]), FeePerWeight(300, 10)); }},
        {"GetTxMainChunkFeerate",
         [](Fixture& f) { EXPECT_EQ(f.graph->GetTxMainChunkFeerate(f[2]), FeePerWeight(300, 10)); }},
        {"GetTxCluster",
         [](Fixture& f) { EXPECT_EQ(Ids(f.graph->GetTxCluster(f[2], Level::MAIN)), (std::vector<uint64_t>{2})); }},
        {"CompareMainOrder", [](Fixture& f) { EXPECT_TRUE(f.graph->CompareMainOrder(f[0], f[2]) > 0); }},
    };
    for (const auto& [name, query] : queries) {
        SCOPED_TRACE(name);
        Fixture f;
        f.Add(100, 10);
        f.Add(200, 10);
        f.Add(300, 10);
        f.Edge(1, 2);
        f.graph->GetLowestMainChunk();
        f.graph->RemoveTx(f[1]);
        f.refs[1].reset();
        query(f);
        EXPECT_EQ(f.impl().m_entries.size(), 2u);
        f.graph->CheckInvariants();
    }
}

TEST(TxGraphRefTest, GraphDestroyedBeforeItsHandles)
{
    Fixture f;
    f.Add(100, 10);
    f.Add(100, 10);
    f.Edge(0, 1);
    f.graph.reset();
    // Unbound now: every operation on another graph treats them as absent, destruction touches nothing.
    auto other{test_util::MakeTestGraph(64, NO_SIZE_LIMIT)};
    EXPECT_FALSE(other->ContainsTx(f[0], Level::MAIN));
    EXPECT_TRUE(other->GetTxCluster(f[1], Level::MAIN).empty());
    f.refs.clear();
}

TEST(TxGraphRefTest, HandlesDestroyedInRandomOrderKeepNamingTheirOwnTransactions)
{
    std::mt19937_64 rng{28};
    for (int round{0}; round < 20; ++round) {
        Fixture f;
        constexpr int COUNT{40};
        for (int i{0}; i < COUNT; ++i) f.Add(1000 + i, 10 + i);
        for (int i{1}; i < COUNT; ++i) {
            if (rng() % 3 == 0) f.Edge(rng() % i, i);
        }
        if (round % 2 == 0) f.graph->GetLowestMainChunk();
        std::vector<size_t> order(COUNT);
        for (size_t i{0}; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i{0}; i < COUNT / 2; ++i) f.refs[order[i]].reset();
        f.graph->CheckInvariants();
        EXPECT_EQ(f.graph->CountTxs(Level::MAIN), COUNT / 2u);
        f.graph->GetMainMemoryUse(); // with no removal or edge left pending, entries are compacted
        EXPECT_EQ(f.impl().m_entries.size(), COUNT / 2u);
        for (const auto& ref : f.refs) {
            if (!ref) continue;
            EXPECT_EQ(f.graph->GetTxFeerate(*ref), FeePerWeight(1000 + ref->id, 10 + ref->id));
        }
        f.graph->CheckInvariants();
    }
}

TEST(TxGraphTest, OversizedAddIsKnownAtOnce)
{
    Fixture f{64, 1000};
    f.Add(100, 1000);
    EXPECT_FALSE(f.graph->IsOversized(Level::TOPMOST));
    f.Add(100, 1001);
    EXPECT_TRUE(f.impl().m_main_clusterset.m_oversized == true);
    EXPECT_FALSE(f.impl().m_main_clusterset.m_grouping.has_value());
    EXPECT_TRUE(f.graph->IsOversized(Level::TOPMOST));
    EXPECT_FALSE(f.impl().m_main_clusterset.m_grouping.has_value()); // answered without grouping
    // Trimming a group of only that singleton removes exactly it.
    EXPECT_EQ(Ids(f.graph->TrimOversized()), (std::vector<uint64_t>{1}));
    EXPECT_FALSE(f.graph->IsOversized(Level::TOPMOST));
    EXPECT_EQ(f.graph->CountTxs(Level::MAIN), 1u);
    f.graph->CheckInvariants();
}

TEST(TxGraphTest, NoOpsOnAbsentOrRepeatedTransactions)
{
    Fixture f;
    f.Add(100, 10);
    f.Add(100, 10);
    TestRef unbound{99};
    f.graph->AddTxDependency(f[0], f[0]);
    f.graph->AddTxDependency(f[0], unbound);
    EXPECT_TRUE(f.impl().m_main_clusterset.m_pending_deps.empty());
    f.graph->OpenStaging();
    f.graph->RemoveTx(f[1]);
    EXPECT_FALSE(f.graph->ContainsTx(f[1], Level::TOPMOST));
    f.graph->RemoveTx(f[1]); // already gone at staging
    EXPECT_TRUE(f.impl().m_staging_clusterset->m_pending_removals.empty());
    EXPECT_TRUE(f.graph->ContainsTx(f[1], Level::MAIN));
    // The top count includes inherited main transactions, without the one removed here.
    EXPECT_EQ(f.graph->CountTxs(Level::TOPMOST), 1u);
    EXPECT_EQ(f.graph->CountTxs(Level::MAIN), 2u);
    f.graph->CheckInvariants();
}

TEST(TxGraphTest, FeeChangeOfInheritedTransactionTouchesMainOnly)
{
    Fixture f;
    f.Add(100, 10);
    f.Add(100, 10);
    f.Edge(0, 1);
    f.graph->GetLowestMainChunk();
    f.graph->OpenStaging();
    f.graph->SetTxFee(f[1], 500);
    for (const auto& list : f.impl().m_staging_clusterset->m_clusters) EXPECT_TRUE(list.empty());
    EXPECT_EQ(f.graph->GetTxFeerate(f[1]), FeePerWeight(500, 10));
    EXPECT_EQ(MainClusterOf(f.impl(), f[1]).m_quality, ClusterQuality::MUST_IMPROVE);
    f.graph->CheckInvariants();
}

TEST(TxGraphPipelineTest, EdgeToRemovedChildDisappearsAtGrouping)
{
    Fixture f;
    f.Add(100, 10);
    f.Add(100, 10);
    f.Edge(0, 1);
    f.graph->RemoveTx(f[1]);
    EXPECT_EQ(f.impl().m_main_clusterset.m_pending_deps.size(), 1u);
    EXPECT_FALSE(f.graph->IsOversized(Level::MAIN));
    EXPECT_TRUE(f.impl().m_main_clusterset.m_pending_deps.empty());
    EXPECT_EQ(Ids(f.graph->GetTxCluster(f[0], Level::MAIN)), (std::vector<uint64_t>{0}));
    f.graph->CheckInvariants();
}

TEST(TxGraphPipelineTest, TrimRetainsInDecreasingChunkFeerate)
{
    // Two chains joined by a pending edge into a group of 4 with room for 3.
    Fixture f{3};
    f.Add(100, 10); // 0: rate 10
    f.Add(10, 10);  // 1: rate 1, child of 0
    f.Add(50, 10);  // 2: rate 5, joined to 0
    f.Add(20, 10);  // 3: rate 2, child of 2
    f.Edge(0, 1);
    f.Edge(2, 3);
    f.graph->GetTxCluster(f[0], Level::MAIN);
    f.graph->GetTxCluster(f[2], Level::MAIN);
    f.Edge(0, 2);
    EXPECT_TRUE(f.graph->IsOversized(Level::MAIN));
    EXPECT_EQ(Ids(f.graph->TrimOversized()), (std::vector<uint64_t>{1}));
    EXPECT_FALSE(f.graph->IsOversized(Level::MAIN));
    EXPECT_EQ(SortedIds(f.graph->GetTxCluster(f[0], Level::MAIN)), (std::vector<uint64_t>{0, 2, 3}));
    f.graph->CheckInvariants();
}

TEST(TxGraphPipelineTest, LinearizationWorkBudgets)
{
    Fixture f{64, NO_SIZE_LIMIT, 0}; // every relinearization counts as good enough
    for (int i{0}; i < 4; ++i) f.Add(100 * (i + 1), 10);
    for (int i{1}; i < 4; ++i) f.Edge(0, i);
    f.graph->GetTxCluster(f[0], Level::MAIN);
    ASSERT_EQ(MainClusterOf(f.impl(), f[0]).m_quality, ClusterQuality::GOOD_ENOUGH);
    EXPECT_FALSE(f.graph->DoLinearizationWork(0));
    {
        // A live builder keeps the work off main: nothing left where it may look.
        const auto builder{f.graph->MakeBlockBuilder()};
        EXPECT_TRUE(f.graph->DoLinearizationWork(1'000'000));
        EXPECT_EQ(MainClusterOf(f.impl(), f[0]).m_quality, ClusterQuality::GOOD_ENOUGH);
    }
    EXPECT_TRUE(f.graph->DoLinearizationWork(1'000'000));
    EXPECT_EQ(MainClusterOf(f.impl(), f[0]).m_quality, ClusterQuality::PROVEN_OPTIMAL);
    EXPECT_TRUE(f.graph->DoLinearizationWork(0));
}

TEST(TxGraphOrderTest, EmptyMain)
{
    Fixture f;
    const auto [chunk, feerate]{f.graph->GetLowestMainChunk()};
    EXPECT_TRUE(chunk.empty());
    EXPECT_EQ(feerate, FeePerWeight{});
    const auto builder{f.graph->MakeBlockBuilder()};
    EXPECT_FALSE(builder->CurrentChunk());
    builder->AcceptChunk();
    builder->RejectChunk();
    EXPECT_FALSE(builder->CurrentChunk());
}

TEST(TxGraphOrderTest, ParentFirstInBuilderChildFirstAsLowest)
{
    Fixture f;
    f.Add(10, 10);   // parent, rate 1
    f.Add(1000, 10); // child, rate 100
    f.Edge(0, 1);
    EXPECT_EQ(MiningChunks(*f.graph), (std::vector<std::vector<uint64_t>>{{0, 1}}));
    const auto [lowest, feerate]{f.graph->GetLowestMainChunk()};
    EXPECT_EQ(Ids(lowest), (std::vector<uint64_t>{1, 0}));
    EXPECT_EQ(feerate, FeePerWeight(1010, 20));
    EXPECT_TRUE(f.graph->CompareMainOrder(f[0], f[1]) < 0);
    EXPECT_TRUE(f.graph->CompareMainOrder(f[1], f[1]) == 0);
}

TEST(TxGraphOrderTest, TiesFollowPrefixThenFallbackOrder)
{
    Fixture f;
    f.Add(100, 10); // 0: equal rate, equal size to 1, in another cluster
    f.Add(100, 10); // 1
    f.Add(200, 20); // 2: equal rate, larger
    f.Add(100, 10); // 3: parent of 4 at the same rate: two chunks, 3's prefix smaller
    f.Add(100, 10); // 4
    f.Edge(3, 4);
    // All at one rate. Prefix sizes 10 for 0, 1 and 3, then 20 for 2 and 4; across clusters the smaller id first.
    EXPECT_EQ(MiningChunks(*f.graph), (std::vector<std::vector<uint64_t>>{{0}, {1}, {3}, {2}, {4}}));
    EXPECT_TRUE(f.graph->CompareMainOrder(f[0], f[1]) < 0);
    EXPECT_TRUE(f.graph->CompareMainOrder(f[4], f[3]) > 0);
}

TEST(TxGraphOrderTest, MovedHandlesKeepTheirChunksInPlace)
{
    // All tied but for the fallback order, which the index reaches through the handles.
    Fixture f;
    for (int i{0}; i < 3; ++i) f.Add(100, 10);
    f.graph->GetLowestMainChunk();
    f.Add(100, 10);
    // One indexed chunk and one still waiting lose their handles' old addresses.
    f.refs[1] = std::make_unique<TestRef>(std::move(f[1]));
    f.refs[3] = std::make_unique<TestRef>(std::move(f[3]));
    f.graph->CheckInvariants();
    f.Add(100, 10);
    EXPECT_EQ(MiningChunks(*f.graph), (std::vector<std::vector<uint64_t>>{{0}, {1}, {2}, {3}, {4}}));
    f.graph->CheckInvariants();
}

TEST(TxGraphOrderTest, RejectSkipsTheRestOfTheCluster)
{
    Fixture f;
    f.Add(300, 10); // 0 → 1 → 2 at falling rates: three chunks
    f.Add(200, 10);
    f.Add(100, 10);
    f.Add(250, 10); // 3: between the first and second chunk
    f.Add(50, 10);  // 4: last singleton
    f.Edge(0, 1);
    f.Edge(1, 2);
    ASSERT_EQ(MiningChunks(*f.graph), (std::vector<std::vector<uint64_t>>{{0}, {3}, {1}, {2}, {4}}));
    const auto builder{f.graph->MakeBlockBuilder()};
    ASSERT_EQ(Ids(builder->CurrentChunk()->first), (std::vector<uint64_t>{0}));
    builder->RejectChunk();
    ASSERT_EQ(Ids(builder->CurrentChunk()->first), (std::vector<uint64_t>{3}));
    builder->RejectChunk(); // a lone final chunk excludes nothing further
    ASSERT_EQ(Ids(builder->CurrentChunk()->first), (std::vector<uint64_t>{4}));
    builder->AcceptChunk();
    EXPECT_FALSE(builder->CurrentChunk());
}

TEST(TxGraphStagingTest, OpenThenDropLeavesMainIdentical)
{
    Fixture f;
    for (int i{0}; i < 6; ++i) f.Add(100 * (i % 3 + 1), 10 + i);
    f.Edge(0, 1);
    f.Edge(1, 2);
    f.Edge(3, 4);
    f.graph->GetLowestMainChunk();
    TxGraphImpl& g{f.impl()};
    const auto dump = [&] {
        std::vector<std::pair<uint64_t, std::vector<uint64_t>>> clusters;
        for (const auto& list : g.m_main_clusterset.m_clusters) {
            for (const auto& cluster : list) {
                std::vector<TxGraph::Ref*> refs(cluster->GetTxCount());
                cluster->FillClusterRefs(g, refs, 0);
                clusters.emplace_back(cluster->m_sequence, Ids(refs));
            }
        }
        std::vector<std::pair<txgraph::EntryIndex, txgraph::LinearizationIndex>> chunks;
        g.IndexQueuedChunks();
        for (const auto& chunk : g.m_main_chunkindex) chunks.emplace_back(chunk.m_last_tx, chunk.m_chunk_count);
        std::sort(clusters.begin(), clusters.end());
        return std::make_pair(clusters, chunks);
    };
    const auto before{dump()};
    f.graph->OpenStaging();
    f.graph->DropStaging();
    EXPECT_EQ(dump(), before);
    // With changes in between too: a removal clones at staging only, an added transaction vanishes.
    f.graph->OpenStaging();
    f.graph->RemoveTx(f[1]);
    TestRef& staged{f.Add(5, 5)};
    f.Edge(0, 6);
    EXPECT_EQ(f.graph->CountTxs(Level::TOPMOST), 6u);
    EXPECT_EQ(dump(), before);
    f.graph->DropStaging();
    EXPECT_EQ(dump(), before);
    EXPECT_FALSE(f.graph->ContainsTx(staged, Level::TOPMOST));
    EXPECT_LT(EntryOf(g, staged), g.m_entries.size()); // still bound to its entry
    f.graph->CheckInvariants();
    f.refs.back().reset(); // its entry is compacted away
    EXPECT_EQ(g.m_entries.size(), 6u);
    f.graph->CheckInvariants();
}

TEST(TxGraphStagingTest, CommitReplacesOnlyTheTouchedCluster)
{
    Fixture f;
    for (int i{0}; i < 4; ++i) f.Add(100, 10);
    f.Edge(0, 1);
    f.Edge(2, 3);
    f.graph->GetLowestMainChunk();
    const uint64_t untouched{MainClusterOf(f.impl(), f[2]).m_sequence};
    const uint64_t touched{MainClusterOf(f.impl(), f[0]).m_sequence};
    f.graph->OpenStaging();
    f.graph->RemoveTx(f[1]);
    f.graph->CommitStagingChanges();
    EXPECT_FALSE(f.graph->ContainsTx(f[1], Level::MAIN));
    EXPECT_EQ(MainClusterOf(f.impl(), f[2]).m_sequence, untouched);
    EXPECT_NE(MainClusterOf(f.impl(), f[0]).m_sequence, touched);
    f.graph->CheckInvariants();
}

TEST(TxGraphStagingTest, HandleDestroyedDuringStaging)
{
    Fixture f{64, 100};
    f.Add(100, 10);
    f.Add(100, 200); // oversized: main knows it
    EXPECT_TRUE(f.graph->IsOversized(Level::MAIN));
    f.graph->OpenStaging();
    f.refs[1].reset();
    EXPECT_EQ(f.graph->CountTxs(Level::TOPMOST), 1u);
    EXPECT_EQ(f.graph->CountTxs(Level::MAIN), 1u);
    f.graph->DropStaging();
    EXPECT_FALSE(f.graph->IsOversized(Level::MAIN)); // re-evaluated once staging is gone
    f.graph->CheckInvariants();
}

TEST(TxGraphStagingTest, ChunkFeeratesAndClusterCounts)
{
    Fixture f;
    f.Add(100, 10);
    f.graph->OpenStaging();
    TestRef& lone{f.Add(300, 10)};
    const auto [main_chunks, staging_chunks]{f.graph->GetMainStagingChunkFeerates()};
    EXPECT_TRUE(main_chunks.empty());
    EXPECT_EQ(staging_chunks, (std::vector<FeeFrac>{{300, 10}}));
    f.graph->CommitStagingChanges();
    EXPECT_TRUE(f.graph->ContainsTx(lone, Level::MAIN));

    Fixture g;
    for (int i{0}; i < 4; ++i) g.Add(100, 10);
    g.Edge(0, 1);
    g.Edge(0, 2);
    g.graph->GetLowestMainChunk();
    g.graph->OpenStaging();
    g.graph->RemoveTx(g[2]); // clones the cluster of 0, 1 and 2
    const TxGraph::Ref* both[]{&g[0], &g[1]};
    const TxGraph::Ref* with_other[]{&g[0], &g[1], &g[3]};
    EXPECT_EQ(g.graph->CountClustersOf(both, Level::TOPMOST), 1u);
    EXPECT_EQ(g.graph->CountClustersOf(both, Level::MAIN), 1u);
    EXPECT_EQ(g.graph->CountClustersOf(with_other, Level::TOPMOST), 2u);
    const auto [before, after]{g.graph->GetMainStagingChunkFeerates()};
    FeeFrac sum_before, sum_after;
    for (const FeeFrac& c : before) sum_before += c;
    for (const FeeFrac& c : after) sum_after += c;
    EXPECT_EQ(sum_before, FeeFrac(300, 30));
    EXPECT_EQ(sum_after, FeeFrac(200, 20));
    g.graph->CheckInvariants();
}

TEST(TxGraphCallerErrorTest, StagingMisuseAndBuilderLifetimeAreHardErrors)
{
    Fixture f;
    f.Add(100, 10);
    EXPECT_TRUE(test::FailsAssertion("m_staging_clusterset", [&] { f.graph->DropStaging(); }));
    EXPECT_TRUE(test::FailsAssertion("m_staging_clusterset", [&] { f.graph->CommitStagingChanges(); }));
    EXPECT_TRUE(test::FailsAssertion("m_staging_clusterset", [&] { f.graph->GetMainStagingChunkFeerates(); }));
    f.graph->OpenStaging();
    EXPECT_TRUE(test::FailsAssertion("!m_staging_clusterset", [&] { f.graph->OpenStaging(); }));
    f.graph->DropStaging();
    {
        const auto builder{f.graph->MakeBlockBuilder()};
        TestRef extra{7};
        EXPECT_TRUE(test::FailsAssertion("m_builder_count == 0", [&] { f.graph->AddTx(extra, {1, 1}); }));
        EXPECT_TRUE(test::FailsAssertion("m_builder_count == 0", [&] { f.graph->RemoveTx(f[0]); }));
        EXPECT_TRUE(test::FailsAssertion("m_builder_count == 0", [&] { f.graph->SetTxFee(f[0], 5); }));
        // Staging may change meanwhile.
        f.graph->OpenStaging();
        f.graph->RemoveTx(f[0]);
        EXPECT_TRUE(test::FailsAssertion("m_builder_count == 0", [&] { f.graph->CommitStagingChanges(); }));
        f.graph->DropStaging();
        EXPECT_DEATH(f.refs[0].reset(), "m_builder_count == 0");
    }
    f.graph->CheckInvariants();
}

} // namespace
