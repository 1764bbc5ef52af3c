#include <init/pid_file.h>

#include <node/ui_signals.h>
#include <test/util/log_capture.h>
#include <test/util/node_dirs.h>
#include <util/signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

class PidFileTest : public testing::Test
{
protected:
    ~PidFileTest() override { m_box.disconnect(); }

    static std::string ReadText(const fs::path& path)
    {
        std::ifstream file{path};
        return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    }

    test::NodeDirs dirs;
    std::vector<std::string> m_errors;
    qtasignals::connection m_box{g_ui_signals.ThreadSafeMessageBox.connect(
        [this](const bilingual_str& message, uint32_t) { m_errors.push_back(message.original); })};
};

TEST_F(PidFileTest, WhereTheFileGoes)
{
    const fs::path absolute{dirs.temp() / "elsewhere" / "node.pid"};
    fs::create_directories(absolute.parent_path());
    struct Case {
        std::vector<std::string> words;
        fs::path expected; // relative paths under the network data directory
    };
    const std::vector<Case> cases{
        {{}, "quentad.pid"},
        {{"-pid=other.pid"}, "other.pid"},
        {{"-pid=" + PathToString(absolute)}, absolute},
    };
    const std::string pid_line{std::to_string(getpid()) + "\n"};
    for (const Case& c : cases) {
        dirs.Parse(c.words);
        const fs::path expected{c.expected.is_absolute() ? c.expected : dirs.args.GetNetDataDir() / c.expected};
        EXPECT_EQ(PidFilePath(dirs.args), expected);
        ASSERT_TRUE(WritePidFile(dirs.args)) << testing::PrintToString(c.words);
        EXPECT_EQ(ReadText(expected), pid_line);
        RemovePidFile(dirs.args);
        EXPECT_FALSE(fs::exists(expected));
    }
    EXPECT_TRUE(m_errors.empty());
}

TEST_F(PidFileTest, ReplacesAnOldFile)
{
    dirs.Parse({});
    const fs::path path{PidFilePath(dirs.args)};
    {
        std::ofstream old{path};
        old << "a much longer text from an earlier run\n";
    }
    ASSERT_TRUE(WritePidFile(dirs.args));
    EXPECT_EQ(ReadText(path), std::to_string(getpid()) + "\n");
    RemovePidFile(dirs.args);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(PidFileTest, RefusesASymbolicLink)
{
    dirs.Parse({});
    const fs::path target{dirs.temp() / "precious"};
    {
        std::ofstream file{target};
        file << "keep me";
    }
    const fs::path path{PidFilePath(dirs.args)};
    fs::create_symlink(target, path);
    EXPECT_FALSE(WritePidFile(dirs.args));
    EXPECT_EQ(ReadText(target), "keep me");
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_EQ(m_errors[0].rfind("Unable to create the PID file '" + PathToString(path) + "': ", 0), 0u) << m_errors[0];
}

TEST_F(PidFileTest, NothingWithNoPid)
{
    dirs.Parse({"-nopid"});
    const test::LogCapture log;
    EXPECT_TRUE(WritePidFile(dirs.args));
    EXPECT_TRUE(fs::is_empty(dirs.args.GetNetDataDir()));
    // Nothing written, so shutdown neither removes a file nor warns.
    RemovePidFile(dirs.args);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(PidFileTest, DirectoryThatDoesNotExist)
{
    dirs.Parse({"-pid=" + PathToString(dirs.temp() / "missing" / "x.pid")});
    EXPECT_FALSE(WritePidFile(dirs.args));
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_EQ(m_errors[0], "Unable to create the PID file '" + PathToString(dirs.temp() / "missing" / "x.pid") +
                               "': No such file or directory (2)");
}

TEST_F(PidFileTest, RemovalOfAVanishedFileIsLogged)
{
    dirs.Parse({});
    ASSERT_TRUE(WritePidFile(dirs.args));
    const fs::path path{PidFilePath(dirs.args)};
    fs::remove(path);
    const test::LogCapture log;
    RemovePidFile(dirs.args);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[warning] Unable to remove PID file (" + PathToString(path) + "): File does not exist\n"});
    // Removal is tried once.
    RemovePidFile(dirs.args);
    EXPECT_EQ(log.Lines().size(), 1u);
}

} // namespace
