// SHA-512 (FIPS 180-4): an incremental hasher with one portable block transform.
//
// Thread safety: a CSHA512 is a plain value used by one thread at a time; copying it forks the
// computation (the random generator branches its pool this way).
#ifndef QUENTA_CRYPTO_SHA512_H
#define QUENTA_CRYPTO_SHA512_H

#include <crypto/block_buffer.h>

#include <bit>
#include <cstddef>
#include <cstdint>

class CSHA512
{
public:
    static constexpr size_t OUTPUT_SIZE = 64;

    CSHA512();
    /** Appends `len` bytes; whole blocks are compressed straight from `data`. */
    CSHA512& Write(const unsigned char* data, size_t len);
    /** Writes the digest. The hasher then holds the padded message: call Reset before reusing it. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA512& Reset();
    /** Bytes written since construction or Reset, padding included once Finalize has run. */
    uint64_t BytesWritten() const { return m_blocks.Total(); }

private:
    uint64_t m_state[8];
    crypto_internal::BlockBuffer<128, 16, std::endian::big> m_blocks;
};

#endif // QUENTA_CRYPTO_SHA512_H
