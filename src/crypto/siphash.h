// SipHash-2-4, the keyed 64-bit hash of the hash tables: an incremental hasher over bytes and
// 64-bit words, and a presalted form for fixed 32-byte values (optionally followed by a 32-bit
// number) that does the key set-up once per table.
//
// The forms taking a uint256 are defined with the 256-bit types in the crypto library; the rest
// has no dependency beyond the standard library (the logger uses it).
//
// Thread safety: a CSipHasher is a short-lived value used by one thread. A PresaltedSipHasher
// never changes after construction and may be shared between threads.
#ifndef QUENTA_CRYPTO_SIPHASH_H
#define QUENTA_CRYPTO_SIPHASH_H

#include <cstdint>
#include <span>

class uint256;

class CSipHasher
{
public:
    /** The key is k0 little-endian followed by k1 little-endian. */
    CSipHasher(uint64_t k0, uint64_t k1);
    /**
     * Appends the word's 8 bytes in little-endian order. Only allowed while the number of bytes
     * written is a multiple of 8; otherwise the process stops.
     */
    CSipHasher& Write(uint64_t data);
    CSipHasher& Write(std::span<const unsigned char> data);
    /** Hash of everything written so far; the hasher is unchanged and may be extended further. */
    uint64_t Finalize() const;

private:
    uint64_t m_v[4];
    uint64_t m_partial_word{0}; //!< bytes of the incomplete word, the first in the low 8 bits
    uint8_t m_count{0};         //!< bytes written, modulo 256 (all the length SipHash uses)
};

/** The SipHash state right after key set-up, for hashing many fixed-size values under one key. */
class PresaltedSipHasher
{
public:
    PresaltedSipHasher(uint64_t k0, uint64_t k1);
    /** SipHash-2-4 of a 32-byte value (a uint256's bytes). */
    uint64_t Hash256(std::span<const unsigned char, 32> value) const;
    uint64_t Hash256(const uint256& value) const;

private:
    friend uint64_t SipHashUint256Extra(const PresaltedSipHasher& salt, std::span<const unsigned char, 32> value, uint32_t extra);
    uint64_t m_v[4];
};

/** SipHash-2-4 of a 32-byte value followed by `extra` in little-endian order (an outpoint). */
uint64_t SipHashUint256Extra(const PresaltedSipHasher& salt, std::span<const unsigned char, 32> value, uint32_t extra);
uint64_t SipHashUint256Extra(const PresaltedSipHasher& salt, const uint256& value, uint32_t extra);

#endif // QUENTA_CRYPTO_SIPHASH_H
