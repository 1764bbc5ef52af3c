// SHA-256 with the SHA extensions: the 1-way block transform and the 2-way double hash of
// 64-byte inputs. Built with SSSE3, SSE4.1 and SHA enabled; reached only through the slots after
// the processor test.
//
// The round instruction keeps the state in two vectors, (a, b, e, f) and (c, d, g, h) with the
// first-named word in the top element; the schedule is extended four words at a time.
#include <crypto/sha256_rounds.h>
#include <crypto/sha256_transforms.h>

#include <immintrin.h>

namespace {

using sha256_rounds::K;
using sha256_rounds::KW_PAD64;

SHA256_INLINE __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
SHA256_INLINE void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
SHA256_INLINE __m128i ByteSwap(__m128i v) { return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)); }

/** Four rounds: two round instructions, the second on the upper pair of the words. */
SHA256_INLINE void QuadRound(__m128i& abef, __m128i& cdgh, __m128i kw)
{
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(kw, 0x0e));
}

/** Schedule words W[4i..4i+3] (i >= 4) from the four previous groups, m[i & 3] holding W[4i-16..4i-13]. */
SHA256_INLINE void NextSchedule(__m128i (&m)[4], int i)
{
    const __m128i w7{_mm_alignr_epi8(m[(i + 3) & 3], m[(i + 2) & 3], 4)};
    m[i & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(m[i & 3], m[(i + 1) & 3]), w7), m[(i + 3) & 3]);
}

/** 64 rounds over the 16 message words in m (consumed); the feed-forward is the caller's. */
SHA256_INLINE void Rounds(__m128i& abef, __m128i& cdgh, __m128i (&m)[4])
{
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        if (i >= 4) NextSchedule(m, i);
        QuadRound(abef, cdgh, _mm_add_epi32(m[i & 3], Load(K + 4 * i)));
    }
}

/** The same for two independent messages, the instruction streams interleaved. */
SHA256_INLINE void Rounds2(__m128i& abef0, __m128i& cdgh0, __m128i (&m0)[4], __m128i& abef1, __m128i& cdgh1, __m128i (&m1)[4])
{
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        if (i >= 4) {
            NextSchedule(m0, i);
            NextSchedule(m1, i);
        }
        const __m128i k{Load(K + 4 * i)};
        const __m128i kw0{_mm_add_epi32(m0[i & 3], k)};
        const __m128i kw1{_mm_add_epi32(m1[i & 3], k)};
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, kw0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, kw1);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, _mm_shuffle_epi32(kw0, 0x0e));
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, _mm_shuffle_epi32(kw1, 0x0e));
    }
}

/** 64 rounds of the constant padding block of a 64-byte message for two states. */
SHA256_INLINE void RoundsPad64x2(__m128i& abef0, __m128i& cdgh0, __m128i& abef1, __m128i& cdgh1)
{
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const __m128i kw{Load(KW_PAD64.kw + 4 * i)};
        const __m128i kw_high{_mm_shuffle_epi32(kw, 0x0e)};
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, kw);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, kw);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, kw_high);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, kw_high);
    }
}

/** From the words (a, b, c, d) and (e, f, g, h), lowest element first, to the two-vector form. */
SHA256_INLINE void ToRoundForm(__m128i dcba, __m128i hgfe, __m128i& abef, __m128i& cdgh)
{
    const __m128i cdab{_mm_shuffle_epi32(dcba, 0xb1)};
    const __m128i efgh{_mm_shuffle_epi32(hgfe, 0x1b)};
    abef = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
}

/** Back from the two-vector form to the words (a, b, c, d) and (e, f, g, h). */
SHA256_INLINE void ToWordForm(__m128i abef, __m128i cdgh, __m128i& dcba, __m128i& hgfe)
{
    const __m128i feba{_mm_shuffle_epi32(abef, 0x1b)};
    const __m128i dchg{_mm_shuffle_epi32(cdgh, 0xb1)};
    dcba = _mm_blend_epi16(feba, dchg, 0xf0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
}

SHA256_INLINE void LoadBlock(const unsigned char* p, __m128i (&m)[4])
{
    m[0] = ByteSwap(Load(p));
    m[1] = ByteSwap(Load(p + 16));
    m[2] = ByteSwap(Load(p + 32));
    m[3] = ByteSwap(Load(p + 48));
}

} // namespace

