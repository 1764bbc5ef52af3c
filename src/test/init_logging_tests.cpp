#include <init/logging.h>

#include <clientversion.h>
#include <common/args.h>
#include <logging.h>
#include <node/ui_signals.h>
#include <test/util/log_capture.h>
#include <test/util/node_dirs.h>
#include <util/signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

/** A node's registry with the logging options, and the logger returned to its defaults after each test. */
class LoggingSetUpTest : public testing::Test
{
protected:
    LoggingSetUpTest()
    {
        init::RegisterLoggingOptions(dirs.args);
        dirs.args.AddArg("-daemon", "", ArgsManager::ANY_VALUE, OptionsCategory::Options);
    }
    ~LoggingSetUpTest() override
    {
        g_log_ip_addresses = false;
        (void)GlobalLogger().SetCategoryLevel("net", "debug");
        m_box.disconnect();
    }

    /** The lines without the "Command-line arg:" lines the registry adds at the end. */
    static std::vector<std::string> OpeningLines(const test::LogCapture& log)
    {
        std::vector<std::string> lines{log.Lines()};
        std::erase_if(lines, [](const std::string& line) { return line.starts_with("Command-line arg:"); });
        return lines;
    }

    test::NodeDirs dirs;
    std::vector<std::pair<std::string, uint32_t>> m_shown;
    qtasignals::connection m_box{g_ui_signals.ThreadSafeMessageBox.connect(
        [this](const bilingual_str& message, uint32_t style) { m_shown.emplace_back(message.original, style); })};
};

TEST_F(LoggingSetUpTest, CategoryTable)
{
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> error;
        uint64_t enabled;
    };
    const std::vector<Case> cases{
        {{}, {}, BCLog::NONE},
        {{"-debug=net", "-debug=0", "-debug=rpc"}, {}, BCLog::RPC},
        {{"-debug=net", "-debug=none"}, {}, BCLog::NONE},
        // Names before the last "0" are not checked.
        {{"-debug=bogus", "-debug=0"}, {}, BCLog::NONE},
        {{"-debug=1", "-debugexclude=net"}, {}, BCLog::ALL & ~uint64_t{BCLog::NET}},
        {{"-debug=0", "-debug=1"}, {}, BCLog::ALL},
        {{"-debug=all"}, {}, BCLog::ALL},
        {{"-debug"}, {}, BCLog::ALL},
        {{"-debug=libevent"}, {}, BCLog::NONE},
        {{"-debug=net", "-nodebug"}, {}, BCLog::NONE},
        {{"-debug=net,rpc"}, "Unsupported logging category -debug=net,rpc.", BCLog::NONE},
        {{"-debug=NET"}, "Unsupported logging category -debug=NET.", BCLog::NONE},
        {{"-debug=bogus"}, "Unsupported logging category -debug=bogus.", BCLog::NONE},
        // Categories enabled before the bad name stay enabled.
        {{"-debug=net", "-debug=bogus", "-debug=rpc"}, "Unsupported logging category -debug=bogus.", BCLog::NET},
        {{"-debugexclude=bogus"}, "Unsupported logging category -debugexclude=bogus.", BCLog::NONE},
    };
    const std::string privacy_line{"Log output may contain privacy-sensitive information. Be cautious when sharing logs.\n"};
    for (const Case& c : cases) {
        test::LogCapture log;
        dirs.Parse(c.words);
        const util::Result<void> result{init::SetLoggingCategories(dirs.args)};
        const std::string label{testing::PrintToString(c.words)};
        ASSERT_EQ(result.has_value(), !c.error) << label;
        if (c.error) {
            EXPECT_EQ(util::ErrorString(result).original, *c.error) << label;
        }
        EXPECT_EQ(log.logger().GetCategoryMask(), c.enabled) << label;
        const auto lines{log.Lines()};
        EXPECT_EQ(std::count(lines.begin(), lines.end(), privacy_line), c.error ? 0 : 1) << label;
    }
}

