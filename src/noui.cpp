#include <noui.h>

#include <logging.h>
#include <node/ui_signals.h>
#include <util/signal.h>
#include <util/translation.h>

#include <cstdio>

namespace {
qtasignals::connection g_message_box_slot;
qtasignals::connection g_question_slot;
qtasignals::connection g_init_message_slot;

void noui_ThreadSafeMessageBoxRedirect(const bilingual_str& message, uint32_t /*style*/)
{
    LogInfo("%s", message.original);
}

bool noui_ThreadSafeQuestionRedirect(const bilingual_str& /*message*/, const std::string& noninteractive_message, uint32_t /*style*/)
{
    LogInfo("%s", noninteractive_message);
    return false;
}

void noui_InitMessageRedirect(const std::string& message)
{
    LogInfo("init message: %s", message);
}

void DisconnectSlots()
{
    g_message_box_slot.disconnect();
    g_question_slot.disconnect();
    g_init_message_slot.disconnect();
}
} // namespace

void noui_ThreadSafeMessageBox(const bilingual_str& message, uint32_t style)
{
    const bool secure{(style & NodeUiSignals::SECURE) != 0};
    style &= ~uint32_t{NodeUiSignals::SECURE};
    std::string prefix;
    switch (style) {
    case NodeUiSignals::MSG_ERROR:
        prefix = "Error: ";
        if (!secure) LogError("%s\n", message.original);
        break;
    case NodeUiSignals::MSG_WARNING:
        prefix = "Warning: ";
        if (!secure) LogWarning("%s\n", message.original);
        break;
    case NodeUiSignals::MSG_INFORMATION:
        prefix = "Information: ";
        if (!secure) LogInfo("%s\n", message.original);
        break;
    default:
        if (!secure) LogInfo("%s%s\n", prefix, message.original);
        break;
    }
    std::fprintf(stderr, "%s%s\n", prefix.c_str(), message.original.c_str());
}

bool noui_ThreadSafeQuestion(const bilingual_str& /*message*/, const std::string& noninteractive_message, uint32_t style)
{
    noui_ThreadSafeMessageBox(Untranslated(noninteractive_message), style);
    return false;
}

void noui_InitMessage(const std::string& message)
{
    LogInfo("init message: %s", message);
}

void noui_Connect()
{
    g_message_box_slot = g_ui_signals.ThreadSafeMessageBox.connect(noui_ThreadSafeMessageBox);
    g_question_slot = g_ui_signals.ThreadSafeQuestion.connect(noui_ThreadSafeQuestion);
    g_init_message_slot = g_ui_signals.InitMessage.connect(noui_InitMessage);
}

void noui_Reconnect()
{
    DisconnectSlots();
    noui_Connect();
}

void noui_RedirectToLog()
{
    DisconnectSlots();
    g_message_box_slot = g_ui_signals.ThreadSafeMessageBox.connect(noui_ThreadSafeMessageBoxRedirect);
    g_question_slot = g_ui_signals.ThreadSafeQuestion.connect(noui_ThreadSafeQuestionRedirect);
    g_init_message_slot = g_ui_signals.InitMessage.connect(noui_InitMessageRedirect);
}
