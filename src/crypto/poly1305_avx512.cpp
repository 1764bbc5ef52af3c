// Eight Poly1305 blocks at a time in one chain of 512-bit vectors; built with
// -mavx512f and only called when the CPU has it.
#include <crypto/avx512_intrinsics.h>
#include <crypto/poly1305_impl.h>
#include <crypto/poly1305_lanes.h>

namespace poly1305_impl {
namespace {

using V = uint64_t __attribute__((vector_size(64)));

/** Products of the low 32 bits of each lane. */
inline V MulLow(V a, V b) { return V(_mm512_mul_epu32(__m512i(a), __m512i(b))); }

/** Splits 128 bytes (eight blocks) into limbs; lanes hold blocks 0, 4, 1, 5, 2, 6, 3, 7. */
inline Limbs<V> LoadBlocks(const unsigned char* msg)
{
    const __m512i a{_mm512_loadu_si512(msg)};
    const __m512i b{_mm512_loadu_si512(msg + 64)};
    return SplitBlocks(V(_mm512_unpacklo_epi64(a, b)), V(_mm512_unpackhi_epi64(a, b)));
}

} // namespace

void BlocksAvx512(Value& h, const RPowers& powers, const unsigned char* msg, std::size_t blocks)
{
    const auto limbs{PowerLimbs(powers)};
    const LimbArray start{ToLimbs(h)};
    V r8[5], s8[5];
    for (int i = 0; i < 5; ++i) {
        r8[i] = V{} + limbs[7][i];
        s8[i] = V{} + limbs[7][i] * 5;
    }

    Limbs<V> acc{LoadBlocks(msg)};
    for (int i = 0; i < 5; ++i) acc.l[i] += V{start[i], 0, 0, 0, 0, 0, 0, 0};
    V d[5];
    for (std::size_t done = 8; done < blocks; done += 8) {
        Multiply<MulLow>(acc, r8, s8, d);
        acc = Carry(d);
        const Limbs<V> m{LoadBlocks(msg + 16 * done)};
        for (int i = 0; i < 5; ++i) acc.l[i] += m.l[i];
    }

    // Block k of the last group of eight takes r^(8 - k); lanes hold blocks
    // 0, 4, 1, 5, 2, 6, 3, 7.
    constexpr int LANE_POWER[8]{8, 4, 7, 3, 6, 2, 5, 1};
    V rf[5]{}, sf[5];
    for (int i = 0; i < 5; ++i) {
        for (int lane = 0; lane < 8; ++lane) rf[i][lane] = limbs[LANE_POWER[lane] - 1][i];
        sf[i] = rf[i] * 5;
    }
    Multiply<MulLow>(acc, rf, sf, d);
    uint64_t t[5];
    for (int i = 0; i < 5; ++i) t[i] = _mm512_reduce_add_epi64(__m512i(d[i]));
    h = CarryToValue(t);
}

} // namespace poly1305_impl
