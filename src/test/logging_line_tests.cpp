// Line assembly: time stamp, thread name, call site, tag, escaped message.
#include <logging.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <util/source_location.h>
#include <string>
#include <vector>

// Call sites recorded under chosen file names (defined at the end of this file).
util::SourceLocation InitCppLocation();
util::SourceLocation DotLocation();

namespace {

// 2026-12-16T07:19:03.123456789Z
constexpr int64_t STAMP_NS{1797405543'123456789};
// 2020-01-01T00:00:00Z
constexpr int64_t MOCK_S{1577836800};

util::log::Entry MakeTestEntry(BCLog::LogFlags category, BCLog::LogLevel level, std::string message)
{
    util::log::Entry entry;
    entry.category = category;
    entry.level = level;
    entry.timestamp = STAMP_NS;
    entry.source = util::log::CallSite{"Fn", InitCppLocation()};
    entry.message = std::move(message);
    return entry;
}

struct LineCase {
    std::string name;
    std::function<void(BCLog::Logger&)> options;
    std::function<void(util::log::Entry&)> entry;
    std::string expected;
};

TEST(LoggingLineTests, GoldenLines)
{
    using enum BCLog::LogLevel;
    const auto none{[](BCLog::Logger&) {}};
    const auto same{[](util::log::Entry&) {}};
    const std::vector<LineCase> cases{
        {"info", none, [](util::log::Entry& e) { e.message = "Loading wallet"; }, "2026-12-16T07:19:03Z Loading wallet\n"},
        {"debug with a control byte", none,
         [](util::log::Entry& e) { e.category = BCLog::NET; e.level = Debug; e.message = "a\tb"; },
         "2026-12-16T07:19:03Z [net] a\\x09b\n"},
        {"micro-seconds, mock time and thread name",
         [](BCLog::Logger& l) { l.m_show_micros = true; l.m_show_thread = true; },
         [](util::log::Entry& e) { e.mock_time = MOCK_S; e.thread_name = "name"; e.message = "..."; },
         "2026-12-16T07:19:03.123456Z (mocktime: 2020-01-01T00:00:00Z) [name] ...\n"},
        {"micro-seconds are truncated, not rounded", [](BCLog::Logger& l) { l.m_show_micros = true; },
         [](util::log::Entry& e) { e.timestamp = 1797405543'000000999; e.message = "x"; },
         "2026-12-16T07:19:03.000000Z x\n"},
        {"mock time without micro-seconds", none, [](util::log::Entry& e) { e.mock_time = MOCK_S; e.message = "m"; },
         "2026-12-16T07:19:03Z (mocktime: 2020-01-01T00:00:00Z) m\n"},
        {"time stamps off hide the mock time", [](BCLog::Logger& l) { l.m_show_time = false; },
         [](util::log::Entry& e) { e.mock_time = MOCK_S; e.message = "m"; }, "m\n"},
        {"time stamps off with micro-seconds on", [](BCLog::Logger& l) { l.m_show_time = false; l.m_show_micros = true; },
         [](util::log::Entry& e) { e.message = "m"; }, "m\n"},
        {"unnamed thread", [](BCLog::Logger& l) { l.m_show_time = false; l.m_show_thread = true; },
         [](util::log::Entry& e) { e.message = "m"; }, "[unknown] m\n"},
        {"call site without the leading ./", [](BCLog::Logger& l) { l.m_show_source = true; }, same,
         "2026-12-16T07:19:03Z [init.cpp:4242] [Fn] \n"},
        {"call site \".\" stays", [](BCLog::Logger& l) { l.m_show_time = false; l.m_show_source = true; },
         [](util::log::Entry& e) { e.source = util::log::CallSite{"Op", DotLocation()}; e.message = "m"; }, "[.:7] [Op] m\n"},
        {"absent call site", [](BCLog::Logger& l) { l.m_show_time = false; l.m_show_source = true; },
         [](util::log::Entry& e) { e.source = util::log::CallSite{}; e.message = "m"; }, "[:0] [] m\n"},
        {"every prefix in order",
         [](BCLog::Logger& l) { l.m_show_thread = true; l.m_show_source = true; l.m_always_show_tag = true; },
         [](util::log::Entry& e) { e.thread_name = "msghand"; e.category = BCLog::NET; e.level = Trace; e.message = "hi"; },
         "2026-12-16T07:19:03Z [msghand] [init.cpp:4242] [Fn] [net:trace] hi\n"},
        {"empty message, nothing else", [](BCLog::Logger& l) { l.m_show_time = false; }, same, "\n"},
        {"trailing newline not doubled", none, [](util::log::Entry& e) { e.message = "done\n"; }, "2026-12-16T07:19:03Z done\n"},
        {"two trailing newlines kept", none, [](util::log::Entry& e) { e.message = "done\n\n"; }, "2026-12-16T07:19:03Z done\n\n"},
        {"inner newline kept", [](BCLog::Logger& l) { l.m_show_time = false; }, [](util::log::Entry& e) { e.message = "a\nb"; }, "a\nb\n"},
        {"warning tag", [](BCLog::Logger& l) { l.m_show_time = false; }, [](util::log::Entry& e) { e.level = Warning; e.message = "w"; },
         "[warning] w\n"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        BCLog::Logger logger;
        c.options(logger);
        util::log::Entry entry{MakeTestEntry(BCLog::ALL, Info, "")};
        c.entry(entry);
        EXPECT_EQ(logger.FormatLine(entry), c.expected);
    }
}

TEST(LoggingLineTests, TagTable)
{
    using enum BCLog::LogLevel;
    struct TagCase {
        BCLog::LogFlags category;
        BCLog::LogLevel level;
        std::string always_off;
        std::string always_on;
    };
    const std::vector<TagCase> cases{
        {BCLog::ALL, Info, "", "[all:info] "},
        {BCLog::NONE, Info, "", "[all:info] "},
        {BCLog::ALL, Warning, "[warning] ", "[all:warning] "},
        {BCLog::NONE, Warning, "[warning] ", "[all:warning] "},
        {BCLog::ALL, Error, "[error] ", "[all:error] "},
        {BCLog::NONE, Error, "[error] ", "[all:error] "},
        {BCLog::ALL, Debug, "[debug] ", "[all:debug] "},
        {BCLog::NONE, Debug, "[debug] ", "[all:debug] "},
        {BCLog::ALL, Trace, "[trace] ", "[all:trace] "},
        {BCLog::NET, Debug, "[net] ", "[net:debug] "},
        {BCLog::NET, Trace, "[net:trace] ", "[net:trace] "},
        {BCLog::NET, Info, "[net:info] ", "[net:info] "},
        {BCLog::WALLETDB, Warning, "[walletdb:warning] ", "[walletdb:warning] "},
    };
    BCLog::Logger off;
    BCLog::Logger on;
    on.m_always_show_tag = true;
    for (const TagCase& c : cases) {
        SCOPED_TRACE(BCLog::LogLevelName(c.level) + " " + std::to_string(c.category));
        EXPECT_EQ(off.CategoryLevelTag(c.category, c.level), c.always_off);
        EXPECT_EQ(on.CategoryLevelTag(c.category, c.level), c.always_on);
    }
}

TEST(LoggingLineTests, UnknownCategoryTagIsAnAssertion)
{
    g_check_failures_throw = true;
    BCLog::Logger logger;
    EXPECT_THROW(logger.CategoryLevelTag(static_cast<BCLog::LogFlags>(BCLog::NET | BCLog::TOR), BCLog::LogLevel::Debug), NonFatalCheckError);
    EXPECT_THROW(logger.CategoryLevelTag(static_cast<BCLog::LogFlags>(uint64_t{1} << 23), BCLog::LogLevel::Debug), NonFatalCheckError);
    g_check_failures_throw = false;
}

TEST(LoggingLineTests, EscapeTable)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain text", "plain text"},
        {"cr\r", "cr\\x0d"},
        {"del\x7f", "del\\x7f"},
        {std::string{"nul\0x", 5}, "nul\\x00x"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"tab\tnl\n", "tab\\x09nl\n"},
        {"esc\x1b[31m", "esc\\x1b[31m"},
        {"\xc3\xa9 utf-8", "\xc3\xa9 utf-8"},
        {"\x80\xff", "\x80\xff"},
        {" ~", " ~"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(BCLog::Logger::EscapeMessage(input), expected);
    }
}

TEST(LoggingLineTests, TimestampText)
{
    BCLog::Logger logger;
    EXPECT_EQ(logger.TimestampText(0, 0), "1970-01-01T00:00:00Z ");
    EXPECT_EQ(logger.TimestampText(999'999'999, 0), "1970-01-01T00:00:00Z ");
    logger.m_show_micros = true;
    EXPECT_EQ(logger.TimestampText(1'999'999'999, 0), "1970-01-01T00:00:01.999999Z ");
    EXPECT_EQ(logger.TimestampText(STAMP_NS, MOCK_S), "2026-12-16T07:19:03.123456Z (mocktime: 2020-01-01T00:00:00Z) ");
    logger.m_show_time = false;
    EXPECT_EQ(logger.TimestampText(STAMP_NS, MOCK_S), "");
}

} // namespace

// Keep these last: the #line directives rename everything after them.
#line 4242 "./init.cpp"
util::SourceLocation InitCppLocation() { return util::SourceLocation::current(); }
#line 7 "."
util::SourceLocation DotLocation() { return util::SourceLocation::current(); }
