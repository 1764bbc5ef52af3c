// The log statements: what they evaluate, allocate, format and submit.
#include <logging.h>
#include <test/util/alloc_counter.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>
#include <util/log_hook.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

using test::AllocationCounter;

TEST(LoggingStatementTests, AllocationCounterSeesAllocations)
{
    static std::atomic<int*> escaped; // keeps the compiler from eliding the allocation
    AllocationCounter counter;
    escaped = new int{1};
    delete escaped.load();
    EXPECT_EQ(counter.Count(), 1U);
}

TEST(LoggingStatementTests, DisabledStatementsComputeAndAllocateNothing)
{
    test::LogCapture capture;
    int evaluated{0};
    const auto value{[&] {
        ++evaluated;
        return std::string(100, 'v');
    }};

    size_t allocations{0};
    {
        AllocationCounter counter;
        LogDebug(BCLog::NET, "%s\n", value());
        LogTrace(BCLog::NET, "%s %d\n", value(), ++evaluated);
        allocations = counter.Count();
    }
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(allocations, 0U);

    // Enabled, but below the category's threshold: still nothing.
    capture.logger().EnableCategory(BCLog::NET);
    ASSERT_TRUE(capture.logger().SetCategoryLevel("net", "info"));
    {
        AllocationCounter counter;
        LogDebug(BCLog::NET, "%s\n", value());
        LogTrace(BCLog::NET, "%s\n", value());
        allocations = counter.Count();
    }
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(allocations, 0U);
    EXPECT_TRUE(capture.Lines().empty());

    ASSERT_TRUE(capture.logger().SetCategoryLevel("net", "debug"));
    LogDebug(BCLog::NET, "%s\n", value());
    LogTrace(BCLog::NET, "%s\n", value());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"[net] " + std::string(100, 'v') + "\n"});
}

TEST(LoggingStatementTests, KindsOfStatement)
{
    test::LogCapture capture;
    capture.logger().EnableCategory(BCLog::WALLETDB);
    ASSERT_TRUE(capture.logger().SetCategoryLevel("walletdb", "trace"));
    LogInfo("info %d", 1);
    LogWarning("warning %s", "two");
    LogError("error");
    LogDebug(BCLog::WALLETDB, "debug %s", std::string{"four"});
    LogTrace(BCLog::WALLETDB, "[%s] SQLite Statement: %s\n", std::string{"w"}, "SELECT 1");
    LogDebug(BCLog::NET, "not written");
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   "info 1\n",
                                   "[warning] warning two\n",
                                   "[error] error\n",
                                   "[walletdb] debug four\n",
                                   "[walletdb:trace] [w] SQLite Statement: SELECT 1\n",
                               }));
}

TEST(LoggingStatementTests, CallSite)
{
    test::LogCapture capture;
    capture.logger().m_show_source = true;
    const int line{__LINE__ + 1};
    LogInfo("here");
    const auto in_lambda{[] { LogWarning("there"); }};
    const int lambda_line{__LINE__ - 1};
    in_lambda();
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   strprintf("[test/logging_statement_tests.cpp:%d] [TestBody] here\n", line),
                                   strprintf("[test/logging_statement_tests.cpp:%d] [operator()] [warning] there\n", lambda_line),
                               }));
}

TEST(LoggingStatementTests, Formatting)
{
    test::LogCapture capture;
    const char* const null_text{nullptr};
    LogInfo("Verification progress: 0%%");
    LogInfo("%s %d %s", true, true, false);
    LogInfo("%08x|%.2f|%5s|%-3d|", 255U, 2.0 / 3, "ab", 7);
    LogInfo("%s=%s", std::string_view{"view"}, std::string{"string"});
    LogInfo("a%sb%s", null_text, "c"); // a null text ends the message where it stands
    LogInfo("tab\there");
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   "Verification progress: 0%\n",
                                   "true 1 false\n",
                                   "000000ff|0.67|   ab|7  |\n",
                                   "view=string\n",
                                   "a\n",
                                   "tab\\x09here\n",
                               }));
}

TEST(LoggingStatementTests, FormatterErrorIsLoggedInstead)
{
    test::LogCapture capture;
    capture.logger().EnableCategory(BCLog::NET);
    const std::string text{"x"};
    LogInfo("%*s|\n", text, text);
    LogDebug(BCLog::NET, "%.*f %s", text, 1.5, 2);
    const std::string error{"Error \"tinyformat: Cannot convert from argument type to integer for use as variable width or precision\""
                            " while formatting log message: "};
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   error + "%*s|\n",
                                   "[net] " + error + "%.*f %s\n",
                               }));
}

TEST(LoggingStatementTests, TimeMockTimeAndThread)
{
    test::LogCapture capture;
    capture.logger().m_show_time = true;
    capture.logger().m_show_thread = true;
    const std::string before{FormatIsoDate(GetTimeSeconds())};
    SetMockTime(1577836800);
    LogInfo("mocked");
    SetMockTime(0);
    LogInfo("real");
    const std::string after{FormatIsoDate(GetTimeSeconds())};

    const std::vector<std::string> lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 2U);
    // The time stamp stays the real time; the mock time is a note beside it.
    EXPECT_TRUE(lines[0].starts_with(before) || lines[0].starts_with(after)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("Z (mocktime: 2020-01-01T00:00:00Z) [unknown] mocked\n")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("Z [unknown] real\n")) << lines[1];
    EXPECT_EQ(lines[1].find("mocktime"), std::string::npos);
}

TEST(LoggingStatementTests, UtilityHookLinesReachTheLogger)
{
    test::LogCapture capture;
    // Creating the global logger routes the hook to it; another test may have taken it since.
    util::SetLogHook(&BCLog::detail::LogFromHook);
    capture.logger().m_show_source = true;

    const int line{__LINE__ + 1};
    util::LogViaHook(util::LogLevel::Info, "", "100% done, %s stays");
    util::LogViaHook(util::LogLevel::Error, "net", "failed");
    util::LogViaHook(util::LogLevel::Debug, "net", "hidden");
    capture.logger().EnableCategory(BCLog::NET);
    util::LogViaHook(util::LogLevel::Debug, "net", "shown");
    util::LogViaHook(util::LogLevel::Trace, "net", "too fine");
    util::LogViaHook(util::LogLevel::Debug, "", "uncategorised");
    util::SetLogHook(nullptr);

    const std::string at{strprintf("[test/logging_statement_tests.cpp:%d] [TestBody] ", line)};
    const std::vector<std::string> lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0], at + "100% done, %s stays\n");
    EXPECT_TRUE(lines[1].ends_with("] [TestBody] [error] failed\n")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] [TestBody] [net] shown\n")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("] [TestBody] [debug] uncategorised\n")) << lines[3];
}

TEST(LoggingStatementTests, ShortFunctionName)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"bool LockDirectory(const std::filesystem::__cxx11::path&, std::string_view, bool)", "LockDirectory"},
        {"bool fsbridge::FileLock::TryLock()", "TryLock"},
        {"virtual void {anonymous}::Suite_Case_Test::TestBody()", "TestBody"},
        {"void util::Worker::operator()()", "operator()"},
        {"std::map<int, std::pair<int, int> > ns::Build(int)", "Build"},
        {"int main(int, char**)", "main"},
        {"Init", "Init"},
        {"", ""},
    };
    for (const auto& [signature, name] : cases) {
        EXPECT_EQ(BCLog::detail::ShortFunctionName(signature), name) << signature;
    }
}

} // namespace
