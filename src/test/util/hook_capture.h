// Captures the lines logged through util::LogViaHook while an object lives,
// bypassing the logger (see log_capture.h for lines the logger writes).
#ifndef QUENTA_TEST_UTIL_HOOK_CAPTURE_H
#define QUENTA_TEST_UTIL_HOOK_CAPTURE_H

#include <util/log_hook.h>

#include <string>
#include <vector>

namespace test {

struct LoggedLine {
    util::LogLevel level;
    std::string category;
    std::string text;
    /** The function that logged the line. */
    std::string function;
};

/** Installs a capturing hook; restores the default on destruction. One at a time. */
class HookCapture
{
public:
    HookCapture();
    HookCapture(const HookCapture&) = delete;
    HookCapture& operator=(const HookCapture&) = delete;
    ~HookCapture();

    /** The lines logged so far, from any thread. */
    std::vector<LoggedLine> Lines() const;

    /** The texts of the lines logged so far. */
    std::vector<std::string> Texts() const;

    /** Whether a line with exactly this text was logged. */
    bool Contains(const std::string& text) const;
};

} // namespace test

#endif // QUENTA_TEST_UTIL_HOOK_CAPTURE_H
