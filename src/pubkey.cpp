#include <pubkey.h>

#include <util/check.h>
#include <util/cleanse.h>

#include <secp256k1.h>
#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <limits>

namespace {

/**
 * Start-up of the module, before any thread runs: the library checks itself;
 * a failure stops the process through the library's error handler.
 */
struct LibrarySelfTest {
    LibrarySelfTest() { secp256k1_selftest(); }
};
const LibrarySelfTest g_library_self_test;

/** Built once at start-up; every tweak hash starts from a copy. */
const HashWriter g_tap_tweak_writer{TaggedHash("TapTweak")};

/**
 * Parses a DER-like ECDSA signature as historical transactions encode them:
 * BER length forms, padding and trailing bytes are tolerated. False only when
 * the structure up to S cannot be read; R or S that do not fit below the group
 * order give a well-formed signature that never verifies (all zero).
 */
bool ParseDerSignatureLax(secp256k1_ecdsa_signature* sig, const unsigned char* input, size_t inputlen)
{
    std::array<unsigned char, 64> tmpsig{};

    // Start from a signature that is well formed but never verifies.
    secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig.data());

    size_t pos{0};
    // Sequence tag and length; the length itself is not checked.
    if (pos == inputlen || input[pos] != 0x30) return false;
    pos++;
    if (pos == inputlen) return false;
    size_t lenbyte{input[pos++]};
    if (lenbyte & 0x80) {
        lenbyte -= 0x80;
        if (lenbyte > inputlen - pos) return false;
        pos += lenbyte;
    }

    // One integer: tag 0x02, a short or long form length, then the value.
    const auto read_integer = [&](size_t& value_pos, size_t& value_len) {
        if (pos == inputlen || input[pos] != 0x02) return false;
        pos++;
        if (pos == inputlen) return false;
        size_t len{input[pos++]};
        if (len & 0x80) {
            size_t count{len - 0x80};
            if (count > inputlen - pos) return false;
            while (count > 0 && input[pos] == 0) {
                pos++;
                count--;
            }
            if (count >= 4) return false;
            len = 0;
            for (; count > 0; count--) len = (len << 8) + input[pos++];
        }
        if (len > inputlen - pos) return false;
        value_pos = pos;
        value_len = len;
        pos += len;
        return true;
    };
    size_t rpos, rlen, spos, slen;
    if (!read_integer(rpos, rlen)) return false;
    if (!read_integer(spos, slen)) return false;
    // Bytes after S are ignored.

    // Strip leading zeros, then copy right-aligned into the compact form; false when more than 32 bytes remain.
    const auto place = [&](size_t value_pos, size_t value_len, unsigned char* out32) {
        while (value_len > 0 && input[value_pos] == 0) {
            value_len--;
            value_pos++;
        }
        if (value_len > 32) return false;
        std::copy_n(input + value_pos, value_len, out32 + 32 - value_len);
        return true;
    };
    bool overflow{!place(rpos, rlen, tmpsig.data()) || !place(spos, slen, tmpsig.data() + 32)};
    if (!overflow) {
        overflow = !secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig.data());
    }
    if (overflow) {
        tmpsig.fill(0);
        secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig.data());
    }
    return true;
}

/** The serialized form of a point. */
CPubKey SerializePoint(const secp256k1_pubkey& point, bool compressed)
{
    std::array<unsigned char, CPubKey::SIZE> bytes;
    size_t len{bytes.size()};
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, bytes.data(), &len, &point,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    return CPubKey{std::span{bytes.data(), len}};
}

} // namespace

bool CPubKey::IsFullyValid() const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, data(), size());
}

CKeyID CPubKey::GetKeyId() const
{
    return CKeyID{Hash160(std::span{data(), size()})};
}

