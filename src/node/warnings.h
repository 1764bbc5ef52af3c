// The node's registry of conditions the operator should know about: unknown
// consensus rules activated by other miners, a much longer invalid chain, a
// local clock out of step with the network, a fatal internal error.
//
// Each condition has a fixed id and at most one message; the first message set
// for an id stays until the id is cleared. Every change is announced on the
// user-interface hub's `NotifyAlertChanged`.
//
// Thread-safety: every member may be called from any thread. The registry's
// mutex is held only inside its operations, never while the change signal is
// emitted, so a handler may read the registry again.
#ifndef QUENTA_NODE_WARNINGS_H
#define QUENTA_NODE_WARNINGS_H

#include <kernel/warning.h>
#include <sync.h>
#include <util/translation.h>

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

class UniValue;

namespace node {

/** Conditions that node code outside the validation kernel raises. Value 1 is not used. */
enum class NodeWarning : uint32_t {
    CLOCK_SKEW = 0,       //!< the peers' median time offset exceeds 10 minutes
    INTERNAL_FAILURE = 2, //!< a fatal internal error occurred
};

/** A kernel or node condition; every kernel id sorts before every node id. */
using WarningId = std::variant<kernel::KernelWarning, NodeWarning>;

class Warnings
{
public:
    Warnings() = default;
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;

    /** Stores the message when `id` has none and then signals the change; an existing message is never replaced. Returns whether it was stored. */
    bool Set(WarningId id, bilingual_str message) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** Removes the message of `id` and then signals the change; returns whether there was one. */
    bool Unset(WarningId id) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** A copy of every message, in id order. */
    std::vector<bilingual_str> GetMessages() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    mutable Mutex m_mutex;
    std::map<WarningId, bilingual_str> m_warnings GUARDED_BY(m_mutex);
};

/**
 * The "warnings" field of the RPC replies: an array of the untranslated
 * messages in id order; in the deprecated form, only the last of them as a
 * string ("" when there is none).
 */
UniValue GetWarningsForRpc(const Warnings& warnings, bool use_deprecated);

} // namespace node

#endif // QUENTA_NODE_WARNINGS_H
