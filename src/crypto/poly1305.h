// The Poly1305 one-time authenticator of RFC 8439.
//
// A key must authenticate one message only; the AEADs derive a fresh key per
// message from the cipher.
//
// Thread-safety: none; an object belongs to one owner.
#ifndef QUENTA_CRYPTO_POLY1305_H
#define QUENTA_CRYPTO_POLY1305_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

class Poly1305Mac
{
public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned TAGLEN{16};

    /** Requires a KEYLEN-byte one-time key. */
    explicit Poly1305Mac(std::span<const std::byte> key);
    ~Poly1305Mac();

    Poly1305Mac(const Poly1305Mac&) = delete;
    Poly1305Mac& operator=(const Poly1305Mac&) = delete;

    /** Absorbs message bytes; whole blocks are read straight from `msg`. */
    Poly1305Mac& Write(std::span<const std::byte> msg);

    /** Writes the TAGLEN-byte tag (the span must be exactly that long) and wipes the key state. */
    void Finalize(std::span<std::byte> out);

private:
    /** Processes whole 16-byte blocks; the final padded block carries no 2^128 term. */
    void Blocks(const unsigned char* msg, std::size_t bytes);
    /** Erases the key, the accumulator and the buffered bytes (once: Finalize or the destructor). */
    void Wipe();

    /** Clamped multiplier r, accumulator h and the key's second half s, in 64-bit words. */
    std::array<uint64_t, 2> m_r;
    std::array<uint64_t, 3> m_h{};
    std::array<uint64_t, 2> m_s;
    std::size_t m_buffered{0};
    std::array<unsigned char, 16> m_buffer;
    bool m_final{false};
    /** r^1 .. r^8 for the bulk routine, computed on its first use (m_have_powers). */
    std::array<std::array<uint64_t, 3>, 8> m_r_powers;
    bool m_have_powers{false};
    bool m_wiped{false};
};

#endif // QUENTA_CRYPTO_POLY1305_H
