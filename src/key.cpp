#include <key.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <hash.h>
#include <random.h>
#include <util/check.h>
#include <util/cleanse.h>

#include <secp256k1.h>
#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

/** Written only by ECC_Start and ECC_Stop, while no other thread uses it. */
secp256k1_context* secp256k1_context_sign = nullptr;

// The DER private-key encoding: a SEC 1 ECPrivateKey with the explicit SEC 2
// parameters of secp256k1. Each form is a fixed prefix, the secret, a fixed
// middle part (curve parameters and the public-key tag) and the public key.

constexpr std::array<unsigned char, 8> DER_COMPRESSED_BEGIN{
    0x30, 0x81, 0xD3, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr std::array<unsigned char, 141> DER_COMPRESSED_MIDDLE{
    0xA0, 0x81, 0x85, 0x30, 0x81, 0x82, 0x02, 0x01, 0x01, 0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48,
    0xCE, 0x3D, 0x01, 0x01, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F, 0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07, 0x04,
    0x21, 0x02, 0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87,
    0x0B, 0x07, 0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8,
    0x17, 0x98, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E,
    0x8C, 0xD0, 0x36, 0x41, 0x41, 0x02, 0x01, 0x01, 0xA1, 0x24, 0x03, 0x22, 0x00};
constexpr std::array<unsigned char, 9> DER_UNCOMPRESSED_BEGIN{
    0x30, 0x82, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr std::array<unsigned char, 173> DER_UNCOMPRESSED_MIDDLE{
    0xA0, 0x81, 0xA5, 0x30, 0x81, 0xA2, 0x02, 0x01, 0x01, 0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48,
    0xCE, 0x3D, 0x01, 0x01, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F, 0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07, 0x04,
    0x41, 0x04, 0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87,
    0x0B, 0x07, 0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8,
    0x17, 0x98, 0x48, 0x3A, 0xDA, 0x77, 0x26, 0xA3, 0xC4, 0x65, 0x5D, 0xA4, 0xFB, 0xFC, 0x0E, 0x11,
    0x08, 0xA8, 0xFD, 0x17, 0xB4, 0x48, 0xA6, 0x85, 0x54, 0x19, 0x9C, 0x47, 0xD0, 0x8F, 0xFB, 0x10,
    0xD4, 0xB8, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E,
    0x8C, 0xD0, 0x36, 0x41, 0x41, 0x02, 0x01, 0x01, 0xA1, 0x44, 0x03, 0x42, 0x00};

static_assert(DER_COMPRESSED_BEGIN.size() + 32 + DER_COMPRESSED_MIDDLE.size() + CPubKey::COMPRESSED_SIZE ==
              CKey::COMPRESSED_SIZE);
static_assert(DER_UNCOMPRESSED_BEGIN.size() + 32 + DER_UNCOMPRESSED_MIDDLE.size() + CPubKey::SIZE == CKey::SIZE);

/**
 * Writes the DER encoding of a secret into `seckey`, which has room for
 * CKey::SIZE bytes; `seckeylen` gets the written length. False (length 0)
 * when the public key cannot be made.
 */
bool ExportSecretDer(const secp256k1_context* ctx, unsigned char* seckey, size_t* seckeylen, const unsigned char* key32,
                     bool compressed)
{
    Assert(*seckeylen >= CKey::SIZE);
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_create(ctx, &pubkey, key32)) {
        *seckeylen = 0;
        return false;
    }
    const auto write = [&](std::span<const unsigned char> begin, std::span<const unsigned char> middle,
                           unsigned int flags) {
        unsigned char* ptr{std::copy(begin.begin(), begin.end(), seckey)};
        ptr = std::copy_n(key32, 32, ptr);
        ptr = std::copy(middle.begin(), middle.end(), ptr);
        size_t pubkeylen{CPubKey::SIZE};
        secp256k1_ec_pubkey_serialize(ctx, ptr, &pubkeylen, &pubkey, flags);
        ptr += pubkeylen;
        *seckeylen = ptr - seckey;
    };
    if (compressed) {
        write(DER_COMPRESSED_BEGIN, DER_COMPRESSED_MIDDLE, SECP256K1_EC_COMPRESSED);
        Assert(*seckeylen == CKey::COMPRESSED_SIZE);
    } else {
        write(DER_UNCOMPRESSED_BEGIN, DER_UNCOMPRESSED_MIDDLE, SECP256K1_EC_UNCOMPRESSED);
        Assert(*seckeylen == CKey::SIZE);
    }
    return true;
}

/**
 * Reads the secret out of a DER private key into `out32`. Lax on purpose:
 * only the structure up to the secret is checked, everything after it is
 * ignored. False (and `out32` zero) when that structure is broken or the
 * secret is not valid.
 */
bool ImportSecretDer(const secp256k1_context* ctx, unsigned char* out32, const unsigned char* seckey, size_t seckeylen)
{
    const unsigned char* const end{seckey + seckeylen};
    std::memset(out32, 0, 32);
    // Sequence tag.
    if (end - seckey < 1 || *seckey != 0x30) return false;
    seckey++;
    // Sequence length in the long form, with 1 or 2 length bytes.
    if (end - seckey < 1 || !(*seckey & 0x80)) return false;
    const ptrdiff_t lenb{*seckey & 0x7F};
    seckey++;
    if (lenb < 1 || lenb > 2) return false;
    if (end - seckey < lenb) return false;
    const ptrdiff_t len{seckey[lenb - 1] | (lenb > 1 ? seckey[lenb - 2] << 8 : 0)};
    seckey += lenb;
    if (end - seckey < len) return false;
    // Version 1.
    if (end - seckey < 3 || seckey[0] != 0x02 || seckey[1] != 0x01 || seckey[2] != 0x01) return false;
    seckey += 3;
    // The secret as an octet string of at most 32 bytes, right-aligned.
    if (end - seckey < 2 || seckey[0] != 0x04) return false;
    const ptrdiff_t oslen{seckey[1]};
    seckey += 2;
    if (oslen > 32 || end - seckey < oslen) return false;
    std::memcpy(out32 + (32 - oslen), seckey, oslen);
    if (!secp256k1_ec_seckey_verify(ctx, out32)) {
        std::memset(out32, 0, 32);
        return false;
    }
    return true;
}

/** Whether the signature's R is below 2^255, so that DER needs no padding byte for it. */
bool HasLowR(const secp256k1_ecdsa_signature* sig)
{
    std::array<unsigned char, 64> compact_sig;
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact_sig.data(), sig);
    return compact_sig[0] < 0x80;
}

