// Sets of small integers held in one machine word.
//
// `IntBitSet<I>` holds the elements 0 .. (bits of I) - 1: bit i set means i is
// a member. Every operation is a few word instructions and nothing allocates.
// Walks over a set (iteration, `First`) go in ascending order; the cluster
// algorithms depend on that order for their tie-breaks.
//
// Thread-safety: plain values.
#ifndef QUENTA_UTIL_BITSET_H
#define QUENTA_UTIL_BITSET_H

#include <util/check.h>

#include <bit>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <limits>

namespace bitset_detail {

template <std::unsigned_integral I>
class IntBitSet
{
    I m_val{0};

    static constexpr unsigned BITS{std::numeric_limits<I>::digits};
    static constexpr I Bit(unsigned pos) noexcept { return I{1} << pos; }
    constexpr explicit IntBitSet(I val, int /*raw*/) noexcept : m_val{val} {}

public:
    /** Ascending walk over the members; the end is an empty remainder. */
    class Iterator
    {
        I m_rest{0};

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = unsigned;
        using difference_type = std::ptrdiff_t;

        constexpr Iterator() noexcept = default;
        constexpr explicit Iterator(I rest) noexcept : m_rest{rest} {}
        constexpr unsigned operator*() const noexcept { return static_cast<unsigned>(std::countr_zero(m_rest)); }
        constexpr Iterator& operator++() noexcept
        {
            m_rest &= m_rest - 1; // drop the lowest member
            return *this;
        }
        constexpr Iterator operator++(int) noexcept
        {
            Iterator old{*this};
            ++*this;
            return old;
        }
        friend constexpr bool operator==(const Iterator&, const Iterator&) noexcept = default;
    };

    constexpr IntBitSet() noexcept = default;

    /** The largest number of members, one more than the highest element. */
    static constexpr unsigned Size() noexcept { return BITS; }
    /** {0, ..., n - 1}; requires n <= Size(). */
    static constexpr IntBitSet Fill(unsigned n) noexcept
    {
        Assume(n <= BITS);
        return IntBitSet{n == BITS ? ~I{0} : Bit(n) - 1, 0};
    }
    /** {pos}; requires pos < Size(). */
    static constexpr IntBitSet Singleton(unsigned pos) noexcept
    {
        Assume(pos < BITS);
        return IntBitSet{Bit(pos), 0};
    }

    constexpr void Set(unsigned pos) noexcept
    {
        Assume(pos < BITS);
        m_val |= Bit(pos);
    }
    constexpr void Reset(unsigned pos) noexcept
    {
        Assume(pos < BITS);
        m_val &= ~Bit(pos);
    }
    constexpr bool operator[](unsigned pos) const noexcept
    {
        Assume(pos < BITS);
        return (m_val >> pos) & 1;
    }

    constexpr unsigned Count() const noexcept { return static_cast<unsigned>(std::popcount(m_val)); }
    constexpr bool None() const noexcept { return m_val == 0; }
    constexpr bool Any() const noexcept { return m_val != 0; }
    /** The lowest member, or Size() for the empty set. */
    constexpr unsigned First() const noexcept { return static_cast<unsigned>(std::countr_zero(m_val)); }

    constexpr Iterator begin() const noexcept { return Iterator{m_val}; }
    constexpr Iterator end() const noexcept { return Iterator{}; }

    constexpr IntBitSet& operator|=(const IntBitSet& other) noexcept
    {
        m_val |= other.m_val;
        return *this;
    }
    constexpr IntBitSet& operator&=(const IntBitSet& other) noexcept
    {
        m_val &= other.m_val;
        return *this;
    }
    /** Removes the members of `other`. */
    constexpr IntBitSet& operator-=(const IntBitSet& other) noexcept
    {
        m_val &= ~other.m_val;
        return *this;
    }
    friend constexpr IntBitSet operator|(IntBitSet a, const IntBitSet& b) noexcept { return a |= b; }
    friend constexpr IntBitSet operator&(IntBitSet a, const IntBitSet& b) noexcept { return a &= b; }
    friend constexpr IntBitSet operator-(IntBitSet a, const IntBitSet& b) noexcept { return a -= b; }
    /** The complement within all Size() elements. */
    friend constexpr IntBitSet operator~(const IntBitSet& a) noexcept { return IntBitSet{static_cast<I>(~a.m_val), 0}; }
    friend constexpr bool operator==(const IntBitSet&, const IntBitSet&) noexcept = default;

    constexpr bool IsSupersetOf(const IntBitSet& other) const noexcept { return (other.m_val & ~m_val) == 0; }
    constexpr bool IsSubsetOf(const IntBitSet& other) const noexcept { return (m_val & ~other.m_val) == 0; }
    constexpr bool Overlaps(const IntBitSet& other) const noexcept { return (m_val & other.m_val) != 0; }
};

} // namespace bitset_detail

/** A set of transaction positions; its width bounds a cluster to 64 transactions. */
using SetType = bitset_detail::IntBitSet<unsigned long long>;

#endif // QUENTA_UTIL_BITSET_H
