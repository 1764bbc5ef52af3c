#include <depgraph.h>

#include <test/util/cluster_linearize.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using test_util::DagShape;

/** Closes ancestor sets transitively by a naive fixed point. */
void CloseAncestors(std::vector<SetType>& anc, const SetType& positions)
{
    for (bool changed{true}; changed;) {
        changed = false;
        for (const DepGraphPos pos : positions) {
            SetType grown{anc[pos]};
            for (const DepGraphPos a : anc[pos]) grown |= anc[a];
            if (grown != anc[pos]) {
                anc[pos] = grown;
                changed = true;
            }
        }
    }
}

TEST(DepGraphTests, HolesAreReusedAndTheArrayShrinks)
{
    DependencyGraph graph;
    for (int i{0}; i < 4; ++i) EXPECT_EQ(graph.InsertTx({i, 1}), DepGraphPos(i));
    graph.AddParents(SetType::Singleton(0), 2);
    graph.AddParents(SetType::Singleton(2), 3);

    graph.RemoveTxs(SetType::Singleton(2));
    EXPECT_EQ(graph.PositionRange(), 4u);
    EXPECT_EQ(graph.TxCount(), 3u);
    // What 3 inherited through 2 stays: removal keeps the other relations as they were.
    EXPECT_EQ(graph.Ancestors(3), SetType::Singleton(0) | SetType::Singleton(3));
    EXPECT_EQ(graph.Descendants(0), SetType::Singleton(0) | SetType::Singleton(3));
    EXPECT_EQ(graph.DirectParents(3), SetType::Singleton(0));
    EXPECT_EQ(graph.InsertTx({7, 7}), 2u);
    EXPECT_EQ(graph.Ancestors(2), SetType::Singleton(2));
    EXPECT_EQ(graph.TxFeerate(2), (FeeFrac{7, 7}));

    graph.RemoveTxs(SetType::Singleton(3));
    EXPECT_EQ(graph.PositionRange(), 3u);
    graph.RemoveTxs(SetType::Singleton(1));
    EXPECT_EQ(graph.PositionRange(), 3u); // a hole inside stays
    EXPECT_EQ(graph.InsertTx({1, 1}), 1u);
    EXPECT_EQ(graph.InsertTx({1, 1}), 3u);
    graph.ShrinkToFit();
    EXPECT_EQ(graph.EntriesCapacity(), 4u);

    graph.RemoveTxs(graph.Positions());
    EXPECT_EQ(graph.PositionRange(), 0u);
    EXPECT_EQ(graph.InsertTx({}), 0u);
    graph.TxFeerate(0).fee = 5;
    EXPECT_EQ(graph.TxFeerate(0).fee, 5);
}

