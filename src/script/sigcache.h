// The signature cache: which (signature hash, public key, signature) triples
// verified successfully, held as 32-byte salted digests in a fixed-size cuckoo
// set; and the caching signature checker of block and mempool validation,
// which consults it before verifying and fills it after a success.
//
// The salt is 32 random bytes per process, so entries cannot be predicted and
// differ from run to run. Failed verifications are never entered.
//
// Thread-safety: SignatureCache is shared by the script-check threads. Lookups
// take its lock shared and run in parallel; insertions take it exclusively.
#ifndef QUENTA_SCRIPT_SIGCACHE_H
#define QUENTA_SCRIPT_SIGCACHE_H

#include <crypto/common.h>
#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <script/signature_checker.h>
#include <uint256.h>
#include <util/cuckoo_set.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

class CPubKey;
class XOnlyPubKey;

/** The eight slot words of a cache entry: its 4-byte little-endian words, already uniform. */
struct EntryWordHasher {
    std::array<uint32_t, 8> operator()(const uint256& entry) const
    {
        std::array<uint32_t, 8> words;
        for (size_t i{0}; i < 8; ++i) words[i] = ReadLE32(entry.data() + 4 * i);
        return words;
    }
};

class SignatureCache
{
    /** SHA-256 writers that have absorbed one block: the nonce, then 'E' or 'S' and 31 zero bytes. */
    CSHA256 m_ecdsa_hasher;
    CSHA256 m_schnorr_hasher;
    CuckooSet<uint256, EntryWordHasher> m_entries;
    mutable std::shared_mutex m_mutex;

public:
    /** Sizes the cache to max_size_bytes (at least two entries) and logs the size it got. */
    explicit SignatureCache(size_t max_size_bytes);
    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;

    /** The entry of an ECDSA triple; sig is DER without the hash-type byte. */
    uint256 EntryForECDSA(const uint256& sighash, std::span<const unsigned char> sig, const CPubKey& pubkey) const;
    /** The entry of a Schnorr triple; sig is the 64-byte signature. */
    uint256 EntryForSchnorr(const uint256& sighash, std::span<const unsigned char> sig,
                            const XOnlyPubKey& pubkey) const;

    /** Whether the entry is held; with erase it becomes collectable but still answers until overwritten. */
    bool Contains(const uint256& entry, bool erase) const;
    void Add(const uint256& entry);

    /** Number of entries the cache can hold. */
    uint32_t Slots() const;
};

/**
 * The checker of block and mempool validation: a verification found in the
 * cache is not repeated; a successful one is added when store is set, and a
 * found entry is marked collectable when it is not (a block's signatures are
 * not needed again). Missing data stop the program: validation always supplies
 * amounts and precomputed digests.
 */
class CachingTransactionSignatureChecker : public GenericTransactionSignatureChecker<CTransaction>
{
    const bool m_store;
    SignatureCache& m_signature_cache;

public:
    CachingTransactionSignatureChecker(const CTransaction* tx, unsigned int input_index, const CAmount& amount,
                                       bool store, SignatureCache& signature_cache,
                                       const PrecomputedTransactionData& txdata)
        : GenericTransactionSignatureChecker<CTransaction>(tx, input_index, amount, txdata,
                                                           MissingDataBehavior::ABORT),
          m_store{store}, m_signature_cache{signature_cache} {}

    bool VerifyECDSASignature(const std::vector<unsigned char>& sig, const CPubKey& pubkey,
                              const uint256& sighash) const override;
    bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                const uint256& sighash) const override;
};

#endif // QUENTA_SCRIPT_SIGCACHE_H
