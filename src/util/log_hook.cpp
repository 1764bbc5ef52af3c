#include <util/log_hook.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace util {
namespace {
void WriteToStderr(LogLevel level, std::string_view category, const util::SourceLocation&, std::string_view text)
{
    if (level == LogLevel::Trace || level == LogLevel::Debug) return;
    std::string line;
    if (!category.empty()) line.append("[").append(category).append("] ");
    if (level == LogLevel::Warning) line.append("Warning: ");
    if (level == LogLevel::Error) line.append("Error: ");
    line.append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<LogHook> g_log_hook{WriteToStderr};
} // namespace

void SetLogHook(LogHook hook)
{
    g_log_hook.store(hook ? hook : WriteToStderr);
}

void LogViaHook(LogLevel level, std::string_view category, std::string_view text, const util::SourceLocation& loc)
{
    g_log_hook.load()(level, category, loc, text);
}

} // namespace util
