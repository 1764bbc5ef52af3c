// SHA3-256 (FIPS 202): an incremental hasher over the Keccak-f[1600] permutation.
//
// Thread safety: a plain value used by one thread at a time.
#ifndef QUENTA_CRYPTO_SHA3_H
#define QUENTA_CRYPTO_SHA3_H

#include <cstddef>
#include <cstdint>
#include <span>

class CSHA3_256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    CSHA3_256() = default;
    /** Absorbs bytes of any length; whole 8-byte words are read straight from `data`. */
    CSHA3_256& Write(std::span<const unsigned char> data);
    /**
     * Writes the digest into `output`, which must be exactly OUTPUT_SIZE bytes (anything else
     * stops the process). The hasher is spent afterwards until Reset.
     */
    CSHA3_256& Finalize(std::span<unsigned char> output);
    CSHA3_256& Reset();

private:
    static constexpr uint32_t RATE_LANES{17}; //!< 136-byte rate: 512-bit capacity

    uint64_t m_lanes[25]{};          //!< lane (x, y) at index x + 5y
    unsigned char m_partial[8]{};    //!< bytes of a lane word that is not complete yet
    uint32_t m_partial_size{0};      //!< 0..7
    uint32_t m_next_lane{0};         //!< lane that absorbs the next complete word, 0..16
};

#endif // QUENTA_CRYPTO_SHA3_H