/** The key-check message: double SHA-256 of a fixed text followed by 8 random bytes. */
uint256 KeyCheckHash()
{
    constexpr std::string_view text{"Quenta key verification\n"};
    std::array<unsigned char, 8> rnd;
    GetRandBytes(rnd);
    return Hash(text, rnd);
}

} // namespace

CKey::CKey(const CKey& other)
{
    *this = other;
}

CKey& CKey::operator=(const CKey& other)
{
    if (this != &other) {
        if (other.m_keydata) {
            MakeKeyData();
            *m_keydata = *other.m_keydata;
        } else {
            ClearKeyData();
        }
        m_compressed = other.m_compressed;
    }
    return *this;
}

bool operator==(const CKey& a, const CKey& b)
{
    return a.m_compressed == b.m_compressed && a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin());
}

void CKey::MakeKeyData()
{
    if (!m_keydata) m_keydata = make_secure_unique<KeyType>();
}

bool CKey::Check(const unsigned char* secret)
{
    return secp256k1_ec_seckey_verify(secp256k1_context_static, secret);
}

void CKey::Assign(std::span<const unsigned char> secret, bool compressed)
{
    if (secret.size() != std::tuple_size_v<KeyType> || !Check(secret.data())) {
        ClearKeyData();
        return;
    }
    MakeKeyData();
    // The source may be this key's own secret.
    std::memmove(m_keydata->data(), secret.data(), secret.size());
    m_compressed = compressed;
}

void CKey::MakeNewKey(bool compressed)
{
    MakeKeyData();
    do {
        GetStrongRandBytes(*m_keydata);
    } while (!Check(m_keydata->data()));
    m_compressed = compressed;
}

CKey MakeRandomKey(bool compressed)
{
    CKey key;
    key.MakeNewKey(compressed);
    return key;
}

CPubKey CKey::GetPubKey() const
{
    Assert(m_keydata);
    secp256k1_pubkey pubkey;
    std::array<unsigned char, CPubKey::SIZE> pub;
    size_t clen{CPubKey::SIZE};
    const int ret{secp256k1_ec_pubkey_create(secp256k1_context_sign, &pubkey, m_keydata->data())};
    Assert(ret);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub.data(), &clen, &pubkey,
                                  m_compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    const CPubKey result{std::span{pub.data(), clen}};
    Assert(result.size() == clen);
    Assert(result.IsValid());
    return result;
}

