// Process-level helpers: running an operator's notification command, facts
// about the machine, and the set-up every program performs before anything else.
//
// Thread-safety: runCommand, GetCpuCoreCount, GetTotalPhysicalMemory and
// StartNetworking may be called from any thread. RaiseFileDescriptorLimit and
// ConfigureProcessEnvironment change process-wide state (limits, umask, signal
// dispositions, environment): call them from the main thread during start-up,
// before other threads exist.
#ifndef QUENTA_COMMON_SYSTEM_H
#define QUENTA_COMMON_SYSTEM_H

#include <cstdint>
#include <optional>
#include <string>

/**
 * Runs an operator-configured command through the shell and waits for it.
 * An empty command does nothing. A non-zero exit code is logged as a warning
 * that contains the whole command, so notification commands must not carry
 * secrets. Callers substitute only values from fixed safe alphabets (hex hashes,
 * decimal numbers, sanitized text) into the command, never raw outside text.
 */
void runCommand(const std::string& strCommand);

/** The number of hardware threads of the machine; at least 1 even when the system cannot tell. */
int GetCpuCoreCount();

/** The machine's total physical memory in bytes, or none when the system cannot tell. Asked once, then remembered. */
std::optional<uint64_t> GetTotalPhysicalMemory();

/**
 * Raises the soft limit on open file descriptors towards `min_fd`, as far as
 * the hard limit allows, and returns the soft limit then in force (at most
 * INT_MAX). A negative `min_fd` is a programming error and aborts.
 */
int RaiseFileDescriptorLimit(int min_fd);

/**
 * Prepares the process; every program calls it first. New files are created
 * owner-only (umask 077), so secrets such as the RPC cookie and private-key
 * files are never readable by other users, not even briefly. Writes to a closed
 * pipe or socket fail with EPIPE instead of killing the process. When the
 * environment names a locale the C library does not have, LC_ALL is set to
 * "C.UTF-8" so that locale-aware libraries start cleanly.
 */
void ConfigureProcessEnvironment();

/** Starts the networking library. Sockets need no start-up here, so this always succeeds. */
[[nodiscard]] bool StartNetworking();

#endif // QUENTA_COMMON_SYSTEM_H
