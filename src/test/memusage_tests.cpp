#include <memusage.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MemusageTests, MallocUsageRoundsToSixteenWithOverhead)
{
    const std::pair<size_t, size_t> rows[]{{0, 0}, {1, 32}, {16, 32}, {17, 48}, {32, 48}, {33, 64}, {1000, 1024}};
    for (const auto& [n, usage] : rows) EXPECT_EQ(memusage::MallocUsage(n), usage) << n;
}

TEST(MemusageTests, ContainersAreChargedByCapacity)
{
    std::vector<uint32_t> v;
    v.reserve(10);
    EXPECT_EQ(memusage::DynamicUsage(v), memusage::MallocUsage(40));

    const std::string short_text{"version"};
    EXPECT_EQ(memusage::DynamicUsage(short_text), 0u);
    const std::string long_text(100, 'x');
    EXPECT_EQ(memusage::DynamicUsage(long_text), memusage::MallocUsage(long_text.capacity()));

    DataStream s;
    EXPECT_EQ(s.GetMemoryUsage(), sizeof(DataStream));
    s.reserve(100);
    EXPECT_EQ(s.GetMemoryUsage(), sizeof(DataStream) + memusage::MallocUsage(100));
}

} // namespace