bool CPubKey::Verify(const uint256& hash, std::span<const unsigned char> sig_bytes) const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, data(), size())) return false;
    if (!ParseDerSignatureLax(&sig, sig_bytes.data(), sig_bytes.size())) return false;
    // The library verifies only low-S signatures; a high S is accepted here by
    // checking its low twin.
    secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
    return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash.data(), &pubkey);
}

bool CPubKey::IsLowS(std::span<const unsigned char> sig_bytes)
{
    secp256k1_ecdsa_signature sig;
    if (!ParseDerSignatureLax(&sig, sig_bytes.data(), sig_bytes.size())) return false;
    return !secp256k1_ecdsa_signature_normalize(secp256k1_context_static, nullptr, &sig);
}

bool CPubKey::RecoverFromSignature(const uint256& hash, std::span<const unsigned char> sig_bytes)
{
    if (sig_bytes.size() != COMPACT_SIGNATURE_SIZE) return false;
    const int recid{(sig_bytes[0] - 27) & 3};
    const bool compressed{((sig_bytes[0] - 27) & 4) != 0};
    secp256k1_pubkey pubkey;
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1_context_static, &sig, &sig_bytes[1], recid)) {
        return false;
    }
    if (!secp256k1_ecdsa_recover(secp256k1_context_static, &pubkey, &sig, hash.data())) return false;
    *this = SerializePoint(pubkey, compressed);
    return true;
}

bool CPubKey::MakeUncompressed()
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, data(), size())) return false;
    *this = SerializePoint(pubkey, false);
    return true;
}

bool CPubKey::DeriveChild(CPubKey& child, ChainCode& child_cc, unsigned int nChild, const ChainCode& cc,
                          uint256* tweak_out) const
{
    Assert(IsValid());
    Assert((nChild >> 31) == 0);
    Assert(size() == COMPRESSED_SIZE);
    std::array<unsigned char, 64> out;
    Bip32ChildHash(cc, nChild, m_data[0], std::span<const unsigned char, 32>{m_data.data() + 1, 32}, out);
    std::memcpy(child_cc.data(), out.data() + 32, 32);
    if (tweak_out) std::memcpy(tweak_out->data(), out.data(), 32);
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, data(), size())) return false;
    if (!secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &pubkey, out.data())) return false;
    child = SerializePoint(pubkey, true);
    return true;
}

bool XOnlyPubKey::IsFullyValid() const
{
    secp256k1_xonly_pubkey pubkey;
    return secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.data());
}

bool XOnlyPubKey::VerifySchnorr(const uint256& msg, std::span<const unsigned char> sigbytes) const
{
    Assert(sigbytes.size() == 64);
    secp256k1_xonly_pubkey pubkey;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.data())) return false;
    return secp256k1_schnorrsig_verify(secp256k1_context_static, sigbytes.data(), msg.data(), uint256::size(), &pubkey);
}

uint256 XOnlyPubKey::TapTweakHash(const uint256* merkle_root) const
{
    HashWriter hasher{g_tap_tweak_writer};
    hasher << m_keydata;
    if (merkle_root) hasher << *merkle_root;
    return hasher.GetSHA256();
}

bool XOnlyPubKey::CheckTapTweak(const XOnlyPubKey& internal, const uint256& merkle_root, bool parity) const
{
    secp256k1_xonly_pubkey internal_key;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &internal_key, internal.data())) return false;
    const uint256 tweak{internal.TapTweakHash(&merkle_root)};
    return secp256k1_xonly_pubkey_tweak_add_check(secp256k1_context_static, m_keydata.data(), parity, &internal_key,
                                                  tweak.data());
}

std::optional<std::pair<XOnlyPubKey, bool>> XOnlyPubKey::ApplyTapTweak(const uint256* merkle_root) const
{
    secp256k1_xonly_pubkey base_point;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &base_point, data())) return std::nullopt;
    secp256k1_pubkey out;
    const uint256 tweak{TapTweakHash(merkle_root)};
    if (!secp256k1_xonly_pubkey_tweak_add(secp256k1_context_static, &out, &base_point, tweak.data())) return std::nullopt;
    int parity{-1};
    secp256k1_xonly_pubkey out_xonly;
    if (!secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &out_xonly, &parity, &out)) return std::nullopt;
    Assert(parity == 0 || parity == 1);
    std::array<unsigned char, SIZE> out_bytes;
    secp256k1_xonly_pubkey_serialize(secp256k1_context_static, out_bytes.data(), &out_xonly);
    return std::make_pair(XOnlyPubKey{out_bytes}, parity == 1);
}

