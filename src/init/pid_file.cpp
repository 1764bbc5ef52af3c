#include <init/pid_file.h>

#include <common/args.h>
#include <logging.h>
#include <node/ui_signals.h>
#include <tinyformat.h>
#include <util/syserror.h>
#include <util/translation.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {
/** Whether this process wrote the PID file and has not removed it: shutdown removes only its own. */
std::atomic<bool> g_generated_pid{false};

bool WriteAll(int fd, const std::string& text)
{
    size_t done{0};
    while (done < text.size()) {
        const ssize_t n{write(fd, text.data() + done, text.size() - done)};
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

fs::path PidFilePath(const ArgsManager& args)
{
    return AbsPathForOption(args, args.GetPathOption("-pid", QUENTA_PID_FILENAME));
}

bool WritePidFile(const ArgsManager& args)
{
    if (args.IsOptionNegated("-pid")) return true;
    const fs::path path{PidFilePath(args)};
    const int fd{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (fd < 0) {
        return ReportInitError(tfm::FormatTranslated("Unable to create the PID file '%s': %s", PathToString(path), SysErrorText(errno)));
    }
    const bool written{WriteAll(fd, strprintf("%d\n", getpid()))};
    const int write_error{errno};
    if (close(fd) != 0 || !written) {
        return ReportInitError(tfm::FormatTranslated("Unable to create the PID file '%s': %s", PathToString(path), SysErrorText(written ? errno : write_error)));
    }
    g_generated_pid = true;
    return true;
}

void RemovePidFile(const ArgsManager& args)
{
    if (!g_generated_pid.exchange(false)) return;
    const fs::path path{PidFilePath(args)};
    std::error_code error;
    if (!fs::remove(path, error)) {
        LogWarning("Unable to remove PID file (%s): %s", PathToString(path), error ? error.message() : "File does not exist");
    }
}
