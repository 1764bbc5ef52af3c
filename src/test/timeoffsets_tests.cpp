#include <node/timeoffsets.h>

#include <node/warnings.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

class TimeOffsetsTest : public testing::Test
{
protected:
    void AddAll(const std::vector<std::chrono::seconds>& samples)
    {
        for (const auto s : samples) m_offsets.Add(s);
    }
    bool ClockWarningShown() const
    {
        for (const auto& message : m_warnings.GetMessages()) {
            if (message.original.find("out of sync with the network") != std::string::npos) return true;
        }
        return false;
    }

    node::Warnings m_warnings;
    TimeOffsets m_offsets{m_warnings};
};

} // namespace

TEST_F(TimeOffsetsTest, Median)
{
    struct Case {
        std::vector<std::chrono::seconds> samples;
        std::chrono::seconds median;
    };
    const Case cases[]{
        {{}, 0s},
        {{100s, 200s, 300s, 400s}, 0s},
        {{-5s, 3s, 9s, -1s, 7s}, 3s},
        // An even count gives the upper of the two middle samples, not their average.
        {{10s, -20s, 30s, 40s, 50s, 60s}, 40s},
        {{-600s, -600s, 600s, 600s, 600s, 600s}, 600s},
    };
    for (size_t i{0}; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        node::Warnings warnings;
        TimeOffsets offsets{warnings};
        for (const auto s : cases[i].samples) offsets.Add(s);
        EXPECT_EQ(offsets.MedianOffset(), cases[i].median);
    }
}

TEST_F(TimeOffsetsTest, KeepsTheLastFiftySamples)
{
    test::LogCapture log;
    log.logger().EnableCategory(BCLog::NET);
    AddAll(std::vector<std::chrono::seconds>(50, 700s));
    AddAll(std::vector<std::chrono::seconds>(25, -700s));
    // 25 of each: the upper middle one is positive.
    EXPECT_EQ(m_offsets.MedianOffset(), 700s);
    m_offsets.Add(-700s);
    EXPECT_EQ(m_offsets.MedianOffset(), -700s);
    EXPECT_EQ(log.LinesWith("Added time offset +700s, total samples 50").size(), 1u);
    EXPECT_EQ(log.LinesWith("Added time offset -700s, total samples 50").size(), 26u);
}

TEST_F(TimeOffsetsTest, WarningFollowsTheMedian)
{
    // Five peers 11 minutes ahead raise the warning with the fifth sample.
    for (int i{0}; i < 4; ++i) {
        m_offsets.Add(660s);
        EXPECT_FALSE(m_offsets.WarnIfOutOfSync());
    }
    m_offsets.Add(660s);
    EXPECT_TRUE(m_offsets.WarnIfOutOfSync());
    EXPECT_TRUE(ClockWarningShown());

    // Five correct peers: the median of ten is the upper middle one, still 660 s.
    for (int i{0}; i < 5; ++i) {
        m_offsets.Add(0s);
        EXPECT_TRUE(m_offsets.WarnIfOutOfSync());
    }
    // The sixth brings it to 0 and clears the warning.
    m_offsets.Add(0s);
    EXPECT_EQ(m_offsets.MedianOffset(), 0s);
    EXPECT_FALSE(m_offsets.WarnIfOutOfSync());
    EXPECT_FALSE(ClockWarningShown());
}

TEST_F(TimeOffsetsTest, WarningThreshold)
{
    struct Case {
        std::chrono::seconds offset;
        bool warns;
    };
    const Case cases[]{
        {600s, false},
        {-600s, false},
        {601s, true},
        {-601s, true},
        {std::chrono::seconds::max(), true},
        // Has no positive counterpart, so it must not be negated.
        {std::chrono::seconds::min(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset.count());
        node::Warnings warnings;
        TimeOffsets offsets{warnings};
        for (int i{0}; i < 5; ++i) offsets.Add(c.offset);
        EXPECT_EQ(offsets.WarnIfOutOfSync(), c.warns);
        EXPECT_EQ(warnings.GetMessages().size(), c.warns ? 1u : 0u);
    }
}

TEST_F(TimeOffsetsTest, WarningText)
{
    test::LogCapture log;
    AddAll(std::vector<std::chrono::seconds>(5, -3600s));
    ASSERT_TRUE(m_offsets.WarnIfOutOfSync());
    const auto messages{m_warnings.GetMessages()};
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].original.starts_with(
        "Your computer's date and time appear to be more than 10 minutes out of sync with the network, "
        "this may lead to consensus failure."))
        << messages[0].original;
    EXPECT_TRUE(messages[0].original.ends_with("`getpeerinfo` and `getnetworkinfo` RPC methods to get more info."));
    EXPECT_EQ(log.LinesWith("appear to be more than 10 minutes out of sync").size(), 1u);
}
