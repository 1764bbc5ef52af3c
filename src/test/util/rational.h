// Exact rational arithmetic for checking fee arithmetic, built differently
// from the code under test: fractions are compared by repeated floor division
// (a continued-fraction walk, no products), and rounded quotients come from a
// 64-bit floor division into a whole part and a remainder fraction.
// Also a source of integers biased toward the edges where fee code breaks.
#ifndef QUENTA_TEST_UTIL_RATIONAL_H
#define QUENTA_TEST_UTIL_RATIONAL_H

#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>

namespace test_util {

inline constexpr int64_t I64_MAX{std::numeric_limits<int64_t>::max()};
inline constexpr int64_t I64_MIN{std::numeric_limits<int64_t>::min()};
inline constexpr int32_t I32_MAX{std::numeric_limits<int32_t>::max()};

/** floor(n / d) and n - d × floor(n / d) in [0, d), for d > 0. */
struct FloorDivision {
    int64_t quotient;
    int64_t remainder;
};
inline FloorDivision FloorDivide(int64_t n, int64_t d)
{
    int64_t q{n / d};
    int64_t r{n % d};
    if (r < 0) {
        --q;
        r += d;
    }
    return {q, r};
}

/** n1/d1 against n2/d2, for d1, d2 > 0. */
inline std::strong_ordering CompareFractions(int64_t n1, int64_t d1, int64_t n2, int64_t d2)
{
    const FloorDivision a{FloorDivide(n1, d1)};
    const FloorDivision b{FloorDivide(n2, d2)};
    if (a.quotient != b.quotient) return a.quotient <=> b.quotient;
    if (a.remainder == 0 || b.remainder == 0) return a.remainder <=> b.remainder;
    // Both fractional parts lie in (0, 1): compare their inverses, reversed.
    return CompareFractions(d2, b.remainder, d1, a.remainder);
}

/** n × m / d rounded up (`ceil`) or down, exactly, for d > 0 and m >= 0. */
inline __int128 ScaledQuotient(int64_t n, int64_t m, int64_t d, bool ceil)
{
    const FloorDivision whole{FloorDivide(n, d)};
    // remainder × m < 2^31 × 2^31 for the sizes fee code handles.
    const FloorDivision part{FloorDivide(whole.remainder * m, d)};
    const __int128 floor{static_cast<__int128>(whole.quotient) * m + part.quotient};
    return floor + (ceil && part.remainder != 0 ? 1 : 0);
}

/** value clamped to the int64 range. */
inline int64_t Saturate(__int128 value)
{
    if (value > I64_MAX) return I64_MAX;
    if (value < I64_MIN) return I64_MIN;
    return static_cast<int64_t>(value);
}

/** An int64 in [lo, hi], most often near one of the anchors or the ends. */
inline int64_t EdgeBiased(std::mt19937_64& rng, int64_t lo, int64_t hi, std::initializer_list<int64_t> anchors)
{
    const auto clamp = [&](__int128 v) { return static_cast<int64_t>(v < lo ? lo : v > hi ? hi : v); };
    const auto below = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    switch (below(4)) {
    case 0: return clamp(static_cast<__int128>(lo) + below(16));
    case 1: return clamp(static_cast<__int128>(hi) - below(16));
    case 2: return clamp(static_cast<__int128>(*(anchors.begin() + below(anchors.size()))) + below(33) - 16);
    default: {
        // Uniform in magnitude: a random bit width, then a random value of it.
        const __int128 magnitude{rng() >> below(64)};
        return clamp(below(2) == 0 ? magnitude : -magnitude);
    }
    }
}

} // namespace test_util

#endif // QUENTA_TEST_UTIL_RATIONAL_H
