// Four Poly1305 blocks at a time with AVX2; built with -mavx2 and only called
// when the CPU has it.
#include <crypto/poly1305_impl.h>
#include <crypto/poly1305_lanes.h>

#include <immintrin.h>

namespace poly1305_impl {
namespace {

using V = uint64_t __attribute__((vector_size(32)));

/** Products of the low 32 bits of each lane. */
inline V MulLow(V a, V b) { return V(_mm256_mul_epu32(__m256i(a), __m256i(b))); }

/** Splits 64 bytes (four blocks) into limbs; lanes hold blocks 0, 2, 1, 3. */
inline Limbs<V> LoadBlocks(const unsigned char* msg)
{
    const __m256i a{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(msg))};
    const __m256i b{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(msg + 32))};
    return SplitBlocks(V(_mm256_unpacklo_epi64(a, b)), V(_mm256_unpackhi_epi64(a, b)));
}

} // namespace

void BlocksAvx2(Value& h, const RPowers& powers, const unsigned char* msg, std::size_t blocks)
{
    const auto limbs{PowerLimbs(powers)};
    const LimbArray start{ToLimbs(h)};
    V r8[5], s8[5];
    for (int i = 0; i < 5; ++i) {
        r8[i] = V{} + limbs[7][i];
        s8[i] = V{} + limbs[7][i] * 5;
    }

    // Accumulator a takes blocks 0-3 of every group of eight, b blocks 4-7.
    Limbs<V> a{LoadBlocks(msg)};
    Limbs<V> b{LoadBlocks(msg + 64)};
    for (int i = 0; i < 5; ++i) a.l[i] += V{start[i], 0, 0, 0};
    V da[5], db[5];
    for (std::size_t done = 8; done < blocks; done += 8) {
        Multiply<MulLow>(a, r8, s8, da);
        Multiply<MulLow>(b, r8, s8, db);
        a = Carry(da);
        b = Carry(db);
        const Limbs<V> ma{LoadBlocks(msg + 16 * done)};
        const Limbs<V> mb{LoadBlocks(msg + 16 * done + 64)};
        for (int i = 0; i < 5; ++i) {
            a.l[i] += ma.l[i];
            b.l[i] += mb.l[i];
        }
    }

    // Lanes hold the blocks at positions 0, 2, 1, 3 (a) and 4, 6, 5, 7 (b) of
    // the last group, which take r^8, r^6, r^7, r^5 and r^4, r^2, r^3, r.
    const auto lane_powers = [&](int p0, int p1, int p2, int p3, V r[5], V s[5]) {
        for (int i = 0; i < 5; ++i) {
            r[i] = V{limbs[p0 - 1][i], limbs[p1 - 1][i], limbs[p2 - 1][i], limbs[p3 - 1][i]};
            s[i] = r[i] * 5;
        }
    };
    V ra[5], sa[5], rb[5], sb[5];
    lane_powers(8, 6, 7, 5, ra, sa);
    lane_powers(4, 2, 3, 1, rb, sb);
    Multiply<MulLow>(a, ra, sa, da);
    Multiply<MulLow>(b, rb, sb, db);
    uint64_t t[5];
    for (int i = 0; i < 5; ++i) {
        const V sum{da[i] + db[i]};
        t[i] = sum[0] + sum[1] + sum[2] + sum[3];
    }
    h = CarryToValue(t);
}

} // namespace poly1305_impl