CPrivKey CKey::ExportDer() const
{
    Assert(m_keydata);
    CPrivKey seckey(SIZE);
    size_t seckeylen{SIZE};
    const bool ret{ExportSecretDer(secp256k1_context_sign, seckey.data(), &seckeylen, m_keydata->data(), m_compressed)};
    Assert(ret);
    seckey.resize(seckeylen);
    return seckey;
}

bool CKey::ImportDer(const CPrivKey& der, const CPubKey& pubkey, bool skip_check)
{
    MakeKeyData();
    if (!ImportSecretDer(secp256k1_context_static, m_keydata->data(), der.data(), der.size())) {
        ClearKeyData();
        return false;
    }
    m_compressed = pubkey.IsCompressed();
    if (skip_check) return true;
    return CheckPubKeyMatch(pubkey);
}

bool CKey::CheckPubKeyMatch(const CPubKey& pubkey) const
{
    if (pubkey.IsCompressed() != m_compressed) return false;
    const uint256 hash{KeyCheckHash()};
    std::vector<unsigned char> sig;
    SignECDSA(hash, sig);
    return pubkey.Verify(hash, sig);
}

bool CKey::SignECDSA(const uint256& hash, std::vector<unsigned char>& sig, bool grind, uint32_t test_case) const
{
    if (!m_keydata) return false;
    sig.resize(CPubKey::SIGNATURE_SIZE);
    size_t sig_len{CPubKey::SIGNATURE_SIZE};
    std::array<unsigned char, 32> extra_entropy{};
    WriteLE32(extra_entropy.data(), test_case);
    secp256k1_ecdsa_signature ecdsa_sig;
    int ret{secp256k1_ecdsa_sign(secp256k1_context_sign, &ecdsa_sig, hash.data(), m_keydata->data(),
                                 secp256k1_nonce_function_rfc6979,
                                 (!grind && test_case != 0) ? extra_entropy.data() : nullptr)};
    // Re-draw the nonce with a counter as extra data until R is low; about
    // half of all signatures already are.
    uint32_t counter{0};
    while (ret && grind && !HasLowR(&ecdsa_sig)) {
        WriteLE32(extra_entropy.data(), ++counter);
        ret = secp256k1_ecdsa_sign(secp256k1_context_sign, &ecdsa_sig, hash.data(), m_keydata->data(),
                                   secp256k1_nonce_function_rfc6979, extra_entropy.data());
    }
    Assert(ret);
    secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, sig.data(), &sig_len, &ecdsa_sig);
    sig.resize(sig_len);
    // Never release a signature that a memory or hardware fault corrupted.
    secp256k1_pubkey pk;
    ret = secp256k1_ec_pubkey_create(secp256k1_context_sign, &pk, m_keydata->data());
    Assert(ret);
    ret = secp256k1_ecdsa_verify(secp256k1_context_static, &ecdsa_sig, hash.data(), &pk);
    Assert(ret);
    return true;
}

bool CKey::SignRecoverable(const uint256& hash, std::vector<unsigned char>& sig) const
{
    if (!m_keydata) return false;
    sig.resize(CPubKey::COMPACT_SIGNATURE_SIZE);
    int rec{-1};
    secp256k1_ecdsa_recoverable_signature rsig;
    int ret{secp256k1_ecdsa_sign_recoverable(secp256k1_context_sign, &rsig, hash.data(), m_keydata->data(),
                                             secp256k1_nonce_function_rfc6979, nullptr)};
    Assert(ret);
    ret = secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_context_static, &sig[1], &rec, &rsig);
    Assert(ret);
    Assert(rec != -1);
    sig[0] = 27 + rec + (m_compressed ? 4 : 0);
    // Never release a signature that a memory or hardware fault corrupted.
    secp256k1_pubkey epk, rpk;
    ret = secp256k1_ec_pubkey_create(secp256k1_context_sign, &epk, m_keydata->data());
    Assert(ret);
    ret = secp256k1_ecdsa_recover(secp256k1_context_static, &rpk, &rsig, hash.data());
    Assert(ret);
    ret = secp256k1_ec_pubkey_cmp(secp256k1_context_static, &epk, &rpk);
    Assert(ret == 0);
    return true;
}

SchnorrKeyPair CKey::MakeKeyPair(const uint256* merkle_root) const
{
    return SchnorrKeyPair{*this, merkle_root};
}

bool CKey::SignBIP340(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root,
                      const uint256& aux) const
{
    return MakeKeyPair(merkle_root).Sign(hash, sig, aux);
}

