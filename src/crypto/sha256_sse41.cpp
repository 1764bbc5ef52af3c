// The 4-way double SHA-256 of 64-byte inputs, one input per 32-bit lane of a 128-bit vector.
// Built with SSSE3 and SSE4.1 enabled; reached only through the slots after the processor test.
#include <crypto/sha256_rounds.h>
#include <crypto/sha256_transforms.h>

#include <immintrin.h>

#include <cstring>

namespace {
// Local rather than shared helpers, so that no out-of-line copy built for this instruction set
// can stand in for the baseline one.
SHA256_INLINE uint32_t Load32(const unsigned char* p) { uint32_t x; std::memcpy(&x, p, 4); return x; }
SHA256_INLINE void Store32(unsigned char* p, uint32_t x) { std::memcpy(p, &x, 4); }

using Vec = uint32_t __attribute__((vector_size(16)));

/** Reverses the bytes of every 32-bit lane. */
SHA256_INLINE Vec ByteSwap(Vec v)
{
    const __m128i mask{_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)};
    return reinterpret_cast<Vec>(_mm_shuffle_epi8(reinterpret_cast<__m128i>(v), mask));
}
} // namespace

void Sha256d64x4SSE41(unsigned char* out, const unsigned char* in)
{
    Vec w[16];
    for (int j = 0; j < 16; ++j) {
        w[j] = ByteSwap(Vec{Load32(in + 4 * j), Load32(in + 64 + 4 * j), Load32(in + 128 + 4 * j), Load32(in + 192 + 4 * j)});
    }
    sha256_rounds::DoubleSha256Of64(w);
    for (int j = 0; j < 8; ++j) {
        const Vec v{ByteSwap(w[j])};
        for (int k = 0; k < 4; ++k) Store32(out + 32 * k + 4 * j, v[k]);
    }
}
