#include <util/check.h>

#include <clientversion.h>
#include <quenta-build-config.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(CheckTests, InternalBugMessageText)
{
    EXPECT_EQ(FormatInternalBugMessage("oops", "./a.cpp", 12, "f"),
              std::string{"Internal bug detected: oops\n./a.cpp:12 (f)\nVarnel Core v32.1.0\n"
                          "Please report this issue here: "} + PACKAGE_BUGREPORT + "\n");
}

TEST(CheckTests, CheckNonFatalThrowsWithExpression)
{
    EXPECT_EQ(CHECK_NONFATAL(7), 7);
    try {
        CHECK_NONFATAL(1 + 1 == 3);
        FAIL() << "no exception";
    } catch (const NonFatalCheckError& e) {
        EXPECT_EQ(std::string{e.what()}.rfind("Internal bug detected: 1 + 1 == 3\n", 0), 0u) << e.what();
    }
}

TEST(CheckTests, UnreachableAndRequireNonNull)
{
    try {
        NONFATAL_UNREACHABLE();
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("Unreachable code reached (non-fatal)"), std::string::npos);
    }
    int x{0};
    EXPECT_EQ(RequireNonNull(&x, "x"), &x);
    EXPECT_THROW(RequireNonNull(static_cast<int*>(nullptr), "ptr"), NonFatalCheckError);
}

TEST(CheckDeathTest, AssertReportsFileLineAndExpression)
{
    const auto fail = [] { const std::unique_ptr<int> p; Assert(p); };
    EXPECT_DEATH(fail(), "check_tests.cpp:[0-9]+ .*: Assertion `p' failed.\n");
    EXPECT_EQ(*Assert(std::make_unique<int>(5)), 5);
}

TEST(CheckTests, ThrowModeTurnsAssertionsIntoExceptions)
{
    g_check_failures_throw = true;
    EXPECT_THROW(ReportAssertionFailure("f.cpp", 1, "fn", "false"), NonFatalCheckError);
    g_check_failures_throw = false;
}

} // namespace
