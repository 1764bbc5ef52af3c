// Eight Poly1305 blocks at a time in radix 2^44 with the 52-bit multiply-add
// instructions; built with -mavx512f -mavx512ifma and only called when the
// CPU has them.
//
// A number is three limbs at 2^0, 2^44 and 2^88. A product of two limbs is
// taken in two halves, bits 0-51 and 52-103; the high half of a product at
// 2^(44k) lands at 2^(44(k+1) + 8). Terms at 2^132 and up re-enter times 20
// (2^130 = 5 mod p), which the precomputed 20 r folds in.
#include <crypto/avx512_intrinsics.h>
#include <crypto/poly1305_impl.h>

namespace poly1305_impl {
namespace {

using U128 = unsigned __int128;
using V = __m512i;
using Scalars = std::array<uint64_t, 3>;

constexpr uint64_t MASK44{(uint64_t{1} << 44) - 1};
constexpr uint64_t MASK42{(uint64_t{1} << 42) - 1};

struct Limbs {
    V l[3];
};

/** A number below 2^131 in limbs; the top one takes all bits from 2^88 up. */
Scalars ToLimbs(const Value& v)
{
    return {v[0] & MASK44, ((v[0] >> 44) | (v[1] << 20)) & MASK44, (v[1] >> 24) | (v[2] << 40)};
}

inline V Broadcast(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }

/** Splits 128 bytes (eight blocks) into limbs with the 2^128 bit set; lanes hold blocks 0, 4, 1, 5, 2, 6, 3, 7. */
inline Limbs LoadBlocks(const unsigned char* msg)
{
    const V a{_mm512_loadu_si512(msg)};
    const V b{_mm512_loadu_si512(msg + 64)};
    const V lo{_mm512_unpacklo_epi64(a, b)};
    const V hi{_mm512_unpackhi_epi64(a, b)};
    const V mask{Broadcast(MASK44)};
    return {{_mm512_and_si512(lo, mask),
             _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), mask),
             _mm512_or_si512(_mm512_srli_epi64(hi, 24), Broadcast(uint64_t{1} << 40))}};
}

/** h * r + m per lane, carried once (limbs below 2^44, 2^44 plus a little, 2^42); s holds 20 r. */
inline Limbs MulAdd(const Limbs& h, const V r[3], const V s[3], const Limbs& m)
{
    const V zero{_mm512_setzero_si512()};
    const auto sum = [](auto madd, V acc, V a0, V b0, V a1, V b1, V a2, V b2) {
        return madd(madd(madd(acc, a0, b0), a1, b1), a2, b2);
    };
    const auto lo = [](V acc, V a, V b) { return _mm512_madd52lo_epu64(acc, a, b); };
    const auto hi = [](V acc, V a, V b) { return _mm512_madd52hi_epu64(acc, a, b); };
    const V d0_lo{sum(lo, m.l[0], h.l[0], r[0], h.l[1], s[2], h.l[2], s[1])};
    const V d0_hi{sum(hi, zero, h.l[0], r[0], h.l[1], s[2], h.l[2], s[1])};
    const V d1_lo{sum(lo, m.l[1], h.l[0], r[1], h.l[1], r[0], h.l[2], s[2])};
    const V d1_hi{sum(hi, zero, h.l[0], r[1], h.l[1], r[0], h.l[2], s[2])};
    const V d2_lo{sum(lo, m.l[2], h.l[0], r[2], h.l[1], r[1], h.l[2], r[0])};
    const V d2_hi{sum(hi, zero, h.l[0], r[2], h.l[1], r[1], h.l[2], r[0])};
    // The high half of the 2^88 column sits at 2^140 = 5 * 2^10 mod p.
    V d0{_mm512_add_epi64(d0_lo, _mm512_add_epi64(_mm512_slli_epi64(d2_hi, 12), _mm512_slli_epi64(d2_hi, 10)))};
    V d1{_mm512_add_epi64(d1_lo, _mm512_slli_epi64(d0_hi, 8))};
    V d2{_mm512_add_epi64(d2_lo, _mm512_slli_epi64(d1_hi, 8))};

    const V mask44{Broadcast(MASK44)};
    d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
    d0 = _mm512_and_si512(d0, mask44);
    d2 = _mm512_add_epi64(d2, _mm512_srli_epi64(d1, 44));
    d1 = _mm512_and_si512(d1, mask44);
    const V c{_mm512_srli_epi64(d2, 42)};
    d2 = _mm512_and_si512(d2, Broadcast(MASK42));
    d0 = _mm512_add_epi64(d0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
    d0 = _mm512_and_si512(d0, mask44);
    return {{d0, d1, d2}};
}

} // namespace

