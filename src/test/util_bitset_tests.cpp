#include <util/bitset.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::vector<unsigned> Members(const SetType& set) { return {set.begin(), set.end()}; }

TEST(UtilBitsetTests, FillSingletonAndFirst)
{
    EXPECT_EQ(SetType::Size(), 64u);
    EXPECT_TRUE(SetType::Fill(0).None());
    EXPECT_EQ(SetType{}.First(), 64u);
    EXPECT_EQ(SetType::Fill(64).Count(), 64u);
    EXPECT_EQ(~SetType{}, SetType::Fill(64));

    std::vector<unsigned> all(64);
    for (unsigned i{0}; i < 64; ++i) all[i] = i;
    EXPECT_EQ(Members(SetType::Fill(64)), all);
    EXPECT_EQ(Members(SetType::Fill(3)), (std::vector<unsigned>{0, 1, 2}));

    const SetType s{SetType::Singleton(63)};
    EXPECT_EQ(s.First(), 63u);
    EXPECT_TRUE(s[63]);
    EXPECT_FALSE(s[0]);
    EXPECT_EQ(Members(s), std::vector<unsigned>{63});
}

// Every operation against a plain array of booleans.
TEST(UtilBitsetTests, OperationsMatchBooleanModel)
{
    std::mt19937_64 rng{64};
    using Model = std::vector<bool>;
    const auto random_set = [&](Model& model) {
        SetType set;
        model.assign(64, false);
        const uint64_t density{rng() % 4};
        for (unsigned i{0}; i < 64; ++i) {
            if (rng() % 4 < density) {
                set.Set(i);
                model[i] = true;
            }
        }
        return set;
    };
    const auto matches = [](const SetType& set, const Model& model) {
        std::vector<unsigned> expected;
        for (unsigned i{0}; i < 64; ++i) {
            if (model[i]) expected.push_back(i);
        }
        return Members(set) == expected && set.Count() == expected.size() &&
               set.First() == (expected.empty() ? 64u : expected.front()) && set.None() == expected.empty() &&
               set.Any() == !expected.empty();
    };
    for (int round{0}; round < 2000; ++round) {
        Model ma, mb;
        SetType a{random_set(ma)};
        const SetType b{random_set(mb)};
        Model uni(64), inter(64), diff(64), comp(64);
        bool sub{true}, super{true}, overlap{false};
        for (unsigned i{0}; i < 64; ++i) {
            uni[i] = ma[i] || mb[i];
            inter[i] = ma[i] && mb[i];
            diff[i] = ma[i] && !mb[i];
            comp[i] = !ma[i];
            sub = sub && (!ma[i] || mb[i]);
            super = super && (!mb[i] || ma[i]);
            overlap = overlap || inter[i];
        }
        ASSERT_TRUE(matches(a, ma));
        ASSERT_TRUE(matches(a | b, uni));
        ASSERT_TRUE(matches(a & b, inter));
        ASSERT_TRUE(matches(a - b, diff));
        ASSERT_TRUE(matches(~a, comp));
        ASSERT_EQ(a.IsSubsetOf(b), sub);
        ASSERT_EQ(a.IsSupersetOf(b), super);
        ASSERT_EQ(a.Overlaps(b), overlap);
        const unsigned pos{static_cast<unsigned>(rng() % 64)};
        ASSERT_EQ(a[pos], ma[pos]);
        a.Reset(pos);
        ma[pos] = false;
        ASSERT_TRUE(matches(a, ma));
    }
}

} // namespace
