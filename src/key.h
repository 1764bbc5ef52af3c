// Private keys of the secp256k1 curve and what is done with them: ECDSA
// signatures (DER with low-R grinding, and 65-byte recoverable ones), BIP340
// Schnorr signatures with the optional BIP341 tweak, the DER private-key
// encoding of wallet records, the BIP324 ElligatorSwift key exchange, and
// BIP32 extended private keys.
//
// Secrets live in the locked memory pool and are wiped before it gets them
// back. Signing and key-pair creation use the process-wide signing context,
// which `ECC_Start` creates during single-threaded start-up and `ECC_Stop`
// destroys at shutdown; everything else uses the library's static context.
//
// Thread-safety: `CKey`, `SchnorrKeyPair` and `CExtKey` are plain values
// without locks. The signing context is only read between ECC_Start and
// ECC_Stop, so any number of threads may sign at once.
#ifndef QUENTA_KEY_H
#define QUENTA_KEY_H

#include <pubkey.h>
#include <script/keyorigin.h>
#include <support/allocators/secure.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

struct secp256k1_context_struct;
class SchnorrKeyPair;

/** A DER-encoded private key (SEC 1 ECPrivateKey with explicit curve parameters), in locked memory. */
using CPrivKey = secure_vector<unsigned char>;

/** The 32-byte BIP324 shared secret. */
using ECDHSecret = std::array<std::byte, 32>;

/** A secp256k1 private key: a secret scalar in [1, n-1] in locked memory, or nothing. */
class CKey
{
public:
    /** Length of the DER encoding with an uncompressed public key. */
    static constexpr unsigned int SIZE = 279;
    /** Length of the DER encoding with a compressed public key. */
    static constexpr unsigned int COMPRESSED_SIZE = 214;

    /** An invalid key (no secret). */
    CKey() noexcept = default;
    CKey(CKey&&) noexcept = default;
    CKey& operator=(CKey&&) noexcept = default;
    /** Copies the secret into new locked memory; throws std::bad_alloc when the pool is exhausted. */
    CKey(const CKey& other);
    CKey& operator=(const CKey& other);

    /** Whether 32 bytes are a valid secret: 1 <= k < n. */
    [[nodiscard]] static bool Check(const unsigned char* secret);

    /** A 32-byte valid secret becomes the key; anything else leaves it empty. */
    void Assign(std::span<const unsigned char> secret, bool compressed);

    /** A fresh random key from the strong random source. */
    void MakeNewKey(bool compressed);

    bool IsValid() const { return !!m_keydata; }
    /** Whether the matching public key is serialized compressed. */
    bool IsCompressed() const { return m_compressed; }

    /** The secret: 32 bytes, or none for an invalid key. */
    unsigned int size() const { return m_keydata ? m_keydata->size() : 0; }
    const unsigned char* data() const { return m_keydata ? m_keydata->data() : nullptr; }
    const unsigned char* begin() const { return data(); }
    const unsigned char* end() const { return data() + size(); }

    /** The public key; requires a valid key. */
    CPubKey GetPubKey() const;

    /** The DER encoding (214 or 279 bytes); requires a valid key. */
    CPrivKey ExportDer() const;

    /**
     * Loads a DER-encoded secret (anything after the secret is ignored). The
     * public key decides compression; unless `skip_check`, the result is
     * whether the secret yields that key. False and empty when the encoding
     * does not hold a valid secret.
     */
    bool ImportDer(const CPrivKey& der, const CPubKey& pubkey, bool skip_check = false);

    /**
     * A DER ECDSA signature of a 32-byte hash, always low S. With `grind`, the
     * nonce is re-drawn until R is low, so the signature is at most 70 bytes.
     * Without grinding, a non-zero `test_case` enters the RFC 6979 nonce as
     * extra data. False for an invalid key.
     */
    bool SignECDSA(const uint256& hash, std::vector<unsigned char>& sig, bool grind = true, uint32_t test_case = 0) const;

    /**
     * A 65-byte recoverable signature: header 27 + recovery id (+ 4 for a
     * compressed key), then R and S. False for an invalid key.
     */
    bool SignRecoverable(const uint256& hash, std::vector<unsigned char>& sig) const;

    /**
     * A BIP340 signature into 64 bytes. No merkle root: the key itself; an
     * all-zero root: the key-path tweak of an output without scripts; another
     * root: the tweak committing to that script tree. False for an invalid
     * key; false with `sig` wiped when signing fails.
     */
    bool SignBIP340(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root,
                    const uint256& aux) const;

    /** Whether `pubkey` belongs to this key in this key's compression, shown by a test signature. */
    bool CheckPubKeyMatch(const CPubKey& pubkey) const;

    /**
     * BIP32 child derivation of a bare key (hardened from 2^31 up). Requires a
     * valid compressed key. False, with `child` empty, for an invalid child.
     * `child` and `child_cc` may be this key and `cc`.
     */
    bool DeriveChild(CKey& child, ChainCode& child_cc, unsigned int child_number, const ChainCode& cc) const;

    /** The ElligatorSwift encoding of the public key, randomised by 32 bytes of entropy; requires a valid key. */
    EllSwiftKey CreateEllSwift(std::span<const std::byte> ent32) const;

