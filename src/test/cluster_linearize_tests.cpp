#include <cluster_linearize.h>
#include <linearization_rng.h>

#include <test/util/cluster_linearize.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace {

using test_util::DagShape;

constexpr uint64_t UNLIMITED{std::numeric_limits<uint64_t>::max()};

/** Ties broken by position, lower first. */
constexpr auto ByPosition = [](DepGraphPos a, DepGraphPos b) { return a <=> b; };

// Expected values computed separately from the generator's formulas
// (SplitMix64 seeding, xoroshiro128++ steps, bit buffer, rejection).
TEST(LinearizationRngTests, KnownOutputs)
{
    LinearizationRng zero{0};
    EXPECT_EQ(zero.Next64(), 0x6f68e1e7e2646ee1u);
    EXPECT_EQ(zero.Next64(), 0xbf971b7f454094adu);
    EXPECT_EQ(zero.Next64(), 0x48f2de556f30de38u);
    LinearizationRng other{0x0123456789abcdef};
    EXPECT_EQ(other.Next64(), 0x2abfea6a9af18078u);
    EXPECT_EQ(other.Next64(), 0x2132616b35565259u);
}

TEST(LinearizationRngTests, TakeBitsCarriesBitsOver)
{
    // Seed 7 gives 0xa1447cc14118de07, 0x1ea857a7c6ab040a, 0x63681fe2faa9123c.
    LinearizationRng rng{7};
    EXPECT_EQ(rng.TakeBits(0), 0u);                    // consumes nothing, draws nothing
    EXPECT_EQ(rng.TakeBits(5), 0x07u);                 // low 5 bits of the first draw, 59 kept
    EXPECT_EQ(rng.TakeBits(63), 0x550a23e60a08c6f0u);  // 59 kept bits, then 4 of the second draw
    EXPECT_EQ(rng.TakeBits(1), 0u);                    // 60 bits of the second draw kept
    EXPECT_EQ(rng.TakeBits(60), 0xf542bd3e355820u);    // exactly the kept bits
    EXPECT_EQ(rng.TakeBits(7), 0x1eu);                 // the third draw
    EXPECT_EQ(rng.TakeBits(0), 0u);
    EXPECT_EQ(rng.TakeBits(33), 0x1e2faa912u);

    // Next64 leaves the buffer alone.
    LinearizationRng a{7};
    LinearizationRng b{7};
    EXPECT_EQ(a.TakeBits(3), b.TakeBits(3));
    a.Next64();
    b.Next64();
    EXPECT_EQ(a.TakeBits(40), b.TakeBits(40));
}

