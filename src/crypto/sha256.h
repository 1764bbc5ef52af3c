// SHA-256 (FIPS 180-4): the incremental hasher, the batch double hash of 64-byte inputs, and the
// one-time choice of the block transforms that suit the processor.
//
// Thread safety: a CSHA256 is a plain value used by one thread at a time. SHA256AutoDetect
// writes process-wide function slots without a lock and must finish before any other thread
// hashes; afterwards everything here may be called from any number of threads.
#ifndef QUENTA_CRYPTO_SHA256_H
#define QUENTA_CRYPTO_SHA256_H

#include <crypto/block_buffer.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

/** Incremental SHA-256. Copying a hasher forks the computation. */
class CSHA256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    CSHA256();
    /** Appends `len` bytes; whole blocks are compressed straight from `data`. */
    CSHA256& Write(const unsigned char* data, size_t len);
    /** Writes the digest. The hasher then holds the padded message: call Reset before reusing it. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    /**
     * Writes the SHA-256 of this hasher's digest (the double hash), compressing the digest's
     * single padded block directly. Like Finalize, call Reset before reusing the hasher.
     */
    void FinalizeDouble(unsigned char hash[OUTPUT_SIZE]);
    CSHA256& Reset();

private:
    uint32_t m_state[8];
    crypto_internal::BlockBuffer<64, 8, std::endian::big> m_blocks;
};

/** Permission bits of SHA256AutoDetect. */
inline constexpr unsigned SHA256_ALLOW_SSE4{1};  //!< any accelerated choice at all
inline constexpr unsigned SHA256_ALLOW_AVX2{2};  //!< the AVX2 8-way double hash (only with SSE4)
inline constexpr unsigned SHA256_ALLOW_SHANI{4}; //!< the SHA-NI transforms (only with SSE4)
inline constexpr unsigned SHA256_ALLOW_ALL{7};

/**
 * Installs the fastest permitted transforms this processor supports, checks them with SelfTest
 * (a failure stops the process) and returns the description of the choice: "standard",
 * "sse4(1way);sse41(4way)", "sse4(1way);sse41(4way);avx2(8way)" or "x86_shani(1way;2way)".
 * Until it runs, the portable transforms are in use. Not thread-safe (see above).
 */
std::string SHA256AutoDetect(unsigned allow = SHA256_ALLOW_ALL);

/** True when every installed transform reproduces known chaining values and digests. */
[[nodiscard]] bool SelfTest();

/**
 * Double SHA-256 of `count` consecutive 64-byte inputs at `in` into `count` consecutive 32-byte
 * digests at `out`. `out` may equal `in` (in-place hashing of a Merkle-tree level).
 */
void SHA256dBatch(unsigned char* out, const unsigned char* in, size_t count);

#endif // QUENTA_CRYPTO_SHA256_H
