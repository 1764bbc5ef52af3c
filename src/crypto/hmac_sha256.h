// HMAC-SHA256 (RFC 2104): one MAC per object.
//
// Thread safety: a plain value used by one thread. The key-derived hasher states are wiped when
// the object is destroyed.
#ifndef QUENTA_CRYPTO_HMAC_SHA256_H
#define QUENTA_CRYPTO_HMAC_SHA256_H

#include <crypto/sha256.h>

#include <cstddef>

class CHMAC_SHA256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    /** Any key length, including 0; keys longer than the 64-byte block are hashed first. */
    CHMAC_SHA256(const unsigned char* key, size_t keylen);
    ~CHMAC_SHA256();
    CHMAC_SHA256& Write(const unsigned char* data, size_t len)
    {
        m_inner.Write(data, len);
        return *this;
    }
    /** Writes the MAC; the object is spent afterwards. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);

private:
    CSHA256 m_outer;
    CSHA256 m_inner;
};

#endif // QUENTA_CRYPTO_HMAC_SHA256_H