CPubKey XOnlyPubKey::ToEvenPubKey() const
{
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> bytes;
    bytes[0] = 0x02;
    std::copy(begin(), end(), bytes.begin() + 1);
    return CPubKey{bytes};
}

std::vector<CPubKey> XOnlyPubKey::BothFullKeys() const
{
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> bytes;
    std::copy(begin(), end(), bytes.begin() + 1);
    bytes[0] = 0x02;
    const CPubKey even{bytes};
    bytes[0] = 0x03;
    return {even, CPubKey{bytes}};
}

std::vector<CKeyID> XOnlyPubKey::GetKeyIDs() const
{
    std::vector<CKeyID> ids;
    for (const CPubKey& key : BothFullKeys()) ids.push_back(key.GetKeyId());
    return ids;
}

EllSwiftKey::EllSwiftKey(std::span<const std::byte> ellswift)
{
    Assert(ellswift.size() == SIZE);
    std::copy(ellswift.begin(), ellswift.end(), m_pubkey.begin());
}

CPubKey EllSwiftKey::Decode() const
{
    secp256k1_pubkey pubkey;
    // Every 64-byte string decodes to a point.
    secp256k1_ellswift_decode(secp256k1_context_static, &pubkey, reinterpret_cast<const unsigned char*>(m_pubkey.data()));
    return SerializePoint(pubkey, true);
}

CExtPubKey::~CExtPubKey()
{
    SecureErase(m_chain_code.data(), m_chain_code.size());
}

void CExtPubKey::Encode(std::span<unsigned char, EXTKEY_ENCODED_SIZE> code) const
{
    ext_key_detail::EncodePosition(*this, code);
    Assert(m_pubkey.size() == CPubKey::COMPRESSED_SIZE);
    std::copy(m_pubkey.begin(), m_pubkey.end(), code.begin() + 41);
}

void CExtPubKey::Decode(std::span<const unsigned char, EXTKEY_ENCODED_SIZE> code)
{
    const bool position_ok{ext_key_detail::DecodePosition(*this, code)};
    m_pubkey.Assign(code.subspan(41, CPubKey::COMPRESSED_SIZE));
    if (!position_ok || !m_pubkey.IsFullyValid()) m_pubkey = CPubKey{};
}

void CExtPubKey::EncodeWithVersion(std::span<unsigned char, EXTKEY_VERSIONED_SIZE> code) const
{
    std::copy(m_version.begin(), m_version.end(), code.begin());
    Encode(code.subspan<4, EXTKEY_ENCODED_SIZE>());
}

void CExtPubKey::DecodeWithVersion(std::span<const unsigned char, EXTKEY_VERSIONED_SIZE> code)
{
    std::copy_n(code.begin(), 4, m_version.begin());
    Decode(code.subspan<4, EXTKEY_ENCODED_SIZE>());
}

bool CExtPubKey::Derive(CExtPubKey& out, unsigned int child_number, uint256* tweak_out) const
{
    if (m_depth == std::numeric_limits<unsigned char>::max()) return false;
    // Everything read from this key is read before `out` (which may be this key) is written.
    const CKeyID id{m_pubkey.GetKeyId()};
    out.m_depth = m_depth + 1;
    std::copy_n(id.begin(), 4, out.m_parent_fingerprint.begin());
    out.m_child_number = child_number;
    return m_pubkey.DeriveChild(out.m_pubkey, out.m_chain_code, child_number, m_chain_code, tweak_out);
}