// Random insertions, dependencies and removals against a naive model of the
// ancestor relation (closed by fixed point, narrowed by removals): ancestor
// and descendant sets, direct parents (the transitive reduction), components
// and acyclicity.
TEST(DepGraphTests, OperationsMatchNaiveModel)
{
    std::mt19937_64 rng{7};
    for (int round{0}; round < 300; ++round) {
        DependencyGraph graph;
        std::vector<SetType> anc(64);
        std::vector<unsigned> rank(64); // edges only from lower to higher rank keep the graph acyclic
        unsigned next_rank{0};
        for (int op{0}; op < 150; ++op) {
            const uint64_t choice{rng() % 10};
            if (choice < 4 && graph.TxCount() < 64) {
                const DepGraphPos pos{graph.InsertTx(test_util::RandomFeerate(rng))};
                anc[pos] = SetType::Singleton(pos);
                rank[pos] = next_rank++;
            } else if (choice < 9 && graph.TxCount() > 1) {
                const std::vector<DepGraphPos> used(graph.Positions().begin(), graph.Positions().end());
                const DepGraphPos child{used[rng() % used.size()]};
                SetType parents;
                for (const DepGraphPos p : used) {
                    if (rank[p] < rank[child] && rng() % 4 == 0) parents.Set(p);
                }
                graph.AddParents(parents, child);
                anc[child] |= parents;
                CloseAncestors(anc, graph.Positions());
            } else if (graph.TxCount() > 0) {
                SetType del;
                for (const DepGraphPos p : graph.Positions()) {
                    if (rng() % 5 == 0) del.Set(p);
                }
                graph.RemoveTxs(del);
                for (DepGraphPos p{0}; p < 64; ++p) anc[p] -= del;
            }

            const SetType positions{graph.Positions()};
            ASSERT_TRUE(graph.IsAcyclic());
            ASSERT_TRUE(positions.None() || positions[graph.PositionRange() - 1]);
            ASSERT_EQ(graph.TxCount(), positions.Count());
            for (const DepGraphPos pos : positions) {
                SetType desc;
                for (const DepGraphPos d : positions) {
                    if (anc[d][pos]) desc.Set(d);
                }
                ASSERT_EQ(graph.Ancestors(pos), anc[pos]);
                ASSERT_EQ(graph.Descendants(pos), desc);
                // The reduction: ancestors not reachable through another ancestor.
                SetType reduced{anc[pos] - SetType::Singleton(pos)};
                for (const DepGraphPos a : anc[pos] - SetType::Singleton(pos)) reduced -= anc[a] - SetType::Singleton(a);
                ASSERT_EQ(graph.DirectParents(pos), reduced);
            }
            // The component of the lowest member, grown one undirected edge at a time.
            SetType within;
            for (const DepGraphPos p : positions) {
                if (rng() % 2 == 0) within.Set(p);
            }
            SetType component;
            if (within.Any()) component.Set(within.First());
            for (bool grew{true}; grew;) {
                grew = false;
                for (const DepGraphPos a : within - component) {
                    for (const DepGraphPos b : component) {
                        if (anc[a][b] || anc[b][a]) {
                            component.Set(a);
                            grew = true;
                            break;
                        }
                    }
                }
            }
            ASSERT_EQ(graph.ComponentOf(within), component);
            ASSERT_EQ(graph.IsConnected(within), component == within);
        }
    }
}

TEST(DepGraphTests, CyclesAreDetected)
{
    DependencyGraph graph;
    graph.InsertTx({1, 1});
    graph.InsertTx({1, 1});
    graph.AddParents(SetType::Singleton(0), 1);
    EXPECT_TRUE(graph.IsAcyclic());
    graph.AddParents(SetType::Singleton(1), 0); // callers never do this; the check must see it
    EXPECT_FALSE(graph.IsAcyclic());
}

TEST(DepGraphTests, ChunkingTable)
{
    struct Case {
        const char* name;
        std::vector<FeeFrac> feerates; // of positions 0..n-1
        std::vector<std::pair<DepGraphPos, DepGraphPos>> deps;
        std::vector<DepGraphPos> linearization;
        std::vector<TxSetInfo> chunks;
    };
    const auto set = [](std::initializer_list<DepGraphPos> members) {
        SetType s;
        for (const DepGraphPos m : members) s.Set(m);
        return s;
    };
    const std::vector<Case> cases{
        {"empty", {}, {}, {}, {}},
        {"rising fee rates: one chunk", {{1, 1}, {2, 1}, {3, 1}}, {}, {0, 1, 2}, {{set({0, 1, 2}), {6, 3}}}},
        {"equal fee rates: a chunk each",
         {{2, 1}, {4, 2}, {6, 3}},
         {},
         {0, 1, 2},
         {{set({0}), {2, 1}}, {set({1}), {4, 2}}, {set({2}), {6, 3}}}},
        {"equal parent and child stay apart",
         {{5, 5}, {3, 3}},
         {{0, 1}},
         {0, 1},
         {{set({0}), {5, 5}}, {set({1}), {3, 3}}}},
        {"child pays for parent",
         {{1, 10}, {50, 10}, {2, 1}},
         {{0, 1}},
         {0, 1, 2},
         {{set({0, 1}), {51, 20}}, {set({2}), {2, 1}}}},
        {"a later high rate swallows two chunks",
         {{8, 1}, {2, 1}, {30, 1}},
         {},
         {0, 1, 2},
         {{set({0, 1, 2}), {40, 3}}}},
        {"falling fee rates", {{3, 1}, {2, 1}, {1, 1}}, {}, {0, 1, 2},
         {{set({0}), {3, 1}}, {set({1}), {2, 1}}, {set({2}), {1, 1}}}},
    };
    for (const Case& c : cases) {
        DependencyGraph graph;
        for (const FeeFrac& f : c.feerates) graph.InsertTx(f);
        for (const auto& [parent, child] : c.deps) graph.AddParents(SetType::Singleton(parent), child);
        EXPECT_EQ(ChunkSets(graph, c.linearization), c.chunks) << c.name;
        EXPECT_EQ(ChunkFeerates(graph, c.linearization), test_util::Feerates(c.chunks)) << c.name;
    }
}

