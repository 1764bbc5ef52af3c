// Internal to the AES module: the key schedule and the CBC routines behind
// the block and CBC classes, one set per instruction set, and the choice
// among them. Only the AES module and its tests include this header.
//
// Every routine is constant-time: the portable one is bitsliced (a Boolean
// circuit, no table), the others use the processor's AES instructions. All of
// them give the same bytes; a processor-specific routine must only run after
// Available() has listed it, or it raises an invalid-instruction fault.
//
// Thread-safety: the routines are reentrant. SetSelectedForTesting must not
// run while another thread uses AES.
#ifndef QUENTA_CRYPTO_AES_IMPL_H
#define QUENTA_CRYPTO_AES_IMPL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace aes_impl {

constexpr int MAX_ROUNDS{14};

/** The encryption round keys as bytes (round key r is keys[r]), for 10, 12 or 14 rounds. */
struct KeySchedule {
    std::array<std::array<unsigned char, 16>, MAX_ROUNDS + 1> keys;
    int rounds;
};

/** SubBytes on each of the four bytes of a word (as stored little-endian). */
using SubWordFn = uint32_t (*)(uint32_t word);

/**
 * CBC over `blocks` whole 16-byte blocks starting from `iv`. `out` may equal
 * `in`. One block with a zero `iv` is the bare block cipher.
 */
using CbcFn = void (*)(const KeySchedule& schedule, const unsigned char iv[16], const unsigned char* in,
                       unsigned char* out, std::size_t blocks);

struct Routine {
    const char* name;
    SubWordFn sub_word;
    CbcFn encrypt;
    CbcFn decrypt;
};

uint32_t SubWordPortable(uint32_t word);
void EncryptCbcPortable(const KeySchedule& schedule, const unsigned char iv[16], const unsigned char* in,
                        unsigned char* out, std::size_t blocks);
void DecryptCbcPortable(const KeySchedule& schedule, const unsigned char iv[16], const unsigned char* in,
                        unsigned char* out, std::size_t blocks);
#if defined(__x86_64__)
uint32_t SubWordAesNi(uint32_t word);
void EncryptCbcAesNi(const KeySchedule& schedule, const unsigned char iv[16], const unsigned char* in,
                     unsigned char* out, std::size_t blocks);
void DecryptCbcAesNi(const KeySchedule& schedule, const unsigned char iv[16], const unsigned char* in,
                     unsigned char* out, std::size_t blocks);
#endif

/** The routines this processor can run, portable first, fastest last. */
std::span<const Routine> Available();

/** The routine in use: the fastest available unless a test chose another. */
const Routine& Selected();

/** Test hook: makes `routine` (one of Available()) the one in use. */
void SetSelectedForTesting(const Routine& routine);

/**
 * Expands a key of `key_words` 32-bit words (4, 6 or 8) into the schedule of
 * 10, 12 or 14 rounds, with the S-box of `sub_word`.
 */
void ExpandKey(KeySchedule& schedule, const unsigned char* key, int key_words, SubWordFn sub_word);

} // namespace aes_impl

#endif // QUENTA_CRYPTO_AES_IMPL_H
