#include <noui.h>

#include <node/ui_signals.h>
#include <test/util/child_process.h>
#include <test/util/log_capture.h>
#include <util/signal.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr uint32_t REBUILD_QUESTION_STYLE{0x10040402};

/** The text both halves of a message differ by, so a test sees which half was used. */
bilingual_str Message(const std::string& text) { return bilingual_str{text, "translated " + text}; }

TEST(NouiTest, MessageBoxPrefixesAndLogLevels)
{
    struct Case {
        uint32_t style;
        std::string stderr_text;
        std::string log_line; // empty: nothing logged
    };
    const std::vector<Case> cases{
        {NodeUiSignals::MSG_ERROR, "Error: text\n", "[error] text\n"},
        {NodeUiSignals::MSG_WARNING, "Warning: text\n", "[warning] text\n"},
        {NodeUiSignals::MSG_INFORMATION, "Information: text\n", "text\n"},
        {REBUILD_QUESTION_STYLE, "text\n", "text\n"},
        {NodeUiSignals::ICON_ERROR, "text\n", "text\n"},
        {NodeUiSignals::MSG_ERROR | NodeUiSignals::SECURE, "Error: text\n", ""},
        {NodeUiSignals::MSG_WARNING | NodeUiSignals::SECURE, "Warning: text\n", ""},
        {NodeUiSignals::MSG_INFORMATION | NodeUiSignals::SECURE, "Information: text\n", ""},
        {REBUILD_QUESTION_STYLE | NodeUiSignals::SECURE, "text\n", ""},
    };
    for (const Case& c : cases) {
        const test::LogCapture log;
        CaptureStderr();
        noui_ThreadSafeMessageBox(Message("text"), c.style);
        EXPECT_EQ(GetCapturedStderr(), c.stderr_text) << std::hex << c.style;
        const std::vector<std::string> expected_log{c.log_line.empty() ? std::vector<std::string>{} : std::vector{c.log_line}};
        EXPECT_EQ(log.Lines(), expected_log) << std::hex << c.style;
    }
}

TEST(NouiTest, QuestionsShowTheNonInteractiveTextAndAnswerNo)
{
    const test::LogCapture log;
    CaptureStderr();
    EXPECT_FALSE(noui_ThreadSafeQuestion(Message("interactive"), "plain", NodeUiSignals::MSG_ERROR));
    EXPECT_EQ(GetCapturedStderr(), "Error: plain\n");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[error] plain\n"}));
}

TEST(NouiTest, InitMessageIsLogged)
{
    const test::LogCapture log;
    CaptureStderr();
    noui_InitMessage("Loading block index…");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"init message: Loading block index…\n"}));
}

/** Sends standard error to a temporary file while it lives (a death test's child cannot use CaptureStderr). */
class StderrToFile
{
public:
    StderrToFile() : m_file{std::tmpfile()}, m_saved{dup(STDERR_FILENO)}
    {
        std::fflush(stderr);
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        std::fclose(m_file);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

    /** Everything written so far. */
    std::string Text() const
    {
        std::fflush(stderr);
        std::string text;
        std::rewind(m_file);
        for (int c{std::fgetc(m_file)}; c != EOF; c = std::fgetc(m_file)) text += static_cast<char>(c);
        return text;
    }

private:
    std::FILE* const m_file;
    const int m_saved;
};

/** "" when `actual` is `expected`, else a description for the child's report. */
std::string Mismatch(const std::string& what, const std::vector<std::string>& actual, const std::vector<std::string>& expected)
{
    if (actual == expected) return "";
    std::string text{what + " was:"};
    for (const std::string& line : actual) text += " [" + line + "]";
    return text;
}

// The connections live in process-wide slots that nothing else may see: the test runs in a child.
TEST(NouiDeathTest, ConnectReconnectAndRedirect)
{
    EXPECT_EXIT(test::RunChild([]() -> std::string {
        test::LogCapture log;
        noui_Connect();
        auto err{std::make_unique<StderrToFile>()};
        ReportInitError(Untranslated("Initializing networking failed."));
        const bool answer{g_ui_signals.ThreadSafeQuestion(Message("q"), "question", NodeUiSignals::MSG_WARNING)};
        g_ui_signals.InitMessage("step");
        if (answer) return "a headless question was answered yes";
        if (const std::string error{Mismatch("stderr", {err->Text()}, {"Error: Initializing networking failed.\nWarning: question\n"})}; !error.empty()) return error;
        if (const std::string error{Mismatch("the log", log.Lines(), {"[error] Initializing networking failed.\n", "[warning] question\n", "init message: step\n"})}; !error.empty()) return error;

        // Reconnecting leaves one handler per signal, not two.
        noui_Reconnect();
        log.Clear();
        err.reset();
        err = std::make_unique<StderrToFile>();
        ReportInitWarning(Untranslated("careful"));
        if (const std::string error{Mismatch("stderr after reconnecting", {err->Text()}, {"Warning: careful\n"})}; !error.empty()) return error;
        if (const std::string error{Mismatch("the log after reconnecting", log.Lines(), {"[warning] careful\n"})}; !error.empty()) return error;

        // Redirected, messages only reach the log and questions still answer no.
        noui_RedirectToLog();
        log.Clear();
        err.reset();
        err = std::make_unique<StderrToFile>();
        ReportInitError(Untranslated("failed"));
        const bool redirected_answer{g_ui_signals.ThreadSafeQuestion(Message("q"), "asked", NodeUiSignals::MSG_ERROR)};
        g_ui_signals.InitMessage("step");
        if (redirected_answer) return "a redirected question was answered yes";
        if (const std::string error{Mismatch("stderr after redirecting", {err->Text()}, {""})}; !error.empty()) return error;
        return Mismatch("the log after redirecting", log.Lines(), {"failed\n", "asked\n", "init message: step\n"});
    }),
                testing::ExitedWithCode(0), "");
}

/** Collects what the hub's message box shows. */
class MessageBoxCapture
{
public:
    MessageBoxCapture()
        : m_connection{g_ui_signals.ThreadSafeMessageBox.connect(
              [this](const bilingual_str& message, uint32_t style) { m_shown.emplace_back(message, style); })}
    {
    }
    ~MessageBoxCapture() { m_connection.disconnect(); }
    MessageBoxCapture(const MessageBoxCapture&) = delete;
    MessageBoxCapture& operator=(const MessageBoxCapture&) = delete;

    std::vector<std::pair<bilingual_str, uint32_t>> m_shown;

private:
    qtasignals::connection m_connection;
};

TEST(ReportInitTest, ErrorsDetailsAndWarnings)
{
    MessageBoxCapture box;
    EXPECT_FALSE(ReportInitErrorDetails(Message("Settings file could not be read"), {}));
    EXPECT_FALSE(ReportInitErrorDetails(Message("Settings file could not be read"), {"first", "second"}));
    ReportInitWarning(Message("careful"));
    ASSERT_EQ(box.m_shown.size(), 3u);
    EXPECT_EQ(box.m_shown[0].first, Message("Settings file could not be read"));
    EXPECT_EQ(box.m_shown[0].second, NodeUiSignals::MSG_ERROR);
    EXPECT_EQ(box.m_shown[1].first, (bilingual_str{"Settings file could not be read:\n- first\n- second",
                                                   "translated Settings file could not be read:\n- first\n- second"}));
    EXPECT_EQ(box.m_shown[1].second, NodeUiSignals::MSG_ERROR);
    EXPECT_EQ(box.m_shown[2].first, Message("careful"));
    EXPECT_EQ(box.m_shown[2].second, NodeUiSignals::MSG_WARNING);
}

} // namespace
