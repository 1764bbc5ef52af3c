#include <policy/fees/fee_filter_quantizer.h>

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

namespace {

/** A generator whose draws can be compared with a twin's to see whether it was used. */
FastRandomContext SeededRng() { return FastRandomContext{uint256{}}; }

/** How often each result came out of `draws` quantizations of `amount`. */
std::map<CAmount, int> Results(FeeFilterQuantizer& quantizer, CAmount amount, int draws)
{
    std::map<CAmount, int> results;
    for (int i{0}; i < draws; ++i) ++results[quantizer.quantize(amount)];
    return results;
}

std::set<CAmount> Keys(const std::map<CAmount, int>& results)
{
    std::set<CAmount> keys;
    for (const auto& [value, count] : results) keys.insert(value);
    return keys;
}

TEST(FeeFilterQuantizer, GridOfTheDefaultIncrementalFee)
{
    FastRandomContext rng{SeededRng()};
    FeeFilterQuantizer quantizer{CFeeRate{100}, rng};

    // Walking up in steps well below the grid's 10% spacing reaches both ends of every gap.
    std::set<CAmount> seen;
    for (CAmount amount{0}; amount <= 10'000'000; amount = std::max(amount + 1, amount * 101 / 100)) {
        for (int i{0}; i < 8; ++i) seen.insert(quantizer.quantize(amount));
    }
    EXPECT_EQ(seen.size(), 130u);
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*std::next(seen.begin()), 50);
    EXPECT_EQ(*std::next(seen.begin(), 2), 55);
    EXPECT_EQ(*std::next(seen.begin(), 3), 60); // 60.5
    EXPECT_EQ(*seen.rbegin(), 9'936'506);
}

TEST(FeeFilterQuantizer, ExtremesNeedNoDraw)
{
    FastRandomContext rng{SeededRng()};
    FastRandomContext twin{SeededRng()};
    FeeFilterQuantizer quantizer{CFeeRate{100}, rng};
    for (const CAmount amount : {CAmount{0}, CAmount{-1}, std::numeric_limits<CAmount>::min()}) {
        EXPECT_EQ(quantizer.quantize(amount), 0) << amount;
    }
    for (const CAmount amount : {CAmount{9'936'507}, MAX_MONEY, std::numeric_limits<CAmount>::max()}) {
        EXPECT_EQ(quantizer.quantize(amount), 9'936'506) << amount;
    }
    EXPECT_EQ(rng.Next64(), twin.Next64());
}

TEST(FeeFilterQuantizer, SmallIncrementalFeesStartTheGridAtOne)
{
    for (const CAmount fee : {CAmount{-5}, CAmount{0}, CAmount{1}, CAmount{2}, CAmount{3}}) {
        FastRandomContext rng{SeededRng()};
        FeeFilterQuantizer quantizer{CFeeRate{fee}, rng};
        EXPECT_EQ(Keys(Results(quantizer, 1, 200)), (std::set<CAmount>{0, 1})) << fee;
        // 2 lies between 1.1^7 (1.95) and 1.1^8 (2.14).
        EXPECT_EQ(Keys(Results(quantizer, 2, 200)), (std::set<CAmount>{1, 2})) << fee;
    }
    FastRandomContext rng{SeededRng()};
    FeeFilterQuantizer from_four{CFeeRate{4}, rng};
    EXPECT_EQ(Keys(Results(from_four, 1, 200)), (std::set<CAmount>{0, 2}));
}

TEST(FeeFilterQuantizer, ResultsStayWithinTheBracketingPair)
{
    FastRandomContext rng{SeededRng()};
    FeeFilterQuantizer quantizer{CFeeRate{100}, rng};
    EXPECT_EQ(Keys(Results(quantizer, 1, 300)), (std::set<CAmount>{0, 50}));
    EXPECT_EQ(Keys(Results(quantizer, 50, 300)), (std::set<CAmount>{0, 50}));
    EXPECT_EQ(Keys(Results(quantizer, 52, 300)), (std::set<CAmount>{50, 55}));
    EXPECT_EQ(Keys(Results(quantizer, 55, 300)), (std::set<CAmount>{50, 55}));
    EXPECT_EQ(Keys(Results(quantizer, 56, 300)), (std::set<CAmount>{55, 60}));
    EXPECT_EQ(Keys(Results(quantizer, 9'936'506, 300)), (std::set<CAmount>{9'033'187, 9'936'506}));
}

TEST(FeeFilterQuantizer, AboutOneThirdGoUp)
{
    FastRandomContext rng{SeededRng()};
    FeeFilterQuantizer quantizer{CFeeRate{100}, rng};
    constexpr int draws{30'000};
    const auto results{Results(quantizer, 52, draws)};
    const double upper{results.at(55) / static_cast<double>(draws)};
    EXPECT_NEAR(upper, 1.0 / 3, 0.02);
}

} // namespace