bool CKey::DeriveChild(CKey& child, ChainCode& child_cc, unsigned int child_number, const ChainCode& cc) const
{
    Assert(IsValid());
    Assert(IsCompressed());
    const secure_unique_ptr<std::array<unsigned char, 64>> out{make_secure_unique<std::array<unsigned char, 64>>()};
    std::array<unsigned char, 64>& vout{*out};
    if ((child_number >> 31) == 0) {
        const CPubKey pubkey{GetPubKey()};
        Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
        Bip32ChildHash(cc, child_number, pubkey[0], std::span<const unsigned char, 32>{pubkey.begin() + 1, 32}, vout);
    } else {
        Assert(size() == 32);
        Bip32ChildHash(cc, child_number, 0, *m_keydata, vout);
    }
    std::copy_n(vout.begin() + 32, 32, child_cc.begin());
    child.Assign(std::span{begin(), size()}, true);
    const bool ret{secp256k1_ec_seckey_tweak_add(secp256k1_context_static, child.m_keydata->data(), vout.data()) != 0};
    if (!ret) child.ClearKeyData();
    return ret;
}

EllSwiftKey CKey::CreateEllSwift(std::span<const std::byte> ent32) const
{
    Assert(m_keydata);
    Assert(ent32.size() == 32);
    std::array<std::byte, EllSwiftKey::SIZE> encoded_pubkey;
    const int success{secp256k1_ellswift_create(secp256k1_context_sign,
                                                reinterpret_cast<unsigned char*>(encoded_pubkey.data()),
                                                m_keydata->data(), reinterpret_cast<const unsigned char*>(ent32.data()))};
    Assert(success);
    return EllSwiftKey{encoded_pubkey};
}

ECDHSecret CKey::DeriveBIP324Secret(const EllSwiftKey& their, const EllSwiftKey& our, bool initiating) const
{
    Assert(m_keydata);
    ECDHSecret output;
    const EllSwiftKey& ell_a{initiating ? our : their};
    const EllSwiftKey& ell_b{initiating ? their : our};
    const int success{secp256k1_ellswift_xdh(secp256k1_context_static, reinterpret_cast<unsigned char*>(output.data()),
                                             reinterpret_cast<const unsigned char*>(ell_a.data()),
                                             reinterpret_cast<const unsigned char*>(ell_b.data()), m_keydata->data(),
                                             initiating ? 0 : 1, secp256k1_ellswift_xdh_hash_function_bip324, nullptr)};
    Assert(success);
    return output;
}

SchnorrKeyPair::SchnorrKeyPair(const CKey& key, const uint256* merkle_root)
{
    static_assert(sizeof(KeyType) == sizeof(secp256k1_keypair), "the key-pair holder must fit the library object");
    if (!key.IsValid()) return;
    m_keypair = make_secure_unique<KeyType>();
    auto* const keypair{reinterpret_cast<secp256k1_keypair*>(m_keypair->data())};
    bool success{secp256k1_keypair_create(secp256k1_context_sign, keypair, key.data()) != 0};
    if (success && merkle_root) {
        secp256k1_xonly_pubkey pubkey;
        std::array<unsigned char, XOnlyPubKey::SIZE> pubkey_bytes;
        Assert(secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, keypair));
        Assert(secp256k1_xonly_pubkey_serialize(secp256k1_context_static, pubkey_bytes.data(), &pubkey));
        // An all-zero root stands for an output without scripts: the tweak commits to the key alone.
        const uint256 tweak{XOnlyPubKey{pubkey_bytes}.TapTweakHash(merkle_root->IsNull() ? nullptr : merkle_root)};
        success = secp256k1_keypair_xonly_tweak_add(secp256k1_context_static, keypair, tweak.data()) != 0;
    }
    if (!success) m_keypair.reset();
}

bool SchnorrKeyPair::Sign(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const
{
    Assert(sig.size() == 64);
    if (!IsValid()) return false;
    const auto* const keypair{reinterpret_cast<const secp256k1_keypair*>(m_keypair->data())};
    bool ret{secp256k1_schnorrsig_sign32(secp256k1_context_sign, sig.data(), hash.data(), keypair, aux.data()) != 0};
    if (ret) {
        // Never release a signature that a memory or hardware fault corrupted.
        secp256k1_xonly_pubkey pubkey_verify;
        ret = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey_verify, nullptr, keypair) != 0;
        ret = ret && secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), hash.data(), uint256::size(),
                                                 &pubkey_verify) != 0;
    }
    if (!ret) SecureErase(sig.data(), sig.size());
    return ret;
}

