#include <node/abort.h>

#include <logging.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/translation.h>

#include <string>

namespace node {

namespace {
constexpr char FATAL_ERROR_FORMAT[]{"A fatal internal error occurred, see %s for details: %s"};

/** The user message in both languages; a broken translation falls back to the English format. */
bilingual_str FatalErrorMessage(const std::string& log_name, const bilingual_str& message)
{
    bilingual_str out{strprintf(FATAL_ERROR_FORMAT, log_name, message.original), {}};
    const bilingual_str format{_(FATAL_ERROR_FORMAT)};
    try {
        out.translated = tinyformat::format(format.translated, log_name, message.translated);
    } catch (const tinyformat::format_error&) {
        out.translated = strprintf(FATAL_ERROR_FORMAT, log_name, message.translated);
    }
    return out;
}
} // namespace

void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status, const bilingual_str& message, Warnings* warnings)
{
    if (warnings) warnings->Set(NodeWarning::INTERNAL_FAILURE, message);
    // The file name only: the user finds the file in the data directory.
    const std::string log_name{PathToString(GlobalLogger().m_file_path.filename())};
    ReportInitError(FatalErrorMessage(log_name, message));
    exit_status.exchange(1);
    if (shutdown_request && !shutdown_request()) {
        LogError("Failed to send shutdown signal\n");
    }
}

} // namespace node
