// The place of a statement in the source, captured where a function is called.
//
// The standard type is used where the compiler provides it; older compilers
// that lack the builtin behind it get a stand-in with the same interface, so
// the tree also builds with them (the fuzz and thread-safety builds).
#ifndef QUENTA_UTIL_SOURCE_LOCATION_H
#define QUENTA_UTIL_SOURCE_LOCATION_H

#include <cstdint>
#include <source_location>

namespace util {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation
{
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), std::uint_least32_t line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept
    {
        SourceLocation loc;
        loc.m_file = file;
        loc.m_line = line;
        loc.m_function = function;
        return loc;
    }
    constexpr const char* file_name() const noexcept { return m_file; }
    constexpr std::uint_least32_t line() const noexcept { return m_line; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }
    constexpr const char* function_name() const noexcept { return m_function; }

private:
    const char* m_file{""};
    std::uint_least32_t m_line{0};
    const char* m_function{""};
};
#endif

} // namespace util

#endif // QUENTA_UTIL_SOURCE_LOCATION_H
