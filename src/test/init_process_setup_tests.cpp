#include <init/process_setup.h>

#include <common/args.h>
#include <init.h>
#include <logging.h>
#include <node/context.h>
#include <test/util/child_process.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

/** Waits up to five seconds for `condition`; whether it came true. */
bool WaitFor(const std::function<bool()>& condition)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{5}};
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream file{path};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

/** What the daemon does before start-up: signals blocked first, then the context and the process set-up. */
std::string SetUpAsTheDaemon(node::NodeContext& node)
{
    BlockShutdownSignals();
    InitContext(node);
    if (!SetupProcessBasics(g_option_registry, node.exit_status)) return "the process set-up failed";
    if (std::get_new_handler() == nullptr) return "no handler for failed allocations";
    return "";
}

TEST(ShutdownSignalsDeathTest, InterruptAndTerminateRaiseTheShutdownSignal)
{
    for (const int first : {SIGINT, SIGTERM}) {
        EXPECT_EXIT(test::RunChild([first]() -> std::string {
            node::NodeContext node;
            if (std::string error{SetUpAsTheDaemon(node)}; !error.empty()) return error;
            if (ShutdownRequested(node)) return "raised before any signal";
            kill(getpid(), first);
            if (!WaitFor([&] { return ShutdownRequested(node); })) return "the signal did not raise the shutdown signal";
            // Later signals raise it again, which changes nothing and ends nothing.
            for (const int again : {SIGINT, SIGTERM, SIGINT}) kill(getpid(), again);
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
            if (!ShutdownRequested(node)) return "a repeated signal lowered the request";
            // The watcher keeps watching: a lowered request is raised by the next signal.
            if (!g_shutdown->reset()) return "cannot lower the request";
            kill(getpid(), SIGTERM);
            if (!WaitFor([&] { return ShutdownRequested(node); })) return "the watcher stopped after the first signals";
            return "";
        }),
                    testing::ExitedWithCode(0), "")
            << "first signal " << first;
    }
}

TEST(ShutdownSignalsDeathTest, HangUpReopensTheLogFile)
{
    const test::TempDir dir;
    const fs::path log_path{dir.path() / "debug.log"};
    const fs::path rotated{dir.path() / "debug.log.1"};
    EXPECT_EXIT(test::RunChild([&]() -> std::string {
        node::NodeContext node;
        if (std::string error{SetUpAsTheDaemon(node)}; !error.empty()) return error;
        const test::LogCapture log{log_path};
        LogInfo("before rotation");
        fs::rename(log_path, rotated);
        kill(getpid(), SIGHUP);
        if (!WaitFor([] { return GlobalLogger().m_reopen_requested.load(); })) return "no reopen was requested";
        LogInfo("after rotation");
        // Opening a log file writes a few blank lines first; reopening does not.
        const std::string old_text{ReadText(rotated)};
        if (!old_text.ends_with("\nbefore rotation\n")) return "the rotated file holds: " + testing::PrintToString(old_text);
        const std::string new_text{ReadText(log_path)};
        if (new_text != "after rotation\n") return "the file at the original path holds: " + testing::PrintToString(new_text);
        if (ShutdownRequested(node)) return "a hang-up raised the shutdown signal";
        return "";
    }),
                testing::ExitedWithCode(0), "");
}

} // namespace
