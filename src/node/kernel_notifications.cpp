#include <node/kernel_notifications.h>

#include <chain.h>
#include <common/args.h>
#include <common/system.h>
#include <logging.h>
#include <node/abort.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/translation.h>

#include <limits>
#include <utility>

namespace node {

kernel::InterruptResult KernelNotifications::blockTip(SynchronizationState state, const CBlockIndex& index, double verification_progress)
{
    {
        LOCK(m_tip_block_mutex);
        m_tip_block = index.GetBlockHash();
        m_tip_block_cv.notify_all();
    }
    g_ui_signals.NotifyBlockTip(state, index, verification_progress);
    if (m_stop_at_height != 0 && index.nHeight >= m_stop_at_height) {
        if (!RequestShutdown()) LogError("Failed to send shutdown signal after reaching stop height\n");
        return kernel::Interrupted{};
    }
    return {};
}

void KernelNotifications::headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync)
{
    g_ui_signals.NotifyHeaderTip(state, height, timestamp, presync);
}

void KernelNotifications::progress(const bilingual_str& title, int progress_percent, bool resume_possible)
{
    g_ui_signals.ShowProgress(title.translated, progress_percent, resume_possible);
}

void KernelNotifications::warningSet(kernel::KernelWarning id, const bilingual_str& message)
{
    if (!m_warnings.Set(id, message)) return;
    std::string command{g_option_registry.GetStringOption("-alertnotify", "")};
    if (command.empty()) return;
    // The filter keeps neither quotes, backslashes, backticks nor dollar signs,
    // so the single quotes hand the text to the shell as one inert word.
    const std::string quoted_status{"'" + SanitizeText(message.original) + "'"};
    ReplaceAllText(command, "%s", quoted_status);
    QueueAlertCommand(std::move(command));
}

void KernelNotifications::warningUnset(kernel::KernelWarning id)
{
    m_warnings.Unset(id);
}

void KernelNotifications::flushError(const bilingual_str& message)
{
    AbortNode(m_shutdown_request, m_exit_status, message, &m_warnings);
}

void KernelNotifications::fatalError(const bilingual_str& message)
{
    AbortNode(m_shutdown_on_fatal_error ? m_shutdown_request : std::function<bool()>{}, m_exit_status, message, &m_warnings);
}

bool KernelNotifications::RequestShutdown() const
{
    return m_shutdown_request && m_shutdown_request();
}

KernelNotifications::~KernelNotifications()
{
    // Stopping the pool would run what is still queued on this thread, beside the
    // worker; waiting first keeps the commands one at a time and in order.
    LOCK(m_alert_mutex);
    if (m_last_alert.valid()) m_last_alert.wait();
}

void KernelNotifications::QueueAlertCommand(std::string command)
{
    LOCK(m_alert_mutex);
    // Most nodes never run an alert, so the worker starts with the first one.
    if (m_alert_worker.WorkersCount() == 0) m_alert_worker.Start(1);
    auto queued{m_alert_worker.Submit([command = std::move(command)] { runCommand(command); })};
    if (!queued) {
        LogWarning("Alert command not run: %s\n", SubmitErrorString(queued.error()));
        return;
    }
    m_last_alert = std::move(*queued);
}

util::Result<void> ApplyNotificationArgs(const ArgsManager& args, KernelNotifications& notifications)
{
    if (const std::optional<int64_t> height{args.GetOptionalInt<int64_t>("-stopatheight")}) {
        constexpr int64_t max_height{std::numeric_limits<int32_t>::max()};
        if (*height < 0 || *height > max_height) {
            return util::Error{Untranslated(strprintf("-stopatheight must be between 0 and %d (got %d).", max_height, *height))};
        }
        notifications.m_stop_at_height = static_cast<int32_t>(*height);
    }
    return {};
}

} // namespace node
