#include <test/fuzz/data_provider.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using fuzz::DataProvider;

TEST(DataProviderTest, IntegersUseOnlyTheBytesTheirRangeNeeds)
{
    const std::vector<uint8_t> data{0x34, 0x12, 0xff, 0x01};
    struct Case {
        uint64_t min;
        uint64_t max;
        uint64_t expected;
        size_t remaining_after;
    };
    const Case cases[]{
        {7, 7, 7, 4},              // one value: nothing read
        {0, 255, 0x34, 3},         // one byte
        {0, 256, 0x1234 % 257, 2}, // two bytes, reduced into the range
        {10, 10 + 0xffff, 10 + 0x1234, 2},
        {0, 0xffffffff, 0x01ff1234, 0},                           // four bytes, little-endian
        {0, std::numeric_limits<uint64_t>::max(), 0x01ff1234, 0}, // input runs out: missing bytes are zero
    };
    for (const Case& c : cases) {
        DataProvider provider{data};
        EXPECT_EQ(provider.ConsumeIntegralInRange<uint64_t>(c.min, c.max), c.expected) << c.min << ".." << c.max;
        EXPECT_EQ(provider.RemainingBytes(), c.remaining_after) << c.min << ".." << c.max;
    }
}

TEST(DataProviderTest, SignedRangesCoverBothEnds)
{
    const std::vector<uint8_t> zero{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> ones(8, 0xff);
    DataProvider low{zero};
    EXPECT_EQ(low.ConsumeIntegral<int64_t>(), std::numeric_limits<int64_t>::min());
    DataProvider high{ones};
    EXPECT_EQ(high.ConsumeIntegral<int64_t>(), std::numeric_limits<int64_t>::max());
    const std::vector<uint8_t> three{3};
    DataProvider small{three};
    EXPECT_EQ(small.ConsumeIntegralInRange<int8_t>(-2, 2), 1); // -2 + 3 % 5
}

TEST(DataProviderTest, EveryInputGivesValuesInRange)
{
    std::vector<uint8_t> data;
    for (int i{0}; i < 600; ++i) data.push_back(static_cast<uint8_t>(i * 37 + i / 7));
    DataProvider provider{data};
    while (provider.RemainingBytes() > 0) {
        const int value{provider.ConsumeIntegralInRange<int>(-1000, 1000)};
        ASSERT_GE(value, -1000);
        ASSERT_LE(value, 1000);
        const uint16_t small{provider.ConsumeIntegralInRange<uint16_t>(3, 300)};
        ASSERT_GE(small, 3);
        ASSERT_LE(small, 300);
    }
    // Exhausted: the low end of every range.
    EXPECT_EQ(provider.ConsumeIntegralInRange<int>(-5, 5), -5);
    EXPECT_FALSE(provider.ConsumeBool());
}

TEST(DataProviderTest, BytesAndTextStopAtTheEnd)
{
    const std::vector<uint8_t> data{2, 'a', 'b', 'c', 'd', 'e'};
    DataProvider provider{data};
    EXPECT_EQ(provider.ConsumeRandomLengthString(10), "ab");
    EXPECT_EQ(provider.ConsumeBytes(2), (std::vector<uint8_t>{'c', 'd'}));
    EXPECT_EQ(provider.ConsumeBytes(5), (std::vector<uint8_t>{'e'}));
    EXPECT_TRUE(provider.ConsumeRemainingBytes().empty());
    EXPECT_TRUE(provider.ConsumeRandomLengthBytes(100).empty());

    const std::vector<uint8_t> short_data{9, 8};
    DataProvider fixed{short_data};
    EXPECT_EQ(fixed.ConsumeFixedBytes<4>(), (std::array<uint8_t, 4>{9, 8, 0, 0}));
}

TEST(DataProviderTest, ChoicesFollowTheInput)
{
    const std::vector<uint8_t> data{1, 2, 0};
    DataProvider provider{data};
    EXPECT_EQ(provider.PickValue({'x', 'y', 'z'}), 'y');
    std::string calls;
    EXPECT_EQ(provider.CallOneOf([&] { calls += "a"; }, [&] { calls += "b"; }, [&] { calls += "c"; }), 2U);
    EXPECT_EQ(provider.CallOneOf([&] { calls += "a"; }, [&] { calls += "b"; }), 0U);
    EXPECT_EQ(calls, "ca");
}

} // namespace
