// The input side of the Merkle-Damgard hashes (SHA-1, SHA-256, SHA-512, RIPEMD-160): the bytes of
// a partial block kept between writes, the count of bytes written, and the final padding with the
// message's bit length. The hash supplies its compression function at each call.
//
// Thread safety: a plain value inside its hasher, used by one thread at a time.
#ifndef QUENTA_CRYPTO_BLOCK_BUFFER_H
#define QUENTA_CRYPTO_BLOCK_BUFFER_H

#include <crypto/common.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crypto_internal {

/**
 * Blocks of BLOCK_SIZE bytes; the padding ends the message with its bit length in LENGTH_SIZE
 * bytes of LENGTH_ORDER (the upper bytes of a 16-byte length are zero).
 */
template <size_t BLOCK_SIZE, size_t LENGTH_SIZE, std::endian LENGTH_ORDER>
class BlockBuffer
{
    static_assert(LENGTH_SIZE >= 8 && LENGTH_SIZE < BLOCK_SIZE);
    static_assert(LENGTH_SIZE == 8 || LENGTH_ORDER == std::endian::big);

public:
    /**
     * Appends `len` bytes and calls `compress(state, blocks, count)` for each run of completed
     * blocks: a block gathered in the buffer alone, the whole blocks of `data` straight from
     * there in one call.
     */
    template <typename State, typename Compress>
    void Write(State* state, const unsigned char* data, size_t len, Compress compress)
    {
        size_t fill = m_total % BLOCK_SIZE;
        if (fill > 0 && fill + len >= BLOCK_SIZE) {
            const size_t take{BLOCK_SIZE - fill};
            std::memcpy(m_buffer + fill, data, take);
            m_total += take;
            data += take;
            len -= take;
            compress(state, m_buffer, 1);
            fill = 0;
        }
        if (len >= BLOCK_SIZE) {
            const size_t blocks{len / BLOCK_SIZE};
            compress(state, data, blocks);
            m_total += BLOCK_SIZE * blocks;
            data += BLOCK_SIZE * blocks;
            len -= BLOCK_SIZE * blocks;
        }
        if (len > 0) {
            std::memcpy(m_buffer + fill, data, len);
            m_total += len;
        }
    }

    /**
     * Writes the padding: 0x80, the fewest zeros that leave room for the length at the end of a
     * block, and the length. Afterwards the message is whole blocks and the count includes the
     * padding.
     */
    template <typename State, typename Compress>
    void Pad(State* state, Compress compress)
    {
        static constexpr unsigned char PAD[BLOCK_SIZE] = {0x80};
        unsigned char length[LENGTH_SIZE] = {};
        if constexpr (LENGTH_ORDER == std::endian::big) {
            WriteBE64(length + LENGTH_SIZE - 8, m_total << 3);
        } else {
            WriteLE64(length, m_total << 3);
        }
        Write(state, PAD, 1 + ((2 * BLOCK_SIZE - LENGTH_SIZE - 1 - (m_total % BLOCK_SIZE)) % BLOCK_SIZE), compress);
        Write(state, length, LENGTH_SIZE, compress);
    }

    void Reset() { m_total = 0; }

    /** Bytes written since construction or Reset. */
    uint64_t Total() const { return m_total; }

private:
    unsigned char m_buffer[BLOCK_SIZE];
    uint64_t m_total{0};
};

} // namespace crypto_internal

#endif // QUENTA_CRYPTO_BLOCK_BUFFER_H
