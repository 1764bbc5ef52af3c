// The rate limiter: budgets per call site, suppression, the mark and the reset.
#include <logging.h>
#include <logging/rate_limiter.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <tinyformat.h>
#include <util/source_location.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Call sites recorded under chosen file names (defined at the end of this file).
util::SourceLocation FileALine10();
util::SourceLocation FileBLine10();

namespace {

using test::ReadFile;
using Outcome = BCLog::LogRateLimiter::Outcome;

/** Keeps the task that the limiter registers, so that the test decides when a window ends. */
struct FakeScheduler {
    std::function<void()> task;
    std::chrono::milliseconds period{0};
    int registrations{0};

    BCLog::LogRateLimiter::ScheduleEveryFn Fn()
    {
        return [this](std::function<void()> t, std::chrono::milliseconds p) {
            task = std::move(t);
            period = p;
            ++registrations;
        };
    }
};

util::log::CallSite Site(const util::SourceLocation& location, std::string_view function = "Fn")
{
    return util::log::CallSite{function, location};
}

TEST(LoggingRateLimitTests, CreateRegistersTheReset)
{
    FakeScheduler scheduler;
    const auto limiter{BCLog::LogRateLimiter::Create(scheduler.Fn(), BCLog::RATELIMIT_MAX_BYTES, BCLog::RATELIMIT_WINDOW)};
    EXPECT_EQ(scheduler.registrations, 1);
    EXPECT_EQ(scheduler.period, std::chrono::milliseconds{3'600'000});
    EXPECT_EQ(limiter->m_byte_budget, 1'048'576U);
    EXPECT_EQ(limiter->m_window, std::chrono::seconds{3600});
    EXPECT_FALSE(limiter->SuppressionActive());

    EXPECT_THROW(BCLog::LogRateLimiter::Create(BCLog::LogRateLimiter::ScheduleEveryFn{}, 1, std::chrono::seconds{1}),
                 std::bad_function_call);
}

TEST(LoggingRateLimitTests, BudgetArithmetic)
{
    FakeScheduler scheduler;
    const auto limiter{BCLog::LogRateLimiter::Create(scheduler.Fn(), 1'048'576, std::chrono::seconds{3600})};
    const std::string line(100, 'x');
    const util::log::CallSite site{Site(FileALine10())};
    for (int i{1}; i <= 10485; ++i) {
        ASSERT_EQ(limiter->Charge(site, line), Outcome::Allowed) << i;
    }
    EXPECT_FALSE(limiter->SuppressionActive());
    // 76 bytes are left: the next 100-byte line goes over.
    EXPECT_EQ(limiter->Charge(site, line), Outcome::JustSuppressed);
    EXPECT_TRUE(limiter->SuppressionActive());
    // From now on every line of the site is held back, however short.
    EXPECT_EQ(limiter->Charge(site, line), Outcome::Suppressed);
    EXPECT_EQ(limiter->Charge(site, ""), Outcome::Suppressed);
    // Other sites keep their own budgets.
    EXPECT_EQ(limiter->Charge(Site(FileBLine10()), line), Outcome::Allowed);
}

TEST(LoggingRateLimitTests, ExactlySpentBudget)
{
    FakeScheduler scheduler;
    const auto limiter{BCLog::LogRateLimiter::Create(scheduler.Fn(), 300, std::chrono::seconds{60})};
    const util::log::CallSite site{Site(FileALine10())};
    EXPECT_EQ(limiter->Charge(site, std::string(200, 'x')), Outcome::Allowed);
    EXPECT_EQ(limiter->Charge(site, std::string(100, 'x')), Outcome::Allowed); // budget now exactly 0
    EXPECT_EQ(limiter->Charge(site, "x"), Outcome::JustSuppressed);
}

TEST(LoggingRateLimitTests, CallSiteIdentity)
{
    FakeScheduler scheduler;
    const auto limiter{BCLog::LogRateLimiter::Create(scheduler.Fn(), 10, std::chrono::seconds{60})};
    // Two statements on one line of one file share a budget, whatever their function names.
    const util::SourceLocation here[]{util::SourceLocation::current(), util::SourceLocation::current()};
    EXPECT_EQ(limiter->Charge(Site(here[0], "First"), std::string(10, 'x')), Outcome::Allowed);
    EXPECT_EQ(limiter->Charge(Site(here[1], "Second"), "x"), Outcome::JustSuppressed);
    // The same line number in two files does not.
    EXPECT_EQ(limiter->Charge(Site(FileALine10()), std::string(10, 'x')), Outcome::Allowed);
    EXPECT_EQ(limiter->Charge(Site(FileBLine10()), std::string(10, 'x')), Outcome::Allowed);
    EXPECT_EQ(limiter->Charge(Site(FileALine10()), "x"), Outcome::JustSuppressed);
}

TEST(LoggingRateLimitTests, ResetOpensANewWindow)
{
    test::LogCapture capture;
    FakeScheduler scheduler;
    const auto limiter{BCLog::LogRateLimiter::Create(scheduler.Fn(), 10, std::chrono::seconds{60})};
    EXPECT_EQ(limiter->Charge(Site(FileALine10(), "Flood"), std::string(8, 'x')), Outcome::Allowed);
    EXPECT_EQ(limiter->Charge(Site(FileALine10(), "Other"), std::string(5, 'x')), Outcome::JustSuppressed);
    EXPECT_EQ(limiter->Charge(Site(FileALine10()), std::string(7, 'x')), Outcome::Suppressed);
    EXPECT_EQ(limiter->Charge(Site(FileBLine10()), std::string(9, 'x')), Outcome::Allowed); // within budget

    scheduler.task();
    EXPECT_FALSE(limiter->SuppressionActive());
    // One line per site that dropped bytes, naming the first function seen there; none for the other site.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                   "[warning] Restarting logging from ./a.cpp:10 (Flood): 12 bytes were dropped during the last 60s.\n"});
    EXPECT_EQ(limiter->Charge(Site(FileALine10()), std::string(10, 'x')), Outcome::Allowed);
}

TEST(LoggingRateLimitTests, ReleasedLimiterIsNotReset)
{
    test::LogCapture capture;
    FakeScheduler scheduler;
    std::weak_ptr<BCLog::LogRateLimiter> weak;
    {
        auto limiter{BCLog::LogRateLimiter::Create(scheduler.Fn(), 1, std::chrono::seconds{1})};
        EXPECT_EQ(limiter->Charge(Site(FileALine10()), "xx"), Outcome::JustSuppressed);
        capture.logger().SetRateLimiter(limiter);
        weak = limiter;
    }
    EXPECT_FALSE(weak.expired()); // the logger holds it, the task does not
    capture.logger().SetRateLimiter(nullptr);
    EXPECT_TRUE(weak.expired());
    scheduler.task();
    EXPECT_TRUE(capture.Lines().empty());
}

// 100-byte lines from one statement through the logger: the file gets the first
// 10486 of them and the warning, the console and callbacks get all of them.
TEST(LoggingRateLimitTests, LoggerHoldsBackAFloodingCallSite)
{
    test::TempDir dir;
    const fs::path file{dir.path() / "debug.log"};
    test::LogCapture capture{file};
    FakeScheduler scheduler;
    capture.logger().SetRateLimiter(BCLog::LogRateLimiter::Create(scheduler.Fn(), BCLog::RATELIMIT_MAX_BYTES, BCLog::RATELIMIT_WINDOW));
    capture.logger().EnableCategory(BCLog::NET);

    const std::string text(99, 'f'); // 99 characters and the newline
    int flood_line{0};
    const auto flood{[&](int count) {
        for (int i{0}; i < count; ++i) {
            flood_line = __LINE__ + 1;
            LogInfo("%s", text);
        }
    }};

    flood(10485);
    EXPECT_EQ(capture.Lines().size(), 10485U);
    EXPECT_EQ(ReadFile(file).size(), 5U + 10485U * 100U);

    capture.Clear();
    flood(2);
    LogDebug(BCLog::NET, "debug lines are never charged");
    LogInfo("another site");
    const std::string warning{strprintf(
        "[*] [warning] Excessive logging detected from ./test/logging_ratelimit_tests.cpp:%d (operator()): >1048576 bytes "
        "logged during the last time window of 3600s. Suppressing logging to disk from this source location until time "
        "window resets. Console logging unaffected. Last log entry.\n",
        flood_line)};
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   warning,
                                   "[*] " + text + "\n",
                                   "[*] " + text + "\n",
                                   "[*] [net] debug lines are never charged\n",
                                   "[*] another site\n",
                               }));
    const std::string after_budget{ReadFile(file).substr(5 + 10485 * 100)};
    EXPECT_EQ(after_budget, warning + "[*] " + text + "\n" + "[*] [net] debug lines are never charged\n" + "[*] another site\n");

    // The window ends: one restart line for the flooding site, then no mark and a fresh budget.
    capture.Clear();
    scheduler.task();
    flood(1);
    const std::string restart{strprintf(
        "[warning] Restarting logging from ./test/logging_ratelimit_tests.cpp:%d (operator()): 200 bytes were dropped "
        "during the last 3600s.\n",
        flood_line)};
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{restart, text + "\n"}));
    EXPECT_TRUE(ReadFile(file).ends_with("[*] another site\n" + restart + text + "\n"));
}

