#include <util/feefrac.h>

#include <test/util/rational.h>

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using test_util::I32_MAX;
using test_util::I64_MAX;
using test_util::I64_MIN;

TEST(UtilFeeFracTests, ComparisonTable)
{
    struct Case {
        FeeFrac a;
        FeeFrac b;
        std::weak_ordering by_ratio; // a against b
        std::weak_ordering full;
    };
    constexpr int64_t P62{int64_t{1} << 62};
    const std::vector<Case> cases{
        // An empty value has no fee rate: equal by ratio to anything.
        {{0, 0}, {1000, 400}, std::weak_ordering::equivalent, std::weak_ordering::greater}, // smaller size
        {{0, 0}, {0, 0}, std::weak_ordering::equivalent, std::weak_ordering::equivalent},
        {{300, 100}, {600, 200}, std::weak_ordering::equivalent, std::weak_ordering::greater},
        {{1, 1}, {2, 3}, std::weak_ordering::greater, std::weak_ordering::greater},
        // Products near 2^93: a 64-bit product would wrap.
        {{P62, I32_MAX}, {P62 - 1, I32_MAX}, std::weak_ordering::greater, std::weak_ordering::greater},
        {{I64_MAX, 1}, {I64_MAX, I32_MAX}, std::weak_ordering::greater, std::weak_ordering::greater},
        {{I64_MIN, 1}, {I64_MAX, 1}, std::weak_ordering::less, std::weak_ordering::less},
        {{I64_MIN, I32_MAX}, {I64_MIN, 1}, std::weak_ordering::greater, std::weak_ordering::greater},
        {{-1, 100}, {0, 100}, std::weak_ordering::less, std::weak_ordering::less},
        {{-5, 10}, {-1, 2}, std::weak_ordering::equivalent, std::weak_ordering::less},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.fee << "/" << c.a.size << " vs " << c.b.fee << "/" << c.b.size);
        EXPECT_EQ(ByRatio{c.a} <=> ByRatio{c.b}, c.by_ratio);
        EXPECT_EQ(ByRatio{c.b} <=> ByRatio{c.a}, 0 <=> c.by_ratio);
        EXPECT_EQ(ByRatio{c.a} == ByRatio{c.b}, c.by_ratio == 0);
        EXPECT_EQ(c.a <=> c.b, c.full);
        EXPECT_EQ(c.b <=> c.a, 0 <=> c.full);
    }
}

TEST(UtilFeeFracTests, ArithmeticAndUnitConversion)
{
    FeeFrac a{100, 10};
    a += FeeFrac{-30, 5};
    EXPECT_EQ(a, (FeeFrac{70, 15}));
    EXPECT_EQ((a - FeeFrac{70, 15}), FeeFrac{});
    EXPECT_TRUE(FeeFrac{}.IsEmpty());
    EXPECT_FALSE((FeeFrac{5, 0} == FeeFrac{}));

    const FeePerWeight w{400, 1600};
    const FeeFrac f{w};
    EXPECT_EQ(f, (FeeFrac{400, 1600}));
    EXPECT_EQ(FeePerWeight{f}, w);
    EXPECT_EQ(w + w, (FeeFrac{800, 3200}));
    EXPECT_TRUE((ByRatio{w} == ByRatio{FeeFrac{1, 4}}));
}

