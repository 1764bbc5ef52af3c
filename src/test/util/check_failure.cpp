#include <test/util/check_failure.h>

#include <util/check.h>

#include <string>

namespace test {

testing::AssertionResult FailsAssertion(std::string_view expr, const std::function<void()>& f)
{
    g_check_failures_throw = true;
    std::string what;
    try {
        f();
    } catch (const NonFatalCheckError& e) {
        what = e.what();
    }
    g_check_failures_throw = false;
    if (what.find(expr) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected the assertion `" << expr << "' to fail; got: "
                                       << (what.empty() ? std::string{"no failure"} : what);
}

} // namespace test