TEST_F(LoggingSetUpTest, LevelTable)
{
    const std::string levels{"info, debug, trace"};
    const std::string categories{GlobalLogger().CategoryListText()};
    const auto global_error{[&](const std::string& value) {
        return "Unsupported global logging level -loglevel=" + value + ". Valid values: " + levels + ".";
    }};
    const auto category_error{[&](const std::string& value) {
        return "Unsupported category-specific logging level -loglevel=" + value +
               ". Expected -loglevel=<category>:<loglevel>. Valid categories: " + categories + ". Valid loglevels: " + levels + ".";
    }};
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> error;
        BCLog::LogLevel global;
        BCLog::LogLevel net; // the least level of net lines written; the test sets "net" to "debug" first
    };
    using enum BCLog::LogLevel;
    const std::vector<Case> cases{
        {{}, {}, Debug, Debug},
        // A per-category level overrides the global one.
        {{"-loglevel=trace"}, {}, Trace, Debug},
        {{"-loglevel=info"}, {}, Info, Debug},
        {{"-loglevel=net:trace"}, {}, Debug, Trace},
        {{"-loglevel=info", "-loglevel=net:debug"}, {}, Info, Debug},
        {{"-loglevel=warning"}, global_error("warning"), Debug, Debug},
        {{"-loglevel=error"}, global_error("error"), Debug, Debug},
        {{"-loglevel=DEBUG"}, global_error("DEBUG"), Debug, Debug},
        // A ":" among the first three characters makes the whole value a global level.
        {{"-loglevel=qt:trace"}, global_error("qt:trace"), Debug, Debug},
        {{"-loglevel=net:warning"}, category_error("net:warning"), Debug, Debug},
        {{"-loglevel=net:trace:x"}, category_error("net:trace:x"), Debug, Debug},
        {{"-loglevel=bogus:trace"}, category_error("bogus:trace"), Debug, Debug},
        // Levels set before the bad value stay set.
        {{"-loglevel=net:trace", "-loglevel=nope"}, global_error("nope"), Debug, Trace},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        (void)log.logger().SetCategoryLevel("net", "debug");
        dirs.Parse(c.words);
        const util::Result<void> result{init::SetLoggingLevels(dirs.args)};
        const std::string label{testing::PrintToString(c.words)};
        ASSERT_EQ(result.has_value(), !c.error) << label;
        if (c.error) {
            EXPECT_EQ(util::ErrorString(result).original, *c.error) << label;
        }
        EXPECT_EQ(log.logger().DefaultLevel(), c.global) << label;
        log.logger().EnableCategory(BCLog::NET);
        EXPECT_EQ(log.logger().WillLog(BCLog::NET, Trace), c.net == Trace) << label;
        EXPECT_EQ(log.logger().WillLog(BCLog::NET, Debug), c.net <= Debug) << label;
    }
}

TEST_F(LoggingSetUpTest, OutputOptions)
{
    test::LogCapture log{{}, /*start=*/false};
    BCLog::Logger& logger{log.logger()};
    dirs.Parse({});
    init::ApplyLoggingOptions(dirs.args);
    const fs::path net_dir{dirs.args.GetNetDataDir()};
    EXPECT_TRUE(logger.m_to_file);
    EXPECT_EQ(logger.m_file_path, net_dir / "debug.log");
    EXPECT_TRUE(logger.m_to_console);
    EXPECT_TRUE(logger.m_show_time);
    EXPECT_FALSE(logger.m_show_micros);
    EXPECT_FALSE(logger.m_show_thread);
    EXPECT_FALSE(logger.m_show_source);
    EXPECT_FALSE(logger.m_always_show_tag);
    EXPECT_FALSE(g_log_ip_addresses);

    dirs.Parse({"-nodebuglogfile", "-daemon", "-nologtimestamps", "-logtimemicros", "-logthreadnames", "-logsourcelocations",
                "-loglevelalways", "-logips"});
    init::ApplyLoggingOptions(dirs.args);
    EXPECT_FALSE(logger.m_to_file);
    EXPECT_TRUE(logger.m_file_path.empty()) << "a negated option names no file";
    EXPECT_FALSE(logger.m_to_console);
    EXPECT_FALSE(logger.m_show_time);
    EXPECT_TRUE(logger.m_show_micros);
    EXPECT_TRUE(logger.m_show_thread);
    EXPECT_TRUE(logger.m_show_source);
    EXPECT_TRUE(logger.m_always_show_tag);
    EXPECT_TRUE(g_log_ip_addresses);

    dirs.Parse({"-daemon", "-printtoconsole", "-debuglogfile=logs/node.log"});
    init::ApplyLoggingOptions(dirs.args);
    EXPECT_TRUE(logger.m_to_console);
    EXPECT_EQ(logger.m_file_path, net_dir / "logs" / "node.log");
    EXPECT_EQ(net_dir.filename(), "regtest");

    const fs::path absolute{dirs.temp() / "abs.log"};
    dirs.Parse({"-debuglogfile=" + PathToString(absolute)});
    init::ApplyLoggingOptions(dirs.args);
    EXPECT_EQ(logger.m_file_path, absolute);
}

