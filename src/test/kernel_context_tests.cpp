#include <crypto/sha256.h>
#include <kernel/context.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(KernelContextTest, SetUpRunsOncePerProcess)
{
    const test::LogCapture log;
    const auto implementation_lines = [&] {
        const auto lines{log.Lines()};
        return std::ranges::count_if(lines, [](const std::string& l) { return l.find("SHA256 implementation") != std::string::npos; });
    };
    {
        // Concurrent first contexts: one runs the set-up, the others wait for it.
        std::vector<std::thread> threads;
        for (int i{0}; i < 4; ++i) threads.emplace_back([] { const kernel::Context context; });
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(implementation_lines(), 1);
    const kernel::Context later;
    EXPECT_EQ(implementation_lines(), 1);

    const auto lines{log.Lines()};
    const auto line{std::ranges::find_if(lines, [](const std::string& l) { return l.find("SHA256 implementation") != std::string::npos; })};
    ASSERT_NE(line, lines.end());
    EXPECT_EQ(*line, "Using the '" + SHA256AutoDetect() + "' SHA256 implementation\n");
}

} // namespace
