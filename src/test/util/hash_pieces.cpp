#include <test/util/hash_pieces.h>

#include <gtest/gtest.h>

namespace test {

namespace {
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::vector<unsigned char> FromHex(std::string_view hex)
{
    std::vector<unsigned char> out;
    EXPECT_EQ(hex.size() % 2, 0u) << hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi{HexValue(hex[i])}, lo{HexValue(hex[i + 1])};
        EXPECT_TRUE(hi >= 0 && lo >= 0) << hex;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

std::string ToHex(std::span<const unsigned char> bytes)
{
    static constexpr char DIGITS[]{"0123456789abcdef"};
    std::string out;
    for (const unsigned char b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

std::vector<unsigned char> Bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

const std::vector<std::vector<size_t>>& SplitPatterns()
{
    static const std::vector<std::vector<size_t>> patterns{
        {SIZE_MAX}, {1}, {0, 1}, {7}, {8}, {9}, {55}, {56}, {63}, {64}, {65}, {111}, {112}, {127}, {128}, {129},
        {135}, {136}, {137}, {1, 63, 64, 65, 0, 2}, {3, 128, 5, 200, 13},
    };
    return patterns;
}

} // namespace test
