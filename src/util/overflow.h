// Integer sums that stop at the type's bounds instead of overflowing.
// Thread-safety: pure functions.
#ifndef QUENTA_UTIL_OVERFLOW_H
#define QUENTA_UTIL_OVERFLOW_H

#include <concepts>
#include <cstdint>
#include <limits>

/** a + b, or the type's maximum or minimum when the exact sum lies beyond it. */
template <std::signed_integral T>
constexpr T SaturatingAdd(T a, T b) noexcept
{
    T sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

/** a - b, saturating like SaturatingAdd. */
template <std::signed_integral T>
constexpr T SaturatingSub(T a, T b) noexcept
{
    T diff;
    if (!__builtin_sub_overflow(a, b, &diff)) return diff;
    return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

/** The value, or the int64 maximum or minimum when it lies beyond them. */
constexpr int64_t SaturateToInt64(__int128 value) noexcept
{
    if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

#endif // QUENTA_UTIL_OVERFLOW_H
