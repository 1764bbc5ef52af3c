// Test helper for the assertions of util/check.h: runs code with failed assertions thrown instead
// of aborting, and tells whether the expected one failed.
//
// Thread safety: switches the process-wide g_check_failures_throw for the length of one call, so
// no other thread may run assertions meanwhile.
#ifndef QUENTA_TEST_UTIL_CHECK_FAILURE_H
#define QUENTA_TEST_UTIL_CHECK_FAILURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace test {

/** Whether `f` fails the assertion whose text contains `expr` (failed assertions are thrown meanwhile). */
testing::AssertionResult FailsAssertion(std::string_view expr, const std::function<void()>& f);

} // namespace test

#endif // QUENTA_TEST_UTIL_CHECK_FAILURE_H
