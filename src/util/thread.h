// The body wrapper of every named thread.
#ifndef QUENTA_UTIL_THREAD_H
#define QUENTA_UTIL_THREAD_H

#include <functional>
#include <string_view>

namespace util {

/**
 * Names the calling thread `thread_name`, logs "<name> thread start", runs
 * `thread_func` and logs "<name> thread exit". An exception escaping
 * `thread_func` is reported with PrintExceptionContinue (context: the thread
 * name) and rethrown; leaving a std::thread that way ends the process.
 */
void TraceThread(std::string_view thread_name, std::function<void()> thread_func);

} // namespace util

#endif // QUENTA_UTIL_THREAD_H
