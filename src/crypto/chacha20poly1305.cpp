#include <crypto/chacha20poly1305.h>

#include <crypto/common.h>
#include <util/check.h>
#include <util/cleanse.h>

#include <array>

namespace {
/**
 * The RFC 8439 tag over aad and ciphertext, for a cipher standing at block 0
 * of the nonce; leaves the cipher at block 1.
 */
void ComputePolyTag(ChaCha20& chacha20, std::span<const std::byte> aad, std::span<const std::byte> cipher,
                    std::span<std::byte> tag)
{
    static constexpr std::byte PADDING[16]{};

    // Only the first half of block 0 keys the authenticator; drawing the
    // whole block moves the cipher on to block 1.
    std::array<std::byte, 64> first_block;
    chacha20.Keystream(first_block);
    Poly1305Mac poly1305{std::span{first_block}.first(Poly1305Mac::KEYLEN)};
    SecureErase(first_block.data(), first_block.size());

    poly1305.Write(aad).Write(std::span{PADDING}.first((16 - aad.size() % 16) % 16));
    poly1305.Write(cipher).Write(std::span{PADDING}.first((16 - cipher.size() % 16) % 16));
    std::byte lengths[16];
    WriteLE64(reinterpret_cast<unsigned char*>(lengths), aad.size());
    WriteLE64(reinterpret_cast<unsigned char*>(lengths) + 8, cipher.size());
    poly1305.Write(lengths);
    poly1305.Finalize(tag);
}
} // namespace

ChaCha20Poly1305Aead::ChaCha20Poly1305Aead(std::span<const std::byte> key) : m_chacha20{key} {}

void ChaCha20Poly1305Aead::LoadKey(std::span<const std::byte> key)
{
    m_chacha20.LoadKey(key);
}

void ChaCha20Poly1305Aead::Seal(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                std::span<const std::byte> aad, ChaCha20Nonce nonce, std::span<std::byte> cipher)
{
    Assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);

    m_chacha20.SetPosition(nonce, 1);
    m_chacha20.Apply(plain1, cipher.first(plain1.size()));
    m_chacha20.Apply(plain2, cipher.subspan(plain1.size(), plain2.size()));

    m_chacha20.SetPosition(nonce, 0);
    ComputePolyTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), cipher.last(EXPANSION));
}

bool ChaCha20Poly1305Aead::Open(std::span<const std::byte> cipher, std::span<const std::byte> aad, ChaCha20Nonce nonce,
                                std::span<std::byte> plain1, std::span<std::byte> plain2)
{
    Assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);

    m_chacha20.SetPosition(nonce, 0);
    std::byte expected_tag[EXPANSION];
    ComputePolyTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), expected_tag);
    // Constant time: every byte is compared and only the combined result is tested.
    const std::byte* const tag{cipher.data() + cipher.size() - EXPANSION};
    std::byte diff{0};
    for (unsigned i = 0; i < EXPANSION; ++i) diff |= expected_tag[i] ^ tag[i];
    if (diff != std::byte{0}) return false;

    // The tag computation consumed exactly block 0.
    m_chacha20.Apply(cipher.first(plain1.size()), plain1);
    m_chacha20.Apply(cipher.subspan(plain1.size(), plain2.size()), plain2);
    return true;
}

void ChaCha20Poly1305Aead::Keystream(ChaCha20Nonce nonce, std::span<std::byte> keystream)
{
    m_chacha20.SetPosition(nonce, 1);
    m_chacha20.Keystream(keystream);
}

RekeyingChaCha20Poly1305Aead::RekeyingChaCha20Poly1305Aead(std::span<const std::byte> key, uint32_t rekey_interval)
    : m_aead{key}, m_rekey_interval{rekey_interval}
{
}

void RekeyingChaCha20Poly1305Aead::Seal(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                        std::span<const std::byte> aad, std::span<std::byte> cipher)
{
    m_aead.Seal(plain1, plain2, aad, {m_packet_counter, m_rekey_counter}, cipher);
    AdvancePacket();
}

bool RekeyingChaCha20Poly1305Aead::Open(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                                        std::span<std::byte> plain1, std::span<std::byte> plain2)
{
    const bool ok{m_aead.Open(cipher, aad, {m_packet_counter, m_rekey_counter}, plain1, plain2)};
    AdvancePacket();
    return ok;
}

void RekeyingChaCha20Poly1305Aead::AdvancePacket()
{
    if (++m_packet_counter == m_rekey_interval) Rekey();
}

void RekeyingChaCha20Poly1305Aead::Rekey()
{
    // The nonce's first word 0xFFFFFFFF is never a packet nonce, so this
    // keystream is never used to encrypt.
    std::byte block[64];
    m_aead.Keystream({0xFFFFFFFF, m_rekey_counter}, block);
    m_aead.LoadKey(std::span{block}.first(KEYLEN));
    SecureErase(block, sizeof(block));
    m_packet_counter = 0;
    ++m_rekey_counter;
}
