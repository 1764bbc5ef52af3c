// A registration handed out by an interface: a notification subscription, an
// RPC command, a clean-up to run later. The owner ends it with disconnect() or
// by dropping the handler, so a handler is always a scoped registration.
//
// Thread-safety: a handler made by MakeSignalHandler may be disconnected from
// any thread while its signal is emitted on another; one made by
// MakeCleanupHandler belongs to one owner and is not synchronised.
#ifndef QUENTA_INTERFACES_HANDLER_H
#define QUENTA_INTERFACES_HANDLER_H

#include <functional>
#include <memory>

namespace qtasignals {
class connection;
} // namespace qtasignals

namespace interfaces {

class Handler
{
public:
    /** Ends the registration as disconnect() does. */
    virtual ~Handler() = default;

    /** Ends the registration; a second call does nothing. */
    virtual void disconnect() = 0;
};

/** A handler that runs `cleanup` once: on the first disconnect(), else when it is destroyed. An empty callable is never called. */
std::unique_ptr<Handler> MakeCleanupHandler(std::function<void()> cleanup);

/** A handler that owns a signal connection: after disconnect() or destruction the signal no longer calls the slot, not even later in an emission already under way (a call in progress finishes). */
std::unique_ptr<Handler> MakeSignalHandler(qtasignals::connection connection);

} // namespace interfaces

#endif // QUENTA_INTERFACES_HANDLER_H