TEST(LinearizationRngTests, UniformBelowRejects)
{
    // Seed 9: for 5, three-bit draws 5..7 are rejected; 1 draws nothing.
    LinearizationRng rng{9};
    const std::vector<std::pair<uint64_t, uint64_t>> draws{{1, 0}, {5, 3}, {5, 0}, {5, 3}, {64, 58}, {3, 1}, {1, 0}, {100, 79}};
    for (const auto& [range, value] : draws) EXPECT_EQ(rng.UniformBelow(range), value) << range;

    LinearizationRng spread{1};
    std::vector<int> counts(6);
    for (int i{0}; i < 60'000; ++i) ++counts[spread.UniformBelow(6)];
    for (const int c : counts) EXPECT_NEAR(c, 10'000, 500);
}

TEST(ClusterLinearizeTests, CostVectors)
{
    const DependencyGraph empty;
    for (const uint64_t max_cost : {uint64_t{5}, uint64_t{1000}, UNLIMITED}) {
        const LinearizationResult result{ComputeLinearization(empty, max_cost, 1, ByPosition)};
        EXPECT_TRUE(result.linearization.empty());
        EXPECT_TRUE(result.proven_optimal);
        EXPECT_EQ(result.cost, 4u);
    }
    const LinearizationResult none{ComputeLinearization(empty, 0, 1, ByPosition)};
    EXPECT_FALSE(none.proven_optimal);
    EXPECT_EQ(none.cost, 0u);
    EXPECT_FALSE(ComputeLinearization(empty, 4, 1, ByPosition).proven_optimal);

    DependencyGraph one;
    one.InsertTx({10, 100});
    struct Case {
        uint64_t max_cost;
        bool proven;
        uint64_t cost;
    };
    // 87 to build, 48 to become topological, 35 to optimize, 40 to minimize.
    const std::vector<Case> cases{
        {0, false, 135},   {135, false, 135}, {136, false, 170}, {170, false, 170}, {171, false, 210},
        {200, false, 210}, {210, false, 210}, {211, true, 210},  {UNLIMITED, true, 210},
    };
    for (const Case& c : cases) {
        const LinearizationResult result{ComputeLinearization(one, c.max_cost, 3, ByPosition)};
        EXPECT_EQ(result.linearization, std::vector<DepGraphPos>{0}) << c.max_cost;
        EXPECT_EQ(result.proven_optimal, c.proven) << c.max_cost;
        EXPECT_EQ(result.cost, c.cost) << c.max_cost;
    }
}

// An old order that merges too much, split again by the optimization. Its
// costs do not depend on the seed, traced by hand through the table:
// 269 to build (3 transactions, 2 parent relations); loading [0, 2, 1] merges
// 2 under 0 (29) and then 1 under both (41); optimization starts (13), its
// first step (5 + 33) splits {0, 1} from {2} (30), two more steps (5 + 25,
// 5 + 17) find nothing; minimization starts (36) and examines both chunks
// (33 + 22).
TEST(ClusterLinearizeTests, CostTraceThroughASplit)
{
    DependencyGraph graph;
    graph.InsertTx({0, 1});  // 0: parent of both
    graph.InsertTx({10, 1}); // 1
    graph.InsertTx({4, 1});  // 2
    graph.AddParents(SetType::Singleton(0), 1);
    graph.AddParents(SetType::Singleton(0), 2);
    const std::vector<DepGraphPos> old{0, 2, 1};
    struct Case {
        uint64_t max_cost;
        uint64_t cost;
        bool proven;
    };
    const std::vector<Case> cases{{0, 339, false}, {400, 420, false}, {460, 472, false}, {UNLIMITED, 563, true}};
    for (uint64_t seed{0}; seed < 10; ++seed) {
        for (const Case& c : cases) {
            const LinearizationResult result{ComputeLinearization(graph, c.max_cost, seed, ByPosition, old, true)};
            EXPECT_EQ(result.cost, c.cost) << c.max_cost;
            EXPECT_EQ(result.proven_optimal, c.proven) << c.max_cost;
            EXPECT_EQ(result.linearization, (std::vector<DepGraphPos>{0, 1, 2}));
        }
    }
}

TEST(ClusterLinearizeTests, SmallCases)
{
    // A parent paying less than its only child: parent first, one chunk.
    DependencyGraph cpfp;
    cpfp.InsertTx({1, 100});
    cpfp.InsertTx({500, 100});
    cpfp.AddParents(SetType::Singleton(0), 1);
    // Its cost, traced by hand through the table: 178 to build; 40 for two chunks, one merge of 29
    // (a partner examined, the pair merge, the activation) and 2 or 3 queue pops of 28, as the seed
    // orders the queue and picks the merge direction; 43 to find the forest optimal, 51 to find it minimal.
    std::set<uint64_t> costs;
    for (uint64_t seed{0}; seed < 20; ++seed) {
        for (const uint64_t max_cost : {uint64_t{0}, UNLIMITED}) {
            const LinearizationResult result{ComputeLinearization(cpfp, max_cost, seed, ByPosition)};
            EXPECT_EQ(result.linearization, (std::vector<DepGraphPos>{0, 1}));
            EXPECT_EQ(ChunkFeerates(cpfp, result.linearization), std::vector<FeeFrac>{FeeFrac(501, 200)});
            EXPECT_EQ(result.proven_optimal, max_cost == UNLIMITED);
            costs.insert(result.cost);
        }
    }
    EXPECT_EQ(costs, (std::set<uint64_t>{303, 331, 303 + 94, 331 + 94}));

    // Two unrelated equal transactions stay separate and follow the fallback order.
    DependencyGraph twins;
    twins.InsertTx({10, 10});
    twins.InsertTx({10, 10});
    const auto reversed = [](DepGraphPos a, DepGraphPos b) { return b <=> a; };
    for (uint64_t seed{0}; seed < 20; ++seed) {
        EXPECT_EQ(ComputeLinearization(twins, UNLIMITED, seed, ByPosition).linearization,
                  (std::vector<DepGraphPos>{0, 1}));
        EXPECT_EQ(ComputeLinearization(twins, UNLIMITED, seed, reversed).linearization,
                  (std::vector<DepGraphPos>{1, 0}));
    }

    // Equal rates, different sizes: the smaller goes first. Equal everything, no fallback preference: the higher position.
    DependencyGraph sizes;
    sizes.InsertTx({20, 20});
    sizes.InsertTx({10, 10});
    const auto indifferent = [](DepGraphPos, DepGraphPos) { return 0; };
    EXPECT_EQ(ComputeLinearization(sizes, UNLIMITED, 0, indifferent).linearization, (std::vector<DepGraphPos>{1, 0}));
    EXPECT_EQ(ComputeLinearization(twins, UNLIMITED, 0, indifferent).linearization, (std::vector<DepGraphPos>{1, 0}));
}

/** Runs one graph against the oracle with an unlimited budget. */
void CheckAgainstOracle(const DependencyGraph& graph, uint64_t seed)
{
    const LinearizationResult result{ComputeLinearization(graph, UNLIMITED, seed, ByPosition)};
    ASSERT_TRUE(result.proven_optimal);
    ASSERT_TRUE(test_util::IsTopological(graph, result.linearization));
    const std::vector<FeeFrac> optimal{test_util::Feerates(test_util::OptimalChunks(graph))};
    ASSERT_TRUE(CompareFeerateDiagrams(ChunkFeerates(graph, result.linearization), optimal) == 0);
    ASSERT_TRUE(test_util::ChunksAreMinimal(graph, result.linearization));
}

// Every DAG of up to 6 transactions (numbered so that dependencies run from
// lower to higher positions), under fee patterns full of equal fee rates.
TEST(ClusterLinearizeTests, EverySmallGraphIsOptimal)
{
    const std::vector<std::vector<FeeFrac>> patterns{
        {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 1}, {2, 2}, {3, 3}, {1, 2}, {2, 1}, {3, 1}},
        {{0, 1}, {5, 1}, {0, 1}, {5, 1}, {0, 1}, {5, 1}},
        {{3, 1}, {1, 1}, {4, 1}, {1, 1}, {5, 1}, {9, 1}},
        {{-2, 1}, {4, 2}, {0, 3}, {2, 1}, {6, 3}, {-1, 1}},
    };
    uint64_t seed{0};
    for (unsigned n{0}; n <= 6; ++n) {
        std::vector<std::pair<DepGraphPos, DepGraphPos>> pairs;
        for (DepGraphPos child{1}; child < n; ++child) {
            for (DepGraphPos parent{0}; parent < child; ++parent) pairs.emplace_back(parent, child);
        }
        for (uint32_t edges{0}; edges < (1u << pairs.size()); ++edges) {
            for (const auto& pattern : patterns) {
                DependencyGraph graph;
                for (unsigned i{0}; i < n; ++i) graph.InsertTx(pattern[i]);
                for (size_t e{0}; e < pairs.size(); ++e) {
                    if ((edges >> e) & 1) graph.AddParents(SetType::Singleton(pairs[e].first), pairs[e].second);
                }
                ASSERT_NO_FATAL_FAILURE(CheckAgainstOracle(graph, ++seed)) << "n=" << n << " edges=" << edges;
            }
        }
    }
}

TEST(ClusterLinearizeTests, RandomGraphsUpTo16AreOptimal)
{
    std::mt19937_64 rng{16};
    for (int round{0}; round < 1500; ++round) {
        const DagShape shape{test_util::ALL_DAG_SHAPES[round % 5]};
        const DependencyGraph graph{test_util::RandomDag(rng, shape, 1 + rng() % 16)};
        ASSERT_NO_FATAL_FAILURE(CheckAgainstOracle(graph, rng())) << test_util::DagShapeName(shape);
    }
}

// A bound on a phase start plus its first step on a graph of n
// transactions, from the cost table: a search, a split and at most n merges
// (each a partner choice over at most n chunks, a pair merge and an
// activation), with a failed partner choice ending each merge sequence.
uint64_t MaxStepCost(uint64_t n)
{
    const uint64_t start{18 * n};
    const uint64_t search{5 + n + 11 * (n + 1)};
    const uint64_t split{11 * n};
    const uint64_t merge{8 * n + 2 * n + 3 * n + 5 + 10 * n};
    return start + search + split + n * merge + 2 * 8 * n + 24;
}

// 64-transaction graphs of every shape, random budgets and old orders.
TEST(ClusterLinearizeTests, PropertiesOnLargeGraphs)
{
    std::mt19937_64 rng{64};
    for (int round{0}; round < 300; ++round) {
        const DagShape shape{test_util::ALL_DAG_SHAPES[round % 5]};
        SCOPED_TRACE(test_util::DagShapeName(shape));
        const DependencyGraph graph{test_util::RandomDag(rng, shape, 64)};
        const uint64_t seed{rng()};
        const uint64_t max_cost{rng() % 3 == 0 ? UNLIMITED : rng() % 200'000};

        std::vector<DepGraphPos> old;
        bool old_topological{true};
        switch (rng() % 3) {
        case 0: break;
        case 1: old = test_util::RandomTopologicalOrder(rng, graph); break;
        case 2:
            old.assign(graph.Positions().begin(), graph.Positions().end());
            std::shuffle(old.begin(), old.end(), rng);
            old_topological = test_util::IsTopological(graph, old);
            break;
        }

        const LinearizationResult result{ComputeLinearization(graph, max_cost, seed, ByPosition, old, old_topological)};
        ASSERT_TRUE(test_util::IsTopological(graph, result.linearization));
        // Building the forest and making it topological run whatever the budget (that
        // is the cost at budget 0); after that a phase start and one step may overshoot.
        const LinearizationResult zero{ComputeLinearization(graph, 0, seed, ByPosition, old, old_topological)};
        if (max_cost != UNLIMITED) {
            ASSERT_LE(result.cost, std::max(max_cost, zero.cost) + MaxStepCost(64));
        }
        if (!old.empty() && old_topological) {
            const auto cmp{CompareFeerateDiagrams(ChunkFeerates(graph, result.linearization), ChunkFeerates(graph, old))};
            ASSERT_TRUE(cmp == 0 || cmp > 0);
        }

        // Reproducible: the same inputs give the same order and cost.
        const LinearizationResult again{ComputeLinearization(graph, max_cost, seed, ByPosition, old, old_topological)};
        ASSERT_EQ(again.linearization, result.linearization);
        ASSERT_EQ(again.cost, result.cost);
        ASSERT_EQ(again.proven_optimal, result.proven_optimal);

        // No budget: topological, never proven.
        ASSERT_TRUE(test_util::IsTopological(graph, zero.linearization));
        ASSERT_FALSE(zero.proven_optimal);

        // Post-processing keeps topology, never lowers the diagram and connects chunks.
        std::vector<DepGraphPos> post{result.linearization};
        PostProcessLinearization(graph, post);
        ASSERT_TRUE(test_util::IsTopological(graph, post));
        const auto cmp_post{CompareFeerateDiagrams(ChunkFeerates(graph, post), ChunkFeerates(graph, result.linearization))};
        ASSERT_TRUE(cmp_post == 0 || cmp_post > 0);
        for (const TxSetInfo& chunk : ChunkSets(graph, post)) ASSERT_TRUE(graph.IsConnected(chunk.transactions));
    }
}

// Proven results of different seeds have equivalent diagrams, and every
// budget's result is no better than the proven one.
TEST(ClusterLinearizeTests, ProvenResultsAgreeAcrossSeeds)
{
    std::mt19937_64 rng{99};
    for (int round{0}; round < 100; ++round) {
        const DagShape shape{test_util::ALL_DAG_SHAPES[round % 5]};
        const DependencyGraph graph{test_util::RandomDag(rng, shape, 2 + rng() % 63)};
        const LinearizationResult first{ComputeLinearization(graph, UNLIMITED, rng(), ByPosition)};
        const LinearizationResult second{ComputeLinearization(graph, UNLIMITED, rng(), ByPosition)};
        ASSERT_TRUE(first.proven_optimal && second.proven_optimal);
        const std::vector<FeeFrac> best{ChunkFeerates(graph, first.linearization)};
        ASSERT_TRUE(CompareFeerateDiagrams(ChunkFeerates(graph, second.linearization), best) == 0);
        const LinearizationResult budgeted{ComputeLinearization(graph, rng() % 20'000, rng(), ByPosition)};
        const auto cmp{CompareFeerateDiagrams(ChunkFeerates(graph, budgeted.linearization), best)};
        ASSERT_TRUE(cmp == 0 || cmp < 0);
    }
}

} // namespace
