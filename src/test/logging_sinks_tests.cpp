// The logger's sinks: early buffer, start, console, file, callbacks, shrinking.
#include <logging.h>
#include <test/util/files.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <tinyformat.h>
#include <util/readwritefile.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::ReadFile;

util::log::Entry InfoEntry(std::string message)
{
    util::log::Entry entry;
    entry.category = BCLog::ALL;
    entry.level = BCLog::LogLevel::Info;
    entry.message = std::move(message);
    return entry;
}

/** A logger that writes plain lines (no time stamp) to a file in a fresh directory. */
class LoggingFileTest : public ::testing::Test
{
protected:
    LoggingFileTest()
    {
        m_logger.m_show_time = false;
        m_logger.m_to_file = true;
        m_logger.m_file_path = m_dir.path() / "debug.log";
    }
    test::TempDir m_dir;
    BCLog::Logger m_logger;
};

TEST(LoggingSinksTests, EntryMemoryEstimate)
{
    const auto estimate{[](std::string thread_name, std::string message) {
        util::log::Entry entry{InfoEntry(std::move(message))};
        entry.thread_name = std::move(thread_name);
        return BCLog::EntryMemoryEstimate(entry);
    }};
    std::string reserved;
    reserved.reserve(100);
    EXPECT_EQ(estimate("", ""), 160U);
    EXPECT_EQ(estimate("scheduler", std::string(15, 'x')), 160U); // held inside the string objects
    EXPECT_EQ(estimate("", std::string(16, 'x')), 160U + 32U);    // (16 + 31) / 16 * 16
    EXPECT_EQ(estimate("", std::string(1000, 'x')), 160U + 1024U);
    EXPECT_EQ(estimate(std::string(20, 't'), std::string(1000, 'x')), 160U + 48U + 1024U);
    EXPECT_EQ(estimate("", std::move(reserved)), 160U + 128U); // capacity counts, not length
}

