#include <crypto/hkdf_sha256_32.h>

#include <crypto/hmac_sha256.h>
#include <util/check.h>
#include <util/cleanse.h>

HkdfSha256_32::HkdfSha256_32(const unsigned char* ikm, size_t ikmlen, const std::string& salt)
{
    CHMAC_SHA256(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()).Write(ikm, ikmlen).Finalize(m_prk);
}

HkdfSha256_32::~HkdfSha256_32()
{
    SecureErase(m_prk, sizeof(m_prk));
}

void HkdfSha256_32::Expand(const std::string& info, unsigned char hash[OUTPUT_SIZE]) const
{
    Assert(info.size() <= 128);
    static constexpr unsigned char COUNTER{1};
    CHMAC_SHA256(m_prk, sizeof(m_prk)).Write(reinterpret_cast<const unsigned char*>(info.data()), info.size()).Write(&COUNTER, 1).Finalize(hash);
}
