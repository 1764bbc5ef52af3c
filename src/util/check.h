// Internal consistency checks.
//
// Two kinds of failure exist: an assertion (`Assert`, `ReportAssertionFailure`)
// means the process state can no longer be trusted and aborts; an internal bug
// (`CHECK_NONFATAL`, `NONFATAL_UNREACHABLE`) throws `NonFatalCheckError` so a
// caller such as an RPC method can report it and carry on.
// Thread-safe: nothing here holds state except the test-only switch.
#ifndef QUENTA_UTIL_CHECK_H
#define QUENTA_UTIL_CHECK_H

#include <atomic>
#include <util/source_location.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#ifdef NDEBUG
#error "Assertions guard invariants and stay enabled in every build."
#endif

/** Test-only: when set, failed assertions throw NonFatalCheckError instead of aborting. */
extern std::atomic<bool> g_check_failures_throw;

/** The text every internal-bug report carries, naming the product, version and where to report it. */
std::string FormatInternalBugMessage(std::string_view msg, std::string_view file, int line, std::string_view func);

class NonFatalCheckError : public std::runtime_error
{
public:
    explicit NonFatalCheckError(std::string_view msg, const util::SourceLocation& loc = util::SourceLocation::current());
};

/** Writes "file:line func: Assertion `expr' failed." to stderr and aborts. */
[[noreturn]] void ReportAssertionFailure(std::string_view file, int line, std::string_view func, std::string_view expr);

namespace util::detail {
template <typename T>
T&& CheckAssertion(T&& val, const char* file, int line, const char* func, const char* expr)
{
    if (!val) ReportAssertionFailure(file, line, func, expr);
    return std::forward<T>(val);
}

template <typename T>
T&& CheckNonFatal(T&& val, const char* expr, const util::SourceLocation& loc)
{
    if (!val) throw NonFatalCheckError(expr, loc);
    return std::forward<T>(val);
}
} // namespace util::detail

/** Returns its argument; aborts when it is false or null. */
#define Assert(val) util::detail::CheckAssertion((val), __FILE__, __LINE__, __func__, #val)

/** Like Assert in debug builds; in other builds only evaluates its argument. */
#ifdef QUENTA_ABORT_ON_FAILED_ASSUME
#define Assume(val) Assert(val)
#else
#define Assume(val) ((void)(val))
#endif

/** Throws NonFatalCheckError when the condition is false; returns the value otherwise. */
#define CHECK_NONFATAL(condition) \
    util::detail::CheckNonFatal((condition), #condition, util::SourceLocation::current())

/** Returns the pointer, or throws NonFatalCheckError when it is null. */
template <typename T>
T* RequireNonNull(T* ptr, std::string_view expr, const util::SourceLocation& loc = util::SourceLocation::current())
{
    if (ptr == nullptr) throw NonFatalCheckError(std::string{expr} + " is null", loc);
    return ptr;
}

#define NONFATAL_UNREACHABLE() \
    throw NonFatalCheckError("Unreachable code reached (non-fatal)", util::SourceLocation::current())

#endif // QUENTA_UTIL_CHECK_H