void BlocksAvx512Ifma(Value& h, const RPowers& powers, const unsigned char* msg, std::size_t blocks)
{
    // limbs[i][k] is limb i of r^(k + 1).
    alignas(64) uint64_t limbs[3][8];
    for (int k = 0; k < 8; ++k) {
        const Scalars power{ToLimbs(powers[k])};
        for (int i = 0; i < 3; ++i) limbs[i][k] = power[i];
    }
    const auto times20 = [](V x) { return _mm512_add_epi64(_mm512_slli_epi64(x, 4), _mm512_slli_epi64(x, 2)); };
    const V r8[3]{Broadcast(limbs[0][7]), Broadcast(limbs[1][7]), Broadcast(limbs[2][7])};
    const V s8[3]{_mm512_setzero_si512(), times20(r8[1]), times20(r8[2])};

    // Two chains take alternate groups of eight blocks and step by r^16, so
    // that one's multiplication overlaps the other's; a r^8 + b joins them.
    const Limbs none{{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()}};
    const Scalars start{ToLimbs(h)};
    Limbs a{LoadBlocks(msg)};
    for (int i = 0; i < 3; ++i) a.l[i] = _mm512_add_epi64(a.l[i], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(start[i])));
    const std::size_t groups{blocks / 8};
    std::size_t next{1};
    if (groups >= 2) {
        const Limbs r16{MulAdd({{r8[0], r8[1], r8[2]}}, r8, s8, none)};
        const V s16[3]{_mm512_setzero_si512(), times20(r16.l[1]), times20(r16.l[2])};
        Limbs b{LoadBlocks(msg + 128)};
        for (next = 2; next + 2 <= groups; next += 2) {
            a = MulAdd(a, r16.l, s16, LoadBlocks(msg + 128 * next));
            b = MulAdd(b, r16.l, s16, LoadBlocks(msg + 128 * (next + 1)));
        }
        a = MulAdd(a, r8, s8, b);
    }
    if (next < groups) a = MulAdd(a, r8, s8, LoadBlocks(msg + 128 * next));

    // Block k of the last group of eight takes r^(8 - k); lanes hold blocks
    // 0, 4, 1, 5, 2, 6, 3, 7, so they take r^8, r^4, r^7, r^3, r^6, r^2, r^5, r.
    const V lane_power{_mm512_set_epi64(0, 4, 1, 5, 2, 6, 3, 7)};
    V rf[3], sf[3];
    for (int i = 0; i < 3; ++i) {
        rf[i] = _mm512_permutexvar_epi64(lane_power, _mm512_load_si512(limbs[i]));
        sf[i] = times20(rf[i]);
    }
    const Limbs d{MulAdd(a, rf, sf, none)};
    uint64_t t[3];
    for (int i = 0; i < 3; ++i) t[i] = static_cast<uint64_t>(_mm512_reduce_add_epi64(d.l[i]));
    // One more carry, so that the number handed back is below 2^130 plus a little.
    t[1] += t[0] >> 44;
    t[0] &= MASK44;
    t[2] += t[1] >> 44;
    t[1] &= MASK44;
    t[0] += (t[2] >> 42) * 5;
    t[2] &= MASK42;
    const U128 low{t[0] + (U128{t[1]} << 44)};
    const U128 high{(low >> 64) + (U128{t[2]} << 24)};
    h = {static_cast<uint64_t>(low), static_cast<uint64_t>(high), static_cast<uint64_t>(high >> 64)};
}

} // namespace poly1305_impl
