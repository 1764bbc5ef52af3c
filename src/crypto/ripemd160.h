// RIPEMD-160 (Dobbertin, Bosselaers, Preneel): an incremental hasher, the outer half of Hash160.
//
// Thread safety: a plain value used by one thread at a time.
#ifndef QUENTA_CRYPTO_RIPEMD160_H
#define QUENTA_CRYPTO_RIPEMD160_H

#include <crypto/block_buffer.h>

#include <bit>
#include <cstddef>
#include <cstdint>

class CRIPEMD160
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;

    CRIPEMD160();
    /** Appends `len` bytes; whole blocks are compressed straight from `data`. */
    CRIPEMD160& Write(const unsigned char* data, size_t len);
    /** Writes the digest. The hasher then holds the padded message: call Reset before reusing it. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CRIPEMD160& Reset();

private:
    uint32_t m_state[5];
    crypto_internal::BlockBuffer<64, 8, std::endian::little> m_blocks;
};

#endif // QUENTA_CRYPTO_RIPEMD160_H
