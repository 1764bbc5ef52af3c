// Names of threads, for log lines and the operating system's thread list.
//
// Each thread keeps its own name in thread-local storage, so every function
// here acts on the calling thread only and needs no lock.
#ifndef QUENTA_UTIL_THREADNAMES_H
#define QUENTA_UTIL_THREADNAMES_H

#include <string>
#include <string_view>

/** Longest name kept; longer names are cut. */
inline constexpr size_t MAX_THREAD_NAME_LENGTH{127};

/** Sets the calling thread's internal name (the one in log lines). */
void SetThreadName(std::string_view name);

/** Sets the internal name and the operating system's name of the calling thread. */
void RenameThread(std::string_view name);

/** The calling thread's internal name; empty when it was never named. */
std::string GetThreadName();

#endif // QUENTA_UTIL_THREADNAMES_H
