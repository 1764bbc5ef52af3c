#include <test/util/std_bytes.h>

#include <util/strencodings.h>

#include <algorithm>
#include <cstdint>
#include <span>

namespace test {

std::vector<std::byte> FromHex(std::string_view hex)
{
    const std::vector<uint8_t> raw{ParseHexBytes(hex).value()};
    const std::span<const std::byte> bytes{std::as_bytes(std::span{raw})};
    return {bytes.begin(), bytes.end()};
}

std::vector<std::byte> FromText(std::string_view text)
{
    std::vector<std::byte> r(text.size());
    std::transform(text.begin(), text.end(), r.begin(), [](char c) { return std::byte(c); });
    return r;
}

std::vector<std::byte> Sequence(std::size_t n, unsigned start)
{
    std::vector<std::byte> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = std::byte(start + i);
    return r;
}

std::vector<std::byte> RandomBytes(std::mt19937& rng, std::size_t n)
{
    std::vector<std::byte> r(n);
    for (auto& b : r) b = std::byte(rng());
    return r;
}

} // namespace test
