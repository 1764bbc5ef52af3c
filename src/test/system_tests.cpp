#include <common/system.h>

#include <test/util/child_process.h>
#include <test/util/hook_capture.h>
#include <test/util/temp_dir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <locale>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(RunCommandTest, SuccessLogsNothingAndWaitsForTheCommand)
{
    const test::HookCapture capture;
    const test::TempDir dir;
    const auto marker{dir.path() / "ran"};
    runCommand("sleep 0.1; echo done > '" + marker.string() + "'");
    // The command has finished when runCommand returns.
    std::FILE* file{std::fopen(marker.c_str(), "r")};
    ASSERT_NE(file, nullptr);
    char buf[8]{};
    EXPECT_EQ(std::fread(buf, 1, sizeof(buf), file), 5u);
    std::fclose(file);
    EXPECT_EQ(std::string(buf, 5), "done\n");
    runCommand("true");
    runCommand("");
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(RunCommandTest, FailureLogsTheCommandAndExitCode)
{
    struct Case {
        std::string command;
        std::string line;
    };
    const std::vector<Case> cases{
        {"exit 3", "runCommand error: system(exit 3) returned 3"},
        {"false", "runCommand error: system(false) returned 1"},
        {"exit 255", "runCommand error: system(exit 255) returned 255"},
        // A command killed by a signal reports 128 + the signal number, as shells do.
        {"kill -TERM $$", "runCommand error: system(kill -TERM $$) returned 143"},
        {"no-such-program-here 2>/dev/null", "runCommand error: system(no-such-program-here 2>/dev/null) returned 127"},
    };
    for (const auto& c : cases) {
        const test::HookCapture capture;
        runCommand(c.command);
        const auto lines{capture.Lines()};
        ASSERT_EQ(lines.size(), 1u) << c.command;
        EXPECT_EQ(lines[0].level, util::LogLevel::Warning);
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_NE(lines[0].function.find("runCommand"), std::string::npos) << lines[0].function;
    }
}

TEST(RunCommandDeathTest, CommandStartsWithNoSignalBlockedAndDefaultDispositions)
{
    const test::TempDir dir;
    const std::string status_file{(dir.path() / "status").string()};
    EXPECT_EXIT(test::RunChild([&status_file]() -> std::string {
        // As in the node: the shutdown signals blocked, broken pipes ignored.
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, signal);
        if (pthread_sigmask(SIG_BLOCK, &blocked, nullptr) != 0) return "cannot block signals";
        for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_IGN);
        runCommand("grep -E '^Sig(Blk|Ign):' /proc/self/status > '" + status_file + "'");
        std::FILE* file{std::fopen(status_file.c_str(), "r")};
        if (file == nullptr) return "the command wrote nothing";
        unsigned long long sig_blk{~0ULL};
        unsigned long long sig_ign{~0ULL};
        char name[8]{};
        unsigned long long mask{0};
        while (std::fscanf(file, "%7s %llx", name, &mask) == 2) {
            if (std::string{name} == "SigBlk:") sig_blk = mask;
            if (std::string{name} == "SigIgn:") sig_ign = mask;
        }
        std::fclose(file);
        if (sig_blk != 0) return "the command started with signals blocked";
        for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
            if (sig_ign & (1ULL << (signal - 1))) return "the command started with signal " + std::to_string(signal) + " ignored";
        }
        return "";
    }),
                ::testing::ExitedWithCode(0), "");
}

TEST(SystemTest, MachineFacts)
{
    EXPECT_GE(GetCpuCoreCount(), 1);
    if (std::thread::hardware_concurrency() > 0) {
        EXPECT_EQ(GetCpuCoreCount(), static_cast<int>(std::thread::hardware_concurrency()));
    }
    const auto memory{GetTotalPhysicalMemory()};
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(*memory, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_GT(*memory, 0u);
    EXPECT_EQ(GetTotalPhysicalMemory(), memory);
    EXPECT_TRUE(StartNetworking());
}

rlimit FdLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {0, 0};
    return limit;
}