TEST_F(LoggingSetUpTest, OpeningLinesInOrder)
{
    for (const bool timestamps : {false, true}) {
        test::LogCapture log{{}, /*start=*/false};
        dirs.Parse({"-printtoconsole=0", timestamps ? "-logtimestamps" : "-logtimestamps=0"});
        InitLogging(dirs.args);
        ASSERT_TRUE(init::SetLoggingCategories(dirs.args));
        ASSERT_TRUE(init::SetLoggingLevels(dirs.args));
        ASSERT_TRUE(init::StartLogging(dirs.args));
        std::vector<std::string> lines{log.Lines()};
        if (timestamps) {
            // Strip the time stamp: "2026-12-17T17:00:00Z ".
            for (std::string& line : lines) line = line.substr(line.find(' ') + 1);
        }
        // The registry logs the options last.
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("Command-line arg: ")) << lines.back();
        std::erase_if(lines, [](const std::string& line) { return line.starts_with("Command-line arg:"); });
        std::vector<std::string> expected{
            "Varnel Core version " + FormatFullVersion() + " (release build)\n",
            "Log output may contain privacy-sensitive information. Be cautious when sharing logs.\n",
        };
        if (!timestamps) {
            ASSERT_GE(lines.size(), 3u);
            EXPECT_TRUE(lines[2].starts_with("Startup time: ")) << lines[2];
            expected.push_back(lines[2]);
        }
        expected.push_back("Default data directory " + PathToString(DefaultDataDirectory()) + "\n");
        expected.push_back("Using data directory " + PathToString(dirs.args.GetNetDataDir()) + "\n");
        expected.push_back("Config file: " + PathToString(dirs.datadir() / "quenta.conf") + " (not found, skipping)\n");
        EXPECT_EQ(lines, expected) << "time stamps " << timestamps;
        EXPECT_TRUE(fs::exists(dirs.args.GetNetDataDir() / "debug.log"));
    }
}

