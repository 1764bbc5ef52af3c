// Runs a test body in a forked child process, so that process-wide changes
// (signal masks, handlers, limits, globals created once per process) stay out
// of the test process. Use it inside EXPECT_EXIT(…, ExitedWithCode(0), "").
#ifndef QUENTA_TEST_UTIL_CHILD_PROCESS_H
#define QUENTA_TEST_UTIL_CHILD_PROCESS_H

#include <functional>
#include <string>

namespace test {

/**
 * Runs `body`, which returns what went wrong or an empty text when all was
 * right; prints a failure to standard error and ends the process with exit
 * code 1, else 0. No exit handlers or static destructors run.
 */
[[noreturn]] void RunChild(const std::function<std::string()>& body);

} // namespace test

#endif // QUENTA_TEST_UTIL_CHILD_PROCESS_H