// Every comparison against a continued-fraction model, on inputs biased to
// the ends of both widths.
TEST(UtilFeeFracTests, ComparisonsMatchExactModel)
{
    std::mt19937_64 rng{24};
    const auto fee = [&] { return test_util::EdgeBiased(rng, I64_MIN, I64_MAX, {0, int64_t{1} << 33, -(int64_t{1} << 33)}); };
    const auto size = [&] { return static_cast<int32_t>(test_util::EdgeBiased(rng, 1, I32_MAX, {1000, 1 << 16})); };
    for (int i{0}; i < 200'000; ++i) {
        const FeeFrac a{fee(), size()};
        const FeeFrac b{i % 8 == 0 ? FeeFrac{a.fee / 2, static_cast<int32_t>(a.size / 2 + 1)} : FeeFrac{fee(), size()}};
        const std::strong_ordering model{test_util::CompareFractions(a.fee, a.size, b.fee, b.size)};
        ASSERT_EQ(ByRatio{a} <=> ByRatio{b}, model) << a.fee << "/" << a.size << " vs " << b.fee << "/" << b.size;
        ASSERT_EQ(ByRatio{a} < ByRatio{b}, model < 0);
        ASSERT_EQ(ByRatio{a} <= ByRatio{b}, model <= 0);
        ASSERT_EQ(ByRatio{a} > ByRatio{b}, model > 0);
        ASSERT_EQ(ByRatio{a} >= ByRatio{b}, model >= 0);
        ASSERT_EQ(ByRatio{a} == ByRatio{b}, model == 0);
        const std::strong_ordering full{model != 0 ? model : b.size <=> a.size};
        ASSERT_EQ(a <=> b, full);
    }
}

TEST(UtilFeeFracTests, CompareFeerateDiagramsTable)
{
    using Chunks = std::vector<FeeFrac>;
    struct Case {
        const char* name;
        Chunks a;
        Chunks b;
        std::partial_ordering expected;
    };
    const std::vector<Case> cases{
        {"both empty", {}, {}, std::partial_ordering::equivalent},
        {"same", {{10, 1}, {5, 2}}, {{10, 1}, {5, 2}}, std::partial_ordering::equivalent},
        {"chunks split on the same line", {{10, 2}}, {{5, 1}, {5, 1}}, std::partial_ordering::equivalent},
        {"more fee", {{11, 2}}, {{10, 2}}, std::partial_ordering::greater},
        {"less fee", {{9, 2}}, {{10, 2}}, std::partial_ordering::less},
        {"longer diagram, positive fee", {{10, 2}, {1, 5}}, {{10, 2}}, std::partial_ordering::greater},
        {"longer diagram, zero fee", {{10, 2}, {0, 5}}, {{10, 2}}, std::partial_ordering::equivalent},
        {"longer diagram, negative fee", {{10, 2}, {-1, 5}}, {{10, 2}}, std::partial_ordering::less},
        {"empty against positive", {}, {{1, 1}}, std::partial_ordering::less},
        {"crossing", {{10, 1}, {0, 1}}, {{6, 1}, {6, 1}}, std::partial_ordering::unordered},
        {"above in the middle only", {{8, 1}, {2, 1}}, {{5, 1}, {5, 1}}, std::partial_ordering::greater},
        {"corner of b above a's line", {{4, 2}, {4, 2}}, {{3, 1}, {5, 3}}, std::partial_ordering::less},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareFeerateDiagrams(c.a, c.b), c.expected) << c.name;
        // Swapping the arguments mirrors the result.
        EXPECT_EQ(CompareFeerateDiagrams(c.b, c.a), 0 <=> c.expected) << c.name;
    }
}

TEST(UtilFeeFracTests, CompareFeerateDiagramsBeyondOneChunkWidth)
{
    // 64 chunks of fee near 2^62 sum far past int64; the comparison must stay exact.
    const std::vector<FeeFrac> a(64, FeeFrac{int64_t{1} << 62, I32_MAX});
    std::vector<FeeFrac> b{a};
    b.back().fee -= 1;
    EXPECT_EQ(CompareFeerateDiagrams(a, b), std::partial_ordering::greater);
    b.back().fee += 1;
    b.front().fee -= 1;
    b.back().fee += 1;
    EXPECT_EQ(CompareFeerateDiagrams(a, b), std::partial_ordering::greater);
    b.back().fee += 1;
    EXPECT_EQ(CompareFeerateDiagrams(a, b), std::partial_ordering::unordered);
}

} // namespace
