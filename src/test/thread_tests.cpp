#include <util/thread.h>
#include <util/threadnames.h>

#include <test/util/hook_capture.h>

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

namespace {

TEST(ThreadNamesTests, NamesArePerThreadAndCut)
{
    std::string fresh_name{"unset"};
    std::thread{[&] { fresh_name = GetThreadName(); }}.join();
    EXPECT_EQ(fresh_name, "");

    std::thread{[] {
        SetThreadName(std::string(200, 'x'));
        EXPECT_EQ(GetThreadName(), std::string(127, 'x'));
        SetThreadName("short");
        EXPECT_EQ(GetThreadName(), "short");
    }}.join();
}

TEST(ThreadNamesTests, RenameSetsOperatingSystemName)
{
    std::thread{[] {
        RenameThread("a-rather-long-thread-name");
        EXPECT_EQ(GetThreadName(), "a-rather-long-thread-name");
        std::array<char, 64> os_name{};
        ASSERT_EQ(pthread_getname_np(pthread_self(), os_name.data(), os_name.size()), 0);
        EXPECT_EQ(std::string{os_name.data()}, "a-rather-long-t");
    }}.join();
}

TEST(TraceThreadTests, NamesThreadAndLogsStartAndExit)
{
    const test::HookCapture capture;
    std::string name_inside;
    std::thread{util::TraceThread, "tracer", [&] { name_inside = GetThreadName(); }}.join();
    EXPECT_EQ(name_inside, "tracer");
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "tracer thread start");
    EXPECT_EQ(lines[0].level, util::LogLevel::Info);
    EXPECT_EQ(lines[1].text, "tracer thread exit");
}

TEST(TraceThreadTests, EscapingExceptionIsReportedAndRethrown)
{
    const test::HookCapture capture;
    EXPECT_THROW(util::TraceThread("thrower", [] { throw std::runtime_error{"boom"}; }), std::runtime_error);
    EXPECT_THROW(util::TraceThread("thrower", [] { throw 42; }), int);
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "thrower thread start");
    EXPECT_NE(lines[1].text.find("EXCEPTION: std::runtime_error       \nboom       \n"), std::string::npos);
    EXPECT_NE(lines[1].text.find(" in thrower       \n"), std::string::npos);
    EXPECT_NE(lines[3].text.find("UNKNOWN EXCEPTION       \n"), std::string::npos);
}

TEST(TraceThreadDeathTest, ExceptionLeavingThreadEndsProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        std::thread{util::TraceThread, "doomed", [] { throw std::runtime_error{"fatal"}; }}.join();
    };
    EXPECT_DEATH(run(), "EXCEPTION: std::runtime_error       \nfatal");
}

} // namespace
