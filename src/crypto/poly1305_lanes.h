// Internal to the Poly1305 module: the arithmetic the vectorised bulk routines share, on vectors
// of 64-bit lanes holding one block each, written with compiler vector types so that each
// instruction-set file that includes it gets its own copy.
//
// Limbs are in radix 2^26; a product of two limbs takes the low 32 bits of each lane, which the
// including file supplies as MUL (the vector instruction for it has no operator). The
// accumulator and the powers of r arrive as plain numbers and are split into limbs here.
//
// Everything here has internal linkage on purpose: each including file is compiled with
// different instruction-set flags, and no copy may be shared.
#ifndef QUENTA_CRYPTO_POLY1305_LANES_H
#define QUENTA_CRYPTO_POLY1305_LANES_H

#include <crypto/poly1305_impl.h>

#include <array>
#include <cstdint>

namespace {

constexpr uint64_t LANE_LIMB_MASK{0x3ffffff};

/** The five limbs of one block or accumulator per lane. */
template <typename V>
struct Limbs {
    V l[5];
};

/** Splits blocks, given as their low and high 64-bit halves, into limbs with the 2^128 bit set. */
template <typename V>
inline Limbs<V> SplitBlocks(V lo, V hi)
{
    return {{lo & LANE_LIMB_MASK, (lo >> 26) & LANE_LIMB_MASK, ((lo >> 52) | (hi << 12)) & LANE_LIMB_MASK,
             (hi >> 14) & LANE_LIMB_MASK, (hi >> 40) | (uint64_t{1} << 24)}};
}

/** Products h * r per lane before carrying; s holds 5 * r for the wrapped terms. */
template <auto MUL, typename V>
inline void Multiply(const Limbs<V>& h, const V r[5], const V s[5], V d[5])
{
    d[0] = MUL(h.l[0], r[0]) + MUL(h.l[1], s[4]) + MUL(h.l[2], s[3]) + MUL(h.l[3], s[2]) + MUL(h.l[4], s[1]);
    d[1] = MUL(h.l[0], r[1]) + MUL(h.l[1], r[0]) + MUL(h.l[2], s[4]) + MUL(h.l[3], s[3]) + MUL(h.l[4], s[2]);
    d[2] = MUL(h.l[0], r[2]) + MUL(h.l[1], r[1]) + MUL(h.l[2], r[0]) + MUL(h.l[3], s[4]) + MUL(h.l[4], s[3]);
    d[3] = MUL(h.l[0], r[3]) + MUL(h.l[1], r[2]) + MUL(h.l[2], r[1]) + MUL(h.l[3], r[0]) + MUL(h.l[4], s[4]);
    d[4] = MUL(h.l[0], r[4]) + MUL(h.l[1], r[3]) + MUL(h.l[2], r[2]) + MUL(h.l[3], r[1]) + MUL(h.l[4], r[0]);
}

/** One carry pass; leaves every limb below 2^26 plus a small excess. V may also be plain uint64_t. */
template <typename V>
inline Limbs<V> Carry(V d[5])
{
    d[1] += d[0] >> 26;
    d[0] &= LANE_LIMB_MASK;
    d[2] += d[1] >> 26;
    d[1] &= LANE_LIMB_MASK;
    d[3] += d[2] >> 26;
    d[2] &= LANE_LIMB_MASK;
    d[4] += d[3] >> 26;
    d[3] &= LANE_LIMB_MASK;
    const V c{d[4] >> 26};
    d[4] &= LANE_LIMB_MASK;
    d[0] += c + (c << 2);
    d[1] += d[0] >> 26;
    d[0] &= LANE_LIMB_MASK;
    return {{d[0], d[1], d[2], d[3], d[4]}};
}

using LimbArray = std::array<uint64_t, 5>;

/** A number in 26-bit limbs; the top limb takes all bits from 2^104 up. */
inline LimbArray ToLimbs(const poly1305_impl::Value& v)
{
    return {v[0] & LANE_LIMB_MASK, (v[0] >> 26) & LANE_LIMB_MASK, ((v[0] >> 52) | (v[1] << 12)) & LANE_LIMB_MASK,
            (v[1] >> 14) & LANE_LIMB_MASK, (v[1] >> 40) | (v[2] << 24)};
}

/** The limbs of r^1 .. r^8, lowest power first. */
inline std::array<LimbArray, 8> PowerLimbs(const poly1305_impl::RPowers& powers)
{
    std::array<LimbArray, 8> limbs;
    for (std::size_t i = 0; i < limbs.size(); ++i) limbs[i] = ToLimbs(powers[i]);
    return limbs;
}

/** Carries the limb sums `t` of all lanes once and returns the number they make. */
inline poly1305_impl::Value CarryToValue(uint64_t t[5])
{
    using U128 = unsigned __int128;
    const Limbs<uint64_t> c{Carry(t)};
    U128 low{c.l[0] + (U128{c.l[1]} << 26) + (U128{c.l[2]} << 52)};
    const U128 high{(low >> 64) + (U128{c.l[3]} << 14) + (U128{c.l[4]} << 40)};
    return {static_cast<uint64_t>(low), static_cast<uint64_t>(high), static_cast<uint64_t>(high >> 64)};
}

} // namespace

#endif // QUENTA_CRYPTO_POLY1305_LANES_H
