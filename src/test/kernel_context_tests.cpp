#include <crypto/sha256.h>
#include <kernel/context.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(KernelContextTest, SetUpRunsAtMostOncePerProcess)
{
    const test::LogCapture log;
    const auto implementation_lines = [&] {
        const auto lines{log.Lines()};
        return std::ranges::count_if(lines, [](const std::string& l) { return l.find("SHA256 implementation") != std::string::npos; });
    };
    {
        // Concurrent contexts: at most one runs the set-up (none when an earlier
        // test of this process already did), the others wait for it.
        std::vector<std::thread> threads;
        for (int i{0}; i < 4; ++i) threads.emplace_back([] { const kernel::Context context; });
        for (auto& thread : threads) thread.join();
    }
    const auto logged{implementation_lines()};
    EXPECT_LE(logged, 1);
    const kernel::Context later;
    EXPECT_EQ(implementation_lines(), logged);

    const auto lines{log.Lines()};
    const auto line{std::ranges::find_if(lines, [](const std::string& l) { return l.find("SHA256 implementation") != std::string::npos; })};
    if (line != lines.end()) {
        EXPECT_EQ(*line, "Using the '" + SHA256AutoDetect() + "' SHA256 implementation\n");
    }
}

} // namespace
