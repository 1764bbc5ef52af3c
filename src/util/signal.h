// qtasignals: signals with connectable slots, for notifications between layers.
//
// A signal keeps its slots in connection holders. Emitting copies the holder
// list under the signal's mutex and then calls the slots outside it, on the
// emitting thread, in connection order; so a slot may connect or disconnect
// slots (of this or another signal) while it runs. A slot disconnected during
// an emit is skipped if it has not been called yet. Every member is thread-safe.
#ifndef QUENTA_UTIL_SIGNAL_H
#define QUENTA_UTIL_SIGNAL_H

#include <sync.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace qtasignals {

/** One registration of a slot: whether it is still connected. The signal's subclass holds the callable. */
class connection_holder
{
public:
    virtual ~connection_holder() = default;
    void disconnect() { m_connected.store(false); }
    bool connected() const { return m_connected.load(); }

private:
    std::atomic<bool> m_connected{true};
};

/**
 * The handle connect() returns: shared ownership of the registration. Dropping
 * the handle does not disconnect the slot; disconnect() does.
 */
class connection
{
public:
    connection() = default;
    explicit connection(std::shared_ptr<connection_holder> holder) : m_holder{std::move(holder)} {}

    /** Disconnects the slot; it leaves the signal's list at the next connect. */
    void disconnect()
    {
        if (m_holder) m_holder->disconnect();
    }

    bool connected() const { return m_holder && m_holder->connected(); }

private:
    std::shared_ptr<connection_holder> m_holder;
};

/** Combiner for signals whose slot results are not used: emitting returns nothing. */
class null_value
{
public:
    using result_type = void;
    template <typename T>
    void add(T&&)
    {
    }
    void result() const {}
};

/** Combiner for boolean questions: emitting returns true when any slot returned true. Every slot is called. */
class any_of
{
public:
    using result_type = bool;
    void add(bool value) { m_result = m_result || value; }
    bool result() const { return m_result; }

private:
    bool m_result{false};
};

template <typename Signature, typename Combiner = null_value>
class signal;

template <typename R, typename... Args, typename Combiner>
class signal<R(Args...), Combiner>
{
    static_assert(std::is_void_v<typename Combiner::result_type> || !std::is_void_v<R>,
                  "a combiner with a result needs slots that return a value");

public:
    using result_type = typename Combiner::result_type;

    signal() = default;
    signal(const signal&) = delete;
    signal& operator=(const signal&) = delete;

    /** Appends a slot (after dropping disconnected ones) and returns its connection. */
    template <typename Callable>
    connection connect(Callable&& func) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        auto holder{std::make_shared<slot_holder>(std::function<R(Args...)>{std::forward<Callable>(func)})};
        LOCK(m_mutex);
        std::erase_if(m_holders, [](const auto& h) { return !h->connected(); });
        m_holders.push_back(holder);
        return connection{std::move(holder)};
    }

    /** Calls every connected slot with `args`, in connection order, on this thread. */
    result_type operator()(Args... args) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        const std::vector<std::shared_ptr<slot_holder>> holders{WITH_LOCK(m_mutex, return m_holders;)};
        Combiner combiner;
        for (const auto& holder : holders) {
            // A slot disconnected by an earlier slot of this emit is skipped.
            if (!holder->connected()) continue;
            if constexpr (std::is_void_v<R>) {
                holder->m_callable(args...);
            } else {
                combiner.add(holder->m_callable(args...));
            }
        }
        return combiner.result();
    }

    /** True when no slot is connected. */
    bool empty() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        return std::none_of(m_holders.begin(), m_holders.end(), [](const auto& h) { return h->connected(); });
    }

private:
    struct slot_holder : connection_holder {
        explicit slot_holder(std::function<R(Args...)> callable) : m_callable{std::move(callable)} {}
        const std::function<R(Args...)> m_callable;
    };

    mutable Mutex m_mutex;
    std::vector<std::shared_ptr<slot_holder>> m_holders GUARDED_BY(m_mutex);
};

} // namespace qtasignals

#endif // QUENTA_UTIL_SIGNAL_H
