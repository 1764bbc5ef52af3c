// Logging set-up: the node's logging options and how they reach the
// process-wide logger.
//
// A node process runs these in order: RegisterLoggingOptions while the option
// registry is filled; InitLogging once the command line and configuration are
// read; SetLoggingCategories and then SetLoggingLevels during parameter
// validation; StartLogging right after the PID file is written. Until
// StartLogging the logger keeps every line in its early buffer, so the lines
// of the earlier steps still reach the debug log file.
//
// Thread-safety: start-up only, on the start-up thread, before the node starts
// a thread of its own.
#ifndef QUENTA_INIT_LOGGING_H
#define QUENTA_INIT_LOGGING_H

#include <util/result.h>

class ArgsManager;

namespace init {

/** Registers the thirteen logging options; the help lists the logger's categories and levels as they are now. */
void RegisterLoggingOptions(ArgsManager& args);

/** Applies the output options (file, console, line prefixes) and -logips. Never fails. */
void ApplyLoggingOptions(const ArgsManager& args);

/** Logs the version line. */
void LogPackageVersion();

/** Enables the -debug categories (from the last "0" or "none" on) and disables the -debugexclude ones; the first unknown name is the error. */
[[nodiscard]] util::Result<void> SetLoggingCategories(const ArgsManager& args);

/** Sets the global and per-category levels of -loglevel; the first bad value is the error, earlier ones stay set. */
[[nodiscard]] util::Result<void> SetLoggingLevels(const ArgsManager& args);

/** Shrinks and opens the debug log file and writes the opening lines; false after reporting a start-up error. */
[[nodiscard]] bool StartLogging(const ArgsManager& args);

} // namespace init

/** ApplyLoggingOptions, then LogPackageVersion. */
void InitLogging(const ArgsManager& args);

#endif // QUENTA_INIT_LOGGING_H
