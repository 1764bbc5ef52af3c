#include <node/ui_signals.h>

#include <tinyformat.h>
#include <util/string.h>

NodeUiSignals g_ui_signals;

bool ReportInitError(const bilingual_str& message)
{
    g_ui_signals.ThreadSafeMessageBox(message, NodeUiSignals::MSG_ERROR);
    return false;
}

bool ReportInitErrorDetails(const bilingual_str& message, const std::vector<std::string>& details)
{
    if (details.empty()) return ReportInitError(message);
    std::vector<std::string> lines;
    lines.reserve(details.size());
    for (const std::string& detail : details) lines.push_back("- " + detail);
    const std::string block{strprintf(":\n%s", JoinStrings(lines, "\n"))};
    return ReportInitError(bilingual_str{message.original + block, message.translated + block});
}

void ReportInitWarning(const bilingual_str& message)
{
    g_ui_signals.ThreadSafeMessageBox(message, NodeUiSignals::MSG_WARNING);
}
