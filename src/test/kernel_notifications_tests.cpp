#include <chain.h>
#include <common/args.h>
#include <kernel/chain.h>
#include <kernel/chainstate_role.h>
#include <node/kernel_notifications.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <test/util/block_tree.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using kernel::KernelWarning;

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream file{path};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

/** A node's view of the notifications: its shutdown request, exit status and registry. */
class KernelNotificationsTest : public testing::Test
{
protected:
    KernelNotificationsTest()
    {
        CBlockIndex* parent{nullptr};
        for (int height{0}; height <= 101; ++height) parent = &m_tree.Add(parent, 1'700'000'000 + height, 0x207fffff);
    }
    ~KernelNotificationsTest() override { g_option_registry.ResetRegistry(); }

    bool m_shutdown_result{true};
    int m_shutdown_requests{0};
    const std::function<bool()> m_shutdown_request{[this] {
        ++m_shutdown_requests;
        return m_shutdown_result;
    }};
    std::atomic<int> m_exit_status{0};
    node::Warnings m_warnings;
    std::optional<node::KernelNotifications> m_notifications{std::in_place, m_shutdown_request, m_exit_status, m_warnings};
    test::BlockTree m_tree;
};

TEST_F(KernelNotificationsTest, StopHeight)
{
    const test::LogCapture log;
    struct Row {
        int32_t stop_height;
        int height;
        bool interrupted;
    };
    const std::vector<Row> rows{
        {0, 0, false},
        {0, 101, false},
        {100, 99, false},
        {100, 100, true},
        {100, 101, true},
        {1, 0, false},
        {1, 1, true},
    };
    for (const Row& row : rows) {
        m_notifications->m_stop_at_height = row.stop_height;
        const int before{m_shutdown_requests};
        const kernel::InterruptResult result{m_notifications->blockTip(SynchronizationState::SYNC_COMPLETE, m_tree[row.height], 0.5)};
        EXPECT_EQ(kernel::IsInterrupted(result), row.interrupted) << row.stop_height << " at " << row.height;
        EXPECT_EQ(m_shutdown_requests - before, row.interrupted ? 1 : 0) << row.stop_height << " at " << row.height;
    }
    EXPECT_TRUE(log.Lines().empty());

    // A refused shutdown is logged and still interrupts.
    m_shutdown_result = false;
    m_notifications->m_stop_at_height = 100;
    EXPECT_TRUE(kernel::IsInterrupted(m_notifications->blockTip(SynchronizationState::SYNC_COMPLETE, m_tree[100], 1.0)));
    const auto lines{log.Lines()};
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Failed to send shutdown signal after reaching stop height"), std::string::npos) << lines[0];
}

TEST_F(KernelNotificationsTest, TipsAndProgressReachTheUserInterface)
{
    std::vector<std::string> seen;
    const auto connections = {
        g_ui_signals.NotifyBlockTip.connect([&](SynchronizationState state, const CBlockIndex& tip, double progress) {
            seen.push_back(strprintf("block %d %d %.2f", static_cast<int>(state), tip.nHeight, progress));
        }),
        g_ui_signals.NotifyHeaderTip.connect([&](SynchronizationState state, int64_t height, int64_t time, bool presync) {
            seen.push_back(strprintf("header %d %d %d %d", static_cast<int>(state), height, time, presync));
        }),
        g_ui_signals.ShowProgress.connect([&](const std::string& title, int32_t percent, bool resume) {
            seen.push_back(strprintf("progress %s %d %d", title, percent, resume));
        }),
    };
    WITH_LOCK(m_notifications->m_tip_block_mutex, EXPECT_FALSE(m_notifications->TipBlock()));

    (void)m_notifications->blockTip(SynchronizationState::SYNC_INITIAL_DOWNLOAD, m_tree[7], 0.25);
    m_notifications->headerTip(SynchronizationState::SYNC_REINDEX, 42, 1'700'000'042, true);
    m_notifications->progress(bilingual_str{"Verifying", "Prüfen"}, 30, false);
    for (auto connection : connections) connection.disconnect();

    EXPECT_EQ(seen, (std::vector<std::string>{"block 1 7 0.25", "header 0 42 1700000042 1", "progress Prüfen 30 0"}));
    WITH_LOCK(m_notifications->m_tip_block_mutex, EXPECT_EQ(m_notifications->TipBlock(), m_tree[7].GetBlockHash()));
}

TEST_F(KernelNotificationsTest, WarningsGoToTheRegistry)
{
    m_notifications->warningSet(KernelWarning::UNKNOWN_RULES_ACTIVATED, Untranslated("rules"));
    m_notifications->warningSet(KernelWarning::UNKNOWN_RULES_ACTIVATED, Untranslated("other rules"));
    m_notifications->warningSet(KernelWarning::INVALID_CHAIN_AHEAD, Untranslated("fork"));
    m_notifications->warningUnset(KernelWarning::INVALID_CHAIN_AHEAD);
    m_notifications->warningUnset(KernelWarning::INVALID_CHAIN_AHEAD);
    const auto messages{m_warnings.GetMessages()};
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].original, "rules");
}

TEST_F(KernelNotificationsTest, FatalAndFlushErrorsAbort)
{
    const test::LogCapture log;
    m_notifications->flushError(Untranslated("flush failed"));
    EXPECT_EQ(m_exit_status, 1);
    EXPECT_EQ(m_shutdown_requests, 1);
    m_notifications->fatalError(Untranslated("fatal"));
    EXPECT_EQ(m_shutdown_requests, 2);

    // Without shutdown on fatal errors only the request is left out.
    m_exit_status = 0;
    m_notifications->m_shutdown_on_fatal_error = false;
    m_notifications->fatalError(Untranslated("fatal again"));
    EXPECT_EQ(m_shutdown_requests, 2);
    EXPECT_EQ(m_exit_status, 1);
    // The registry keeps the first failure.
    const auto messages{m_warnings.GetMessages()};
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].original, "flush failed");
}

