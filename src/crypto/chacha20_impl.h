// Internal to the ChaCha20 module: the block routines behind
// `ChaCha20BlockStream`, one per instruction set, and their selection.
//
// Every routine computes `blocks` consecutive RFC 8439 blocks starting at the
// counter in `state` (which it does not modify), carrying a wrapping counter
// into the first nonce word, and writes them to `out`, XORed with `in` when
// `in` is not null (`in` may equal `out`). The lane-parallel routines require
// `blocks` to be a multiple of their lane count.
//
// Thread-safety: the routines are pure functions; the selection is made once,
// thread-safely, on first use (a test may replace it, see below).
#ifndef QUENTA_CRYPTO_CHACHA20_IMPL_H
#define QUENTA_CRYPTO_CHACHA20_IMPL_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace chacha20_impl {

using BlocksFn = void (*)(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks);

struct Routine {
    const char* name;
    std::size_t lanes;
    BlocksFn fn;
};

void BlocksScalar(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks);
void BlocksVec1(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks);
void BlocksVec4(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks);
#if defined(__x86_64__)
void BlocksAvx2x4(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks);
void BlocksAvx2x8(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks);
void BlocksAvx512x1(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks);
void BlocksAvx512x8(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks);
void BlocksAvx512x16(const uint32_t* state, const std::byte* in, std::byte* out, std::size_t blocks);
#endif

/** Every routine this CPU can run (for tests and benchmarks), scalar first. */
std::span<const Routine> Available();

/** The routines in use, widest first, ending with a one-block routine. */
std::span<const Routine> Selected();

/**
 * Test hook: makes `routines` (from Available(), widest first, ending with a
 * one-block routine) the ones in use; an empty span restores the default.
 * Must not run while another thread uses ChaCha20.
 */
void SetSelectedForTesting(std::span<const Routine> routines);

} // namespace chacha20_impl

#endif // QUENTA_CRYPTO_CHACHA20_IMPL_H
