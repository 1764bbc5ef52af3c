#include <policy/feerate.h>

#include <test/util/rational.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using test_util::I32_MAX;
using test_util::I64_MAX;
using test_util::I64_MIN;

TEST(PolicyFeerateTests, FeeTable)
{
    struct Case {
        CFeeRate rate;
        int32_t virtual_bytes;
        CAmount fee;
    };
    constexpr CAmount P40{CAmount{1} << 40};
    const std::vector<Case> cases{
        {CFeeRate{1000}, 250, 250},
        {CFeeRate{1000}, 0, 0},
        {CFeeRate{1, 3}, 1, 1}, // 1/3 rounds up
        {CFeeRate{1, 3}, 3, 1},
        {CFeeRate{100, 0}, 1000, 0},
        {CFeeRate{100, -5}, 1000, 0},
        {CFeeRate{-1, 3}, 1, -1}, // a negative rate never gives 0 for a non-empty size
        {CFeeRate{-1, 3}, 3, -1},
        {CFeeRate{-1, 3}, 0, 0},
        {CFeeRate{-1, 3}, 4, -1}, // -4/3 rounds toward zero
        {CFeeRate{-1500}, 1000, -1500},
        {CFeeRate{P40, 1}, 1000, P40 * 1000}, // the 128-bit path
        // The widest fast path: the product fits 64 unsigned bits, the quotient may not fit CAmount.
        {CFeeRate{(CAmount{1} << 33) - 1, 2}, I32_MAX, 9'223'372'031'486'066'689},
        {CFeeRate{(CAmount{1} << 33) - 1, 1}, I32_MAX, I64_MAX},
        // Beyond the CAmount range the fee saturates instead of wrapping.
        {CFeeRate{I64_MAX, 1}, 2, I64_MAX},
        {CFeeRate{I64_MIN, 1}, 2, I64_MIN},
        {CFeeRate{I64_MIN, 1}, 1, I64_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rate.GetFee(c.virtual_bytes), c.fee) << c.rate.ToString() << " for " << c.virtual_bytes;
    }
}

TEST(PolicyFeerateTests, PerKvBAndTextTable)
{
    struct Case {
        CFeeRate rate;
        CAmount per_kvb;
        std::string coin_text;
        std::string atom_text;
    };
    const std::vector<Case> cases{
        {CFeeRate{1000}, 1000, "0.00001000 QTA/kvB", "1.000 tov/vB"},
        {CFeeRate{1, 3}, 333, "0.00000333 QTA/kvB", "0.333 tov/vB"},
        {CFeeRate{-1, 3}, -334, "-0.00000334 QTA/kvB", "-0.334 tov/vB"},
        {CFeeRate{-1500}, -1500, "-0.00001500 QTA/kvB", "-1.500 tov/vB"},
        {CFeeRate{}, 0, "0.00000000 QTA/kvB", "0.000 tov/vB"},
        {CFeeRate{100, 0}, 0, "0.00000000 QTA/kvB", "0.000 tov/vB"},
        {CFeeRate{123456789012, 1000}, 123456789012, "1234.56789012 QTA/kvB", "123456789.012 tov/vB"},
        {CFeeRate{I64_MAX, 1}, I64_MAX, "92233720368.54775807 QTA/kvB", "9223372036854775.807 tov/vB"},
        {CFeeRate{I64_MIN, 1}, I64_MIN, "-92233720368.54775808 QTA/kvB", "-9223372036854775.808 tov/vB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rate.GetFeePerKvB(), c.per_kvb) << c.coin_text;
        EXPECT_EQ(c.rate.ToString(), c.coin_text);
        EXPECT_EQ(c.rate.ToString(FeeRateUnit::COIN_PER_KVB), c.coin_text);
        EXPECT_EQ(c.rate.ToString(FeeRateUnit::TOV_PER_VB), c.atom_text);
    }
    EXPECT_EQ(COIN_TICKER, "QTA");
    EXPECT_EQ(ATOM_UNIT, "tov");
}

TEST(PolicyFeerateTests, Comparisons)
{
    EXPECT_EQ(CFeeRate(2500, 250), CFeeRate{10000});
    EXPECT_EQ(CFeeRate(2000, 2000), CFeeRate{1000});
    EXPECT_LT(CFeeRate{999}, CFeeRate{1000});
    EXPECT_GT(CFeeRate(1, 1), CFeeRate(2, 3));
    EXPECT_NE(CFeeRate{-1}, CFeeRate{0});
    // The empty rate has no ratio and equals every rate.
    EXPECT_EQ(CFeeRate{}, CFeeRate{5000});
    EXPECT_FALSE(CFeeRate{} < CFeeRate{-5000});
}

// GetFee, GetFeePerKvB and the comparisons against exact rational arithmetic,
// on inputs biased to ±2^63, sizes up to 2^31 - 1 and the 2^33 fast-path edge.
TEST(PolicyFeerateTests, MatchesExactModel)
{
    std::mt19937_64 rng{2025};
    constexpr int64_t EDGE{int64_t{1} << 33};
    const auto fee = [&] { return test_util::EdgeBiased(rng, I64_MIN, I64_MAX, {0, EDGE, -EDGE}); };
    const auto size = [&] { return static_cast<int32_t>(test_util::EdgeBiased(rng, 1, I32_MAX, {1000, 3})); };
    for (int i{0}; i < 200'000; ++i) {
        const CAmount f{fee()};
        const int32_t s{size()};
        const int32_t vbytes{static_cast<int32_t>(test_util::EdgeBiased(rng, 0, I32_MAX, {0, 1000}))};
        const CFeeRate rate{f, s};
        SCOPED_TRACE(testing::Message() << f << "/" << s << " for " << vbytes);

        CAmount expected_fee{test_util::Saturate(test_util::ScaledQuotient(f, vbytes, s, /*ceil=*/true))};
        if (expected_fee == 0 && vbytes != 0 && f < 0) expected_fee = -1;
        ASSERT_EQ(rate.GetFee(vbytes), expected_fee);
        ASSERT_EQ(rate.GetFeePerKvB(), test_util::Saturate(test_util::ScaledQuotient(f, 1000, s, /*ceil=*/false)));

        const CAmount f2{fee()};
        const int32_t s2{size()};
        const std::strong_ordering model{test_util::CompareFractions(f, s, f2, s2)};
        ASSERT_EQ(rate <=> CFeeRate(f2, s2), model);
        ASSERT_EQ(rate == CFeeRate(f2, s2), model == 0);
        ASSERT_EQ(rate < CFeeRate(f2, s2), model < 0);
    }
}

} // namespace
