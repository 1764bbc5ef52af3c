#include <common/system.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/log_hook.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <locale>
#include <thread>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
/** The command's exit code from a wait status; a command killed by signal N counts as 128 + N, as shells report it. */
int ExitCodeOfStatus(int status)
{
    if (status == -1) return -1; // no child could be created
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

/**
 * Runs `command` with "/bin/sh -c" and returns its wait status, or -1 when no
 * child could be started. Unlike system() this leaves the process's signal
 * dispositions alone, so it is safe while other threads run. The child starts
 * with no signal blocked and SIGPIPE, SIGINT, SIGTERM and SIGHUP at their
 * defaults, whatever this process ignores or blocks (the node blocks the
 * shutdown signals and ignores SIGPIPE).
 */
int RunShell(const std::string& command)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string shell{"sh"};
    std::string flag{"-c"};
    std::string text{command};
    char* const argv[]{shell.data(), flag.data(), text.data(), nullptr};
    pid_t pid{-1};
    const int spawned{posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ)};
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return -1;
    int status{0};
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int ClampToInt(rlim_t value)
{
    return value > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}
} // namespace

void runCommand(const std::string& strCommand)
{
    if (strCommand.empty()) return;
    const int code{ExitCodeOfStatus(RunShell(strCommand))};
    if (code != 0) {
        util::LogViaHook(util::LogLevel::Warning, "", strprintf("runCommand error: system(%s) returned %d", strCommand, code));
    }
}

int GetCpuCoreCount()
{
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::optional<uint64_t> GetTotalPhysicalMemory()
{
    static const std::optional<uint64_t> total{[]() -> std::optional<uint64_t> {
        const long pages{sysconf(_SC_PHYS_PAGES)};
        const long page_size{sysconf(_SC_PAGESIZE)};
        if (pages == -1 || page_size == -1) return std::nullopt;
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    }()};
    return total;
}

int RaiseFileDescriptorLimit(int min_fd)
{
    Assert(min_fd >= 0);
    rlimit limit{};
    // Without the current limit nothing says fewer descriptors are available than asked for.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return min_fd;
    if (limit.rlim_cur < static_cast<rlim_t>(min_fd)) {
        rlimit raised{limit};
        raised.rlim_cur = std::min(static_cast<rlim_t>(min_fd), limit.rlim_max);
        // When raising fails the old limit stays in force, and that is what is available.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return ClampToInt(limit.rlim_cur);
}

void ConfigureProcessEnvironment()
{
    umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        (void)std::locale("");
    } catch (const std::exception&) {
        setenv("LC_ALL", "C.UTF-8", 1);
    }
}

bool StartNetworking()
{
    return true;
}
