// The SHA-256 block transforms behind CSHA256 and SHA256dBatch, and the processor test that
// chooses among them. Only the SHA-256 module and its tests include this header: every other
// caller hashes through crypto/sha256.h.
//
// A processor-specific routine must only run after SHA256AutoDetect (or a test) has checked that
// the processor supports it; on other processors it raises an invalid-instruction fault.
// All routines are reentrant, read their input at any alignment, and read all of their input
// before writing any output, so the double hashes may work in place.
#ifndef QUENTA_CRYPTO_SHA256_TRANSFORMS_H
#define QUENTA_CRYPTO_SHA256_TRANSFORMS_H

#include <cstddef>
#include <cstdint>

/** Compresses `blocks` consecutive 64-byte blocks into the 8-word state (native integers). */
using Sha256TransformFn = void (*)(uint32_t* state, const unsigned char* data, size_t blocks);
/** Double SHA-256 of N consecutive 64-byte inputs into N consecutive 32-byte digests (N fixed per routine). */
using Sha256d64Fn = void (*)(unsigned char* out, const unsigned char* in);

void Sha256TransformGeneric(uint32_t* state, const unsigned char* data, size_t blocks);
void Sha256d64Generic(unsigned char* out, const unsigned char* in);

/** Double SHA-256 of one 64-byte input through three calls of a block transform. */
template <Sha256TransformFn Transform>
void Sha256d64FromTransform(unsigned char* out, const unsigned char* in);

#ifdef QUENTA_SHA256_X86
// SSSE3 and SSE4.1 (installed under the SSE4.1 test).
void Sha256TransformSSE4(uint32_t* state, const unsigned char* data, size_t blocks);
void Sha256d64x4SSE41(unsigned char* out, const unsigned char* in);
// AVX2 with the 256-bit register state enabled by the operating system.
void Sha256d64x8AVX2(unsigned char* out, const unsigned char* in);
// The SHA extensions, SSSE3 and SSE4.1.
void Sha256TransformSHANI(uint32_t* state, const unsigned char* data, size_t blocks);
void Sha256d64x2SHANI(unsigned char* out, const unsigned char* in);

extern template void Sha256d64FromTransform<Sha256TransformSSE4>(unsigned char*, const unsigned char*);
extern template void Sha256d64FromTransform<Sha256TransformSHANI>(unsigned char*, const unsigned char*);
#endif

namespace sha256_internal {

/** Processor feature words as CPUID and XGETBV report them (0 where a query was not made). */
struct CpuFeatures {
    uint32_t leaf1_ecx{0};
    uint32_t leaf7_ebx{0};
    uint64_t xcr0{0};
};

enum class Choice {
    STANDARD,      //!< portable transforms only
    SSE4,          //!< SSE4 1-way transform and SSE4.1 4-way double hash
    SSE4_AVX2,     //!< the same plus the AVX2 8-way double hash
    SHANI,         //!< SHA-NI 1-way transform and 2-way double hash
};

/** The choice that the permission bits and the processor features allow. */
Choice ChooseImplementation(unsigned allow, const CpuFeatures& cpu);

/** The five function slots. The 1-way slots are never empty; an empty multi-lane slot is null. */
struct Slots {
    Sha256TransformFn transform;
    Sha256d64Fn d64;
    Sha256d64Fn d64_2way;
    Sha256d64Fn d64_4way;
    Sha256d64Fn d64_8way;
};

/** Test hooks: read or overwrite the slots. Same threading rule as SHA256AutoDetect. */
Slots GetSlots();
void SetSlots(const Slots& slots);

} // namespace sha256_internal

#endif // QUENTA_CRYPTO_SHA256_TRANSFORMS_H
