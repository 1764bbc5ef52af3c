// Public keys of the secp256k1 curve in their three serialized forms:
//   - `CPubKey`, the 33-byte (compressed) or 65-byte ECDSA key of scripts,
//     addresses and wallets, with signature verification, key recovery and
//     non-hardened BIP32 derivation;
//   - `XOnlyPubKey`, the 32-byte BIP340 key of Schnorr signatures and taproot,
//     with the BIP341 tweak;
//   - `EllSwiftKey`, the 64-byte ElligatorSwift encoding of the BIP324
//     encrypted transport;
// and `CExtPubKey`, the BIP32 extended public key.
//
// The curve arithmetic is libsecp256k1's, always with its built-in static
// context: nothing here touches a secret or needs the signing context.
// Malformed input makes an operation return false (or nothing); violated
// preconditions (documented per function) stop the program.
//
// Thread-safety: plain values; every operation is a pure function of its
// arguments, so any number of threads may use them at once.
#ifndef QUENTA_PUBKEY_H
#define QUENTA_PUBKEY_H

#include <crypto/common.h>
#include <hash.h>
#include <serialize.h>
#include <uint256.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

/** The 20-byte key id of a public key: Hash160 of its serialized bytes. */
class CKeyID : public uint160
{
public:
    CKeyID() = default;
    explicit CKeyID(const uint160& in) : uint160{in} {}
};

/** A serialized secp256k1 public key; its first (header) byte fixes its length. */
class CPubKey
{
public:
    static constexpr unsigned int SIZE = 65;
    static constexpr unsigned int COMPRESSED_SIZE = 33;
    /** Largest DER signature (with 33-byte R and S). */
    static constexpr unsigned int SIGNATURE_SIZE = 72;
    /** Recoverable signature: header byte, then R and S. */
    static constexpr unsigned int COMPACT_SIGNATURE_SIZE = 65;

    /** Serialized length announced by a header byte: 33, 65 or 0 (invalid). */
    static constexpr unsigned int GetLen(unsigned char header)
    {
        if (header == 2 || header == 3) return COMPRESSED_SIZE;
        if (header == 4 || header == 6 || header == 7) return SIZE;
        return 0;
    }

    /** An invalid key (header 0xFF). */
    CPubKey() { Invalidate(); }

    /** A key from its serialized bytes; see Assign. */
    explicit CPubKey(std::span<const uint8_t> bytes) { Assign(bytes); }

    /** Copies the bytes when their length is the one their first byte announces; otherwise the key becomes invalid. */
    void Assign(std::span<const uint8_t> bytes)
    {
        const unsigned int len{bytes.empty() ? 0 : GetLen(bytes[0])};
        if (len != 0 && len == bytes.size()) {
            std::memcpy(m_data.data(), bytes.data(), len);
        } else {
            Invalidate();
        }
    }

    unsigned int size() const { return GetLen(m_data[0]); }
    const unsigned char* data() const { return m_data.data(); }
    const unsigned char* begin() const { return m_data.data(); }
    const unsigned char* end() const { return m_data.data() + size(); }
    const unsigned char& operator[](unsigned int pos) const { return m_data[pos]; }

    /** Valid in form: a known header. The bytes may still not be a curve point (see IsFullyValid). */
    bool IsValid() const { return size() > 0; }
    /** Valid in form and a point of the curve. */
    bool IsFullyValid() const;
    bool IsCompressed() const { return size() == COMPRESSED_SIZE; }

    /** Hash160 of the serialized bytes (an invalid key hashes the empty string). */
    CKeyID GetKeyId() const;

    /**
     * Checks a DER signature (parsed laxly, high S accepted) of a 32-byte hash.
     * False for an invalid key or an unparsable signature.
     */
    bool Verify(const uint256& hash, std::span<const unsigned char> sig) const;

    /** Whether a laxly parsed DER signature has a low S; false when it does not parse. */
    static bool IsLowS(std::span<const unsigned char> sig);

    /**
     * Sets this key from a 65-byte recoverable signature of a hash: header
     * 27..30 gives an uncompressed key, 31..34 a compressed one. False (key
     * unchanged) for any other length or when no key can be recovered.
     */
    bool RecoverFromSignature(const uint256& hash, std::span<const unsigned char> sig);

    /** Re-serializes the key uncompressed (header 0x04) in place; false when it does not parse. */
    bool MakeUncompressed();

