#include <v2_packet_cipher.h>

#include <crypto/hkdf_sha256_32.h>
#include <util/check.h>
#include <util/cleanse.h>

#include <cstring>
#include <string>

V2PacketCipher::V2PacketCipher(const CKey& key, std::span<const std::byte> ent32)
    : m_our_key{key}, m_our_pubkey{m_our_key.CreateEllSwift(ent32)}
{
}

V2PacketCipher::V2PacketCipher(const CKey& key, const EllSwiftKey& our_pubkey)
    : m_our_key{key}, m_our_pubkey{our_pubkey}
{
}

void V2PacketCipher::DeriveKeys(const EllSwiftKey& their_pubkey, bool initiator, bool decrypt_own,
                                const MessageStartChars& magic)
{
    static constexpr std::string_view SALT_PREFIX{"quenta_v2_shared_secret"};
    std::string salt{SALT_PREFIX};
    salt.append(reinterpret_cast<const char*>(magic.data()), magic.size());

    ECDHSecret shared{m_our_key.DeriveBIP324Secret(their_pubkey, m_our_pubkey, initiator)};
    HkdfSha256_32 hkdf{reinterpret_cast<const unsigned char*>(shared.data()), shared.size(), salt};
    SecureErase(shared.data(), shared.size());

    std::array<std::byte, HkdfSha256_32::OUTPUT_SIZE> okm;
    const auto expand{[&](const char* info) {
        hkdf.Expand(info, reinterpret_cast<unsigned char*>(okm.data()));
        return std::span<const std::byte>{okm};
    }};
    // The initiator sends with the "initiator" keys; a self-decrypting object swaps the directions.
    const bool side{initiator != decrypt_own};
    (side ? m_send_length_cipher : m_recv_length_cipher).emplace(expand("initiator_L"), REKEY_PERIOD);
    (side ? m_send_packet_cipher : m_recv_packet_cipher).emplace(expand("initiator_P"), REKEY_PERIOD);
    (side ? m_recv_length_cipher : m_send_length_cipher).emplace(expand("responder_L"), REKEY_PERIOD);
    (side ? m_recv_packet_cipher : m_send_packet_cipher).emplace(expand("responder_P"), REKEY_PERIOD);

    // Bytes 0-15 end the initiator's garbage, bytes 16-31 the responder's.
    const auto terminators{expand("garbage_terminators")};
    std::memcpy((initiator ? m_send_terminator : m_recv_terminator).data(), terminators.data(), TERMINATOR_LEN);
    std::memcpy((initiator ? m_recv_terminator : m_send_terminator).data(), terminators.data() + TERMINATOR_LEN,
                TERMINATOR_LEN);

    const auto session_id{expand("session_id")};
    std::memcpy(m_session_id.data(), session_id.data(), m_session_id.size());

    SecureErase(okm.data(), okm.size());
    // The private key has served its only purpose; release its locked memory.
    m_our_key = CKey{};
}

void V2PacketCipher::EncryptPacket(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                                   std::span<std::byte> output)
{
    Assert(output.size() == contents.size() + EXPANSION);
    const size_t n{contents.size()};
    const std::array<std::byte, LENGTH_LEN> length{std::byte(n & 0xFF), std::byte((n >> 8) & 0xFF),
                                                  std::byte((n >> 16) & 0xFF)};
    m_send_length_cipher->Apply(length, output.first(LENGTH_LEN));
    const std::array<std::byte, PACKET_HEADER_LEN> header{ignore ? IGNORE_FLAG : std::byte{0}};
    m_send_packet_cipher->Seal(header, contents, aad, output.subspan(LENGTH_LEN));
}

uint32_t V2PacketCipher::DecryptPacketLength(std::span<const std::byte> input)
{
    Assert(input.size() == LENGTH_LEN);
    std::array<std::byte, LENGTH_LEN> length;
    m_recv_length_cipher->Apply(input, length);
    return uint32_t(length[0]) | (uint32_t(length[1]) << 8) | (uint32_t(length[2]) << 16);
}

bool V2PacketCipher::DecryptPacket(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                                   std::span<std::byte> contents)
{
    Assert(input.size() + LENGTH_LEN == contents.size() + EXPANSION);
    std::array<std::byte, PACKET_HEADER_LEN> header;
    if (!m_recv_packet_cipher->Open(input, aad, header, contents)) return false;
    ignore = (header[0] & IGNORE_FLAG) == IGNORE_FLAG;
    return true;
}
