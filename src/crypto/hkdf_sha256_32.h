// HKDF-SHA256 (RFC 5869) limited to one 32-byte output block per expansion.
//
// Thread safety: a plain value used by one thread. The pseudo-random key is wiped when the object
// is destroyed.
#ifndef QUENTA_CRYPTO_HKDF_SHA256_32_H
#define QUENTA_CRYPTO_HKDF_SHA256_32_H

#include <cstddef>
#include <string>

class HkdfSha256_32
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    /** Extract: the pseudo-random key is HMAC-SHA256 keyed with the salt's bytes over the input keying material. */
    HkdfSha256_32(const unsigned char* ikm, size_t ikmlen, const std::string& salt);
    ~HkdfSha256_32();
    /**
     * Expand: writes T(1) = HMAC-SHA256(PRK, info || 0x01), the first 32 bytes of output keying
     * material. May be called any number of times. An info longer than 128 bytes stops the process.
     */
    void Expand(const std::string& info, unsigned char hash[OUTPUT_SIZE]) const;

private:
    unsigned char m_prk[32];
};

#endif // QUENTA_CRYPTO_HKDF_SHA256_32_H
