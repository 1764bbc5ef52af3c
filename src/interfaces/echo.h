// The echo object: returns what it is given. It lets a caller check that an
// interface call reaches the node and comes back with its data intact.
//
// Thread-safety: stateless; any thread may call it.
#ifndef QUENTA_INTERFACES_ECHO_H
#define QUENTA_INTERFACES_ECHO_H

#include <memory>
#include <string>

namespace interfaces {

class Echo
{
public:
    virtual ~Echo() = default;

    /** A copy of `echo`. */
    virtual std::string echo(const std::string& echo) = 0;
};

std::unique_ptr<Echo> MakeEcho();

} // namespace interfaces

#endif // QUENTA_INTERFACES_ECHO_H
