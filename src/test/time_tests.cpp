#include <util/time.h>

#include <util/check.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include <sys/time.h>

using namespace std::chrono_literals;

namespace {

struct TimeTextCase {
    int64_t secs;
    std::string iso8601;
    std::string rfc1123;
};

TEST(TimeTextTests, FormatsUtcWithProlepticCalendar)
{
    const TimeTextCase cases[]{
        {0, "1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "1969-12-31T23:59:59Z", "Wed, 31 Dec 1969 23:59:59 GMT"},
        {784111777, "1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "2000-02-29T00:00:00Z", "Tue, 29 Feb 2000 00:00:00 GMT"},
        {951868799, "2000-02-29T23:59:59Z", "Tue, 29 Feb 2000 23:59:59 GMT"},
        {951868800, "2000-03-01T00:00:00Z", "Wed, 01 Mar 2000 00:00:00 GMT"},
        {2147483647, "2038-01-19T03:14:07Z", "Tue, 19 Jan 2038 03:14:07 GMT"},
        {2147483648, "2038-01-19T03:14:08Z", "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4107542400, "2100-03-01T00:00:00Z", "Mon, 01 Mar 2100 00:00:00 GMT"}, // 2100 is no leap year
        {253402300799, "9999-12-31T23:59:59Z", "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800, "10000-01-01T00:00:00Z", "Sat, 01 Jan 10000 00:00:00 GMT"},
        {-62167219200, "0000-01-01T00:00:00Z", "Sat, 01 Jan 0000 00:00:00 GMT"},
        {-62167219201, "-001-12-31T23:59:59Z", "Fri, 31 Dec -001 23:59:59 GMT"},
        {std::numeric_limits<int64_t>::max(), "292277026596-12-04T15:30:07Z", "Sun, 04 Dec 292277026596 15:30:07 GMT"},
        {std::numeric_limits<int64_t>::min(), "-292277022657-01-27T08:29:52Z", "Sun, 27 Jan -292277022657 08:29:52 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatISO8601DateTime(c.secs), c.iso8601) << c.secs;
        EXPECT_EQ(FormatIsoDate(c.secs), c.iso8601.substr(0, c.iso8601.find('T'))) << c.secs;
        EXPECT_EQ(FormatRFC1123DateTime(c.secs), c.rfc1123) << c.secs;
    }
}

TEST(TimeTextTests, MillisecondsToTimevalTruncatesTowardZero)
{
    const struct {
        int64_t millis;
        time_t sec;
        suseconds_t usec;
    } cases[]{{0, 0, 0}, {999, 0, 999000}, {1000, 1, 0}, {1500, 1, 500000}, {-1, 0, -1000}, {-1500, -1, -500000}};
    for (const auto& c : cases) {
        const timeval tv{MillisecondsToTimeval(c.millis)};
        EXPECT_EQ(tv.tv_sec, c.sec) << c.millis;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.millis;
    }
}

class MockTimeTest : public testing::Test
{
protected:
    void TearDown() override
    {
        SetMockTime(0);
        ClearMockSteadyTime();
        g_check_failures_throw = false;
    }
};

TEST_F(MockTimeTest, MockTimeDrivesNodeClockButNotSteadyClock)
{
    EXPECT_EQ(CurrentMockTime(), 0);
    const auto steady_before{SteadyClockNow()};
    SetMockTime(1'234'567'890);
    EXPECT_EQ(CurrentMockTime(), 1'234'567'890);
    EXPECT_EQ(NodeClockNow().time_since_epoch(), 1'234'567'890s);
    EXPECT_EQ(NodeClock::now().time_since_epoch().count(), 1'234'567'890'000'000'000);
    EXPECT_EQ(GetTimeSeconds(), 1'234'567'890);
    // The steady clocks keep running on real time.
    const auto steady_after{SteadyClockNow()};
    EXPECT_GE(steady_after, steady_before);
    EXPECT_LT(steady_after - steady_before, 10s);
    EXPECT_LT(MockableSteadyClockNow() - steady_after, 10s);

    SetMockTime(0);
    EXPECT_EQ(CurrentMockTime(), 0);
    const int64_t real{static_cast<int64_t>(std::time(nullptr))};
    EXPECT_LE(std::abs(GetTimeSeconds() - real), 2);
}

TEST_F(MockTimeTest, MockSteadyTimeIsSeparateFromMockTime)
{
    SetMockSteadyTime(5000ms);
    EXPECT_EQ(MockableSteadyClockNow().time_since_epoch(), 5'000'000'000ns);
    SetMockSteadyTime(0ms);
    EXPECT_EQ(MockableSteadyClockNow().time_since_epoch(), 0ns);
    EXPECT_EQ(CurrentMockTime(), 0);
    EXPECT_GT(SteadyClockNow().time_since_epoch(), 0ns);

    ClearMockSteadyTime();
    const auto real{SteadyClockNow()};
    EXPECT_LT(MockableSteadyClockNow() - real, 10s);
    EXPECT_GE(MockableSteadyClockNow(), real);
}

TEST_F(MockTimeTest, NegativeMockTimeIsRefusedAndChangesNothing)
{
    SetMockTime(77);
    g_check_failures_throw = true;
    EXPECT_THROW(SetMockTime(-1), NonFatalCheckError);
    EXPECT_EQ(CurrentMockTime(), 77);
    EXPECT_THROW(SetMockSteadyTime(-1ms), NonFatalCheckError);
}

TEST(MockTimeDeathTest, NegativeMockTimeAborts)
{
    EXPECT_DEATH(SetMockTime(-1), "Assertion `mock_time_in >= 0s' failed\\.");
}

TEST(UptimeTests, UptimeGrowsFromProcessStart)
{
    const auto first{GetUptime()};
    EXPECT_GT(first, 0ns);
    PauseThreadMicros(1000);
    EXPECT_GE(GetUptime() - first, 1ms);
}

TEST(PauseTests, ReturnsAtOnceForNonPositiveCounts)
{
    const auto start{SteadyClockNow()};
    PauseThreadMicros(0);
    PauseThreadMicros(-5'000'000);
    PauseThreadMicros(std::numeric_limits<int64_t>::min());
    EXPECT_LT(SteadyClockNow() - start, 100ms);
}

extern "C" void IgnoreAlarm(int) {}

TEST(PauseTests, SignalDoesNotShortenTheSleep)
{
    struct sigaction action{};
    action.sa_handler = IgnoreAlarm; // no SA_RESTART: nanosleep returns EINTR
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 5000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    const auto start{SteadyClockNow()};
    PauseThreadMicros(40'000);
    const auto elapsed{SteadyClockNow() - start};
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(elapsed, 40ms);
    EXPECT_LT(elapsed, 5s);
}

} // namespace
