#include <crypto/hmac_sha256.h>

#include <util/cleanse.h>

#include <cstring>

CHMAC_SHA256::CHMAC_SHA256(const unsigned char* key, size_t keylen)
{
    unsigned char rkey[64] = {};
    if (keylen <= sizeof(rkey)) {
        if (keylen > 0) std::memcpy(rkey, key, keylen);
    } else {
        CSHA256 key_hasher;
        key_hasher.Write(key, keylen).Finalize(rkey);
        SecureErase(&key_hasher, sizeof(key_hasher));
    }
    for (unsigned char& b : rkey) b ^= 0x5c;
    m_outer.Write(rkey, sizeof(rkey));
    for (unsigned char& b : rkey) b ^= 0x5c ^ 0x36;
    m_inner.Write(rkey, sizeof(rkey));
    SecureErase(rkey, sizeof(rkey));
}

CHMAC_SHA256::~CHMAC_SHA256()
{
    SecureErase(&m_outer, sizeof(m_outer));
    SecureErase(&m_inner, sizeof(m_inner));
}

void CHMAC_SHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char inner[CSHA256::OUTPUT_SIZE];
    m_inner.Finalize(inner);
    m_outer.Write(inner, sizeof(inner)).Finalize(hash);
    SecureErase(inner, sizeof(inner));
}
