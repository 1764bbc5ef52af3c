#include <base58.h>

#include <hash.h>
#include <uint256.h>
#include <util/check.h>
#include <util/cleanse.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr char ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> MakeDigitTable()
{
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 58; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> DIGITS{MakeDigitTable()};

bool IsBase58Space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::string FormatBase58(std::span<const unsigned char> input)
{
    size_t zeroes{0};
    while (zeroes < input.size() && input[zeroes] == 0) ++zeroes;
    input = input.subspan(zeroes);
    // log(256) / log(58) < 1.38, rounded up.
    std::vector<unsigned char> digits(input.size() * 138 / 100 + 1);
    size_t used{0};
    for (const unsigned char byte : input) {
        int carry{byte};
        size_t visited{0};
        for (auto it = digits.rbegin(); (carry != 0 || visited < used) && it != digits.rend(); ++it, ++visited) {
            carry += 256 * (*it);
            *it = static_cast<unsigned char>(carry % 58);
            carry /= 58;
        }
        Assert(carry == 0);
        used = visited;
    }
    auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - used);
    while (it != digits.end() && *it == 0) ++it;
    std::string text(zeroes, '1');
    text.reserve(zeroes + static_cast<size_t>(digits.end() - it));
    for (; it != digits.end(); ++it) text += ALPHABET[*it];
    return text;
}

bool ParseBase58(const char* text, std::vector<unsigned char>& out, int max_len)
{
    while (*text != '\0' && IsBase58Space(*text)) ++text;
    int zeroes{0};
    while (*text == '1') {
        if (++zeroes > max_len) return false;
        ++text;
    }
    // log(58) / log(256) < 0.733, rounded up.
    std::vector<unsigned char> bytes(std::strlen(text) * 733 / 1000 + 1);
    int used{0};
    for (; *text != '\0' && !IsBase58Space(*text); ++text) {
        int carry{DIGITS[static_cast<unsigned char>(*text)]};
        if (carry == -1) return false;
        int visited{0};
        for (auto it = bytes.rbegin(); (carry != 0 || visited < used) && it != bytes.rend(); ++it, ++visited) {
            carry += 58 * (*it);
            *it = static_cast<unsigned char>(carry % 256);
            carry /= 256;
        }
        Assert(carry == 0);
        used = visited;
        if (used + zeroes > max_len) return false;
    }
    while (IsBase58Space(*text)) ++text;
    if (*text != '\0') return false;
    std::vector<unsigned char> result(static_cast<size_t>(zeroes), 0x00);
    result.insert(result.end(), bytes.end() - used, bytes.end());
    out = std::move(result);
    return true;
}

bool ParseBase58(const std::string& text, std::vector<unsigned char>& out, int max_len)
{
    if (text.find('\0') != std::string::npos) return false;
    return ParseBase58(text.c_str(), out, max_len);
}

std::string FormatBase58Check(std::span<const unsigned char> payload)
{
    std::vector<unsigned char> data;
    data.reserve(payload.size() + 4);
    data.insert(data.end(), payload.begin(), payload.end());
    const uint256 check{Hash(payload)};
    data.insert(data.end(), check.begin(), check.begin() + 4);
    std::string text{FormatBase58(data)};
    // The payload may be a secret key.
    SecureErase(data.data(), data.size());
    return text;
}

bool ParseBase58Check(const std::string& text, std::vector<unsigned char>& out, int max_len)
{
    const int limit{max_len > INT_MAX - 4 ? INT_MAX : max_len + 4};
    if (!ParseBase58(text, out, limit) || out.size() < 4) {
        out.clear();
        return false;
    }
    const std::span<const unsigned char> payload{out.data(), out.size() - 4};
    const uint256 check{Hash(payload)};
    if (!std::equal(check.begin(), check.begin() + 4, out.end() - 4)) {
        out.clear();
        return false;
    }
    out.resize(out.size() - 4);
    return true;
}
