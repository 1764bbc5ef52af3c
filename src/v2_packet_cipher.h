// The packet cipher of the encrypted transport (BIP324) for one connection.
//
// After both sides have exchanged 64-byte ElligatorSwift public keys, each
// derives the same shared secret and from it four ciphers, two garbage
// terminators and a session id. Every packet is then a 3-byte length under a
// rekeying stream cipher, followed by a header byte and the contents under a
// rekeying ChaCha20-Poly1305. The cipher only transforms bytes: framing,
// buffering and sending belong to the transport that owns it.
//
// Thread-safety: no lock of its own. DeriveKeys needs exclusive access; after
// it, the send operation (EncryptPacket) and the two receive operations
// (DecryptPacketLength, DecryptPacket) touch disjoint state, so one sending
// and one receiving thread may use the object at the same time.
#ifndef QUENTA_V2_PACKET_CIPHER_H
#define QUENTA_V2_PACKET_CIPHER_H

#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <kernel/chainparams.h>
#include <key.h>
#include <pubkey.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

class V2PacketCipher
{
public:
    /** The encrypted length field at the start of each packet. */
    static constexpr unsigned LENGTH_LEN{3};
    /** The header byte in front of the contents, inside the authenticated part. */
    static constexpr unsigned PACKET_HEADER_LEN{1};
    /** Packet size minus contents size. */
    static constexpr unsigned EXPANSION{LENGTH_LEN + PACKET_HEADER_LEN + RekeyingChaCha20Poly1305Aead::EXPANSION};
    /** Operations after which each of the four ciphers changes its key. */
    static constexpr uint32_t REKEY_PERIOD{224};
    static constexpr unsigned TERMINATOR_LEN{16};
    static constexpr unsigned SESSION_ID_LEN{32};
    /** Header bit of a decoy packet the receiver discards. */
    static constexpr std::byte IGNORE_FLAG{0x80};

    using Terminator = std::array<std::byte, TERMINATOR_LEN>;
    using SessionIdBytes = std::array<std::byte, SESSION_ID_LEN>;

    /** Our key (copied into locked memory; may throw std::bad_alloc) with its encoding randomised by 32 bytes of entropy. */
    V2PacketCipher(const CKey& key, std::span<const std::byte> ent32);
    /** Our key with a ready-made encoding of its public key. */
    V2PacketCipher(const CKey& key, const EllSwiftKey& our_pubkey);

    V2PacketCipher(const V2PacketCipher&) = delete;
    V2PacketCipher& operator=(const V2PacketCipher&) = delete;

    /**
     * Sets up the ciphers, terminators and session id from the peer's public
     * key. `initiator` is true on the side that opened the connection;
     * `magic` (the chain's message start) enters the key derivation, so peers
     * of different chains cannot talk. `decrypt_own` makes the object decrypt
     * its own packets (tests only). Our private key is released afterwards.
     * Call once.
     */
    void DeriveKeys(const EllSwiftKey& their_pubkey, bool initiator, bool decrypt_own, const MessageStartChars& magic);

    /**
     * Writes the packet of `contents` into `output`, which must be exactly contents.size() + EXPANSION bytes.
     * The contents may already lie where they go, at offset LENGTH_LEN + PACKET_HEADER_LEN of `output`
     * (encryption in place); any other overlap is not allowed.
     */
    void EncryptPacket(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                       std::span<std::byte> output);

    /** The contents length announced by the next packet's LENGTH_LEN bytes. */
    uint32_t DecryptPacketLength(std::span<const std::byte> input);

    /**
     * Authenticates and decrypts the rest of a packet (header, contents,
     * tag) into `contents`, which must be exactly input.size() + LENGTH_LEN -
     * EXPANSION bytes. `contents` may be the ciphertext's own place, from
     * offset PACKET_HEADER_LEN of `input` (decryption in place). False on a
     * wrong tag, leaving `ignore` and `contents` untouched; the receive count
     * advances either way.
     */
    [[nodiscard]] bool DecryptPacket(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                                     std::span<std::byte> contents);

    std::span<const std::byte> OurPublicKey() const noexcept { return {m_our_pubkey.data(), EllSwiftKey::size()}; }
    /** Meaningful only after DeriveKeys. */
    const SessionIdBytes& SessionId() const noexcept { return m_session_id; }
    const Terminator& SendTerminator() const noexcept { return m_send_terminator; }
    const Terminator& ReceiveTerminator() const noexcept { return m_recv_terminator; }
    /** Whether our private key is still held (until DeriveKeys). */
    bool HoldsPrivateKey() const noexcept { return m_our_key.IsValid(); }

private:
    std::optional<RekeyingChaCha20> m_send_length_cipher;
    std::optional<RekeyingChaCha20> m_recv_length_cipher;
    std::optional<RekeyingChaCha20Poly1305Aead> m_send_packet_cipher;
    std::optional<RekeyingChaCha20Poly1305Aead> m_recv_packet_cipher;
    CKey m_our_key;
    EllSwiftKey m_our_pubkey;
    SessionIdBytes m_session_id{};
    Terminator m_send_terminator{};
    Terminator m_recv_terminator{};
};

#endif // QUENTA_V2_PACKET_CIPHER_H
