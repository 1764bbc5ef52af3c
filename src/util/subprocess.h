// Running a child program with its standard streams connected to pipes.
//
// The child is started directly from an argument list: the first element is
// the program (looked up in PATH), each further element reaches it as exactly
// one argument. No shell and no quoting is involved, so argument texts cannot
// change what runs. The child inherits the environment and working directory.
//
// A Popen object belongs to one thread. Separate objects may be used on
// separate threads at the same time.
#ifndef QUENTA_UTIL_SUBPROCESS_H
#define QUENTA_UTIL_SUBPROCESS_H

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace subprocess {

/** A failed system call: "<what>: <system error text>". */
class OSError : public std::runtime_error
{
public:
    OSError(const std::string& what, int errnum);
    int error_code() const noexcept { return m_errnum; }

private:
    int m_errnum;
};

/** The child could not be started; carries the error number. */
class CalledProcessError : public std::runtime_error
{
public:
    CalledProcessError(const std::string& what, int code) : std::runtime_error{what}, m_code{code} {}
    int code() const noexcept { return m_code; }

private:
    int m_code;
};

class Popen
{
public:
    /**
     * Starts the child with standard input, output and error each on its own
     * pipe. Throws OSError when a pipe cannot be made, CalledProcessError
     * "execvp failed: <system error text>" when the program cannot be started
     * (also for an empty list or an argument containing a NUL byte).
     */
    explicit Popen(std::vector<std::string> args);

    Popen(const Popen&) = delete;
    Popen& operator=(const Popen&) = delete;

    /** Closes the pipes and waits for the child to end, unless wait() already did. */
    ~Popen();

    /**
     * Writes `input` to the child's standard input and closes it, while reading
     * standard output and standard error to their ends on two reader threads, so
     * a child that writes much before reading cannot stall either side. A child
     * that exits without reading its input is not an error. Returns (output,
     * error) bytes; a stream whose reading fails gives an empty text. Throws
     * OSError "fwrite error" when writing fails for another reason. Only the
     * first call has anything to read.
     */
    std::pair<std::string, std::string> communicate(std::string_view input = {});

    /**
     * Waits for the child to end and returns its exit code, or 128 + the signal
     * number when a signal ended it. Later calls return the same code. Call it
     * after communicate(): a child that fills an unread pipe never ends.
     */
    int wait();

    pid_t pid() const noexcept { return m_pid; }

private:
    void CloseStreams() noexcept;

    pid_t m_pid{-1};
    int m_stdin{-1};
    int m_stdout{-1};
    int m_stderr{-1};
    std::optional<int> m_exit_code;
};

} // namespace subprocess

#endif // QUENTA_UTIL_SUBPROCESS_H
