// Exact fee/size fractions and the comparison of fee-rate diagrams.
//
// A `FeeFrac` is a fee with the size it pays for, kept unreduced. Fee rates
// are compared by the cross products a.fee × b.size and b.fee × a.size,
// formed in 128 bits, so no comparison ever divides or rounds: equal fee
// rates compare equal, which chunk merging and the minimality search rely on.
// An empty fraction (size 0) has no fee rate; by the cross products it equals
// every value by ratio, so code that must tell it apart tests `IsEmpty()`.
//
// Thread-safety: plain values.
#ifndef QUENTA_UTIL_FEEFRAC_H
#define QUENTA_UTIL_FEEFRAC_H

#include <compare>
#include <cstdint>
#include <span>

struct FeeFrac {
    int64_t fee{0};
    int32_t size{0};

    constexpr FeeFrac() noexcept = default;
    constexpr FeeFrac(int64_t fee_in, int32_t size_in) noexcept : fee{fee_in}, size{size_in} {}

    constexpr bool IsEmpty() const noexcept { return size == 0; }

    // Sums are not checked: callers keep totals within the widths (the
    // cluster limits bound every fee the graph sees).
    constexpr FeeFrac& operator+=(const FeeFrac& other) noexcept
    {
        fee += other.fee;
        size += other.size;
        return *this;
    }
    constexpr FeeFrac& operator-=(const FeeFrac& other) noexcept
    {
        fee -= other.fee;
        size -= other.size;
        return *this;
    }
    friend constexpr FeeFrac operator+(FeeFrac a, const FeeFrac& b) noexcept { return a += b; }
    friend constexpr FeeFrac operator-(FeeFrac a, const FeeFrac& b) noexcept { return a -= b; }

    /** Both fields equal. */
    friend constexpr bool operator==(const FeeFrac&, const FeeFrac&) noexcept = default;

    /**
     * The full order: by fee rate (higher is greater), then at equal fee rate
     * the smaller size is greater. Values equal in both are equivalent; the
     * caller breaks such ties.
     */
    friend constexpr std::weak_ordering operator<=>(const FeeFrac& a, const FeeFrac& b) noexcept;
};

namespace feefrac_detail {
/** The cross product a.fee × b.size, exact: at most 95 bits and a sign. */
constexpr __int128 CrossProduct(const FeeFrac& a, const FeeFrac& b) noexcept
{
    return static_cast<__int128>(a.fee) * b.size;
}
} // namespace feefrac_detail

/**
 * A `FeeFrac` compared by fee rate alone: a weak order in which two values
 * with the same ratio (or either of them empty) are equivalent.
 */
struct ByRatio {
    FeeFrac frac;

    friend constexpr std::weak_ordering operator<=>(const ByRatio& a, const ByRatio& b) noexcept
    {
        return feefrac_detail::CrossProduct(a.frac, b.frac) <=> feefrac_detail::CrossProduct(b.frac, a.frac);
    }
    friend constexpr bool operator==(const ByRatio& a, const ByRatio& b) noexcept
    {
        return feefrac_detail::CrossProduct(a.frac, b.frac) == feefrac_detail::CrossProduct(b.frac, a.frac);
    }
};

constexpr std::weak_ordering operator<=>(const FeeFrac& a, const FeeFrac& b) noexcept
{
    if (const auto by_ratio{ByRatio{a} <=> ByRatio{b}}; by_ratio != 0) return by_ratio;
    return b.size <=> a.size;
}

/**
 * A fee with its size counted in the unit `Tag` names: the same two fields
 * and operations as `FeeFrac`, converted to and from it by copying both.
 */
template <typename Tag>
struct FeePerUnit : FeeFrac {
    constexpr FeePerUnit() noexcept = default;
    constexpr FeePerUnit(int64_t fee_in, int32_t size_in) noexcept : FeeFrac{fee_in, size_in} {}
    constexpr explicit FeePerUnit(const FeeFrac& frac) noexcept : FeeFrac{frac} {}
};

/** Marks sizes in weight units. */
struct WeightTag {
};
using FeePerWeight = FeePerUnit<WeightTag>;

/**
 * Compares two fee-rate diagrams given as their chunks in order. A diagram is
 * the cumulative fee over the cumulative size, straight between chunk ends,
 * and flat at its total fee beyond its total size. The result is equivalent
 * when neither diagram is anywhere strictly above the other, greater when
 * only `a` is somewhere above, less when only `b` is, and unordered when each
 * is above the other somewhere.
 *
 * Requires: every chunk has a positive size (others give an unspecified
 * result, never a fault). Totals are accumulated in wider integers, so
 * diagrams of many clusters cannot overflow.
 */
std::partial_ordering CompareFeerateDiagrams(std::span<const FeeFrac> a, std::span<const FeeFrac> b);

#endif // QUENTA_UTIL_FEEFRAC_H
