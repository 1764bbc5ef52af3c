#include <json/univalue.h>
#include <node/abort.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <test/util/log_capture.h>
#include <test/util/temp_dir.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

using kernel::KernelWarning;
using node::NodeWarning;
using node::Warnings;

/** Counts NotifyAlertChanged while it lives and records what a handler reads back. */
class AlertCounter
{
public:
    explicit AlertCounter(const Warnings& warnings)
        : m_connection{g_ui_signals.NotifyAlertChanged.connect([this, &warnings] {
              ++m_count;
              // The registry's lock is free while the signal runs.
              m_seen = warnings.GetMessages().size();
          })}
    {
    }
    ~AlertCounter() { m_connection.disconnect(); }
    int count() const { return m_count; }
    size_t seen() const { return m_seen; }

private:
    int m_count{0};
    size_t m_seen{0};
    qtasignals::connection m_connection;
};

std::vector<std::string> Originals(const Warnings& warnings)
{
    std::vector<std::string> texts;
    for (const bilingual_str& message : warnings.GetMessages()) texts.push_back(message.original);
    return texts;
}

TEST(WarningsTest, SetAndUnsetSignalOnlyRealChanges)
{
    Warnings warnings;
    const AlertCounter alerts{warnings};
    struct Step {
        bool set;
        node::WarningId id;
        std::string text;
        bool result;
        std::vector<std::string> after;
    };
    const std::vector<Step> steps{
        {true, NodeWarning::CLOCK_SKEW, "clock", true, {"clock"}},
        // An existing message is never replaced.
        {true, NodeWarning::CLOCK_SKEW, "other clock", false, {"clock"}},
        {true, KernelWarning::INVALID_CHAIN_AHEAD, "fork", true, {"fork", "clock"}},
        {false, KernelWarning::UNKNOWN_RULES_ACTIVATED, "", false, {"fork", "clock"}},
        {false, NodeWarning::CLOCK_SKEW, "", true, {"fork"}},
        {false, NodeWarning::CLOCK_SKEW, "", false, {"fork"}},
        {true, NodeWarning::CLOCK_SKEW, "clock again", true, {"fork", "clock again"}},
    };
    int changes{0};
    for (size_t i{0}; i < steps.size(); ++i) {
        const Step& step{steps[i]};
        const bool result{step.set ? warnings.Set(step.id, Untranslated(step.text)) : warnings.Unset(step.id)};
        EXPECT_EQ(result, step.result) << "step " << i;
        if (result) ++changes;
        EXPECT_EQ(alerts.count(), changes) << "step " << i;
        EXPECT_EQ(Originals(warnings), step.after) << "step " << i;
    }
    EXPECT_EQ(alerts.seen(), 2u);
}

TEST(WarningsTest, KernelIdsSortBeforeNodeIds)
{
    Warnings warnings;
    ASSERT_TRUE(warnings.Set(NodeWarning::INTERNAL_FAILURE, Untranslated("internal")));
    ASSERT_TRUE(warnings.Set(NodeWarning::CLOCK_SKEW, Untranslated("clock")));
    ASSERT_TRUE(warnings.Set(KernelWarning::INVALID_CHAIN_AHEAD, Untranslated("fork")));
    ASSERT_TRUE(warnings.Set(KernelWarning::UNKNOWN_RULES_ACTIVATED, Untranslated("rules")));
    EXPECT_EQ(Originals(warnings), (std::vector<std::string>{"rules", "fork", "clock", "internal"}));
}

TEST(WarningsTest, RpcForms)
{
    Warnings warnings;
    EXPECT_EQ(node::GetWarningsForRpc(warnings, /*use_deprecated=*/true).WriteText(), R"("")");
    EXPECT_EQ(node::GetWarningsForRpc(warnings, /*use_deprecated=*/false).WriteText(), "[]");

    // The RPC forms carry the untranslated texts.
    ASSERT_TRUE(warnings.Set(NodeWarning::INTERNAL_FAILURE, bilingual_str{"internal", "interne"}));
    ASSERT_TRUE(warnings.Set(KernelWarning::UNKNOWN_RULES_ACTIVATED, bilingual_str{"rules", "regeln"}));
    EXPECT_EQ(node::GetWarningsForRpc(warnings, /*use_deprecated=*/true).WriteText(), R"("internal")");
    EXPECT_EQ(node::GetWarningsForRpc(warnings, /*use_deprecated=*/false).WriteText(), R"(["rules","internal"])");
}

/** Collects the message boxes shown while it lives. */
class MessageBoxCapture
{
public:
    MessageBoxCapture()
        : m_connection{g_ui_signals.ThreadSafeMessageBox.connect([this](const bilingual_str& message, uint32_t style) {
              m_messages.push_back(message);
              m_styles.push_back(style);
          })}
    {
    }
    ~MessageBoxCapture() { m_connection.disconnect(); }
    std::vector<bilingual_str> m_messages;
    std::vector<uint32_t> m_styles;

private:
    qtasignals::connection m_connection;
};

