#include <kernel/chainstate_role.h>

#include <ostream>

namespace kernel {

std::string RoleName(const ChainstateRole& role)
{
    if (!role.fully_validated) return "assumedvalid";
    if (role.validates_history) return "background";
    return "normal";
}

std::ostream& operator<<(std::ostream& os, const ChainstateRole& role)
{
    return os << RoleName(role);
}

} // namespace kernel