    /**
     * Non-hardened BIP32 child derivation. Requires a valid compressed key and
     * a child number below 2^31 (hardened children need the private key).
     * False when the child is invalid (BIP32 says to skip that number). The
     * child chain code, and the tweak when asked for, are written either way.
     */
    bool DeriveChild(CPubKey& child, ChainCode& child_cc, unsigned int child_number, const ChainCode& cc,
                     uint256* tweak_out = nullptr) const;

    /** Equal when header and serialized bytes are equal. */
    friend bool operator==(const CPubKey& a, const CPubKey& b)
    {
        return a.m_data[0] == b.m_data[0] && std::memcmp(a.m_data.data(), b.m_data.data(), a.size()) == 0;
    }
    /** Ordered by header byte first, then bytewise over the serialized length. */
    friend bool operator<(const CPubKey& a, const CPubKey& b)
    {
        return a.m_data[0] < b.m_data[0] ||
               (a.m_data[0] == b.m_data[0] && std::memcmp(a.m_data.data(), b.m_data.data(), a.size()) < 0);
    }
    friend bool operator>(const CPubKey& a, const CPubKey& b) { return b < a; }
    friend bool operator<=(const CPubKey& a, const CPubKey& b) { return !(b < a); }
    friend bool operator>=(const CPubKey& a, const CPubKey& b) { return !(a < b); }

    /** A CompactSize length, then the bytes. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteSizedBytes(s, std::span{m_data.data(), size()});
    }

    /** A length above 65 is skipped; a length that does not match the header leaves the key invalid. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const uint64_t len{ReadCompactSize(s)};
        if (len <= SIZE) {
            s.read(std::as_writable_bytes(std::span{m_data.data(), static_cast<size_t>(len)}));
            if (len != size()) Invalidate();
        } else {
            s.ignore(static_cast<size_t>(len));
            Invalidate();
        }
    }

private:
    void Invalidate() { m_data[0] = 0xFF; }

    /** Only the first size() bytes are meaningful. */
    std::array<unsigned char, SIZE> m_data{};
};

/** A 32-byte x-only public key (BIP340): the x coordinate of the point with even y. */
class XOnlyPubKey
{
public:
    static constexpr size_t SIZE = 32;

    /** The null key (all zero); not a point. */
    XOnlyPubKey() = default;
    /** Exactly 32 bytes; no curve check. */
    explicit XOnlyPubKey(std::span<const unsigned char> bytes) : m_keydata{bytes} {}
    /** Bytes 1 to 32 of a serialized key (its x coordinate). */
    explicit XOnlyPubKey(const CPubKey& pubkey) : m_keydata{std::span{pubkey.data() + 1, SIZE}} {}

    bool IsNull() const { return m_keydata.IsNull(); }
    /** Whether the bytes are the x coordinate of a curve point. */
    bool IsFullyValid() const;

    /** BIP340 verification of a 64-byte signature (any other size stops the program) of a 32-byte message. */
    bool VerifySchnorr(const uint256& msg, std::span<const unsigned char> sig) const;

    /** The BIP341 tweak: tagged hash "TapTweak" of the key, followed by the merkle root when given. */
    uint256 TapTweakHash(const uint256* merkle_root) const;

    /**
     * Whether this key, with this y parity, is `internal` tweaked by the
     * BIP341 tweak of (internal, merkle_root). False when `internal` is not a
     * point.
     */
    bool CheckTapTweak(const XOnlyPubKey& internal, const uint256& merkle_root, bool parity) const;

    /** The taproot output key of this internal key and its y parity, or nothing when the key is not a point. */
    std::optional<std::pair<XOnlyPubKey, bool>> ApplyTapTweak(const uint256* merkle_root) const;

    /** The compressed key with even y (header 0x02). */
    CPubKey ToEvenPubKey() const;
    /** Both compressed keys with this x: header 0x02 first, then 0x03. */
    std::vector<CPubKey> BothFullKeys() const;
    /** The key ids of BothFullKeys, in the same order: wallets index keys by the id of the full key. */
    std::vector<CKeyID> GetKeyIDs() const;

    const unsigned char* data() const { return m_keydata.data(); }
    static constexpr size_t size() { return SIZE; }
    const unsigned char* begin() const { return m_keydata.begin(); }
    const unsigned char* end() const { return m_keydata.end(); }

    friend bool operator==(const XOnlyPubKey& a, const XOnlyPubKey& b) = default;
    friend std::strong_ordering operator<=>(const XOnlyPubKey& a, const XOnlyPubKey& b) = default;

    /** The 32 bytes, with no length prefix. */
    SERIALIZE_METHODS(XOnlyPubKey, obj) { READWRITE(obj.m_keydata); }

private:
    uint256 m_keydata;
};