TEST(UiSignalsTest, ReportInitErrorShowsAnErrorBox)
{
    const MessageBoxCapture boxes;
    EXPECT_FALSE(ReportInitError(Untranslated("Initializing networking failed.")));
    ASSERT_EQ(boxes.m_messages.size(), 1u);
    EXPECT_EQ(boxes.m_messages[0].original, "Initializing networking failed.");
    EXPECT_EQ(boxes.m_styles[0], 0x10000402u);
}

class AbortNodeTest : public testing::Test
{
protected:
    const test::TempDir m_dir;
    test::LogCapture m_log{m_dir.path() / "debug.log"};
    const MessageBoxCapture m_boxes;
    std::atomic<int> m_exit_status{0};
    int m_requests{0};

    std::function<bool()> Request(bool result)
    {
        return [this, result] {
            ++m_requests;
            return result;
        };
    }

    size_t ShutdownFailureLines() const
    {
        const auto lines{m_log.Lines()};
        return std::ranges::count_if(lines, [](const std::string& l) { return l.find("Failed to send shutdown signal") != std::string::npos; });
    }
};

TEST_F(AbortNodeTest, RecordsShowsSetsStatusAndRequestsShutdown)
{
    Warnings warnings;
    node::AbortNode(Request(true), m_exit_status, bilingual_str{"Disk write failed", "Schreibfehler"}, &warnings);
    EXPECT_EQ(m_exit_status, 1);
    EXPECT_EQ(m_requests, 1);
    EXPECT_EQ(Originals(warnings), std::vector<std::string>{"Disk write failed"});
    ASSERT_EQ(m_boxes.m_messages.size(), 1u);
    // Without a translation hook the translated half uses the English format around the translated message.
    EXPECT_EQ(m_boxes.m_messages[0], (bilingual_str{"A fatal internal error occurred, see debug.log for details: Disk write failed",
                                                    "A fatal internal error occurred, see debug.log for details: Schreibfehler"}));
    EXPECT_EQ(m_boxes.m_styles[0], NodeUiSignals::MSG_ERROR);
    EXPECT_EQ(ShutdownFailureLines(), 0u);

    // A second error is shown too, but the registry keeps the first message.
    node::AbortNode(Request(true), m_exit_status, Untranslated("Corrupt database"), &warnings);
    EXPECT_EQ(m_exit_status, 1);
    EXPECT_EQ(m_requests, 2);
    EXPECT_EQ(Originals(warnings), std::vector<std::string>{"Disk write failed"});
    ASSERT_EQ(m_boxes.m_messages.size(), 2u);
    EXPECT_EQ(m_boxes.m_messages[1].original, "A fatal internal error occurred, see debug.log for details: Corrupt database");
}

TEST_F(AbortNodeTest, RefusedRequestLogsOnceEachAndNoRegistryIsFine)
{
    node::AbortNode(Request(false), m_exit_status, Untranslated("first"), nullptr);
    EXPECT_EQ(ShutdownFailureLines(), 1u);
    node::AbortNode(Request(false), m_exit_status, Untranslated("second"), nullptr);
    EXPECT_EQ(ShutdownFailureLines(), 2u);
    EXPECT_EQ(m_requests, 2);
    EXPECT_EQ(m_exit_status, 1);
    EXPECT_EQ(m_boxes.m_messages.size(), 2u);

    // An empty request asks for nothing and logs nothing about it; the status is still set.
    m_exit_status = 0;
    node::AbortNode({}, m_exit_status, Untranslated("third"), nullptr);
    EXPECT_EQ(m_exit_status, 1);
    EXPECT_EQ(ShutdownFailureLines(), 2u);
    EXPECT_EQ(m_boxes.m_messages.size(), 3u);
}

TEST_F(AbortNodeTest, TranslatedFormat)
{
    struct Row {
        std::string translation;
        std::string translated;
    };
    const std::vector<Row> rows{
        {"FATAL(%s): %s", "FATAL(debug.log): bumm"},
        // A translation with the wrong conversions must not turn the report into a second error.
        {"FATAL %s %s %s", "A fatal internal error occurred, see debug.log for details: bumm"},
    };
    for (const Row& row : rows) {
        g_translation_hook = [&row](const char*) { return row.translation; };
        node::AbortNode({}, m_exit_status, bilingual_str{"boom", "bumm"}, nullptr);
        g_translation_hook = nullptr;
        ASSERT_FALSE(m_boxes.m_messages.empty());
        EXPECT_EQ(m_boxes.m_messages.back().original, "A fatal internal error occurred, see debug.log for details: boom");
        EXPECT_EQ(m_boxes.m_messages.back().translated, row.translated) << row.translation;
    }
}

} // namespace
