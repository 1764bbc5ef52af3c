// Captures the lines logged through util::LogViaHook while an object lives.
#ifndef QUENTA_TEST_UTIL_LOG_CAPTURE_H
#define QUENTA_TEST_UTIL_LOG_CAPTURE_H

#include <util/log_hook.h>

#include <string>
#include <vector>

namespace test {

struct LoggedLine {
    util::LogLevel level;
    std::string category;
    std::string text;
};

/** Installs a capturing hook; restores the default on destruction. One at a time. */
class LogCapture
{
public:
    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    /** The lines logged so far, from any thread. */
    std::vector<LoggedLine> Lines() const;

    /** Whether a line with exactly this text was logged. */
    bool Contains(const std::string& text) const;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_LOG_CAPTURE_H