int SoftFdLimit() { return static_cast<int>(FdLimit().rlim_cur); }

std::string Octal(mode_t mode)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0%o", static_cast<unsigned>(mode));
    return buf;
}

TEST(SystemDeathTest, RaiseFileDescriptorLimit)
{
    // Lowering the hard limit needs no privilege, raising it does: stay at or below the current one.
    const rlim_t hard{std::min<rlim_t>(FdLimit().rlim_max, 256)};
    if (hard < 128) GTEST_SKIP() << "the hard descriptor limit is too low for this test";
    EXPECT_EXIT(test::RunChild([hard]() -> std::string {
        const int start{SoftFdLimit()};
        if (RaiseFileDescriptorLimit(0) != start) return "asking for none changed the limit";
        // Make room below a known hard limit so that every path is taken.
        rlimit limit{64, hard};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot set up the limits";
        if (RaiseFileDescriptorLimit(32) != 64 || SoftFdLimit() != 64) return "a smaller request lowered the limit";
        if (RaiseFileDescriptorLimit(64) != 64) return "an equal request changed the limit";
        if (RaiseFileDescriptorLimit(100) != 100 || SoftFdLimit() != 100) return "the limit was not raised";
        const int capped{RaiseFileDescriptorLimit(100000)};
        if (capped != static_cast<int>(hard) || SoftFdLimit() != capped) return "the raise did not stop at the hard limit";
        return "";
    }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_DEATH(RaiseFileDescriptorLimit(-1), "Assertion `min_fd >= 0' failed");
}

TEST(SystemDeathTest, ConfigureProcessEnvironmentMakesNewFilesOwnerOnly)
{
    const test::TempDir dir;
    const std::string path{(dir.path() / "secret").string()};
    EXPECT_EXIT(test::RunChild([&path]() -> std::string {
        umask(022);
        ConfigureProcessEnvironment();
        const mode_t mask{umask(077)};
        if (mask != 077) return "umask is " + Octal(mask);
        const int fd{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
        if (fd < 0) return "cannot create the file";
        struct stat st{};
        const int rc{fstat(fd, &st)};
        close(fd);
        if (rc != 0) return "cannot stat the file";
        if ((st.st_mode & 0777) != 0600) return "new file mode is " + Octal(st.st_mode & 0777);
        return "";
    }),
                ::testing::ExitedWithCode(0), "");
}

TEST(SystemDeathTest, ConfigureProcessEnvironmentIgnoresBrokenPipes)
{
    EXPECT_EXIT(test::RunChild([]() -> std::string {
        ConfigureProcessEnvironment();
        int fds[2];
        if (pipe(fds) != 0) return "cannot create a pipe";
        close(fds[0]);
        // Without the set-up this write kills the process with SIGPIPE.
        const ssize_t written{write(fds[1], "x", 1)};
        const int err{errno};
        close(fds[1]);
        if (written != -1 || err != EPIPE) return "writing to a closed pipe did not fail with EPIPE";
        return "";
    }),
                ::testing::ExitedWithCode(0), "");
}

TEST(SystemDeathTest, ConfigureProcessEnvironmentRepairsAMissingLocale)
{
    EXPECT_EXIT(test::RunChild([]() -> std::string {
        setenv("LC_ALL", "xx_NOWHERE.NOCHARSET", 1);
        ConfigureProcessEnvironment();
        const char* value{std::getenv("LC_ALL")};
        if (value == nullptr || std::string{value} != "C.UTF-8") return "LC_ALL was not replaced";
        try {
            (void)std::locale("");
        } catch (const std::exception& e) {
            return std::string{"the environment's locale still fails: "} + e.what();
        }
        return "";
    }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(test::RunChild([]() -> std::string {
        setenv("LC_ALL", "C", 1);
        ConfigureProcessEnvironment();
        const char* value{std::getenv("LC_ALL")};
        if (value == nullptr || std::string{value} != "C") return "a working LC_ALL was changed";
        return "";
    }),
                ::testing::ExitedWithCode(0), "");
}

} // namespace