// Chunk fee rates never rise, and every chunk boundary lies on the upper hull
// of the linearization's prefix points.
TEST(DepGraphTests, ChunksFormTheUpperHull)
{
    std::mt19937_64 rng{11};
    for (int round{0}; round < 500; ++round) {
        const DagShape shape{test_util::ALL_DAG_SHAPES[round % 5]};
        const DependencyGraph graph{test_util::RandomDag(rng, shape, 1 + rng() % 64)};
        const std::vector<DepGraphPos> lin{test_util::RandomTopologicalOrder(rng, graph)};
        const std::vector<FeeFrac> chunks{ChunkFeerates(graph, lin)};
        for (size_t i{1}; i < chunks.size(); ++i) ASSERT_LE(ByRatio{chunks[i]}, ByRatio{chunks[i - 1]});
        // Every prefix lies on or below the chunk diagram.
        std::vector<FeeFrac> single;
        for (const DepGraphPos pos : lin) single.push_back(graph.TxFeerate(pos));
        const auto cmp{CompareFeerateDiagrams(chunks, single)};
        ASSERT_TRUE(cmp == 0 || cmp > 0);
    }
}

TEST(DepGraphTests, PostProcessingImprovesAndConnectsChunks)
{
    std::mt19937_64 rng{13};
    for (int round{0}; round < 1000; ++round) {
        const DagShape shape{test_util::ALL_DAG_SHAPES[round % 5]};
        const DependencyGraph graph{test_util::RandomDag(rng, shape, 1 + rng() % 64)};
        const std::vector<DepGraphPos> before{test_util::RandomTopologicalOrder(rng, graph)};
        std::vector<DepGraphPos> after{before};
        PostProcessLinearization(graph, after);
        ASSERT_TRUE(test_util::IsTopological(graph, after)) << test_util::DagShapeName(shape);
        const auto cmp{CompareFeerateDiagrams(ChunkFeerates(graph, after), ChunkFeerates(graph, before))};
        ASSERT_TRUE(cmp == 0 || cmp > 0);
        for (const TxSetInfo& chunk : ChunkSets(graph, after)) ASSERT_TRUE(graph.IsConnected(chunk.transactions));

        std::vector<DepGraphPos> again{after};
        PostProcessLinearization(graph, again);
        const auto cmp_again{CompareFeerateDiagrams(ChunkFeerates(graph, again), ChunkFeerates(graph, after))};
        ASSERT_TRUE(cmp_again == 0 || cmp_again > 0);
    }
}

TEST(DepGraphTests, PostProcessingMovesAnUnrelatedHighFeeForward)
{
    // 0 (low) and 1 (high) are unrelated; 2 is 0's child with a low rate.
    DependencyGraph graph;
    graph.InsertTx({1, 10});
    graph.InsertTx({100, 10});
    graph.InsertTx({1, 10});
    graph.AddParents(SetType::Singleton(0), 2);
    std::vector<DepGraphPos> lin{0, 2, 1};
    PostProcessLinearization(graph, lin);
    EXPECT_EQ(lin, (std::vector<DepGraphPos>{1, 0, 2}));
}

} // namespace
