// Scope timers: their start and completion lines and the elapsed time.
#include <logging/rate_limiter.h>
#include <logging/timer.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

/** A clock the test moves by hand. */
struct FakeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<FakeClock>;
    static time_point now() { return current; }
    static inline time_point current{};
};

using MillisTimer = BCLog::Timer<std::chrono::milliseconds, FakeClock>;
using SecondsTimer = BCLog::Timer<std::chrono::seconds, FakeClock>;

TEST(LoggingTimerTests, InfoLines)
{
    test::LogCapture capture;
    {
        MillisTimer timer{"FlushStateToDisk", "find files to prune"};
        FakeClock::current += std::chrono::microseconds{12'344};
        timer.Log("halfway");
        FakeClock::current += std::chrono::nanoseconds{1'000};
    }
    {
        MillisTimer timer{"FlushStateToDisk", "find files to prune", BCLog::ALL, /*report_activity=*/false};
        FakeClock::current += std::chrono::microseconds{12'345};
    }
    {
        SecondsTimer timer{"Snapshot", "write"};
        FakeClock::current += std::chrono::milliseconds{2'504};
    }
    {
        MillisTimer timer{"Flush", "nothing"}; // ends within the same tick
    }
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   "FlushStateToDisk: find files to prune started\n",
                                   "FlushStateToDisk: halfway (12.34ms)\n",
                                   "FlushStateToDisk: find files to prune completed (12.35ms)\n",
                                   "FlushStateToDisk: find files to prune started\n",
                                   "FlushStateToDisk: completed (12.35ms)\n",
                                   "Snapshot: write started\n",
                                   "Snapshot: write completed (2.50s)\n",
                                   "Flush: nothing started\n",
                                   "Flush: nothing completed (0.00ms)\n",
                               }));
}

TEST(LoggingTimerTests, DebugLinesFollowTheirCategory)
{
    test::LogCapture capture;
    {
        MillisTimer timer{"CCoinsViewDB", "batch write", BCLog::BENCH};
        FakeClock::current += std::chrono::milliseconds{5};
        timer.Log("hidden");
        // The clock started even though nothing was written.
        capture.logger().EnableCategory(BCLog::BENCH);
        FakeClock::current += std::chrono::milliseconds{5};
    }
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"[bench] CCoinsViewDB: batch write completed (10.00ms)\n"});
}

TEST(LoggingTimerTests, InfoLinesAreRateLimited)
{
    test::LogCapture capture;
    capture.logger().SetRateLimiter(BCLog::LogRateLimiter::Create([](auto, auto) {}, 10, std::chrono::seconds{60}));
    {
        MillisTimer timer{"Flush", "write"};
    }
    const std::vector<std::string> lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_TRUE(lines[0].starts_with("[*] [warning] Excessive logging detected from ./logging/timer.h:")) << lines[0];
    EXPECT_TRUE(lines[0].find(" (Log): >10 bytes ") != std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "[*] Flush: write started\n");
    EXPECT_EQ(lines[2], "[*] Flush: write completed (0.00ms)\n");
}

TEST(LoggingTimerTests, RealClock)
{
    test::LogCapture capture;
    {
        BCLog::Timer<std::chrono::milliseconds> timer{"Check", "addrman", BCLog::ALL, false};
    }
    const std::vector<std::string> lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "Check: addrman started\n");
    EXPECT_TRUE(lines[1].starts_with("Check: completed (") && lines[1].ends_with("ms)\n")) << lines[1];
}

} // namespace