    /**
     * The BIP324 shared secret with the peer whose encoding is `their`. The
     * initiator of the connection is party A: both ends compute the same value.
     */
    ECDHSecret DeriveBIP324Secret(const EllSwiftKey& their, const EllSwiftKey& our, bool initiating) const;

    /** The key pair for BIP340 signing; see SignBIP340 for the merkle root. */
    SchnorrKeyPair MakeKeyPair(const uint256* merkle_root) const;

    /** Equal when the compression and the secret (or its absence) are equal. */
    friend bool operator==(const CKey& a, const CKey& b);

private:
    using KeyType = std::array<unsigned char, 32>;

    bool m_compressed{false};
    secure_unique_ptr<KeyType> m_keydata;

    void MakeKeyData();
    void ClearKeyData() { m_keydata.reset(); }
};

/** A fresh random key (see CKey::MakeNewKey). */
CKey MakeRandomKey(bool compressed = true);

/** A library key pair for BIP340 signing, in locked memory; empty when it could not be made. */
class SchnorrKeyPair
{
public:
    SchnorrKeyPair() noexcept = default;
    SchnorrKeyPair(SchnorrKeyPair&&) noexcept = default;
    SchnorrKeyPair& operator=(SchnorrKeyPair&&) noexcept = default;
    SchnorrKeyPair(const SchnorrKeyPair&) = delete;
    SchnorrKeyPair& operator=(const SchnorrKeyPair&) = delete;

    /** The pair of `key`, tweaked as CKey::SignBIP340 describes. */
    SchnorrKeyPair(const CKey& key, const uint256* merkle_root);

    bool IsValid() const { return !!m_keypair; }

    /**
     * A BIP340 signature into exactly 64 bytes (another size stops the
     * program). False when the pair is invalid; false with `sig` wiped when
     * signing fails.
     */
    bool Sign(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const;

private:
    /** The library's opaque key-pair object. */
    using KeyType = std::array<unsigned char, 96>;
    secure_unique_ptr<KeyType> m_keypair;
};

/** A BIP32 extended private key. Destroying it wipes the secret and the chain code. */
struct CExtKey {
    unsigned char m_depth{0};
    std::array<unsigned char, 4> m_parent_fingerprint{};
    unsigned int m_child_number{0};
    ChainCode m_chain_code;
    /** Always compressed when valid. */
    CKey m_key;

    CExtKey() = default;
    /** The private key `key` with the position (depth, fingerprint, number, chain code) of `xpub`. */
    CExtKey(const CExtPubKey& xpub, const CKey& key);
    CExtKey(const CExtKey&) = default;
    CExtKey(CExtKey&&) = default;
    CExtKey& operator=(const CExtKey&) = default;
    CExtKey& operator=(CExtKey&&) = default;
    ~CExtKey();

    /**
     * The master key of a seed of 16 to 64 bytes (another length stops the
     * program). A seed whose hash is not a valid secret leaves the key invalid.
     */
    void SetSeed(std::span<const std::byte> seed);

    /** Child derivation, hardened from 2^31 up. False at depth 255 or for an invalid child. `out` may be this key. */
    bool Derive(CExtKey& out, unsigned int child_number) const;

    /** The extended public key at the same position (the version is not set). */
    CExtPubKey Neuter() const;

    /** First 4 bytes of the key id of this key's public key; a child stores it as its parent fingerprint. */
    std::array<unsigned char, 4> KeyFingerprint() const;

    /** Depth, fingerprint, child number, chain code, 0x00, secret; the key must be valid. */
    void Encode(std::span<unsigned char, EXTKEY_ENCODED_SIZE> code) const;
    /**
     * Never fails outright: the key is left invalid when the secret is not
     * valid, byte 41 is not 0x00, or a depth of 0 comes with a non-zero
     * fingerprint or child number.
     */
    void Decode(std::span<const unsigned char, EXTKEY_ENCODED_SIZE> code);
};

/**
 * Derives `path` from `root`: the derived key and its origin (the root's
 * fingerprint and the path), or nothing when a step fails or passes depth
 * 255. An empty path gives a copy of the root.
 */
std::optional<std::pair<CExtKey, KeyOriginRecord>> DeriveExtKeyPath(const CExtKey& root, std::span<const uint32_t> path);

/**
 * The checksum a wallet key record carries: double SHA-256 of the public
 * key's serialized bytes followed by the secret's bytes.
 */
uint256 HashPubKeyAndSecret(const CPubKey& pubkey, std::span<const unsigned char> secret);

/** Creates the process-wide signing context and randomises it. Must not be called twice. */
void ECC_Start();

/** Destroys the signing context, if there is one. */
void ECC_Stop();

/** The signing context (null outside ECC_Start/ECC_Stop), for the multi-signature code. */
const secp256k1_context_struct* ECC_GetContext();

/** Start-up check: a fresh key signs and its public key verifies. */
[[nodiscard]] bool ECC_SelfCheck();

/** Holds the signing context for its lifetime: starts it when built, stops it when destroyed. */
class EccContextHolder
{
public:
    EccContextHolder() { ECC_Start(); }
    ~EccContextHolder() { ECC_Stop(); }
    EccContextHolder(const EccContextHolder&) = delete;
    EccContextHolder& operator=(const EccContextHolder&) = delete;
};

#endif // QUENTA_KEY_H
