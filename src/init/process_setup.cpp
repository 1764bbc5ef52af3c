#include <init/process_setup.h>

#include <common/system.h>
#include <init.h>
#include <logging.h>
#include <node/ui_signals.h>
#include <util/check.h>
#include <util/threadnames.h>
#include <util/translation.h>

#include <csignal>
#include <exception>
#include <new>
#include <thread>

#include <pthread.h>

namespace {

sigset_t ShutdownSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

/**
 * The thread that takes the shutdown signals. It lives until process exit,
 * when its static owner stops and joins it; that happens before `g_shutdown`
 * (constructed earlier) is destroyed, so a late signal never reaches a
 * destroyed object.
 */
class ShutdownSignalWatcher
{
public:
    ShutdownSignalWatcher() : m_thread{[this] { Run(); }} {}
    ShutdownSignalWatcher(const ShutdownSignalWatcher&) = delete;
    ShutdownSignalWatcher& operator=(const ShutdownSignalWatcher&) = delete;
    ~ShutdownSignalWatcher()
    {
        m_stopping = true;
        // Wakes the watcher with a signal it waits for; it sees m_stopping and returns.
        pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }

private:
    void Run()
    {
        RenameThread("sigwait");
        const sigset_t set{ShutdownSignalSet()};
        while (true) {
            int signal{0};
            if (sigwait(&set, &signal) != 0) continue;
            if (m_stopping) return;
            if (signal == SIGHUP) {
                GlobalLogger().m_reopen_requested = true;
            } else if (!(*Assert(g_shutdown))()) {
                LogError("Failed to send shutdown signal on Ctrl-C\n");
            }
        }
    }

    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

[[noreturn]] void new_handler_terminate()
{
    // A further failing allocation (the log line may allocate) ends the process at once.
    std::set_new_handler(std::terminate);
    LogError("Out of memory. Terminating.\n");
    std::terminate();
}

} // namespace

void BlockShutdownSignals()
{
    const sigset_t set{ShutdownSignalSet()};
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool SetupProcessBasics(const ArgsManager&, std::atomic<int32_t>&)
{
    if (!StartNetworking()) {
        return ReportInitError(Untranslated("Initializing networking failed."));
    }
    // The watcher must wait with the signals blocked, whatever the caller did.
    BlockShutdownSignals();
    static ShutdownSignalWatcher watcher;
    std::set_new_handler(new_handler_terminate);
    return true;
}
