// A process-wide hook through which the low-level utilities log.
//
// The utilities sit below the logger, so they cannot call it directly; the
// logger installs itself here at start-up. Until then lines go to stderr.
// Thread-safe: the hook is an atomic pointer; a hook must itself be thread-safe.
#ifndef QUENTA_UTIL_LOG_HOOK_H
#define QUENTA_UTIL_LOG_HOOK_H

#include <util/source_location.h>
#include <string_view>

namespace util {

enum class LogLevel {
    Trace,
    Debug,
    Info,
    Warning,
    Error,
};

using LogHook = void (*)(LogLevel level, std::string_view category, const util::SourceLocation& loc, std::string_view text);

/** Installs the hook; nullptr restores the default stderr writer. */
void SetLogHook(LogHook hook);

/** Sends one line (without its trailing newline) to the installed hook. */
void LogViaHook(LogLevel level, std::string_view category, std::string_view text,
                const util::SourceLocation& loc = util::SourceLocation::current());

} // namespace util

#endif // QUENTA_UTIL_LOG_HOOK_H
