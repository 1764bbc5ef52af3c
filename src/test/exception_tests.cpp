#include <util/exception.h>

#include <test/util/hook_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

class CustomError : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

TEST(ExceptionTests, ReportGoldens)
{
    const std::string program{std::filesystem::read_symlink("/proc/self/exe").string()};
    const std::runtime_error runtime{"disk on fire"};
    const CustomError custom{"custom text"};
    const struct {
        const std::exception* e;
        std::string context;
        std::string report;
    } cases[]{
        {&runtime, "loadblk",
         "EXCEPTION: std::runtime_error       \ndisk on fire       \n" + program + " in loadblk       \n"},
        {&custom, "init",
         "EXCEPTION: (anonymous namespace)::CustomError       \ncustom text       \n" + program + " in init       \n"},
        {nullptr, "net", "UNKNOWN EXCEPTION       \n" + program + " in net       \n"},
    };
    for (const auto& c : cases) {
        const test::HookCapture capture;
        testing::internal::CaptureStderr();
        PrintExceptionContinue(c.e, c.context);
        const std::string printed{testing::internal::GetCapturedStderr()};
        EXPECT_EQ(printed, "\n\n************************\n" + c.report + "\n");
        const auto lines{capture.Lines()};
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, util::LogLevel::Warning);
        EXPECT_EQ(lines[0].text, "\n\n************************\n" + c.report);
    }
}

} // namespace
