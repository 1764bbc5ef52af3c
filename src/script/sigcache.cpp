#include <script/sigcache.h>

#include <logging.h>
#include <pubkey.h>
#include <random.h>

#include <mutex>

namespace {

/** A writer that has absorbed the nonce and a 32-byte block naming the signature scheme. */
CSHA256 SaltedHasher(std::span<const unsigned char, 32> nonce, unsigned char scheme)
{
    std::array<unsigned char, 32> padding{};
    padding[0] = scheme;
    CSHA256 hasher;
    hasher.Write(nonce.data(), nonce.size()).Write(padding.data(), padding.size());
    return hasher;
}

/** The salted SHA-256 of a signature hash, the key's bytes and the signature. */
uint256 HashEntry(CSHA256 hasher, const uint256& sighash, std::span<const unsigned char> pubkey,
                  std::span<const unsigned char> sig)
{
    uint256 entry;
    hasher.Write(sighash.data(), sighash.size())
        .Write(pubkey.data(), pubkey.size())
        .Write(sig.data(), sig.size())
        .Finalize(entry.data());
    return entry;
}

} // namespace

SignatureCache::SignatureCache(size_t max_size_bytes)
{
    std::array<unsigned char, 32> nonce;
    GetRandBytes(nonce);
    m_ecdsa_hasher = SaltedHasher(nonce, 'E');
    m_schnorr_hasher = SaltedHasher(nonce, 'S');

    const auto [slots, bytes]{m_entries.SetupBytes(max_size_bytes)};
    LogInfo("Using %zu MiB out of %zu MiB requested for signature cache, able to store %zu elements",
            bytes >> 20, max_size_bytes >> 20, size_t{slots});
}

uint256 SignatureCache::EntryForECDSA(const uint256& sighash, std::span<const unsigned char> sig,
                                      const CPubKey& pubkey) const
{
    return HashEntry(m_ecdsa_hasher, sighash, std::span{pubkey.data(), pubkey.size()}, sig);
}

uint256 SignatureCache::EntryForSchnorr(const uint256& sighash, std::span<const unsigned char> sig,
                                        const XOnlyPubKey& pubkey) const
{
    return HashEntry(m_schnorr_hasher, sighash, std::span{pubkey.data(), pubkey.size()}, sig);
}

bool SignatureCache::Contains(const uint256& entry, bool erase) const
{
    std::shared_lock lock{m_mutex};
    return m_entries.Contains(entry, erase);
}

void SignatureCache::Add(const uint256& entry)
{
    std::unique_lock lock{m_mutex};
    m_entries.Insert(entry);
}

uint32_t SignatureCache::Slots() const
{
    std::shared_lock lock{m_mutex};
    return m_entries.size();
}

bool CachingTransactionSignatureChecker::VerifyECDSASignature(const std::vector<unsigned char>& sig,
                                                              const CPubKey& pubkey, const uint256& sighash) const
{
    const uint256 entry{m_signature_cache.EntryForECDSA(sighash, sig, pubkey)};
    if (m_signature_cache.Contains(entry, !m_store)) return true;
    if (!GenericTransactionSignatureChecker::VerifyECDSASignature(sig, pubkey, sighash)) return false;
    if (m_store) m_signature_cache.Add(entry);
    return true;
}

bool CachingTransactionSignatureChecker::VerifySchnorrSignature(std::span<const unsigned char> sig,
                                                                const XOnlyPubKey& pubkey,
                                                                const uint256& sighash) const
{
    const uint256 entry{m_signature_cache.EntryForSchnorr(sighash, sig, pubkey)};
    if (m_signature_cache.Contains(entry, !m_store)) return true;
    if (!GenericTransactionSignatureChecker::VerifySchnorrSignature(sig, pubkey, sighash)) return false;
    if (m_store) m_signature_cache.Add(entry);
    return true;
}
