// HMAC-SHA512 (RFC 2104): one MAC per object.
//
// Thread safety: a plain value used by one thread. The key-derived hasher states are wiped when
// the object is destroyed.
#ifndef QUENTA_CRYPTO_HMAC_SHA512_H
#define QUENTA_CRYPTO_HMAC_SHA512_H

#include <crypto/sha512.h>

#include <cstddef>

class CHmacSha512
{
public:
    static constexpr size_t OUTPUT_SIZE = 64;

    /** Any key length, including 0; keys longer than the 128-byte block are hashed first. */
    CHmacSha512(const unsigned char* key, size_t keylen);
    ~CHmacSha512();
    CHmacSha512& Write(const unsigned char* data, size_t len)
    {
        m_inner.Write(data, len);
        return *this;
    }
    /** Writes the MAC; the object is spent afterwards. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);

private:
    CSHA512 m_outer;
    CSHA512 m_inner;
};

#endif // QUENTA_CRYPTO_HMAC_SHA512_H
