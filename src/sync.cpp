#include <sync.h>

#ifdef DEBUG_LOCKORDER

#include <util/log_hook.h>
#include <util/threadnames.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

std::atomic<bool> g_debug_lockorder_abort{true};

namespace {

/** Where and by whom a lock was taken. */
struct LockLocation {
    std::string name;
    std::string file;
    int line;
    bool is_try;
    std::string thread_name;

    std::string ToString() const
    {
        std::string text{"'" + name + "' in " + file + ":" + std::to_string(line)};
        if (is_try) text += " (TRY)";
        if (!thread_name.empty()) text += " (in thread '" + thread_name + "')";
        return text;
    }
};

using LockStack = std::vector<std::pair<void*, LockLocation>>;
using LockPair = std::pair<void*, void*>;

/** The orders seen so far: (a, b) means b was taken while a was held, with the stack at that moment. */
struct LockOrders {
    std::mutex mutex;
    std::map<LockPair, LockStack> orders;
    /** The reversed keys of `orders`, so that DeleteLock finds pairs by their second lock too. */
    std::set<LockPair> reversed;
};

LockOrders& GetLockOrders()
{
    // Never destroyed: mutexes with static storage may be deleted after this would be.
    static LockOrders& orders{*new LockOrders};
    return orders;
}

thread_local LockStack g_lock_stack;

/** Whether the calling thread holds `cs`. */
bool HeldByThisThread(const void* cs)
{
    return std::any_of(g_lock_stack.begin(), g_lock_stack.end(), [&](const auto& entry) { return entry.first == cs; });
}

/** A violation found under the orders' mutex, reported after it is released (the logger may lock too). */
struct Violation {
    std::string report;
    std::string summary;
};

[[noreturn]] void Fail(const Violation& violation)
{
    if (!g_debug_lockorder_abort.load()) throw std::logic_error{violation.summary};
    util::LogViaHook(util::LogLevel::Error, "", violation.report);
    std::fwrite(violation.report.data(), 1, violation.report.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

std::string StackText(const LockStack& stack, void* first, void* second)
{
    std::string text;
    for (const auto& [cs, location] : stack) {
        text += " " + location.ToString();
        if (cs == first) text += " (1)";
        if (cs == second) text += " (2)";
        text += "\n";
    }
    return text;
}

Violation PotentialDeadlock(const LockPair& mismatch, const LockStack& previous, const LockStack& current)
{
    const auto name = [&](void* cs) {
        for (const auto& [c, location] : current) {
            if (c == cs) return location.name;
        }
        return std::string{};
    };
    return {"POTENTIAL DEADLOCK DETECTED\nPrevious lock order was:\n" + StackText(previous, mismatch.second, mismatch.first) +
                "Current lock order is:\n" + StackText(current, mismatch.first, mismatch.second),
            "potential deadlock detected: " + name(mismatch.first) + " -> " + name(mismatch.second) + " -> " +
                name(mismatch.first)};
}

/** Pushes `cs` on the thread's stack and records the new orders, or returns the violation without pushing. */
std::optional<Violation> PushLock(void* cs, LockLocation location, bool is_recursive)
{
    LockOrders& data{GetLockOrders()};
    std::lock_guard guard{data.mutex};

    if (HeldByThisThread(cs)) {
        if (!is_recursive) {
            const std::string summary{"double lock detected: " + location.name};
            LockStack current{g_lock_stack};
            current.emplace_back(cs, std::move(location));
            return Violation{"DOUBLE LOCK DETECTED\nLock order:\n" + StackText(current, nullptr, nullptr), summary};
        }
        // Taking a recursive mutex again adds no new order.
        g_lock_stack.emplace_back(cs, std::move(location));
        return std::nullopt;
    }

    const bool is_try{location.is_try};
    g_lock_stack.emplace_back(cs, std::move(location));
    // A try-lock cannot block, so it cannot close a deadlock cycle.
    if (is_try) return std::nullopt;
    for (auto it = g_lock_stack.begin(); it + 1 != g_lock_stack.end(); ++it) {
        const LockPair order{it->first, cs};
        if (data.orders.contains(order)) continue;
        const LockPair reverse{cs, it->first};
        if (const auto prev = data.orders.find(reverse); prev != data.orders.end()) {
            Violation violation{PotentialDeadlock(order, prev->second, g_lock_stack)};
            g_lock_stack.pop_back();
            return violation;
        }
        data.orders.emplace(order, g_lock_stack);
        data.reversed.insert(reverse);
    }
    return std::nullopt;
}

} // namespace

void EnterCritical(const char* name, const char* file, int line, void* cs, bool is_recursive, bool is_try)
{
    if (auto violation{PushLock(cs, LockLocation{name, file, line, is_try, GetThreadName()}, is_recursive)}) {
        Fail(*violation);
    }
}

void LeaveCritical(void* cs)
{
    // Locks may be released out of order; drop the most recent entry for this mutex.
    for (auto it = g_lock_stack.rbegin(); it != g_lock_stack.rend(); ++it) {
        if (it->first == cs) {
            g_lock_stack.erase(std::next(it).base());
            return;
        }
    }
}

void AssertLockHeldRecorded(const char* name, const char* file, int line, void* cs)
{
    if (HeldByThisThread(cs)) return;
    Fail({std::string{"Assertion failed: lock "} + name + " not held in " + file + ":" + std::to_string(line) +
              "; locks held:\n" + StackText(g_lock_stack, nullptr, nullptr),
          std::string{"lock "} + name + " not held"});
}

void AssertLockNotHeldRecorded(const char* name, const char* file, int line, void* cs)
{
    if (!HeldByThisThread(cs)) return;
    Fail({std::string{"Assertion failed: lock "} + name + " held in " + file + ":" + std::to_string(line) +
              "; locks held:\n" + StackText(g_lock_stack, nullptr, nullptr),
          std::string{"lock "} + name + " held"});
}

void DeleteLock(void* cs)
{
    LockOrders& data{GetLockOrders()};
    std::lock_guard guard{data.mutex};
    const LockPair from_cs{cs, nullptr};
    for (auto it = data.orders.lower_bound(from_cs); it != data.orders.end() && it->first.first == cs;) {
        data.reversed.erase(LockPair{it->first.second, it->first.first});
        it = data.orders.erase(it);
    }
    for (auto it = data.reversed.lower_bound(from_cs); it != data.reversed.end() && it->first == cs;) {
        data.orders.erase(LockPair{it->second, it->first});
        it = data.reversed.erase(it);
    }
}

#endif // DEBUG_LOCKORDER
