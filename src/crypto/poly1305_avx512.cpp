// Eight Poly1305 blocks at a time in one chain of 512-bit vectors; built with
// -mavx512f and only called when the CPU has it.
#include <crypto/poly1305_impl.h>

// GCC 12's AVX-512 intrinsics use a deliberately undefined source operand
// internally, which that compiler reports as uninitialised when inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

namespace poly1305_impl {
namespace {

struct Limbs {
    __m512i l[5];
};

/** Splits 128 bytes (eight blocks) into limbs; lanes hold blocks 0, 4, 1, 5, 2, 6, 3, 7. */
inline Limbs LoadBlocks(const unsigned char* msg)
{
    const __m512i mask{_mm512_set1_epi64(0x3ffffff)};
    const __m512i a{_mm512_loadu_si512(msg)};
    const __m512i b{_mm512_loadu_si512(msg + 64)};
    const __m512i lo{_mm512_unpacklo_epi64(a, b)};
    const __m512i hi{_mm512_unpackhi_epi64(a, b)};
    Limbs m;
    m.l[0] = _mm512_and_si512(lo, mask);
    m.l[1] = _mm512_and_si512(_mm512_srli_epi64(lo, 26), mask);
    m.l[2] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), mask);
    m.l[3] = _mm512_and_si512(_mm512_srli_epi64(hi, 14), mask);
    m.l[4] = _mm512_or_si512(_mm512_srli_epi64(hi, 40), _mm512_set1_epi64(1 << 24));
    return m;
}

/** Products h * r per lane before carrying; s holds 5 * r for the wrapped terms. */
inline void Multiply(const Limbs& h, const __m512i r[5], const __m512i s[5], __m512i d[5])
{
    const auto mul = [](__m512i a, __m512i b) { return _mm512_mul_epu32(a, b); };
    const auto add = [](__m512i a, __m512i b) { return _mm512_add_epi64(a, b); };
    d[0] = add(add(add(add(mul(h.l[0], r[0]), mul(h.l[1], s[4])), mul(h.l[2], s[3])), mul(h.l[3], s[2])), mul(h.l[4], s[1]));
    d[1] = add(add(add(add(mul(h.l[0], r[1]), mul(h.l[1], r[0])), mul(h.l[2], s[4])), mul(h.l[3], s[3])), mul(h.l[4], s[2]));
    d[2] = add(add(add(add(mul(h.l[0], r[2]), mul(h.l[1], r[1])), mul(h.l[2], r[0])), mul(h.l[3], s[4])), mul(h.l[4], s[3]));
    d[3] = add(add(add(add(mul(h.l[0], r[3]), mul(h.l[1], r[2])), mul(h.l[2], r[1])), mul(h.l[3], r[0])), mul(h.l[4], s[4]));
    d[4] = add(add(add(add(mul(h.l[0], r[4]), mul(h.l[1], r[3])), mul(h.l[2], r[2])), mul(h.l[3], r[1])), mul(h.l[4], r[0]));
}

/** One carry pass; leaves every limb below 2^26 plus a small excess. */
inline Limbs Carry(__m512i d[5])
{
    const __m512i mask{_mm512_set1_epi64(0x3ffffff)};
    d[1] = _mm512_add_epi64(d[1], _mm512_srli_epi64(d[0], 26));
    d[0] = _mm512_and_si512(d[0], mask);
    d[2] = _mm512_add_epi64(d[2], _mm512_srli_epi64(d[1], 26));
    d[1] = _mm512_and_si512(d[1], mask);
    d[3] = _mm512_add_epi64(d[3], _mm512_srli_epi64(d[2], 26));
    d[2] = _mm512_and_si512(d[2], mask);
    d[4] = _mm512_add_epi64(d[4], _mm512_srli_epi64(d[3], 26));
    d[3] = _mm512_and_si512(d[3], mask);
    const __m512i c{_mm512_srli_epi64(d[4], 26)};
    d[4] = _mm512_and_si512(d[4], mask);
    d[0] = _mm512_add_epi64(d[0], _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    d[1] = _mm512_add_epi64(d[1], _mm512_srli_epi64(d[0], 26));
    d[0] = _mm512_and_si512(d[0], mask);
    return {{d[0], d[1], d[2], d[3], d[4]}};
}

} // namespace

void BlocksAvx512(uint32_t h[5], const RPowers& powers, const unsigned char* msg, std::size_t blocks)
{
    __m512i r8[5], s8[5];
    for (int i = 0; i < 5; ++i) {
        r8[i] = _mm512_set1_epi64(powers[7][i]);
        s8[i] = _mm512_set1_epi64(uint64_t{powers[7][i]} * 5);
    }

    Limbs acc{LoadBlocks(msg)};
    for (int i = 0; i < 5; ++i) acc.l[i] = _mm512_add_epi64(acc.l[i], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, h[i]));
    __m512i d[5];
    for (std::size_t done = 8; done < blocks; done += 8) {
        Multiply(acc, r8, s8, d);
        acc = Carry(d);
        const Limbs m{LoadBlocks(msg + 16 * done)};
        for (int i = 0; i < 5; ++i) acc.l[i] = _mm512_add_epi64(acc.l[i], m.l[i]);
    }

    // Block k of the last group of eight takes r^(8 - k); lanes hold blocks
    // 0, 4, 1, 5, 2, 6, 3, 7.
    constexpr int LANE_POWER[8]{8, 4, 7, 3, 6, 2, 5, 1};
    __m512i rf[5], sf[5];
    for (int i = 0; i < 5; ++i) {
        alignas(64) uint64_t rl[8], sl[8];
        for (int lane = 0; lane < 8; ++lane) {
            rl[lane] = powers[LANE_POWER[lane] - 1][i];
            sl[lane] = rl[lane] * 5;
        }
        rf[i] = _mm512_load_si512(rl);
        sf[i] = _mm512_load_si512(sl);
    }
    Multiply(acc, rf, sf, d);
    uint64_t t[5];
    for (int i = 0; i < 5; ++i) t[i] = _mm512_reduce_add_epi64(d[i]);

    constexpr uint64_t MASK{0x3ffffff};
    t[1] += t[0] >> 26;
    t[0] &= MASK;
    t[2] += t[1] >> 26;
    t[1] &= MASK;
    t[3] += t[2] >> 26;
    t[2] &= MASK;
    t[4] += t[3] >> 26;
    t[3] &= MASK;
    t[0] += (t[4] >> 26) * 5;
    t[4] &= MASK;
    t[1] += t[0] >> 26;
    t[0] &= MASK;
    for (int i = 0; i < 5; ++i) h[i] = static_cast<uint32_t>(t[i]);
}

} // namespace poly1305_impl
