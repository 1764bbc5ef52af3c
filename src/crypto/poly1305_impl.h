// Internal to the Poly1305 module: the vectorised bulk routines and the
// choice among them.
//
// Every routine keeps several accumulators that take every eighth block (in
// lanes of vectors) and are multiplied by r^8 per step; at the end they are
// multiplied by r^8 .. r and summed, which equals the block-by-block
// evaluation (Horner's rule split eight ways). Between calls the accumulator
// is a plain number, so each routine picks its own radix.
//
// Thread-safety: pure functions, except SetSelectedForTesting, which must
// not run while another thread authenticates.
#ifndef QUENTA_CRYPTO_POLY1305_IMPL_H
#define QUENTA_CRYPTO_POLY1305_IMPL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace poly1305_impl {

/**
 * A number below 2^130 + 2^128 in three 64-bit words, least significant
 * first: partly reduced mod p = 2^130 - 5, as the block-by-block code leaves
 * its accumulator and its powers of r.
 */
using Value = std::array<uint64_t, 3>;

/** r^1 .. r^8, lowest power first. */
using RPowers = std::array<Value, 8>;

/** `h` reduced to its least non-negative residue mod 2^130 - 5. */
Value Reduce(const Value& h);

/**
 * Absorbs `blocks` whole, non-final 16-byte blocks (a multiple of 8, at
 * least 8) into the accumulator `h`.
 */
using BlocksFn = void (*)(Value& h, const RPowers& powers, const unsigned char* msg, std::size_t blocks);

#if defined(__x86_64__)
void BlocksAvx2(Value& h, const RPowers& powers, const unsigned char* msg, std::size_t blocks);
void BlocksAvx512(Value& h, const RPowers& powers, const unsigned char* msg, std::size_t blocks);
void BlocksAvx512Ifma(Value& h, const RPowers& powers, const unsigned char* msg, std::size_t blocks);
#endif

struct Routine {
    const char* name;
    BlocksFn fn;
};

/**
 * The bulk routines this CPU can run, fastest last. They may leave different
 * but congruent accumulators: compare them after Reduce.
 */
std::span<const Routine> Available();

/** The routine in use, or null for block-by-block evaluation only. */
BlocksFn Selected();

/** Test hook: makes `fn` (null, or one of Available()) the routine in use. */
void SetSelectedForTesting(BlocksFn fn);

} // namespace poly1305_impl

#endif // QUENTA_CRYPTO_POLY1305_IMPL_H
