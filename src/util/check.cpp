#include <util/check.h>

#include <clientversion.h>
#include <quenta-build-config.h>

#include <cstdio>
#include <cstdlib>

std::atomic<bool> g_check_failures_throw{false};

std::string FormatInternalBugMessage(std::string_view msg, std::string_view file, int line, std::string_view func)
{
    std::string out{"Internal bug detected: "};
    out.append(msg).append("\n");
    out.append(file).append(":").append(std::to_string(line)).append(" (").append(func).append(")\n");
    out.append(PACKAGE_NAME).append(" ").append(FormatFullVersion()).append("\n");
    out.append("Please report this issue here: ").append(PACKAGE_BUGREPORT).append("\n");
    return out;
}

NonFatalCheckError::NonFatalCheckError(std::string_view msg, const util::SourceLocation& loc)
    : std::runtime_error{FormatInternalBugMessage(msg, loc.file_name(), static_cast<int>(loc.line()), loc.function_name())}
{
}

void ReportAssertionFailure(std::string_view file, int line, std::string_view func, std::string_view expr)
{
    if (g_check_failures_throw.load()) {
        throw NonFatalCheckError(expr, util::SourceLocation::current());
    }
    std::string text;
    text.append(file).append(":").append(std::to_string(line)).append(" ").append(func);
    text.append(": Assertion `").append(expr).append("' failed.\n");
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::abort();
}
