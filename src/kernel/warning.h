// The conditions that the validation kernel raises and clears in the node's
// warning registry through its notifications.
#ifndef QUENTA_KERNEL_WARNING_H
#define QUENTA_KERNEL_WARNING_H

#include <cstdint>

namespace kernel {

enum class KernelWarning : uint32_t {
    UNKNOWN_RULES_ACTIVATED = 0, //!< a version bit unknown to this node is active
    INVALID_CHAIN_AHEAD = 1,     //!< an invalid chain more than 6 blocks longer than the best chain is known
};

} // namespace kernel

#endif // QUENTA_KERNEL_WARNING_H
