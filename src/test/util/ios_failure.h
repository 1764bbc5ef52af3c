// Test helper for stream errors: checks that an action throws std::ios_base::failure with the
// expected message.
#ifndef QUENTA_TEST_UTIL_IOS_FAILURE_H
#define QUENTA_TEST_UTIL_IOS_FAILURE_H

#include <gtest/gtest.h>

#include <ios>
#include <string_view>

namespace test {

/** Runs fn and checks that it throws std::ios_base::failure whose text starts with prefix. */
template <typename Fn>
void ExpectIosFailure(Fn&& fn, std::string_view prefix)
{
    try {
        fn();
        ADD_FAILURE() << "no exception, expected \"" << prefix << "\"";
    } catch (const std::ios_base::failure& e) {
        EXPECT_TRUE(std::string_view{e.what()}.starts_with(prefix)) << e.what();
    }
}

} // namespace test

#endif // QUENTA_TEST_UTIL_IOS_FAILURE_H
