#include <uint256.h>

#include <util/check.h>
#include <util/strencodings.h>

template <unsigned int BITS>
base_blob<BITS>::base_blob(std::span<const unsigned char> vch)
{
    Assert(vch.size() == WIDTH);
    std::copy(vch.begin(), vch.end(), m_data.begin());
}

template <unsigned int BITS>
std::string base_blob<BITS>::GetHex() const
{
    std::array<uint8_t, WIDTH> display_order;
    std::reverse_copy(m_data.begin(), m_data.end(), display_order.begin());
    return HexStr(display_order);
}

template <unsigned int BITS>
std::optional<base_blob<BITS>> base_blob<BITS>::FromHex(std::string_view text)
{
    if (text.size() != 2 * WIDTH) return std::nullopt;
    base_blob result;
    for (int i = 0; i < WIDTH; ++i) {
        // The last two digits are byte 0.
        const int hi{HexDigit(text[2 * WIDTH - 2 - 2 * i])};
        const int lo{HexDigit(text[2 * WIDTH - 1 - 2 * i])};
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
