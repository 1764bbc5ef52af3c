// The node's answer to the validation kernel's callbacks: tips and progress
// become user-interface signals, kernel warnings go to the warning registry
// (and, when configured, to the "-alertnotify" command), the stop height ends
// the node, and flush and fatal errors go through node::AbortNode.
//
// Thread-safety: callbacks arrive on whichever thread runs validation, with
// or without `cs_main` held; the object takes no validation lock. The tip
// mutex guards the tip fields and is held only briefly; every writer of those
// fields wakes all waiters while still holding it. The options (stop height,
// shutdown on fatal error) are set during start-up before any callback.
#ifndef QUENTA_NODE_KERNEL_NOTIFICATIONS_H
#define QUENTA_NODE_KERNEL_NOTIFICATIONS_H

#include <kernel/notifications_interface.h>
#include <sync.h>
#include <uint256.h>
#include <util/result.h>
#include <util/threadpool.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>

class ArgsManager;
class CBlockIndex;
struct bilingual_str;

namespace node {

class Warnings;

/** Default of "-stopatheight": never stop. */
inline constexpr int32_t DEFAULT_STOPATHEIGHT{0};

class KernelNotifications : public kernel::Notifications
{
public:
    /** The three references belong to the node and must outlive this object. */
    KernelNotifications(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status, Warnings& warnings)
        : m_shutdown_request{shutdown_request}, m_exit_status{exit_status}, m_warnings{warnings} {}
    KernelNotifications(const KernelNotifications&) = delete;
    KernelNotifications& operator=(const KernelNotifications&) = delete;
    /** Waits for the alert commands already started or queued. */
    ~KernelNotifications() override;

    /** Records the tip, wakes the tip waiters, signals the GUI; interrupted once the stop height is reached. */
    [[nodiscard]] kernel::InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index, double verification_progress) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_tip_block_mutex);
    void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override;
    void progress(const bilingual_str& title, int progress_percent, bool resume_possible) override;
    /** Sets the warning; when it is new and "-alertnotify" is configured, queues the alert command. */
    void warningSet(kernel::KernelWarning id, const bilingual_str& message) override EXCLUSIVE_LOCKS_REQUIRED(!m_alert_mutex);
    void warningUnset(kernel::KernelWarning id) override;
    void flushError(const bilingual_str& message) override;
    void fatalError(const bilingual_str& message) override;

    /** A copy of the last tip block's hash; empty until the first tip. */
    std::optional<uint256> TipBlock() const EXCLUSIVE_LOCKS_REQUIRED(m_tip_block_mutex) { return m_tip_block; }

    /** Block height from which blockTip answers interrupted and requests shutdown; 0 = never. */
    int32_t m_stop_at_height{DEFAULT_STOPATHEIGHT};
    /** When false, fatalError does not request a shutdown. */
    bool m_shutdown_on_fatal_error{true};

    Mutex m_tip_block_mutex;
    /** Waited on with m_tip_block_mutex for the fields below and for the waiters' own flags. */
    std::condition_variable m_tip_block_cv;
    /** Set by start-up once the chainstate has loaded. */
    bool m_chainstate_loaded GUARDED_BY(m_tip_block_mutex){false};
    /** The hash of the last tip notified; start-up clears it before loading. */
    std::optional<uint256> m_tip_block GUARDED_BY(m_tip_block_mutex);

private:
    /** Calls the node's shutdown request; false when it is empty or refused. */
    bool RequestShutdown() const;
    /** Runs `command` through the shell on the alert worker, after the alerts queued before it. */
    void QueueAlertCommand(std::string command) EXCLUSIVE_LOCKS_REQUIRED(!m_alert_mutex);

    const std::function<bool()>& m_shutdown_request;
    std::atomic<int>& m_exit_status;
    Warnings& m_warnings;

    /** Guards starting the alert worker and submitting to it, so that m_last_alert is the last one queued. */
    Mutex m_alert_mutex;
    /** Done when every alert queued so far has run: the worker runs them one at a time, in order. */
    std::future<void> m_last_alert GUARDED_BY(m_alert_mutex);
    /** One worker, started with the first alert; joined when this object ends. */
    ThreadPool m_alert_worker{"alertnotify"};
};

/**
 * Applies "-stopatheight" (0 to 2,147,483,647) when given. A value outside
 * that range is an error, which leaves the stop height unchanged.
 */
[[nodiscard]] util::Result<void> ApplyNotificationArgs(const ArgsManager& args, KernelNotifications& notifications);

} // namespace node

#endif // QUENTA_NODE_KERNEL_NOTIFICATIONS_H