TEST(LoggingRateLimitTests, WithoutALimiterNothingIsHeldBack)
{
    test::TempDir dir;
    const fs::path file{dir.path() / "debug.log"};
    test::LogCapture capture{file};
    const std::string text(99, 'f');
    for (int i{0}; i < 10'600; ++i) LogInfo("%s", text);
    const std::string content{ReadFile(file)};
    EXPECT_EQ(content.size(), 5U + 10'600U * 100U);
    EXPECT_EQ(content.find("[*]"), std::string::npos);
}

TEST(LoggingRateLimitTests, BufferedEntriesAreNotCharged)
{
    test::LogCapture capture;
    BCLog::Logger logger;
    logger.m_show_time = false;
    FakeScheduler scheduler;
    logger.SetRateLimiter(BCLog::LogRateLimiter::Create(scheduler.Fn(), 10, std::chrono::seconds{60}));
    std::vector<std::string> seen;
    logger.PushBackCallback([&](const std::string& line) { seen.push_back(line); });
    for (int i{0}; i < 3; ++i) {
        util::log::Entry entry;
        entry.rate_limited = true;
        entry.category = BCLog::ALL;
        entry.source = Site(FileALine10());
        entry.message = "0123456789";
        logger.SubmitEntry(std::move(entry));
    }
    ASSERT_TRUE(logger.StartLogging());
    EXPECT_EQ(seen, (std::vector<std::string>(3, "0123456789\n")));
}

} // namespace

// Keep these last: the #line directives rename everything after them.
#line 10 "./a.cpp"
util::SourceLocation FileALine10() { return util::SourceLocation::current(); }
#line 10 "./b.cpp"
util::SourceLocation FileBLine10() { return util::SourceLocation::current(); }
