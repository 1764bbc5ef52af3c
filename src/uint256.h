// Opaque fixed-width byte strings: `uint256` (32 bytes) for block and
// transaction ids and Merkle roots, `uint160` (20 bytes) for key and script
// hashes.
//
// A blob has no numeric meaning: it orders by its bytes from byte 0 upward
// (memcmp order), and its text form is hexadecimal from the last byte to the
// first (the "display order" of hashes). Numbers live in arith_uint256.
// Thread-safety: plain values; concurrent reads of one value are safe.
#ifndef QUENTA_UINT256_H
#define QUENTA_UINT256_H

#include <crypto/common.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

template <unsigned int BITS>
class base_blob
{
protected:
    static constexpr int WIDTH = BITS / 8;
    static_assert(BITS % 8 == 0, "a blob is a whole number of bytes");
    std::array<uint8_t, WIDTH> m_data;

public:
    /** All bytes zero. */
    constexpr base_blob() : m_data() {}

    /** Copies exactly WIDTH bytes; any other length is a programming error. */
    explicit base_blob(std::span<const unsigned char> vch);

    constexpr bool IsNull() const
    {
        return std::all_of(m_data.begin(), m_data.end(), [](uint8_t b) { return b == 0; });
    }

    constexpr void SetNull() { m_data.fill(0); }

    /** Three-way comparison of the bytes as unsigned values from byte 0 upward: -1, 0 or +1. */
    int Compare(const base_blob& other) const
    {
        const int c{std::memcmp(m_data.data(), other.m_data.data(), WIDTH)};
        return (c > 0) - (c < 0);
    }

    friend bool operator==(const base_blob& a, const base_blob& b) { return a.Compare(b) == 0; }
    friend std::strong_ordering operator<=>(const base_blob& a, const base_blob& b) { return a.Compare(b) <=> 0; }

    /** Lower-case hexadecimal, two digits per byte, from the last byte to the first. */
    std::string GetHex() const;
    std::string ToString() const { return GetHex(); }

    /**
     * Parses exactly 2*WIDTH hexadecimal digits (either case) in display order:
     * the last two digits become byte 0. Anything else gives no value.
     */
    static std::optional<base_blob> FromHex(std::string_view text);

    /**
     * The lenient form for values a user types: leading zeros may be left out
     * and a lower-case "0x" prefix may be added; the rest must be hex digits.
     */
    static std::optional<base_blob> FromHexPadded(std::string_view text);

    constexpr unsigned char* data() { return m_data.data(); }
    constexpr const unsigned char* data() const { return m_data.data(); }
    constexpr unsigned char* begin() { return m_data.data(); }
    constexpr const unsigned char* begin() const { return m_data.data(); }
    constexpr unsigned char* end() { return m_data.data() + WIDTH; }
    constexpr const unsigned char* end() const { return m_data.data() + WIDTH; }
    static constexpr unsigned int size() { return WIDTH; }

    /** Bytes 8*pos .. 8*pos+7 as a little-endian number; pos 0 is the blob's cheap hash. */
    uint64_t GetUint64(int pos) const { return ReadLE64(m_data.data() + pos * 8); }

    /** Serialized as its bytes in order, with no length prefix. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{m_data}));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s.read(std::as_writable_bytes(std::span{m_data}));
    }
};

/** 160-bit opaque blob (key ids, script hashes). */
class uint160 : public base_blob<160>
{
public:
    constexpr uint160() = default;
    constexpr uint160(const base_blob<160>& b) : base_blob<160>(b) {}
    explicit uint160(std::span<const unsigned char> vch) : base_blob<160>(vch) {}

    static std::optional<uint160> FromHex(std::string_view text);
    static std::optional<uint160> FromHexPadded(std::string_view text);
};

/** 256-bit opaque blob (block and transaction ids, Merkle roots). */
class uint256 : public base_blob<256>
{
public:
    constexpr uint256() = default;
    constexpr uint256(const base_blob<256>& b) : base_blob<256>(b) {}
    explicit uint256(std::span<const unsigned char> vch) : base_blob<256>(vch) {}

    static std::optional<uint256> FromHex(std::string_view text);
    static std::optional<uint256> FromHexPadded(std::string_view text);
};

#endif // QUENTA_UINT256_H
