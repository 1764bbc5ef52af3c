// Which kind of chainstate an event comes from: the ordinary one, the one
// loaded from a snapshot that is not yet validated, or the background one that
// validates the blocks below a snapshot's base.
// Thread-safety: a plain value.
#ifndef QUENTA_KERNEL_CHAINSTATE_ROLE_H
#define QUENTA_KERNEL_CHAINSTATE_ROLE_H

#include <iosfwd>
#include <string>

namespace kernel {

struct ChainstateRole {
    /** False for a chainstate loaded from a snapshot that is not yet validated. */
    bool fully_validated{true};
    /** True for the background chainstate below a snapshot's base block. */
    bool validates_history{false};

    friend bool operator==(const ChainstateRole&, const ChainstateRole&) = default;
};

/** "assumedvalid" when not fully validated, else "background" when validating history, else "normal". */
std::string RoleName(const ChainstateRole& role);

/** Writes RoleName, so that a role formats with "%s" in log lines. */
std::ostream& operator<<(std::ostream& os, const ChainstateRole& role);

} // namespace kernel

#endif // QUENTA_KERNEL_CHAINSTATE_ROLE_H
