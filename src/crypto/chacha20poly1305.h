// Authenticated encryption with ChaCha20-Poly1305 (RFC 8439), in two forms:
//  - `ChaCha20Poly1305Aead`: the RFC construction with a caller-chosen nonce;
//    the plaintext may be given in two parts that are encrypted as one
//    consecutive message.
//  - `RekeyingChaCha20Poly1305Aead`: the forward-secure AEAD of BIP324, whose
//    nonce comes from packet counters and whose key is replaced from its own
//    keystream after a fixed number of packets.
//
// Nothing allocates; tag checks run in constant time; a failed open writes
// no output.
//
// Thread-safety: none; an object belongs to one direction of one connection.
#ifndef QUENTA_CRYPTO_CHACHA20POLY1305_H
#define QUENTA_CRYPTO_CHACHA20POLY1305_H

#include <crypto/chacha20.h>
#include <crypto/poly1305.h>

#include <cstddef>
#include <cstdint>
#include <span>

class ChaCha20Poly1305Aead
{
public:
    static constexpr unsigned KEYLEN{32};
    /** Bytes a ciphertext is longer than its plaintext: the tag. */
    static constexpr unsigned EXPANSION{Poly1305Mac::TAGLEN};

    /** Requires a KEYLEN-byte key. */
    explicit ChaCha20Poly1305Aead(std::span<const std::byte> key);

    ChaCha20Poly1305Aead(const ChaCha20Poly1305Aead&) = delete;
    ChaCha20Poly1305Aead& operator=(const ChaCha20Poly1305Aead&) = delete;

    void LoadKey(std::span<const std::byte> key);

    /**
     * Encrypts plain1 followed by plain2 into `cipher` and appends the tag;
     * requires cipher.size() == plain1.size() + plain2.size() + EXPANSION.
     */
    void Seal(std::span<const std::byte> plain1, std::span<const std::byte> plain2, std::span<const std::byte> aad,
              ChaCha20Nonce nonce, std::span<std::byte> cipher);

    /**
     * Checks the tag and, when it is right, decrypts into plain1 then plain2
     * (requires the same size relation as Seal). Returns false on a wrong tag
     * and then leaves both outputs untouched.
     */
    [[nodiscard]] bool Open(std::span<const std::byte> cipher, std::span<const std::byte> aad, ChaCha20Nonce nonce,
                            std::span<std::byte> plain1, std::span<std::byte> plain2);

    /** Fills `keystream` with the keystream of `nonce` from block 1 (the stream that encrypts). */
    void Keystream(ChaCha20Nonce nonce, std::span<std::byte> keystream);

private:
    ChaCha20 m_chacha20;
};

class RekeyingChaCha20Poly1305Aead
{
public:
    static constexpr unsigned KEYLEN{ChaCha20Poly1305Aead::KEYLEN};
    static constexpr unsigned EXPANSION{ChaCha20Poly1305Aead::EXPANSION};

    RekeyingChaCha20Poly1305Aead(std::span<const std::byte> key, uint32_t rekey_interval);

    RekeyingChaCha20Poly1305Aead(const RekeyingChaCha20Poly1305Aead&) = delete;
    RekeyingChaCha20Poly1305Aead& operator=(const RekeyingChaCha20Poly1305Aead&) = delete;

    /** Seals the next packet (sizes as for ChaCha20Poly1305Aead::Seal). */
    void Seal(std::span<const std::byte> plain1, std::span<const std::byte> plain2, std::span<const std::byte> aad,
              std::span<std::byte> cipher);

    /**
     * Opens the next packet. The packet counts whether or not its tag was
     * right: after a failure the next call uses the next nonce.
     */
    [[nodiscard]] bool Open(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                            std::span<std::byte> plain1, std::span<std::byte> plain2);

private:
    void AdvancePacket();
    void Rekey();

    ChaCha20Poly1305Aead m_aead;
    const uint32_t m_rekey_interval;
    uint32_t m_packet_counter{0};
    uint64_t m_rekey_counter{0};
};

#endif // QUENTA_CRYPTO_CHACHA20POLY1305_H