TEST_F(KernelNotificationsTest, AlertCommandGetsOnlyTheSanitisedQuotedText)
{
    const test::TempDir dir;
    const auto script{dir.path() / "alert.sh"};
    const auto out{dir.path() / "out"};
    {
        std::ofstream file{script};
        // One line per call: the argument count, then each argument between bars.
        file << "#!/bin/sh\n{ printf '%s' \"$#\"; for a in \"$@\"; do printf '|%s' \"$a\"; done; printf '\\n'; } >> '" << out.string() << "'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Both placeholders get the same quoted text.
    g_option_registry.ForceSetOption("-alertnotify", script.string() + " %s %s");

    const std::string pwned{(dir.path() / "pwned").string()};
    const std::string hostile{"Rules 'quoted' \"double\" $(touch " + pwned + ") `touch " + pwned + "` ; touch " + pwned + " \\ & | > < done"};
    m_notifications->warningSet(KernelWarning::UNKNOWN_RULES_ACTIVATED, Untranslated(hostile));
    // Already set: no second alert.
    m_notifications->warningSet(KernelWarning::UNKNOWN_RULES_ACTIVATED, Untranslated("again"));
    m_notifications->warningSet(KernelWarning::INVALID_CHAIN_AHEAD, Untranslated("second; alert"));
    // Joins the alert worker after the queued commands.
    m_notifications.reset();

    const std::string sanitised{"Rules quoted double (touch " + pwned + ") touch " + pwned + " ; touch " + pwned + "      done"};
    EXPECT_EQ(ReadFile(out), "2|" + sanitised + "|" + sanitised + "\n2|second; alert|second; alert\n");
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(KernelNotificationsTest, NoAlertWithoutCommand)
{
    const test::LogCapture log;
    m_notifications->warningSet(KernelWarning::UNKNOWN_RULES_ACTIVATED, Untranslated("rules"));
    m_notifications.reset();
    EXPECT_TRUE(log.Lines().empty());
}

TEST(ApplyNotificationArgsTest, StopHeightRange)
{
    struct Row {
        std::string value;
        std::optional<int32_t> stop_height; //!< nothing: an error
    };
    const std::vector<Row> rows{
        {"", 0},
        {"0", 0},
        {"100", 100},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const Row& row : rows) {
        ArgsManager args;
        if (!row.value.empty()) args.ForceSetOption("-stopatheight", row.value);
        const std::function<bool()> request{[] { return true; }};
        std::atomic<int> status{0};
        node::Warnings warnings;
        node::KernelNotifications notifications{request, status, warnings};
        notifications.m_stop_at_height = 7;
        const util::Result<void> result{node::ApplyNotificationArgs(args, notifications)};
        if (!row.stop_height) {
            ASSERT_FALSE(result) << row.value;
            EXPECT_EQ(result.error().original, "-stopatheight must be between 0 and 2147483647 (got " + row.value + ").");
            EXPECT_EQ(notifications.m_stop_at_height, 7);
        } else {
            ASSERT_TRUE(result) << row.value;
            EXPECT_EQ(notifications.m_stop_at_height, row.value.empty() ? 7 : *row.stop_height);
        }
    }
}

TEST(ChainstateRoleTest, Text)
{
    struct Row {
        kernel::ChainstateRole role;
        std::string text;
    };
    const std::vector<Row> rows{
        {{.fully_validated = true, .validates_history = false}, "normal"},
        {{.fully_validated = true, .validates_history = true}, "background"},
        {{.fully_validated = false, .validates_history = false}, "assumedvalid"},
        {{.fully_validated = false, .validates_history = true}, "assumedvalid"},
    };
    for (const Row& row : rows) EXPECT_EQ(strprintf("%s", row.role), row.text);
}

TEST(MakeBlockInfoTest, WithAndWithoutIndex)
{
    test::BlockTree tree;
    CBlockIndex& genesis{tree.Add(nullptr, 1000, 0x207fffff)};
    CBlockIndex& child{tree.Add(&genesis, 900, 0x207fffff)};
    WITH_LOCK(::cs_main, child.nBlockFile = 3; child.nBlockPos = 1234);
    const CBlock block;

    const interfaces::BlockInfo none{kernel::MakeBlockInfo(nullptr, &block)};
    EXPECT_TRUE(none.hash.IsNull());
    EXPECT_EQ(none.prev_hash, nullptr);
    EXPECT_EQ(none.height, -1);
    EXPECT_EQ(none.file, -1);
    EXPECT_EQ(none.data_offset, 0u);
    EXPECT_EQ(none.data, &block);
    EXPECT_EQ(none.max_time, 0u);

    const interfaces::BlockInfo first{kernel::MakeBlockInfo(&genesis)};
    EXPECT_EQ(first.hash, genesis.GetBlockHash());
    EXPECT_EQ(first.prev_hash, nullptr);
    EXPECT_EQ(first.data, nullptr);

    const interfaces::BlockInfo second{kernel::MakeBlockInfo(&child, &block)};
    EXPECT_EQ(second.hash, child.GetBlockHash());
    ASSERT_NE(second.prev_hash, nullptr);
    EXPECT_EQ(*second.prev_hash, genesis.GetBlockHash());
    EXPECT_EQ(second.height, 1);
    EXPECT_EQ(second.file, 3);
    EXPECT_EQ(second.data_offset, 1234u);
    EXPECT_EQ(second.max_time, 1000u);
    EXPECT_EQ(second.data, &block);
    EXPECT_EQ(second.undo, nullptr);
}

} // namespace
