// The 8-way double SHA-256 of 64-byte inputs, one input per 32-bit lane of a 256-bit vector.
// Built with AVX and AVX2 enabled; reached only through the slots after the processor test.
#include <crypto/sha256_rounds.h>
#include <crypto/sha256_transforms.h>

#include <immintrin.h>

#include <cstring>

namespace {
// Local rather than shared helpers, so that no out-of-line copy built for this instruction set
// can stand in for the baseline one.
SHA256_INLINE uint32_t Load32(const unsigned char* p) { uint32_t x; std::memcpy(&x, p, 4); return x; }
SHA256_INLINE void Store32(unsigned char* p, uint32_t x) { std::memcpy(p, &x, 4); }

using Vec = uint32_t __attribute__((vector_size(32)));

/** Reverses the bytes of every 32-bit lane. */
SHA256_INLINE Vec ByteSwap(Vec v)
{
    const __m256i mask{_mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                        3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)};
    return reinterpret_cast<Vec>(_mm256_shuffle_epi8(reinterpret_cast<__m256i>(v), mask));
}
} // namespace

void Sha256d64x8AVX2(unsigned char* out, const unsigned char* in)
{
    Vec w[16];
    for (int j = 0; j < 16; ++j) {
        const unsigned char* p{in + 4 * j};
        w[j] = ByteSwap(Vec{Load32(p), Load32(p + 64), Load32(p + 128), Load32(p + 192),
                            Load32(p + 256), Load32(p + 320), Load32(p + 384), Load32(p + 448)});
    }
    sha256_rounds::DoubleSha256Of64(w);
    // One state word of all eight lanes at a time, stored at a 32-byte stride.
    for (int j = 0; j < 8; ++j) {
        const Vec v{ByteSwap(w[j])};
        for (int k = 0; k < 8; ++k) Store32(out + 32 * k + 4 * j, v[k]);
    }
}