CExtKey::CExtKey(const CExtPubKey& xpub, const CKey& key)
    : m_depth{xpub.m_depth}, m_parent_fingerprint{xpub.m_parent_fingerprint}, m_child_number{xpub.m_child_number},
      m_chain_code{xpub.m_chain_code}, m_key{key}
{
}

CExtKey::~CExtKey()
{
    m_key = CKey{};
    SecureErase(m_chain_code.data(), m_chain_code.size());
}

void CExtKey::SetSeed(std::span<const std::byte> seed)
{
    Assert(16 <= seed.size() && seed.size() <= 64);
    static constexpr std::string_view hash_key{"Quenta seed"};
    secure_vector<unsigned char> vout(64);
    CHmacSha512{reinterpret_cast<const unsigned char*>(hash_key.data()), hash_key.size()}
        .Write(reinterpret_cast<const unsigned char*>(seed.data()), seed.size())
        .Finalize(vout.data());
    m_key.Assign(std::span{vout.data(), 32}, true);
    std::memcpy(m_chain_code.data(), vout.data() + 32, 32);
    m_depth = 0;
    m_child_number = 0;
    m_parent_fingerprint = {};
}

std::array<unsigned char, 4> CExtKey::KeyFingerprint() const
{
    const CKeyID id{m_key.GetPubKey().GetKeyId()};
    std::array<unsigned char, 4> fingerprint;
    std::copy_n(id.begin(), fingerprint.size(), fingerprint.begin());
    return fingerprint;
}

bool CExtKey::Derive(CExtKey& out, unsigned int child_number) const
{
    if (m_depth == std::numeric_limits<unsigned char>::max()) return false;
    // The fingerprint is taken before `out` (which may be this key) changes.
    out.m_parent_fingerprint = KeyFingerprint();
    out.m_depth = m_depth + 1;
    out.m_child_number = child_number;
    return m_key.DeriveChild(out.m_key, out.m_chain_code, child_number, m_chain_code);
}

CExtPubKey CExtKey::Neuter() const
{
    CExtPubKey ret;
    ret.m_depth = m_depth;
    ret.m_parent_fingerprint = m_parent_fingerprint;
    ret.m_child_number = m_child_number;
    ret.m_pubkey = m_key.GetPubKey();
    ret.m_chain_code = m_chain_code;
    return ret;
}

void CExtKey::Encode(std::span<unsigned char, EXTKEY_ENCODED_SIZE> code) const
{
    ext_key_detail::EncodePosition(*this, code);
    code[41] = 0;
    Assert(m_key.size() == 32);
    std::copy(m_key.begin(), m_key.end(), code.begin() + 42);
}

void CExtKey::Decode(std::span<const unsigned char, EXTKEY_ENCODED_SIZE> code)
{
    const bool position_ok{ext_key_detail::DecodePosition(*this, code)};
    m_key.Assign(code.subspan(42, 32), true);
    if (!position_ok || code[41] != 0) m_key = CKey{};
}

std::optional<std::pair<CExtKey, KeyOriginRecord>> DeriveExtKeyPath(const CExtKey& root, std::span<const uint32_t> path)
{
    std::pair<CExtKey, KeyOriginRecord> result{root, {}};
    result.second.fingerprint = root.KeyFingerprint();
    result.second.path.assign(path.begin(), path.end());
    for (const uint32_t child_number : path) {
        if (!result.first.Derive(result.first, child_number)) return std::nullopt;
    }
    return result;
}

uint256 HashPubKeyAndSecret(const CPubKey& pubkey, std::span<const unsigned char> secret)
{
    return Hash(std::span{pubkey.data(), pubkey.size()}, secret);
}

void ECC_Start()
{
    Assert(secp256k1_context_sign == nullptr);
    secp256k1_context* const ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
    Assert(ctx != nullptr);
    {
        // Blinds the context's precomputed tables against side channels.
        secure_vector<unsigned char> vseed(32);
        GetRandBytes(vseed);
        const bool ret{secp256k1_context_randomize(ctx, vseed.data()) != 0};
        Assert(ret);
    }
    secp256k1_context_sign = ctx;
}

void ECC_Stop()
{
    secp256k1_context* const ctx{secp256k1_context_sign};
    secp256k1_context_sign = nullptr;
    if (ctx) secp256k1_context_destroy(ctx);
}

const secp256k1_context* ECC_GetContext()
{
    return secp256k1_context_sign;
}

bool ECC_SelfCheck()
{
    const CKey key{MakeRandomKey()};
    const CPubKey pubkey{key.GetPubKey()};
    return key.CheckPubKeyMatch(pubkey);
}
