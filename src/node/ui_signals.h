// The process-wide user-interface signal hub, and the reports through which
// start-up steps show errors and warnings on it.
//
// Node code never talks to a user directly: it emits events on `g_ui_signals`,
// and whatever user interface the program has connects handlers to them (the
// GUI through the node interface, the daemon through its headless handlers).
//
// Thread-safety: any thread may emit or connect. Handlers run synchronously on
// the emitting thread, in connection order, without a lock of the hub held; a
// handler that needs another thread must hand the event over itself.
#ifndef QUENTA_NODE_UI_SIGNALS_H
#define QUENTA_NODE_UI_SIGNALS_H

#include <kernel/notifications_interface.h>
#include <util/signal.h>
#include <util/translation.h>

#include <cstdint>
#include <string>
#include <vector>

class CBlockIndex;

struct NodeUiSignals {
    /** Flags of the style passed with a message box or a question. */
    enum MessageBoxFlags : uint32_t {
        ICON_INFORMATION = 0,
        ICON_WARNING = 0x00000001,
        ICON_ERROR = 0x00000002,
        BTN_OK = 0x00000400,
        MODAL = 0x10000000,
        /** The text must not be written to the log. */
        SECURE = 0x40000000,

        MSG_INFORMATION = ICON_INFORMATION,
        MSG_WARNING = ICON_WARNING | BTN_OK | MODAL,
        MSG_ERROR = ICON_ERROR | BTN_OK | MODAL,
    };

    qtasignals::signal<void(const bilingual_str& message, uint32_t style)> ThreadSafeMessageBox;
    /** True when at least one handler answered yes; a headless node answers no. */
    qtasignals::signal<bool(const bilingual_str& message, const std::string& noninteractive_message, uint32_t style), qtasignals::any_of> ThreadSafeQuestion;
    qtasignals::signal<void(const std::string& message)> InitMessage;
    qtasignals::signal<void()> InitWallet;
    qtasignals::signal<void(int32_t new_num_connections)> NotifyNumConnectionsChanged;
    qtasignals::signal<void(bool network_active)> NotifyNetworkActiveChanged;
    /** A warning of the node's warning registry was set or cleared. */
    qtasignals::signal<void()> NotifyAlertChanged;
    qtasignals::signal<void(const std::string& title, int32_t progress_percent, bool resume_possible)> ShowProgress;
    qtasignals::signal<void(SynchronizationState state, const CBlockIndex& tip, double verification_progress)> NotifyBlockTip;
    qtasignals::signal<void(SynchronizationState state, int64_t height, int64_t timestamp, bool presync)> NotifyHeaderTip;
    qtasignals::signal<void()> BannedListChanged;
};

/** The one hub of the process; it lives from before main until process exit. */
extern NodeUiSignals g_ui_signals;

/** Shows `message` with the error style and returns false, so a failing step can return the report. */
bool ReportInitError(const bilingual_str& message);

/**
 * With no details the same as ReportInitError. Otherwise appends ":\n" and the
 * details, each after "- " and one to a line, to both halves of the message,
 * shows it with the error style and returns false.
 */
bool ReportInitErrorDetails(const bilingual_str& message, const std::vector<std::string>& details);

/** Shows `message` with the warning style; start-up goes on. */
void ReportInitWarning(const bilingual_str& message);

#endif // QUENTA_NODE_UI_SIGNALS_H
