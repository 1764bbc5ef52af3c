#include <crypto/hmac_sha512.h>

#include <util/cleanse.h>

#include <cstring>

CHmacSha512::CHmacSha512(const unsigned char* key, size_t keylen)
{
    unsigned char rkey[128] = {};
    if (keylen <= sizeof(rkey)) {
        if (keylen > 0) std::memcpy(rkey, key, keylen);
    } else {
        CSHA512 key_hasher;
        key_hasher.Write(key, keylen).Finalize(rkey);
        SecureErase(&key_hasher, sizeof(key_hasher));
    }
    for (unsigned char& b : rkey) b ^= 0x5c;
    m_outer.Write(rkey, sizeof(rkey));
    for (unsigned char& b : rkey) b ^= 0x5c ^ 0x36;
    m_inner.Write(rkey, sizeof(rkey));
    SecureErase(rkey, sizeof(rkey));
}

CHmacSha512::~CHmacSha512()
{
    SecureErase(&m_outer, sizeof(m_outer));
    SecureErase(&m_inner, sizeof(m_inner));
}

void CHmacSha512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char inner[CSHA512::OUTPUT_SIZE];
    m_inner.Finalize(inner);
    m_outer.Write(inner, sizeof(inner)).Finalize(hash);
    SecureErase(inner, sizeof(inner));
}
