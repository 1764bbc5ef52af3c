// The callbacks through which the validation kernel reports to the node:
// new tips and header tips, progress of long operations, warnings, and
// failures that must stop the node.
//
// The kernel never talks to the user interface, the shutdown machinery or the
// warning registry directly. Every operation has a do-nothing default, so an
// instance of the base class is a valid notifier.
//
// Thread-safety: callbacks arrive on whichever thread runs the validation
// call, with or without `cs_main` held; an implementation must not take a
// validation lock itself and must be safe to call from several threads.
#ifndef QUENTA_KERNEL_NOTIFICATIONS_INTERFACE_H
#define QUENTA_KERNEL_NOTIFICATIONS_INTERFACE_H

#include <kernel/warning.h>

#include <cstdint>
#include <variant>

class CBlockIndex;
struct bilingual_str;

/** The sync phase a tip notification belongs to. */
enum class SynchronizationState {
    SYNC_REINDEX = 0,          //!< initial block download while the block files are being re-indexed
    SYNC_INITIAL_DOWNLOAD = 1, //!< initial block download with the block files indexed
    SYNC_COMPLETE = 2,         //!< past initial block download
};

namespace kernel {

/** The "stop what you are doing" answer to a tip notification. */
struct Interrupted {
};

/** The answer to a tip notification: empty (carry on) or interrupted. */
using InterruptResult = std::variant<std::monostate, Interrupted>;

inline bool IsInterrupted(const InterruptResult& result) { return std::holds_alternative<Interrupted>(result); }

class Notifications
{
public:
    virtual ~Notifications() = default;

    /** The active tip changed to `index`; `verification_progress` is in [0, 1]. */
    [[nodiscard]] virtual InterruptResult blockTip(SynchronizationState /*state*/, const CBlockIndex& /*index*/, double /*verification_progress*/) { return {}; }
    /** A new best header, or progress of the header pre-synchronisation when `presync` is set. */
    virtual void headerTip(SynchronizationState /*state*/, int64_t /*height*/, int64_t /*timestamp*/, bool /*presync*/) {}
    /** Progress of a long operation in percent. */
    virtual void progress(const bilingual_str& /*title*/, int /*progress_percent*/, bool /*resume_possible*/) {}
    virtual void warningSet(KernelWarning /*id*/, const bilingual_str& /*message*/) {}
    virtual void warningUnset(KernelWarning /*id*/) {}
    /** Writing state to disk failed; the node cannot go on safely. */
    virtual void flushError(const bilingual_str& /*message*/) {}
    /** A fatal internal error; the node must shut down. */
    virtual void fatalError(const bilingual_str& /*message*/) {}
};

} // namespace kernel

#endif // QUENTA_KERNEL_NOTIFICATIONS_INTERFACE_H
