// Text forms of addresses and the parsers of onion and I2P names, which become
// addresses without any name lookup.
#include <netaddress.h>

#include <crypto/sha3.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>

namespace {

constexpr std::string_view ONION_SUFFIX{".onion"};
constexpr std::string_view I2P_SUFFIX{".b32.i2p"};
constexpr uint8_t TORV3_VERSION{3};
/** Base32 characters of an I2P name body: 32 bytes without padding. */
constexpr size_t I2P_BODY_CHARS{52};

} // namespace

std::string FormatIPv6(std::span<const uint8_t> bytes, uint32_t scope_id)
{
    Assert(bytes.size() == ADDR_IPV6_SIZE);
    std::array<uint16_t, 8> groups;
    for (size_t i{0}; i < groups.size(); ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);

    // The longest run of zero groups is compressed, the leftmost of equal runs, and only a run
    // of two or more.
    size_t best_start{0}, best_len{0};
    for (size_t i{0}; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t j{i};
        while (j < groups.size() && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best_len = 0;

    std::string text;
    text.reserve(41);
    for (size_t i{0}; i < groups.size(); ++i) {
        if (best_len > 0 && i >= best_start && i < best_start + best_len) {
            if (i == best_start) text += "::";
            continue;
        }
        const char* separator{text.empty() || text.back() == ':' ? "" : ":"};
        text += strprintf("%s%x", separator, groups[i]);
    }
    if (scope_id != 0) text += strprintf("%%%u", scope_id);
    return text;
}

std::array<uint8_t, 2> OnionChecksum(std::span<const uint8_t, ADDR_TORV3_SIZE> pubkey)
{
    static constexpr std::string_view prefix{".onion checksum"};
    std::array<unsigned char, CSHA3_256::OUTPUT_SIZE> digest;
    CSHA3_256{}
        .Write(std::span{reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size()})
        .Write(pubkey)
        .Write(std::span{&TORV3_VERSION, 1})
        .Finalize(digest);
    return {digest[0], digest[1]};
}

std::string FormatOnionAddress(std::span<const uint8_t, ADDR_TORV3_SIZE> pubkey)
{
    std::array<uint8_t, ADDR_TORV3_SIZE + 3> body;
    std::copy(pubkey.begin(), pubkey.end(), body.begin());
    const auto checksum{OnionChecksum(pubkey)};
    body[ADDR_TORV3_SIZE] = checksum[0];
    body[ADDR_TORV3_SIZE + 1] = checksum[1];
    body[ADDR_TORV3_SIZE + 2] = TORV3_VERSION;
    return EncodeBase32(body) + std::string{ONION_SUFFIX};
}

std::string CNetAddr::ToAddrString() const
{
    const std::span<const uint8_t> bytes{m_addr.data(), m_addr.size()};
    switch (m_net) {
    case NET_IPV4:
        return strprintf("%u.%u.%u.%u", m_addr[0], m_addr[1], m_addr[2], m_addr[3]);
    case NET_IPV6:
        return FormatIPv6(bytes, m_scope_id);
    case NET_ONION:
        return FormatOnionAddress(bytes.first<ADDR_TORV3_SIZE>());
    case NET_I2P:
        return EncodeBase32(bytes, /*pad=*/false) + std::string{I2P_SUFFIX};
    case NET_CJDNS:
        return FormatIPv6(bytes, 0);
    case NET_INTERNAL:
        return EncodeBase32(bytes) + ".internal";
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return {};
}

bool CNetAddr::SetFromSpecialName(std::string_view name)
{
    if (name.find('\0') != std::string_view::npos) return false;
    return SetFromOnionName(name) || SetFromI2PName(name);
}

bool CNetAddr::SetFromOnionName(std::string_view name)
{
    if (!name.ends_with(ONION_SUFFIX)) return false;
    const auto body{DecodeBase32(name.substr(0, name.size() - ONION_SUFFIX.size()))};
    if (!body || body->size() != ADDR_TORV3_SIZE + 3) return false;
    if ((*body)[ADDR_TORV3_SIZE + 2] != TORV3_VERSION) return false;
    const std::span<const uint8_t, ADDR_TORV3_SIZE> pubkey{body->data(), ADDR_TORV3_SIZE};
    const auto checksum{OnionChecksum(pubkey)};
    if ((*body)[ADDR_TORV3_SIZE] != checksum[0] || (*body)[ADDR_TORV3_SIZE + 1] != checksum[1]) return false;
    m_net = NET_ONION;
    m_addr.assign(pubkey.begin(), pubkey.end());
    return true;
}

bool CNetAddr::SetFromI2PName(std::string_view name)
{
    if (name.size() != I2P_BODY_CHARS + I2P_SUFFIX.size()) return false;
    if (ToLowerCopy(name.substr(I2P_BODY_CHARS)) != I2P_SUFFIX) return false;
    const auto bytes{DecodeBase32(strprintf("%s====", name.substr(0, I2P_BODY_CHARS)))};
    if (!bytes || bytes->size() != ADDR_I2P_SIZE) return false;
    m_net = NET_I2P;
    m_addr.assign(bytes->begin(), bytes->end());
    return true;
}
