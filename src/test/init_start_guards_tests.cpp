#include <init/start_guards.h>

#include <clientversion.h>
#include <kernel/context.h>
#include <key.h>
#include <node/ui_signals.h>
#include <test/util/node_dirs.h>
#include <util/fs_helpers.h>
#include <util/signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/** Another process that holds the ".lock" of each directory from construction to destruction. */
class LockHolder
{
public:
    explicit LockHolder(const std::vector<fs::path>& dirs)
    {
        int ready[2];
        int release[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release), 0);
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(release[1]);
            // The child inherits no lock: the test process holds none (see the fixture).
            char ok{'1'};
            for (const fs::path& dir : dirs) {
                if (util::LockDirectory(dir, ".lock") != util::LockResult::Success) ok = '0';
            }
            (void)!write(ready[1], &ok, 1);
            char byte;
            (void)!read(release[0], &byte, 1);
            std::_Exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char ok{'0'};
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        EXPECT_EQ(ok, '1') << "the other process could not take its locks";
    }
    ~LockHolder()
    {
        close(m_release);
        int status{0};
        waitpid(m_pid, &status, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    pid_t m_pid{-1};
    int m_release{-1};
};

/**
 * Whether another process could take the ".lock" of `dir`: what a second node would find. The
 * child opens the file afresh, since the descriptors it inherits share this process's locks.
 */
bool OtherProcessCanLock(const fs::path& dir)
{
    const pid_t pid{fork()};
    if (pid == 0) {
        const int fd{open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
        std::_Exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status{0};
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class StartGuardsTest : public testing::Test
{
protected:
    StartGuardsTest() { util::ReleaseDirectoryLocks(); }
    ~StartGuardsTest() override
    {
        m_box.disconnect();
        util::ReleaseDirectoryLocks();
    }

    std::string LockMessage(const fs::path& dir) const
    {
        return "Cannot obtain a lock on directory " + PathToString(dir) + ". " + PACKAGE_NAME + " is probably already running.";
    }

    test::NodeDirs dirs;
    const kernel::Context m_kernel;
    const EccContextHolder m_ecc;
    std::vector<std::string> m_errors;
    qtasignals::connection m_box{g_ui_signals.ThreadSafeMessageBox.connect([this](const bilingual_str& message, uint32_t style) {
        EXPECT_EQ(style, NodeUiSignals::MSG_ERROR);
        m_errors.push_back(message.original);
    })};
};

TEST_F(StartGuardsTest, SecondNodeStopsInTheProbe)
{
    struct Case {
        std::string name;
        std::vector<std::string> words;
        bool hold_data;   // the other process holds the network data directory
        bool hold_blocks; // … and/or the blocks directory
        bool blocks_named; // the refusal names the blocks directory
    };
    const std::vector<Case> cases{
        {"data directory held", {}, true, false, false},
        {"both held", {}, true, true, false},
        {"only the separate blocks directory held", {"-blocksdir=" + PathToString(dirs.temp() / "blocks")}, false, true, true},
    };
    fs::create_directories(dirs.temp() / "blocks");
    for (const Case& c : cases) {
        dirs.Parse(c.words);
        const fs::path net_dir{dirs.args.GetNetDataDir()};
        const fs::path blocks_dir{dirs.args.GetBlocksDirPath()};
        std::vector<fs::path> held;
        if (c.hold_data) held.push_back(net_dir);
        if (c.hold_blocks) held.push_back(blocks_dir);
        const LockHolder other{held};
        m_errors.clear();
        EXPECT_FALSE(RunSanityChecks(m_kernel, dirs.args)) << c.name;
        EXPECT_EQ(m_errors, std::vector{LockMessage(c.blocks_named ? blocks_dir : net_dir)}) << c.name;
        m_errors.clear();
        EXPECT_FALSE(AcquireDirectoryLocks(dirs.args)) << c.name;
        EXPECT_EQ(m_errors.size(), 1u) << c.name;
    }
}

TEST_F(StartGuardsTest, HeldLocksSurviveRelockingAndProbing)
{
    dirs.Parse({});
    const fs::path net_dir{dirs.args.GetNetDataDir()};
    const fs::path blocks_dir{dirs.args.GetBlocksDirPath()};
    EXPECT_TRUE(RunSanityChecks(m_kernel, dirs.args));
    EXPECT_TRUE(OtherProcessCanLock(net_dir)) << "the probe kept a lock";

    ASSERT_TRUE(AcquireDirectoryLocks(dirs.args));
    EXPECT_TRUE(AcquireDirectoryLocks(dirs.args));
    EXPECT_TRUE(RunSanityChecks(m_kernel, dirs.args));
    EXPECT_TRUE(LockNodeDirectories(dirs.args, /*probe_only=*/true));
    // Neither the second lock nor the probes gave up the locks this process holds.
    EXPECT_FALSE(OtherProcessCanLock(net_dir));
    EXPECT_FALSE(OtherProcessCanLock(blocks_dir));
    EXPECT_TRUE(m_errors.empty());
}

TEST_F(StartGuardsTest, LockFileThatCannotBeOpened)
{
    dirs.Parse({});
    const fs::path net_dir{dirs.args.GetNetDataDir()};
    fs::create_directory(net_dir / ".lock");
    EXPECT_FALSE(RunSanityChecks(m_kernel, dirs.args));
    EXPECT_FALSE(LockDataDirectory(net_dir, /*probe_only=*/false));
    const std::string message{"Cannot write to directory '" + PathToString(net_dir) + "'; check permissions."};
    EXPECT_EQ(m_errors, (std::vector{message, message}));
}

} // namespace
