// The 1-way SHA-256 block transform with the message schedule in SSE registers.
// Built with SSSE3 and SSE4.1 enabled; reached only through the slots after the processor test.
#include <crypto/sha256_rounds.h>
#include <crypto/sha256_transforms.h>

#include <immintrin.h>

namespace {

using sha256_rounds::K;
using sha256_rounds::Round;

/** sigma0 of four words with 32-bit shifts. */
SHA256_INLINE __m128i SmallSigma0(__m128i x)
{
    const __m128i r7{_mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25))};
    const __m128i r18{_mm_or_si128(_mm_srli_epi32(x, 18), _mm_slli_epi32(x, 14))};
    return _mm_xor_si128(_mm_xor_si128(r7, r18), _mm_srli_epi32(x, 3));
}

/**
 * sigma1 of two words, each given twice as one 64-bit half (x x y y), so that a 64-bit shift acts
 * as a 32-bit rotation. The results land in 32-bit elements 0 and 2.
 */
SHA256_INLINE __m128i SmallSigma1Pair(__m128i xxyy)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(xxyy, 17), _mm_srli_epi64(xxyy, 19)), _mm_srli_epi32(xxyy, 10));
}

/**
 * The schedule words W[t..t+3] from the four vectors W[t-16..t-1]. Each word needs the word two
 * places before it, so the upper pair is computed after the lower one.
 */
SHA256_INLINE __m128i NextSchedule(__m128i x0, __m128i x1, __m128i x2, __m128i x3)
{
    const __m128i to_low{_mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1)};
    const __m128i to_high{_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11)};
    const __m128i w15{_mm_alignr_epi8(x1, x0, 4)}; // W[t-15..t-12]
    const __m128i w7{_mm_alignr_epi8(x3, x2, 4)};  // W[t-7..t-4]
    __m128i w{_mm_add_epi32(_mm_add_epi32(x0, w7), SmallSigma0(w15))};
    w = _mm_add_epi32(w, _mm_shuffle_epi8(SmallSigma1Pair(_mm_shuffle_epi32(x3, 0xfa)), to_low));
    w = _mm_add_epi32(w, _mm_shuffle_epi8(SmallSigma1Pair(_mm_shuffle_epi32(w, 0x50)), to_high));
    return w;
}

} // namespace

void Sha256TransformSSE4(uint32_t* state, const unsigned char* data, size_t blocks)
{
    if (blocks == 0) return;
    const __m128i bswap{_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)};
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6], h = state[7];
    for (size_t n = 0; n < blocks; ++n, data += 64) {
        __m128i x0{_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), bswap)};
        __m128i x1{_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), bswap)};
        __m128i x2{_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), bswap)};
        __m128i x3{_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), bswap)};
        alignas(16) uint32_t kw[8];
#pragma GCC unroll 8
        for (int r = 0; r < 64; r += 8) {
            // Two groups of four rounds; while they run, the next eight schedule words are formed.
            _mm_store_si128(reinterpret_cast<__m128i*>(kw), _mm_add_epi32(x0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + r))));
            _mm_store_si128(reinterpret_cast<__m128i*>(kw + 4), _mm_add_epi32(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + r + 4))));
            if (r < 48) {
                const __m128i y0{NextSchedule(x0, x1, x2, x3)};
                const __m128i y1{NextSchedule(x1, x2, x3, y0)};
                x0 = x2;
                x1 = x3;
                x2 = y0;
                x3 = y1;
            } else {
                x0 = x2;
                x1 = x3;
            }
            Round(a, b, c, d, e, f, g, h, kw[0]);
            Round(h, a, b, c, d, e, f, g, kw[1]);
            Round(g, h, a, b, c, d, e, f, kw[2]);
            Round(f, g, h, a, b, c, d, e, kw[3]);
            Round(e, f, g, h, a, b, c, d, kw[4]);
            Round(d, e, f, g, h, a, b, c, kw[5]);
            Round(c, d, e, f, g, h, a, b, kw[6]);
            Round(b, c, d, e, f, g, h, a, kw[7]);
        }
        a += state[0]; b += state[1]; c += state[2]; d += state[3];
        e += state[4]; f += state[5]; g += state[6]; h += state[7];
        state[0] = a; state[1] = b; state[2] = c; state[3] = d;
        state[4] = e; state[5] = f; state[6] = g; state[7] = h;
    }
}
