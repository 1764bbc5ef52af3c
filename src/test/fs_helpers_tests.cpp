#include <util/fs_helpers.h>

#include <test/util/hook_capture.h>
#include <test/util/temp_dir.h>
#include <util/readwritefile.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/** Collects the texts of the lines the helpers log while it lives. */
class LogCapture
{
public:
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> texts;
        for (const test::LoggedLine& line : m_hook.Lines()) texts.push_back(line.text);
        return texts;
    }

private:
    const test::HookCapture m_hook;
};

uint64_t FileSize(FILE* file)
{
    struct stat st{};
    EXPECT_EQ(fstat(fileno(file), &st), 0);
    return static_cast<uint64_t>(st.st_size);
}

TEST(FileHelperTests, RenameOverReplacesTarget)
{
    const test::TempDir dir;
    const fs::path src{dir.path() / "new"};
    const fs::path dest{dir.path() / "old"};
    ASSERT_TRUE(WriteFileText(src, "new text"));
    ASSERT_TRUE(WriteFileText(dest, "old text, longer"));
    EXPECT_TRUE(RenameOver(src, dest));
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(ReadFileText(dest).second, "new text");

    // Failures are reported, not thrown, and leave both sides alone.
    EXPECT_FALSE(RenameOver(dir.path() / "missing", dest));
    fs::create_directories(dir.path() / "full" / "x");
    EXPECT_FALSE(RenameOver(dest, dir.path() / "full"));
    EXPECT_EQ(ReadFileText(dest).second, "new text");
}

TEST(FileHelperTests, TryCreateDirectories)
{
    const test::TempDir dir;
    const fs::path nested{dir.path() / "a" / "b" / "c"};
    EXPECT_TRUE(TryCreateDirectories(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_FALSE(TryCreateDirectories(nested));
    EXPECT_FALSE(TryCreateDirectories(dir.path()));
    EXPECT_TRUE(TryCreateDirectories(dir.path() / "trailing" / ""));
    EXPECT_FALSE(TryCreateDirectories(dir.path() / "trailing"));

    fs::create_directory_symlink(nested, dir.path() / "link");
    EXPECT_FALSE(TryCreateDirectories(dir.path() / "link"));

    ASSERT_TRUE(WriteFileText(dir.path() / "file", "x"));
    EXPECT_THROW(TryCreateDirectories(dir.path() / "file"), fs::filesystem_error);
    EXPECT_THROW(TryCreateDirectories(dir.path() / "file" / "sub"), fs::filesystem_error);
}

TEST(FileHelperTests, TruncateAndExtendSetTheSize)
{
    const test::TempDir dir;
    FILE* file{OpenCFile(dir.path() / "f", "w+b")};
    ASSERT_NE(file, nullptr);
    // Buffered bytes reach the file before its size changes.
    ASSERT_EQ(std::fputs("0123456789", file), 1);

    EXPECT_TRUE(TruncateCFile(file, 4));
    EXPECT_EQ(FileSize(file), 4u);
    EXPECT_TRUE(TruncateCFile(file, 100));
    EXPECT_EQ(FileSize(file), 100u);
    EXPECT_TRUE(TruncateCFile(file, 0));
    EXPECT_EQ(FileSize(file), 0u);
    EXPECT_FALSE(TruncateCFile(file, std::numeric_limits<uint64_t>::max()));

    const struct {
        uint64_t offset;
        uint64_t length;
        uint64_t size_after;
    } extend_cases[]{
        {0, 4096, 4096},
        {4096, 1 << 20, 4096 + (1 << 20)},
        {0, 16, 4096 + (1 << 20)}, // never shortens
        {1 << 21, 0, 1 << 21},
    };
    for (const auto& c : extend_cases) {
        EXPECT_TRUE(ExtendCFile(file, c.offset, c.length)) << c.offset << "+" << c.length;
        EXPECT_EQ(FileSize(file), c.size_after) << c.offset << "+" << c.length;
    }
    EXPECT_FALSE(ExtendCFile(file, std::numeric_limits<uint64_t>::max() - 1, 2));
    EXPECT_FALSE(ExtendCFile(file, 1, std::numeric_limits<int64_t>::max()));
    std::fclose(file);
}

TEST(FileHelperTests, FileCommitWritesAndReportsFailure)
{
    const test::TempDir dir;
    FILE* file{OpenCFile(dir.path() / "f", "wb")};
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fputs("data", file), 1);
    EXPECT_TRUE(FileCommit(file));
    EXPECT_EQ(FileSize(file), 4u);
    std::fclose(file);

    // A device that is always full makes the flush fail.
    FILE* full{OpenCFile("/dev/full", "wb")};
    ASSERT_NE(full, nullptr);
    const LogCapture log;
    ASSERT_EQ(std::fputs("data", full), 1);
    EXPECT_FALSE(FileCommit(full));
    std::fclose(full);
    const auto lines{log.Lines()};
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "fflush failed: " + std::string{std::strerror(ENOSPC)} + " (" + std::to_string(ENOSPC) + ")");
}