TEST_F(LoggingFileTest, StartWritesBlankLinesThenBufferedEntries)
{
    std::vector<std::string> seen;
    m_logger.PushBackCallback([&](const std::string& line) { seen.push_back(line); });
    m_logger.SubmitEntry(InfoEntry("one"));
    m_logger.SubmitEntry(InfoEntry("two"));
    EXPECT_FALSE(fs::exists(m_logger.m_file_path));
    EXPECT_TRUE(seen.empty());

    ASSERT_TRUE(m_logger.StartLogging());
    m_logger.SubmitEntry(InfoEntry("three"));
    EXPECT_EQ(ReadFile(m_logger.m_file_path), "\n\n\n\n\none\ntwo\nthree\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
}

TEST(LoggingSinksTests, StartWithoutFileFeedsCallbacks)
{
    test::TempDir dir;
    BCLog::Logger logger;
    logger.m_show_time = false;
    logger.m_file_path = dir.path() / "debug.log"; // set, but the file sink is off
    std::vector<std::string> seen;
    logger.PushBackCallback([&](const std::string& line) { seen.push_back(line); });
    logger.SubmitEntry(InfoEntry("early"));
    ASSERT_TRUE(logger.StartLogging());
    logger.SubmitEntry(InfoEntry("late"));
    EXPECT_EQ(seen, (std::vector<std::string>{"early\n", "late\n"}));
    EXPECT_FALSE(fs::exists(logger.m_file_path));
}

TEST_F(LoggingFileTest, SinkOrder)
{
    // Buffered lines reach the file before the callbacks; live lines reach it after them.
    std::vector<bool> in_file_when_called;
    m_logger.PushBackCallback([&](const std::string& line) {
        in_file_when_called.push_back(ReadFile(m_logger.m_file_path).ends_with(line));
    });
    m_logger.SubmitEntry(InfoEntry("buffered"));
    ASSERT_TRUE(m_logger.StartLogging());
    m_logger.SubmitEntry(InfoEntry("live"));
    EXPECT_EQ(in_file_when_called, (std::vector<bool>{true, false}));
    EXPECT_EQ(ReadFile(m_logger.m_file_path), "\n\n\n\n\nbuffered\nlive\n");
}

TEST(LoggingSinksTests, ConsoleGetsEveryLine)
{
    BCLog::Logger logger;
    logger.m_show_time = false;
    logger.m_to_console = true;
    testing::internal::CaptureStdout();
    logger.SubmitEntry(InfoEntry("buffered"));
    ASSERT_TRUE(logger.StartLogging());
    logger.SubmitEntry(InfoEntry("live"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "buffered\nlive\n");
}

TEST_F(LoggingFileTest, EarlyBufferEvictsOldestAndReportsIt)
{
    // Each entry is estimated at 160 + 1024 bytes, so 844 of them fit in 1000000.
    constexpr int TOTAL{1000};
    constexpr int FIT{1'000'000 / 1184};
    for (int i{0}; i < TOTAL; ++i) {
        std::string message(1000, 'x');
        const std::string number{strprintf("%04d", i)};
        message.replace(0, number.size(), number);
        util::log::Entry entry{InfoEntry(std::move(message))};
        ASSERT_EQ(BCLog::EntryMemoryEstimate(entry), 1184U);
        m_logger.SubmitEntry(std::move(entry));
    }
    ASSERT_TRUE(m_logger.StartLogging());

    std::string expected{"\n\n\n\n\n"};
    expected += strprintf("Early logging buffer overflowed, %d log lines discarded.\n", TOTAL - FIT);
    for (int i{TOTAL - FIT}; i < TOTAL; ++i) {
        std::string message(1000, 'x');
        const std::string number{strprintf("%04d", i)};
        expected += message.replace(0, number.size(), number) + "\n";
    }
    EXPECT_EQ(ReadFile(m_logger.m_file_path), expected);
}

TEST_F(LoggingFileTest, OversizedEntryEvictsItself)
{
    m_logger.SubmitEntry(InfoEntry(std::string(BCLog::DEFAULT_EARLY_BYTE_LIMIT, 'x')));
    ASSERT_TRUE(m_logger.StartLogging());
    EXPECT_EQ(ReadFile(m_logger.m_file_path), "\n\n\n\n\nEarly logging buffer overflowed, 1 log lines discarded.\n");
}

TEST_F(LoggingFileTest, ResetToBufferingForgetsTheOverflow)
{
    m_logger.SubmitEntry(InfoEntry(std::string(BCLog::DEFAULT_EARLY_BYTE_LIMIT, 'x')));
    m_logger.ResetToBuffering();
    m_logger.SubmitEntry(InfoEntry("kept"));
    ASSERT_TRUE(m_logger.StartLogging());
    EXPECT_EQ(ReadFile(m_logger.m_file_path), "\n\n\n\n\nkept\n");
}

TEST_F(LoggingFileTest, StartSilentDiscardsAndDrops)
{
    m_logger.m_to_console = true;
    testing::internal::CaptureStdout();
    m_logger.SubmitEntry(InfoEntry("buffered"));
    m_logger.StartSilent();
    m_logger.SubmitEntry(InfoEntry("later"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(m_logger.m_to_file);
    EXPECT_FALSE(m_logger.m_to_console);
    EXPECT_FALSE(fs::exists(m_logger.m_file_path));
}

TEST_F(LoggingFileTest, UnopenableFileKeepsBuffering)
{
    m_logger.m_file_path = m_dir.path() / "missing" / "debug.log";
    m_logger.SubmitEntry(InfoEntry("first"));
    EXPECT_FALSE(m_logger.StartLogging());
    m_logger.SubmitEntry(InfoEntry("second"));

    m_logger.m_file_path = m_dir.path() / "debug.log";
    ASSERT_TRUE(m_logger.StartLogging());
    EXPECT_EQ(ReadFile(m_logger.m_file_path), "\n\n\n\n\nfirst\nsecond\n");
}

TEST_F(LoggingFileTest, TwoRunsAppend)
{
    ASSERT_TRUE(m_logger.StartLogging());
    m_logger.SubmitEntry(InfoEntry("first run"));
    {
        BCLog::Logger second;
        second.m_show_time = false;
        second.m_to_file = true;
        second.m_file_path = m_logger.m_file_path;
        ASSERT_TRUE(second.StartLogging());
        second.SubmitEntry(InfoEntry("second run"));
    }
    EXPECT_EQ(ReadFile(m_logger.m_file_path), "\n\n\n\n\nfirst run\n\n\n\n\n\nsecond run\n");
}

TEST_F(LoggingFileTest, ReopenOnRequest)
{
    ASSERT_TRUE(m_logger.StartLogging());
    m_logger.SubmitEntry(InfoEntry("before"));
    const fs::path rotated{m_dir.path() / "debug.log.1"};
    fs::rename(m_logger.m_file_path, rotated);
    m_logger.SubmitEntry(InfoEntry("still old"));
    m_logger.m_reopen_requested = true;
    m_logger.SubmitEntry(InfoEntry("after"));
    EXPECT_FALSE(m_logger.m_reopen_requested);
    EXPECT_EQ(ReadFile(rotated), "\n\n\n\n\nbefore\nstill old\n");
    EXPECT_EQ(ReadFile(m_logger.m_file_path), "after\n");

    // A reopen that fails keeps the old file.
    const fs::path second{m_dir.path() / "debug.log.2"};
    fs::rename(m_logger.m_file_path, second);
    fs::create_directory(m_logger.m_file_path);
    m_logger.m_reopen_requested = true;
    m_logger.SubmitEntry(InfoEntry("kept"));
    EXPECT_EQ(ReadFile(second), "after\nkept\n");
}

std::string Pattern(size_t size)
{
    std::string text(size, '\0');
    for (size_t i{0}; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

TEST(LoggingSinksTests, ShrinkDebugFile)
{
    struct ShrinkCase {
        size_t size;
        bool shrunk;
    };
    for (const ShrinkCase c : {ShrinkCase{0, false}, ShrinkCase{1000, false}, ShrinkCase{11'000'000, false}, ShrinkCase{11'000'001, true}}) {
        SCOPED_TRACE(c.size);
        test::TempDir dir;
        BCLog::Logger logger;
        logger.m_file_path = dir.path() / "debug.log";
        const std::string content{Pattern(c.size)};
        ASSERT_TRUE(WriteFileText(logger.m_file_path, content));
        logger.ShrinkDebugFile();
        const std::string after{ReadFile(logger.m_file_path)};
        if (c.shrunk) {
            ASSERT_EQ(after.size(), BCLog::SHRINK_KEEP_BYTES);
            EXPECT_TRUE(after == content.substr(content.size() - BCLog::SHRINK_KEEP_BYTES));
        } else {
            EXPECT_TRUE(after == content);
        }
    }
}

TEST(LoggingSinksTests, ShrinkLeavesOddPathsAlone)
{
    test::TempDir dir;
    BCLog::Logger logger;
    logger.m_file_path = dir.path() / "absent.log";
    logger.ShrinkDebugFile();
    EXPECT_FALSE(fs::exists(logger.m_file_path));

    logger.m_file_path = dir.path(); // a directory: its size cannot be read
    logger.ShrinkDebugFile();
    EXPECT_TRUE(fs::is_directory(dir.path()));
}

// Many threads log at once: every line reaches the file and the callback whole,
// in one order, with no line lost or split.
TEST(LoggingSinksTests, ConcurrentStatementsStayWhole)
{
    constexpr int THREADS{16};
    constexpr int LINES{10'000};
    test::TempDir dir;
    test::LogCapture capture{dir.path() / "debug.log"};

    const std::string padding(60, '.');
    std::vector<std::thread> threads;
    for (int t{0}; t < THREADS; ++t) {
        threads.emplace_back([t, &padding] {
            for (int i{0}; i < LINES; ++i) LogInfo("thread %02d line %05d %s end", t, i, padding);
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::string file{ReadFile(dir.path() / "debug.log")};
    ASSERT_TRUE(file.starts_with("\n\n\n\n\n"));
    const std::string body{file.substr(5)};
    const std::vector<std::string> from_callback{capture.Lines()};
    EXPECT_EQ(from_callback.size(), static_cast<size_t>(THREADS * LINES));
    EXPECT_TRUE(body == JoinStrings(from_callback, "")); // one order in every sink

    std::vector<int> next(THREADS, 0);
    size_t count{0};
    size_t start{0};
    bool all_well_formed{true};
    while (start < body.size()) {
        const size_t end{body.find('\n', start)};
        ASSERT_NE(end, std::string::npos);
        const std::string line{body.substr(start, end - start)};
        start = end + 1;
        ++count;
        int t{-1};
        int i{-1};
        const bool parsed{std::sscanf(line.c_str(), "thread %2d line %5d", &t, &i) == 2};
        const bool ok{parsed && t >= 0 && t < THREADS && i == next[t] &&
                      line == strprintf("thread %02d line %05d %s end", t, i, padding)};
        if (!ok) {
            all_well_formed = false;
            ADD_FAILURE() << "bad line: " << line;
            break;
        }
        ++next[t];
    }
    EXPECT_TRUE(all_well_formed);
    EXPECT_EQ(count, static_cast<size_t>(THREADS * LINES));
    for (int t{0}; t < THREADS; ++t) EXPECT_EQ(next[t], LINES) << t;
}

} // namespace
