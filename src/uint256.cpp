#include <uint256.h>

#include <util/check.h>

namespace {
// Hex is kept local so that the blob types need nothing above the crypto layer.
constexpr char HEX_DIGITS[]{"0123456789abcdef"};

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

template <unsigned int BITS>
base_blob<BITS>::base_blob(std::span<const unsigned char> vch)
{
    Assert(vch.size() == WIDTH);
    std::copy(vch.begin(), vch.end(), m_data.begin());
}

template <unsigned int BITS>
std::string base_blob<BITS>::GetHex() const
{
    std::string out(2 * WIDTH, '0');
    for (int i = 0; i < WIDTH; ++i) {
        const uint8_t b{m_data[WIDTH - 1 - i]};
        out[2 * i] = HEX_DIGITS[b >> 4];
        out[2 * i + 1] = HEX_DIGITS[b & 0xf];
    }
    return out;
}

template <unsigned int BITS>
std::optional<base_blob<BITS>> base_blob<BITS>::FromHex(std::string_view text)
{
    if (text.size() != 2 * WIDTH) return std::nullopt;
    base_blob result;
    for (int i = 0; i < WIDTH; ++i) {
        // The last two digits are byte 0.
        const int hi{HexValue(text[2 * WIDTH - 2 - 2 * i])};
        const int lo{HexValue(text[2 * WIDTH - 1 - 2 * i])};
        if (hi < 0 || lo < 0) return std::nullopt;
        result.m_data[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return result;
}

template <unsigned int BITS>
std::optional<base_blob<BITS>> base_blob<BITS>::FromHexPadded(std::string_view text)
{
    constexpr size_t digits{2 * WIDTH};
    if (text.size() > 1 && text.starts_with("0x")) text.remove_prefix(2);
    if (text.size() >= digits) return FromHex(text);
    std::string padded(digits - text.size(), '0');
    padded.append(text);
    return FromHex(padded);
}

template class base_blob<160>;
template class base_blob<256>;

std::optional<uint160> uint160::FromHex(std::string_view text)
{
    const auto blob{base_blob<160>::FromHex(text)};
    if (!blob) return std::nullopt;
    return uint160{*blob};
}

std::optional<uint160> uint160::FromHexPadded(std::string_view text)
{
    const auto blob{base_blob<160>::FromHexPadded(text)};
    if (!blob) return std::nullopt;
    return uint160{*blob};
}

std::optional<uint256> uint256::FromHex(std::string_view text)
{
    const auto blob{base_blob<256>::FromHex(text)};
    if (!blob) return std::nullopt;
    return uint256{*blob};
}

std::optional<uint256> uint256::FromHexPadded(std::string_view text)
{
    const auto blob{base_blob<256>::FromHexPadded(text)};
    if (!blob) return std::nullopt;
    return uint256{*blob};
}
