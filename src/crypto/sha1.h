// SHA-1 (FIPS 180-4): an incremental hasher, kept only for the script interpreter's SHA1 opcode.
//
// Thread safety: a plain value used by one thread at a time.
#ifndef QUENTA_CRYPTO_SHA1_H
#define QUENTA_CRYPTO_SHA1_H

#include <crypto/block_buffer.h>

#include <bit>
#include <cstddef>
#include <cstdint>

class CSha1Hasher
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;

    CSha1Hasher();
    /** Appends `len` bytes; whole blocks are compressed straight from `data`. */
    CSha1Hasher& Write(const unsigned char* data, size_t len);
    /** Writes the digest. The hasher then holds the padded message: call Reset before reusing it. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSha1Hasher& Reset();

private:
    uint32_t m_state[5];
    crypto_internal::BlockBuffer<64, 8, std::endian::big> m_blocks;
};

#endif // QUENTA_CRYPTO_SHA1_H
