// Four Poly1305 blocks at a time with AVX2; built with -mavx2 and only called
// when the CPU has it.
#include <crypto/poly1305_impl.h>

#include <immintrin.h>

namespace poly1305_impl {
namespace {

struct Limbs {
    __m256i l[5];
};

/** Splits 64 bytes (four blocks) into limbs; lanes hold blocks 0, 2, 1, 3. */
inline Limbs LoadBlocks(const unsigned char* msg)
{
    const __m256i mask{_mm256_set1_epi64x(0x3ffffff)};
    const __m256i a{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(msg))};
    const __m256i b{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(msg + 32))};
    const __m256i lo{_mm256_unpacklo_epi64(a, b)};
    const __m256i hi{_mm256_unpackhi_epi64(a, b)};
    Limbs m;
    m.l[0] = _mm256_and_si256(lo, mask);
    m.l[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
    m.l[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask);
    m.l[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    m.l[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24));
    return m;
}

/** Products h * r per lane before carrying; s holds 5 * r for the wrapped terms. */
inline void Multiply(const Limbs& h, const __m256i r[5], const __m256i s[5], __m256i d[5])
{
    const auto mul = [](__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); };
    const auto add = [](__m256i a, __m256i b) { return _mm256_add_epi64(a, b); };
    d[0] = add(add(add(add(mul(h.l[0], r[0]), mul(h.l[1], s[4])), mul(h.l[2], s[3])), mul(h.l[3], s[2])), mul(h.l[4], s[1]));
    d[1] = add(add(add(add(mul(h.l[0], r[1]), mul(h.l[1], r[0])), mul(h.l[2], s[4])), mul(h.l[3], s[3])), mul(h.l[4], s[2]));
    d[2] = add(add(add(add(mul(h.l[0], r[2]), mul(h.l[1], r[1])), mul(h.l[2], r[0])), mul(h.l[3], s[4])), mul(h.l[4], s[3]));
    d[3] = add(add(add(add(mul(h.l[0], r[3]), mul(h.l[1], r[2])), mul(h.l[2], r[1])), mul(h.l[3], r[0])), mul(h.l[4], s[4]));
    d[4] = add(add(add(add(mul(h.l[0], r[4]), mul(h.l[1], r[3])), mul(h.l[2], r[2])), mul(h.l[3], r[1])), mul(h.l[4], r[0]));
}

/** One carry pass; leaves every limb below 2^26 plus a small excess. */
inline Limbs Carry(__m256i d[5])
{
    const __m256i mask{_mm256_set1_epi64x(0x3ffffff)};
    d[1] = _mm256_add_epi64(d[1], _mm256_srli_epi64(d[0], 26));
    d[0] = _mm256_and_si256(d[0], mask);
    d[2] = _mm256_add_epi64(d[2], _mm256_srli_epi64(d[1], 26));
    d[1] = _mm256_and_si256(d[1], mask);
    d[3] = _mm256_add_epi64(d[3], _mm256_srli_epi64(d[2], 26));
    d[2] = _mm256_and_si256(d[2], mask);
    d[4] = _mm256_add_epi64(d[4], _mm256_srli_epi64(d[3], 26));
    d[3] = _mm256_and_si256(d[3], mask);
    const __m256i c{_mm256_srli_epi64(d[4], 26)};
    d[4] = _mm256_and_si256(d[4], mask);
    d[0] = _mm256_add_epi64(d[0], _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));
    d[1] = _mm256_add_epi64(d[1], _mm256_srli_epi64(d[0], 26));
    d[0] = _mm256_and_si256(d[0], mask);
    return {{d[0], d[1], d[2], d[3], d[4]}};
}

inline uint64_t SumLanes(__m256i v)
{
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

} // namespace

void BlocksAvx2(uint32_t h[5], const RPowers& powers, const unsigned char* msg, std::size_t blocks)
{
    __m256i r8[5], s8[5];
    for (int i = 0; i < 5; ++i) {
        r8[i] = _mm256_set1_epi64x(powers[7][i]);
        s8[i] = _mm256_set1_epi64x(uint64_t{powers[7][i]} * 5);
    }

    // Accumulator a takes blocks 0-3 of every group of eight, b blocks 4-7.
    Limbs a{LoadBlocks(msg)};
    Limbs b{LoadBlocks(msg + 64)};
    for (int i = 0; i < 5; ++i) a.l[i] = _mm256_add_epi64(a.l[i], _mm256_set_epi64x(0, 0, 0, h[i]));
    __m256i da[5], db[5];
    for (std::size_t done = 8; done < blocks; done += 8) {
        Multiply(a, r8, s8, da);
        Multiply(b, r8, s8, db);
        a = Carry(da);
        b = Carry(db);
        const Limbs ma{LoadBlocks(msg + 16 * done)};
        const Limbs mb{LoadBlocks(msg + 16 * done + 64)};
        for (int i = 0; i < 5; ++i) {
            a.l[i] = _mm256_add_epi64(a.l[i], ma.l[i]);
            b.l[i] = _mm256_add_epi64(b.l[i], mb.l[i]);
        }
    }

    // Lanes hold the blocks at positions 0, 2, 1, 3 (a) and 4, 6, 5, 7 (b) of
    // the last group, which take r^8, r^6, r^7, r^5 and r^4, r^2, r^3, r.
    const auto lane_powers = [&](int p0, int p1, int p2, int p3, __m256i r[5], __m256i s[5]) {
        for (int i = 0; i < 5; ++i) {
            r[i] = _mm256_set_epi64x(powers[p3 - 1][i], powers[p2 - 1][i], powers[p1 - 1][i], powers[p0 - 1][i]);
            s[i] = _mm256_set_epi64x(uint64_t{powers[p3 - 1][i]} * 5, uint64_t{powers[p2 - 1][i]} * 5,
                                     uint64_t{powers[p1 - 1][i]} * 5, uint64_t{powers[p0 - 1][i]} * 5);
        }
    };
    __m256i ra[5], sa[5], rb[5], sb[5];
    lane_powers(8, 6, 7, 5, ra, sa);
    lane_powers(4, 2, 3, 1, rb, sb);
    Multiply(a, ra, sa, da);
    Multiply(b, rb, sb, db);
    uint64_t t[5];
    for (int i = 0; i < 5; ++i) t[i] = SumLanes(_mm256_add_epi64(da[i], db[i]));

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
