#include <util/subprocess.h>

#include <util/syserror.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace subprocess {
namespace {

void CloseFd(int& fd) noexcept
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

/** The two ends of a pipe, closed on exec and never on descriptors 0-2 (see Popen). */
struct Pipe {
    int read{-1};
    int write{-1};

    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw OSError{"pipe2", errno};
        read = fds[0];
        write = fds[1];
        try {
            MoveAboveStdio(read);
            MoveAboveStdio(write);
        } catch (...) {
            Close();
            throw;
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() { Close(); }

    void Close() noexcept
    {
        CloseFd(read);
        CloseFd(write);
    }

    /**
     * When the parent runs with a standard descriptor closed, a new pipe may get
     * it; duplicating onto that same number in the child would then leave it
     * marked close-on-exec. Keeping pipe ends above 2 avoids the case.
     */
    static void MoveAboveStdio(int& fd)
    {
        if (fd > STDERR_FILENO) return;
        const int moved{fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)};
        if (moved < 0) throw OSError{"pipe2", errno};
        ::close(fd);
        fd = moved;
    }
};

/** posix_spawn's file actions and attributes, destroyed with the object. */
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    SpawnSetup(int child_stdin, int child_stdout, int child_stderr)
    {
        if (const int err{posix_spawn_file_actions_init(&actions)}) throw OSError{"posix_spawn_file_actions_init", err};
        if (const int err{posix_spawnattr_init(&attr)}) {
            posix_spawn_file_actions_destroy(&actions);
            throw OSError{"posix_spawnattr_init", err};
        }
        try {
            Check(posix_spawn_file_actions_adddup2(&actions, child_stdin, STDIN_FILENO));
            Check(posix_spawn_file_actions_adddup2(&actions, child_stdout, STDOUT_FILENO));
            Check(posix_spawn_file_actions_adddup2(&actions, child_stderr, STDERR_FILENO));
            // The child starts with no blocked signals and SIGPIPE at its default, whatever the
            // calling thread or the parent process had set.
            sigset_t signals;
            sigemptyset(&signals);
            Check(posix_spawnattr_setsigmask(&attr, &signals));
            sigaddset(&signals, SIGPIPE);
            Check(posix_spawnattr_setsigdefault(&attr, &signals));
            Check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        } catch (...) {
            posix_spawnattr_destroy(&attr);
            posix_spawn_file_actions_destroy(&actions);
            throw;
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }

    static void Check(int err)
    {
        if (err != 0) throw OSError{"posix_spawn setup", err};
    }
};

/** Reads `fd` to its end; empty when a read fails. */
std::string ReadAll(int fd) noexcept
{
    try {
        std::string buf(8192, '\0');
        size_t len{0};
        while (true) {
            if (len == buf.size()) buf.resize(buf.size() * 2);
            const ssize_t n{::read(fd, buf.data() + len, buf.size() - len)};
            if (n > 0) {
                len += static_cast<size_t>(n);
            } else if (n == 0) {
                buf.resize(len);
                return buf;
            } else if (errno != EINTR) {
                return {};
            }
        }
    } catch (const std::exception&) {
        return {};
    }
}

/**
 * Writes all of `data` to `fd`. A reader that has gone away (EPIPE) ends the
 * write quietly; the SIGPIPE that comes with it is held back and discarded,
 * so the process survives even where SIGPIPE is not ignored.
 */
void WriteAll(int fd, std::string_view data)
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending{sigismember(&pending, SIGPIPE) == 1};

    int write_error{0};
    while (!data.empty()) {
        const ssize_t n{::write(fd, data.data(), data.size())};
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (errno != EINTR) {
            write_error = errno;
            break;
        }
    }

    if (write_error == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (write_error != 0 && write_error != EPIPE && write_error != EINVAL) throw OSError{"fwrite error", write_error};
}

} // namespace

OSError::OSError(const std::string& what, int errnum)
    : std::runtime_error{what + ": " + SysErrorText(errnum)}, m_errnum{errnum}
{
}

Popen::Popen(std::vector<std::string> args)
{
    const bool bad_args{args.empty() || std::any_of(args.begin(), args.end(), [](const std::string& a) {
                            return a.find('\0') != std::string::npos;
                        })};
    if (bad_args) throw CalledProcessError{"execvp failed: " + SysErrorText(EINVAL), EINVAL};

    Pipe in, out, err;
    const SpawnSetup setup{in.read, out.write, err.write};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    if (const int error{posix_spawnp(&m_pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ)}) {
        throw CalledProcessError{"execvp failed: " + SysErrorText(error), error};
    }
    // The parent keeps its own ends; the child's ends close here (the child has its copies).
    std::swap(m_stdin, in.write);
    std::swap(m_stdout, out.read);
    std::swap(m_stderr, err.read);
}

Popen::~Popen()
{
    CloseStreams();
    if (!m_exit_code) {
        try {
            (void)wait();
        } catch (const std::exception&) {
            // Nothing left to reap.
        }
    }
}

void Popen::CloseStreams() noexcept
{
    CloseFd(m_stdin);
    CloseFd(m_stdout);
    CloseFd(m_stderr);
}

std::pair<std::string, std::string> Popen::communicate(std::string_view input)
{
    std::string out, err;
    {
        std::optional<std::jthread> out_reader, err_reader;
        // Destroyed before the readers are joined: the child may wait for the end of
        // its input before it ends its output, also when something below throws.
        const struct StdinCloser {
            int& fd;
            ~StdinCloser() { CloseFd(fd); }
        } closer{m_stdin};
        const auto reader = [](int fd, std::string& buf) {
            if (fd >= 0) buf = ReadAll(fd);
        };
        out_reader.emplace(reader, m_stdout, std::ref(out));
        err_reader.emplace(reader, m_stderr, std::ref(err));
        if (m_stdin >= 0) WriteAll(m_stdin, input);
    }
    CloseFd(m_stdout);
    CloseFd(m_stderr);
    return {std::move(out), std::move(err)};
}

int Popen::wait()
{
    if (m_exit_code) return *m_exit_code;
    int status{0};
    while (waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) throw OSError{"waitpid", errno};
    }
    m_exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return *m_exit_code;
}

} // namespace subprocess