TEST(FileHelperTests, HasDiskSpaceNeverWrapsAround)
{
    const test::TempDir dir;
    const uint64_t available{fs::space(dir.path()).available};
    constexpr uint64_t MIN_FREE{52'428'800};
    const uint64_t max{std::numeric_limits<uint64_t>::max()};
    ASSERT_GT(available, 2 * MIN_FREE) << "the test needs some free disk space";

    EXPECT_TRUE(HasDiskSpace(dir.path()));
    EXPECT_TRUE(HasDiskSpace(dir.path(), available / 2 - MIN_FREE));
    EXPECT_FALSE(HasDiskSpace(dir.path(), available));
    // Requests near the top of the range would wrap additional + 50 MiB round to small numbers.
    for (const uint64_t additional : {max, max - MIN_FREE + 1, max - MIN_FREE / 2, max - MIN_FREE, max - available}) {
        EXPECT_FALSE(HasDiskSpace(dir.path(), additional)) << additional;
    }
    EXPECT_THROW((void)HasDiskSpace(dir.path() / "missing"), fs::filesystem_error);
}

TEST(FileHelperTests, IsDirectoryWritableLeavesNothingBehind)
{
    const test::TempDir dir;
    EXPECT_TRUE(IsDirectoryWritable(dir.path()));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(IsDirectoryWritable(dir.path() / "missing"));
    ASSERT_TRUE(WriteFileText(dir.path() / "file", "x"));
    EXPECT_FALSE(IsDirectoryWritable(dir.path() / "file"));
}

/** Sets or unsets an environment variable for the life of the object. */
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : m_name{name}
    {
        if (const char* old{std::getenv(name)}) m_old = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (m_old) {
            setenv(m_name, m_old->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(FileHelperTests, SpecialFolderIsTheHomeDirectory)
{
    const test::TempDir dir;
    const fs::path home{dir.path() / "home" / "user"};
    {
        const ScopedEnv env{"HOME", home.c_str()};
        EXPECT_EQ(GetSpecialFolderPath(SpecialFolder::RoamingAppData, false), home);
        EXPECT_FALSE(fs::exists(home));
        EXPECT_EQ(GetSpecialFolderPath(SpecialFolder::LocalAppData), home);
        EXPECT_TRUE(fs::is_directory(home));
    }
    {
        // Without HOME the account database decides.
        const ScopedEnv env{"HOME", nullptr};
        const passwd* pw{getpwuid(getuid())};
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(GetSpecialFolderPath(SpecialFolder::RoamingAppData, false), fs::path{pw->pw_dir});
    }
    {
        ASSERT_TRUE(WriteFileText(dir.path() / "file", "x"));
        const ScopedEnv env{"HOME", (dir.path() / "file" / "home").c_str()};
        const LogCapture log;
        EXPECT_EQ(GetSpecialFolderPath(SpecialFolder::RoamingAppData), fs::path{});
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"Unable to determine home directory"});
    }
}

TEST(FileHelperTests, PermissionTexts)
{
    const struct {
        fs::perms perms;
        const char* text;
    } cases[]{
        {fs::perms::none, "---------"},
        {fs::perms{0600}, "rw-------"},
        {fs::perms{0640}, "rw-r-----"},
        {fs::perms{0755}, "rwxr-xr-x"},
        {fs::perms{0777}, "rwxrwxrwx"},
        {fs::perms{01001}, "--------x"}, // bits above the nine are not shown
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PermissionsToText(c.perms), c.text);
    }
    EXPECT_EQ(ParsePermissionWord("owner"), fs::perms{0600});
    EXPECT_EQ(ParsePermissionWord("group"), fs::perms{0640});
    EXPECT_EQ(ParsePermissionWord("all"), fs::perms{0644});
    for (const char* word : {"", "Owner", "ALL", "owner ", "0600", "others"}) {
        EXPECT_EQ(ParsePermissionWord(word), std::nullopt) << word;
    }
}