TEST_F(LoggingSetUpTest, ConfigFileLine)
{
    const fs::path default_conf{dirs.datadir() / "quenta.conf"};
    const fs::path named_conf{dirs.temp() / "named.conf"};
    struct Case {
        std::string name;
        std::vector<std::string> words;
        std::function<void()> before; // changes to the files after they were read
        std::string line;             // empty: none expected
        std::string warning;          // empty: none expected
    };
    const std::vector<Case> cases{
        {"disabled", {"-noconf"}, [] {}, "Config file: <disabled>\n", ""},
        {"default, missing", {}, [] {}, "Config file: " + PathToString(default_conf) + " (not found, skipping)\n", ""},
        {"default, present", {}, [&] { std::ofstream{default_conf}; }, "", ""},
        {"became a directory", {}, [&] { fs::remove(default_conf); fs::create_directory(default_conf); },
         "[warning] Config file: " + PathToString(default_conf) + " (is directory, not file)\n", ""},
        {"named, vanished", {"-conf=" + PathToString(named_conf)}, [&] { fs::remove(named_conf); }, "",
         "The specified config file " + PathToString(named_conf) + " does not exist"},
    };
    std::ofstream{named_conf};
    for (const Case& c : cases) {
        // The "present" row writes the file before the registry reads it.
        if (c.name == "default, present") c.before();
        test::LogCapture log{{}, /*start=*/false};
        dirs.Parse(c.words);
        if (c.name != "default, present") c.before();
        init::ApplyLoggingOptions(dirs.args);
        log.logger().m_to_console = false;
        log.logger().m_show_time = false;
        m_shown.clear();
        ASSERT_TRUE(init::StartLogging(dirs.args)) << c.name;
        const std::vector<std::string> lines{OpeningLines(log)};
        const auto config_line{std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Config file:") != std::string::npos; })};
        const std::string expected_line{c.name == "default, present" ? "Config file: " + PathToString(default_conf) + "\n" : c.line};
        EXPECT_EQ(config_line == lines.end() ? "" : *config_line, expected_line) << c.name;
        const std::vector<std::pair<std::string, uint32_t>> expected_box{
            c.warning.empty() ? std::vector<std::pair<std::string, uint32_t>>{} : std::vector{std::pair{c.warning, uint32_t{NodeUiSignals::MSG_WARNING}}}};
        EXPECT_EQ(m_shown, expected_box) << c.name;
    }
}

TEST_F(LoggingSetUpTest, LogFileThatCannotBeOpened)
{
    test::LogCapture log{{}, /*start=*/false};
    const fs::path path{dirs.temp() / "no" / "such" / "dir" / "debug.log"};
    dirs.Parse({"-printtoconsole=0", "-debuglogfile=" + PathToString(path)});
    init::ApplyLoggingOptions(dirs.args);
    EXPECT_FALSE(init::StartLogging(dirs.args));
    EXPECT_EQ(m_shown, (std::vector{std::pair{"Could not open debug log file " + PathToString(path), uint32_t{NodeUiSignals::MSG_ERROR}}}));
}

TEST_F(LoggingSetUpTest, ShrinkingAtStart)
{
    struct Case {
        std::vector<std::string> words;
        bool shrunk;
    };
    const std::vector<Case> cases{
        {{}, true},
        {{"-debug=net"}, false},
        {{"-debug=all"}, false},
        {{"-debug=net", "-shrinkdebugfile"}, true},
        {{"-shrinkdebugfile=0"}, false},
    };
    const std::string big(BCLog::SHRINK_THRESHOLD_BYTES + 1000, 'x');
    for (const Case& c : cases) {
        test::LogCapture log{{}, /*start=*/false};
        std::vector<std::string> words{c.words};
        words.push_back("-printtoconsole=0");
        dirs.Parse(words);
        const fs::path file{dirs.args.GetNetDataDir() / "debug.log"};
        {
            std::ofstream out{file, std::ios::trunc};
            out << big;
        }
        init::ApplyLoggingOptions(dirs.args);
        ASSERT_TRUE(init::SetLoggingCategories(dirs.args));
        ASSERT_TRUE(init::StartLogging(dirs.args));
        EXPECT_EQ(fs::file_size(file) < big.size(), c.shrunk) << testing::PrintToString(c.words);
    }
    // Without file output nothing is shrunk or opened.
    test::LogCapture log{{}, /*start=*/false};
    dirs.Parse({"-printtoconsole=0", "-nodebuglogfile"});
    fs::remove(dirs.args.GetNetDataDir() / "debug.log");
    init::ApplyLoggingOptions(dirs.args);
    ASSERT_TRUE(init::StartLogging(dirs.args));
    EXPECT_FALSE(fs::exists(dirs.args.GetNetDataDir() / "debug.log"));
}

TEST_F(LoggingSetUpTest, HelpTextsListTheLoggersNames)
{
    // The help is wrapped to a width: compare with every run of blanks as one space.
    std::string help;
    for (const char c : dirs.args.BuildHelpText()) {
        const char blank_or_c{c == '\n' ? ' ' : c};
        if (blank_or_c != ' ' || help.empty() || help.back() != ' ') help += blank_or_c;
    }
    EXPECT_NE(help.find("Other valid values for <category> are: " + GlobalLogger().CategoryListText() + ". This option"),
              std::string::npos);
    const std::optional<uint32_t> loglevel_flags{dirs.args.FindOptionFlags("-loglevel")};
    ASSERT_TRUE(loglevel_flags);
    EXPECT_EQ(*loglevel_flags, 352u);
    EXPECT_EQ(dirs.args.FindOptionFlags("-logtimemicros"), 257u);
}

} // namespace
