// Test helper for the JSON-RPC errors that RPC code throws as the error
// object itself ({"code": ..., "message": ...}).
//
// Thread-safety: none needed; pure functions over the callable.
#ifndef QUENTA_TEST_UTIL_RPC_ERROR_H
#define QUENTA_TEST_UTIL_RPC_ERROR_H

#include <json/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace test {

/** Whether `f` throws the JSON-RPC error object with exactly this code and message. */
template <typename F>
testing::AssertionResult ThrowsJSONRPCError(F&& f, int code, std::string_view message)
{
    try {
        f();
    } catch (const UniValue& error) {
        const UniValue& got_code{error.LookupKey("code")};
        const UniValue& got_message{error.LookupKey("message")};
        if (got_code.IsNum() && got_code.GetInteger<int>() == code && got_message.IsStr() && got_message.GetText() == message) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "threw " << error.WriteText();
    } catch (const std::exception& e) {
        return testing::AssertionFailure() << "threw another exception: " << e.what();
    }
    return testing::AssertionFailure() << "threw nothing";
}

} // namespace test

#endif // QUENTA_TEST_UTIL_RPC_ERROR_H
