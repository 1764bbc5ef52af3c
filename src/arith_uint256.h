// Unsigned fixed-width integers for proof-of-work targets and chain work.
//
// `arith_uint256` is a number, unlike the opaque `uint256` blob: it orders by
// magnitude, and all arithmetic is unsigned modulo 2^256 with no overflow
// report. The only error raised is `uint_error` on division by zero.
// Thread-safety: plain values; concurrent reads of one value are safe.
#ifndef QUENTA_ARITH_UINT256_H
#define QUENTA_ARITH_UINT256_H

#include <compare>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

class uint256;

class uint_error : public std::runtime_error
{
public:
    explicit uint_error(const std::string& str) : std::runtime_error(str) {}
};

/** Unsigned integer of BITS bits held as 32-bit limbs, limb 0 the least significant. */
template <unsigned int BITS>
class base_uint
{
protected:
    static_assert(BITS / 32 > 0 && BITS % 32 == 0, "width must be a multiple of 32 bits");
    static constexpr int WIDTH = BITS / 32;
    uint32_t pn[WIDTH];

public:
    constexpr base_uint()
    {
        for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    }

    constexpr base_uint(uint64_t b)
    {
        static_assert(WIDTH >= 2, "a 64-bit value needs two limbs");
        pn[0] = static_cast<uint32_t>(b);
        pn[1] = static_cast<uint32_t>(b >> 32);
        for (int i = 2; i < WIDTH; i++) pn[i] = 0;
    }

    base_uint operator~() const
    {
        base_uint ret;
        for (int i = 0; i < WIDTH; i++) ret.pn[i] = ~pn[i];
        return ret;
    }

    base_uint operator-() const
    {
        base_uint ret{~*this};
        ++ret;
        return ret;
    }

    base_uint& operator=(uint64_t b)
    {
        *this = base_uint{b};
        return *this;
    }

    base_uint& operator^=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] ^= b.pn[i];
        return *this;
    }
    base_uint& operator&=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] &= b.pn[i];
        return *this;
    }
    base_uint& operator|=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] |= b.pn[i];
        return *this;
    }
    base_uint& operator^=(uint64_t b)
    {
        pn[0] ^= static_cast<uint32_t>(b);
        pn[1] ^= static_cast<uint32_t>(b >> 32);
        return *this;
    }
    base_uint& operator|=(uint64_t b)
    {
        pn[0] |= static_cast<uint32_t>(b);
        pn[1] |= static_cast<uint32_t>(b >> 32);
        return *this;
    }

    base_uint& operator<<=(unsigned int shift);
    base_uint& operator>>=(unsigned int shift);

    base_uint& operator+=(const base_uint& b)
    {
        uint64_t carry{0};
        for (int i = 0; i < WIDTH; i++) {
            const uint64_t n{carry + pn[i] + b.pn[i]};
            pn[i] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
        return *this;
    }
    base_uint& operator-=(const base_uint& b) { return *this += -b; }
    base_uint& operator+=(uint64_t b) { return *this += base_uint{b}; }
    base_uint& operator-=(uint64_t b) { return *this -= base_uint{b}; }

    base_uint& operator*=(uint32_t b32);
    base_uint& operator*=(const base_uint& b);
    /** Unsigned quotient; throws uint_error("Division by zero"), leaving this value zero. */
    base_uint& operator/=(const base_uint& b);

    base_uint& operator++()
    {
        int i{0};
        while (i < WIDTH && ++pn[i] == 0) i++;
        return *this;
    }
    base_uint operator++(int)
    {
        const base_uint ret{*this};
        ++(*this);
        return ret;
    }
    base_uint& operator--()
    {
        int i{0};
        while (i < WIDTH && --pn[i] == std::numeric_limits<uint32_t>::max()) i++;
        return *this;
    }
    base_uint operator--(int)
    {
        const base_uint ret{*this};
        --(*this);
        return ret;
    }

    /** Three-way comparison by magnitude: -1, 0 or +1. */
    int CompareTo(const base_uint& b) const;
    /** True when the value equals the 64-bit number b. */
    bool EqualTo(uint64_t b) const;

    /** 1 + the index of the highest set bit; 0 for zero. */
    unsigned int bits() const;
    /** The value as a double (rounded limb by limb). */
    double getdouble() const;
    /** The low 64 bits. */
    uint64_t GetLow64() const { return pn[0] | static_cast<uint64_t>(pn[1]) << 32; }

    friend base_uint operator+(const base_uint& a, const base_uint& b) { return base_uint(a) += b; }
    friend base_uint operator-(const base_uint& a, const base_uint& b) { return base_uint(a) -= b; }
    friend base_uint operator*(const base_uint& a, const base_uint& b) { return base_uint(a) *= b; }
    friend base_uint operator/(const base_uint& a, const base_uint& b) { return base_uint(a) /= b; }
    friend base_uint operator|(const base_uint& a, const base_uint& b) { return base_uint(a) |= b; }
    friend base_uint operator&(const base_uint& a, const base_uint& b) { return base_uint(a) &= b; }
    friend base_uint operator^(const base_uint& a, const base_uint& b) { return base_uint(a) ^= b; }
    friend base_uint operator>>(const base_uint& a, unsigned int shift) { return base_uint(a) >>= shift; }
    friend base_uint operator<<(const base_uint& a, unsigned int shift) { return base_uint(a) <<= shift; }
    friend base_uint operator*(const base_uint& a, uint32_t b) { return base_uint(a) *= b; }
    friend bool operator==(const base_uint& a, const base_uint& b) { return a.CompareTo(b) == 0; }
    friend std::strong_ordering operator<=>(const base_uint& a, const base_uint& b) { return a.CompareTo(b) <=> 0; }
    friend bool operator==(const base_uint& a, uint64_t b) { return a.EqualTo(b); }
};

/** 256-bit unsigned integer. */
class arith_uint256 : public base_uint<256>
{
public:
    constexpr arith_uint256() = default;
    constexpr arith_uint256(const base_uint<256>& b) : base_uint<256>(b) {}
    constexpr arith_uint256(uint64_t b) : base_uint<256>(b) {}

    /**
     * Sets the value from the compact target form of a block header: a size
     * byte, a sign bit and a 23-bit mantissa, the value being mantissa *
     * 256^(size-3). `negative` reports a set sign bit with a non-zero
     * mantissa; `overflow` a non-zero value that needs more than 256 bits
     * (the value is then the truncated shift). Either report may be null.
     */
    arith_uint256& SetCompact(uint32_t compact, bool* negative = nullptr, bool* overflow = nullptr);
    /** The canonical compact form of the value, with the sign bit when `negative` and the mantissa is non-zero. */
    uint32_t GetCompact(bool negative = false) const;

    friend uint256 ArithToUint256(const arith_uint256& a);
    friend arith_uint256 UintToArith256(const uint256& a);
};

/** Limb i becomes bytes 4i..4i+3, little-endian: byte 0 is the least significant byte. */
uint256 ArithToUint256(const arith_uint256& a);
/** The inverse: byte 31 of the blob is the most significant byte of the number. */
arith_uint256 UintToArith256(const uint256& a);

#endif // QUENTA_ARITH_UINT256_H
