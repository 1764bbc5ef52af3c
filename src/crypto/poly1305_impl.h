// Internal to the Poly1305 module: the vectorised bulk routine.
//
// Eight accumulators (two vectors of four lanes, so that two independent
// carry chains overlap) take every eighth block and are multiplied by r^8
// per step; at the end they are multiplied by r^8 .. r and summed, which
// equals the block-by-block evaluation (Horner's rule split eight ways).
// Limbs stay in radix 2^26 with 32 x 32 -> 64-bit products.
//
// Thread-safety: pure functions.
#ifndef QUENTA_CRYPTO_POLY1305_IMPL_H
#define QUENTA_CRYPTO_POLY1305_IMPL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace poly1305_impl {

/** r^1 .. r^8 in 26-bit limbs, lowest power first. */
using RPowers = std::array<std::array<uint32_t, 5>, 8>;

/**
 * Absorbs `blocks` whole, non-final 16-byte blocks (a multiple of 8, at
 * least 8) into the accumulator `h` (26-bit limbs, possibly a little over).
 */
using BlocksFn = void (*)(uint32_t h[5], const RPowers& powers, const unsigned char* msg, std::size_t blocks);

#if defined(__x86_64__)
void BlocksAvx2(uint32_t h[5], const RPowers& powers, const unsigned char* msg, std::size_t blocks);
void BlocksAvx512(uint32_t h[5], const RPowers& powers, const unsigned char* msg, std::size_t blocks);
#endif

struct Routine {
    const char* name;
    BlocksFn fn;
};

/**
 * The bulk routines this CPU can run, newest instruction set last. Lane k of
 * every routine does the same arithmetic on the same blocks, so all of them
 * leave bit-identical limbs.
 */
std::span<const Routine> Available();

/** The routine in use, or null when the CPU has none. */
BlocksFn Selected();

} // namespace poly1305_impl

#endif // QUENTA_CRYPTO_POLY1305_IMPL_H