void Sha256TransformSHANI(uint32_t* state, const unsigned char* data, size_t blocks)
{
    if (blocks == 0) return;
    __m128i abef, cdgh;
    ToRoundForm(Load(state), Load(state + 4), abef, cdgh);
    for (size_t n = 0; n < blocks; ++n, data += 64) {
        const __m128i abef_save{abef}, cdgh_save{cdgh};
        __m128i m[4];
        LoadBlock(data, m);
        Rounds(abef, cdgh, m);
        abef = _mm_add_epi32(abef, abef_save);
        cdgh = _mm_add_epi32(cdgh, cdgh_save);
    }
    __m128i dcba, hgfe;
    ToWordForm(abef, cdgh, dcba, hgfe);
    Store(state, dcba);
    Store(state + 4, hgfe);
}

void Sha256d64x2SHANI(unsigned char* out, const unsigned char* in)
{
    __m128i iv_abef, iv_cdgh;
    ToRoundForm(Load(sha256_rounds::IV), Load(sha256_rounds::IV + 4), iv_abef, iv_cdgh);

    // First hash: the 64-byte input, then its constant padding block.
    __m128i m0[4], m1[4];
    LoadBlock(in, m0);
    LoadBlock(in + 64, m1);
    __m128i abef0{iv_abef}, cdgh0{iv_cdgh}, abef1{iv_abef}, cdgh1{iv_cdgh};
    Rounds2(abef0, cdgh0, m0, abef1, cdgh1, m1);
    abef0 = _mm_add_epi32(abef0, iv_abef);
    cdgh0 = _mm_add_epi32(cdgh0, iv_cdgh);
    abef1 = _mm_add_epi32(abef1, iv_abef);
    cdgh1 = _mm_add_epi32(cdgh1, iv_cdgh);
    const __m128i mid_abef0{abef0}, mid_cdgh0{cdgh0}, mid_abef1{abef1}, mid_cdgh1{cdgh1};
    RoundsPad64x2(abef0, cdgh0, abef1, cdgh1);
    abef0 = _mm_add_epi32(abef0, mid_abef0);
    cdgh0 = _mm_add_epi32(cdgh0, mid_cdgh0);
    abef1 = _mm_add_epi32(abef1, mid_abef1);
    cdgh1 = _mm_add_epi32(cdgh1, mid_cdgh1);

    // Second hash: the first digest as words 0..7, then the padding of a 32-byte message.
    const __m128i pad_low{_mm_setr_epi32(static_cast<int>(0x80000000), 0, 0, 0)};
    const __m128i pad_high{_mm_setr_epi32(0, 0, 0, 0x100)};
    ToWordForm(abef0, cdgh0, m0[0], m0[1]);
    ToWordForm(abef1, cdgh1, m1[0], m1[1]);
    m0[2] = m1[2] = pad_low;
    m0[3] = m1[3] = pad_high;
    abef0 = abef1 = iv_abef;
    cdgh0 = cdgh1 = iv_cdgh;
    Rounds2(abef0, cdgh0, m0, abef1, cdgh1, m1);
    abef0 = _mm_add_epi32(abef0, iv_abef);
    cdgh0 = _mm_add_epi32(cdgh0, iv_cdgh);
    abef1 = _mm_add_epi32(abef1, iv_abef);
    cdgh1 = _mm_add_epi32(cdgh1, iv_cdgh);

    __m128i dcba0, hgfe0, dcba1, hgfe1;
    ToWordForm(abef0, cdgh0, dcba0, hgfe0);
    ToWordForm(abef1, cdgh1, dcba1, hgfe1);
    Store(out, ByteSwap(dcba0));
    Store(out + 16, ByteSwap(hgfe0));
    Store(out + 32, ByteSwap(dcba1));
    Store(out + 48, ByteSwap(hgfe1));
}
