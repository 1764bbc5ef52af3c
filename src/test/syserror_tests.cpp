#include <util/syserror.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(SysErrorTests, KnownNumbersGiveSystemTextAndNumber)
{
    for (const int errnum : {EPERM, ENOENT, EACCES, EWOULDBLOCK, ECONNREFUSED}) {
        // strerror is only a reference here: system texts differ between systems.
        const std::string expected{std::string{std::strerror(errnum)} + " (" + std::to_string(errnum) + ")"};
        EXPECT_EQ(SysErrorText(errnum), expected);
        EXPECT_EQ(NetworkErrorText(errnum), expected);
    }
}

TEST(SysErrorTests, UnknownNumbersSayUnknown)
{
    for (const int errnum : {-1, 0x7fff'ffff, 123456}) {
        EXPECT_EQ(SysErrorText(errnum), "Unknown error (" + std::to_string(errnum) + ")");
    }
}

} // namespace
