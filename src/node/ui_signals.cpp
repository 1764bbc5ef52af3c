#include <node/ui_signals.h>

NodeUiSignals g_ui_signals;

bool ReportInitError(const bilingual_str& message)
{
    g_ui_signals.ThreadSafeMessageBox(message, NodeUiSignals::MSG_ERROR);
    return false;
}