/** A 64-byte ElligatorSwift encoding of a public key (BIP324). */
class EllSwiftKey
{
public:
    static constexpr size_t SIZE = 64;

    EllSwiftKey() = default;
    /** Exactly 64 bytes; any other length stops the program. */
    explicit EllSwiftKey(std::span<const std::byte> ellswift);

    /** The encoded point (every 64-byte string encodes one), compressed. */
    CPubKey Decode() const;

    const std::byte* data() const { return m_pubkey.data(); }
    static constexpr size_t size() { return SIZE; }

    friend bool operator==(const EllSwiftKey& a, const EllSwiftKey& b) = default;

private:
    std::array<std::byte, SIZE> m_pubkey{};
};

/** Length of a BIP32 extended key without version bytes. */
inline constexpr size_t EXTKEY_ENCODED_SIZE{74};
/** Length of a BIP32 extended key with its 4 version bytes. */
inline constexpr size_t EXTKEY_VERSIONED_SIZE{78};

namespace ext_key_detail {
/** Bytes 0-40 of both extended key encodings: depth, parent fingerprint, child number (big-endian), chain code. */
template <typename ExtKey>
void EncodePosition(const ExtKey& key, std::span<unsigned char, EXTKEY_ENCODED_SIZE> code)
{
    code[0] = key.m_depth;
    std::copy(key.m_parent_fingerprint.begin(), key.m_parent_fingerprint.end(), code.begin() + 1);
    WriteBE32(code.data() + 5, key.m_child_number);
    std::copy(key.m_chain_code.begin(), key.m_chain_code.end(), code.begin() + 9);
}

/** Reads those bytes back; false when a depth of 0 (a master key) comes with a parent fingerprint or child number. */
template <typename ExtKey>
bool DecodePosition(ExtKey& key, std::span<const unsigned char, EXTKEY_ENCODED_SIZE> code)
{
    key.m_depth = code[0];
    std::copy_n(code.begin() + 1, 4, key.m_parent_fingerprint.begin());
    key.m_child_number = ReadBE32(code.data() + 5);
    std::copy_n(code.begin() + 9, 32, key.m_chain_code.begin());
    return key.m_depth != 0 || (key.m_child_number == 0 && key.m_parent_fingerprint == std::array<unsigned char, 4>{});
}
} // namespace ext_key_detail

/** A BIP32 extended public key. Its chain code is wiped when it is destroyed. */
struct CExtPubKey {
    /** Only read and written by the versioned encoding; zero unless decoded or set. */
    std::array<unsigned char, 4> m_version{};
    unsigned char m_depth{0};
    std::array<unsigned char, 4> m_parent_fingerprint{};
    unsigned int m_child_number{0};
    ChainCode m_chain_code;
    CPubKey m_pubkey;

    CExtPubKey() = default;
    CExtPubKey(const CExtPubKey&) = default;
    CExtPubKey(CExtPubKey&&) = default;
    CExtPubKey& operator=(const CExtPubKey&) = default;
    CExtPubKey& operator=(CExtPubKey&&) = default;
    ~CExtPubKey();

    /** Depth, fingerprint, child number (big-endian), chain code, compressed key; the key must be compressed. */
    void Encode(std::span<unsigned char, EXTKEY_ENCODED_SIZE> code) const;
    /**
     * Never fails outright: the public key is left invalid unless it is a
     * fully valid compressed key and a depth of 0 comes with zero fingerprint
     * and child number.
     */
    void Decode(std::span<const unsigned char, EXTKEY_ENCODED_SIZE> code);
    void EncodeWithVersion(std::span<unsigned char, EXTKEY_VERSIONED_SIZE> code) const;
    void DecodeWithVersion(std::span<const unsigned char, EXTKEY_VERSIONED_SIZE> code);

    /**
     * Non-hardened child derivation (a hardened number stops the program).
     * False at depth 255 or for an invalid child; `tweak_out` receives the
     * scalar that was added to the key.
     */
    bool Derive(CExtPubKey& out, unsigned int child_number, uint256* tweak_out = nullptr) const;

    /** Equal, and ordered, by public key and then chain code. */
    friend bool operator==(const CExtPubKey& a, const CExtPubKey& b)
    {
        return a.m_pubkey == b.m_pubkey && a.m_chain_code == b.m_chain_code;
    }
    friend bool operator<(const CExtPubKey& a, const CExtPubKey& b)
    {
        if (a.m_pubkey < b.m_pubkey) return true;
        if (b.m_pubkey < a.m_pubkey) return false;
        return a.m_chain_code < b.m_chain_code;
    }
};

#endif // QUENTA_PUBKEY_H