/** A child process that takes a directory lock and holds it until told to exit. */
class LockHolder
{
public:
    explicit LockHolder(const fs::path& dir)
    {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
        m_pid = fork();
        if (m_pid == 0) {
            close(to_child[1]);
            close(from_child[0]);
            // Act as a process of its own: the descriptors inherited from the
            // parent share the parent's locks, so drop them first.
            util::ReleaseDirectoryLocks();
            const char result{static_cast<char>(util::LockDirectory(dir, ".lock"))};
            if (write(from_child[1], &result, 1) != 1) _exit(1);
            char done;
            (void)!read(to_child[0], &done, 1);
            _exit(0);
        }
        close(to_child[0]);
        close(from_child[1]);
        m_to_child = to_child[1];
        m_from_child = from_child[0];
        char result{-1};
        if (read(m_from_child, &result, 1) == 1) m_result = static_cast<util::LockResult>(result);
    }
    ~LockHolder()
    {
        close(m_to_child); // the child sees end of file and exits
        close(m_from_child);
        int status{0};
        waitpid(m_pid, &status, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    std::optional<util::LockResult> Result() const { return m_result; }

private:
    pid_t m_pid{-1};
    int m_to_child{-1};
    int m_from_child{-1};
    std::optional<util::LockResult> m_result;
};

class LockDirectoryTest : public testing::Test
{
protected:
    void TearDown() override { util::ReleaseDirectoryLocks(); }
    const test::TempDir m_dir;
};

TEST_F(LockDirectoryTest, LockHeldByAnotherProcessFails)
{
    {
        const LockHolder holder{m_dir.path()};
        ASSERT_EQ(holder.Result(), util::LockResult::Success);
        const LogCapture log;
        EXPECT_EQ(util::LockDirectory(m_dir.path(), ".lock", /*probe_only=*/true), util::LockResult::ErrorLock);
        EXPECT_EQ(util::LockDirectory(m_dir.path(), ".lock"), util::LockResult::ErrorLock);
        const auto lines{log.Lines()};
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Error while attempting to lock directory " + PathToString(m_dir.path()) + ": " +
                                std::string{std::strerror(EWOULDBLOCK)} + " (" + std::to_string(EWOULDBLOCK) + ")");
    }
    // The lock ends with the process that held it.
    EXPECT_EQ(util::LockDirectory(m_dir.path(), ".lock"), util::LockResult::Success);
}

TEST_F(LockDirectoryTest, ProbeReleasesItsLock)
{
    EXPECT_EQ(util::LockDirectory(m_dir.path(), ".lock", /*probe_only=*/true), util::LockResult::Success);
    EXPECT_TRUE(fs::exists(m_dir.path() / ".lock"));
    const LockHolder holder{m_dir.path()};
    EXPECT_EQ(holder.Result(), util::LockResult::Success);
}

TEST_F(LockDirectoryTest, SameProcessRelocksAndProbesWithoutDroppingTheLock)
{
    ASSERT_EQ(util::LockDirectory(m_dir.path(), ".lock"), util::LockResult::Success);
    EXPECT_EQ(util::LockDirectory(m_dir.path(), ".lock"), util::LockResult::Success);
    // Another spelling of the same directory is the same lock.
    EXPECT_EQ(util::LockDirectory(m_dir.path() / "." / "", ".lock", /*probe_only=*/true), util::LockResult::Success);
    EXPECT_EQ(util::LockDirectory(m_dir.path(), ".lock", /*probe_only=*/true), util::LockResult::Success);
    {
        const LockHolder holder{m_dir.path()};
        EXPECT_EQ(holder.Result(), util::LockResult::ErrorLock);
    }
    util::ReleaseDirectoryLocks();
    const LockHolder holder{m_dir.path()};
    EXPECT_EQ(holder.Result(), util::LockResult::Success);
}

TEST_F(LockDirectoryTest, UnopenableLockFileIsAWriteError)
{
    EXPECT_EQ(util::LockDirectory(m_dir.path() / "missing", ".lock"), util::LockResult::ErrorWrite);
    // A planted link is not followed.
    fs::create_symlink(m_dir.path() / "elsewhere", m_dir.path() / ".lock");
    EXPECT_EQ(util::LockDirectory(m_dir.path(), ".lock"), util::LockResult::ErrorWrite);
    EXPECT_FALSE(fs::exists(m_dir.path() / "elsewhere"));
    // Different lock files in one directory are different locks.
    EXPECT_EQ(util::LockDirectory(m_dir.path(), ".lock2"), util::LockResult::Success);
}

} // namespace
