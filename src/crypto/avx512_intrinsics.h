// The compiler's intrinsics for files built with AVX-512 flags.
//
// GCC 12's AVX-512 intrinsics use a deliberately undefined source operand
// internally, which that compiler reports as uninitialised when inlined; the
// report is silenced for the including file.
#ifndef QUENTA_CRYPTO_AVX512_INTRINSICS_H
#define QUENTA_CRYPTO_AVX512_INTRINSICS_H

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#endif // QUENTA_CRYPTO_AVX512_INTRINSICS_H
