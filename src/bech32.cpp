#include <bech32.h>

#include <util/check.h>

#include <array>

namespace bech32 {
namespace {

constexpr char CHARSET[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

constexpr std::array<int8_t, 128> MakeCharsetTable()
{
    std::array<int8_t, 128> table{};
    table.fill(-1);
    for (int i = 0; i < 32; ++i) {
        const char c{CHARSET[i]};
        table[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        if (c >= 'a' && c <= 'z') table[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr std::array<int8_t, 128> CHARSET_REV{MakeCharsetTable()};

uint32_t EncodingConstant(Encoding encoding)
{
    Assert(encoding == Encoding::BECH32 || encoding == Encoding::BECH32M);
    return encoding == Encoding::BECH32 ? 1 : 0x2bc830a3;
}

// Error location works in GF(1024) = GF(32)[e] / (e^2 + 9e + 23), with
// GF(32) = GF(2)[v] / (v^5 + v^3 + 1); an element hi·e + lo is 32·hi + lo.

constexpr unsigned Gf32Mul(unsigned a, unsigned b)
{
    unsigned r{0};
    for (int i = 0; i < 5; ++i) {
        if (b & (1u << i)) r ^= a << i;
    }
    for (int i = 8; i >= 5; --i) {
        if (r & (1u << i)) r ^= 0b101001u << (i - 5);
    }
    return r;
}

constexpr unsigned Gf1024Mul(unsigned a, unsigned b)
{
    const unsigned a1{a >> 5}, a0{a & 31}, b1{b >> 5}, b0{b & 31};
    const unsigned high{Gf32Mul(a1, b1)};
    // e^2 = 9e + 23 (characteristic 2).
    const unsigned hi{Gf32Mul(high, 9) ^ Gf32Mul(a1, b0) ^ Gf32Mul(a0, b1)};
    const unsigned lo{Gf32Mul(high, 23) ^ Gf32Mul(a0, b0)};
    return (hi << 5) | lo;
}

constexpr std::array<int16_t, 1023> MakeExpTable()
{
    std::array<int16_t, 1023> table{};
    unsigned x{1};
    for (int i = 0; i < 1023; ++i) {
        table[i] = static_cast<int16_t>(x);
        x = Gf1024Mul(x, 32);
    }
    return table;
}

constexpr std::array<int16_t, 1023> GF1024_EXP{MakeExpTable()};

constexpr std::array<int16_t, 1024> MakeLogTable()
{
    std::array<int16_t, 1024> table{};
    table[0] = -1;
    for (int i = 0; i < 1023; ++i) table[GF1024_EXP[i]] = static_cast<int16_t>(i);
    return table;
}

constexpr std::array<int16_t, 1024> GF1024_LOG{MakeLogTable()};

constexpr std::array<uint32_t, 25> MakeSyndromeConstants()
{
    std::array<uint32_t, 25> table{};
    for (unsigned k = 1; k <= 5; ++k) {
        for (unsigned t = 0; t < 5; ++t) {
            uint32_t entry{0};
            for (unsigned j = 0; j < 3; ++j) {
                const unsigned power{static_cast<unsigned>(GF1024_EXP[((997 + j) * k) % 1023])};
                // Scaling by the GF(32) element 2^t scales both halves.
                const unsigned field{(Gf32Mul(power >> 5, 1u << t) << 5) | Gf32Mul(power & 31, 1u << t)};
                entry |= field << (10 * j);
            }
            table[5 * (k - 1) + t] = entry;
        }
    }
    return table;
}

constexpr std::array<uint32_t, 25> SYNDROME_CONSTS{MakeSyndromeConstants()};

static_assert(GF1024_EXP[0] == 1 && GF1024_EXP[1] == 32 && GF1024_EXP[2] == 311 && GF1024_EXP[3] == 139 &&
              GF1024_EXP[4] == 206 && GF1024_EXP[5] == 553 && GF1024_EXP[6] == 934 && GF1024_EXP[7] == 180);
static_assert(GF1024_LOG[0] == -1 && GF1024_LOG[1] == 0 && GF1024_LOG[2] == 99 && GF1024_LOG[3] == 363 &&
              GF1024_LOG[4] == 198 && GF1024_LOG[5] == 726 && GF1024_LOG[6] == 462 && GF1024_LOG[7] == 132);
static_assert(SYNDROME_CONSTS[0] == 0x3d0195bd);

uint32_t Bech32Remainder(const std::vector<uint8_t>& values)
{
    static constexpr uint32_t GENERATOR[5]{0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    uint32_t c{1};
    for (const uint8_t v : values) {
        const uint32_t top{c >> 25};
        c = ((c & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; ++i) {
            if ((top >> i) & 1) c ^= GENERATOR[i];
        }
    }
    return c;
}

std::vector<uint8_t> Bech32ChecksumInput(const std::string& hrp, const std::vector<uint8_t>& values)
{
    std::vector<uint8_t> input;
    input.reserve(hrp.size() * 2 + 1 + values.size() + 6);
    for (const char c : hrp) input.push_back(static_cast<unsigned char>(c) >> 5);
    input.push_back(0);
    for (const char c : hrp) input.push_back(static_cast<unsigned char>(c) & 31);
    input.insert(input.end(), values.begin(), values.end());
    return input;
}

/** Records every character outside 33..126 and every letter whose case differs from the first letter's. */
bool FindBadBech32Characters(const std::string& text, std::vector<int>& positions)
{
    bool lower{false}, upper{false};
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c{static_cast<unsigned char>(text[i])};
        if (c >= 'a' && c <= 'z') {
            if (upper) {
                positions.push_back(static_cast<int>(i));
            } else {
                lower = true;
            }
        } else if (c >= 'A' && c <= 'Z') {
            if (lower) {
                positions.push_back(static_cast<int>(i));
            } else {
                upper = true;
            }
        } else if (c < 33 || c > 126) {
            positions.push_back(static_cast<int>(i));
        }
    }
    return positions.empty();
}

std::string LowerHrp(const std::string& text, size_t separator)
{
    std::string hrp{text.substr(0, separator)};
    for (char& c : hrp) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return hrp;
}

/** The 5-bit values of the characters after the separator, or nothing with the index of the first bad one. */
bool MapDataCharacters(const std::string& text, size_t separator, std::vector<uint8_t>& values, size_t& bad)
{
    values.clear();
    values.reserve(text.size() - separator - 1);
    for (size_t i = separator + 1; i < text.size(); ++i) {
        const unsigned char c{static_cast<unsigned char>(text[i])};
        const int8_t v{c < 128 ? CHARSET_REV[c] : int8_t{-1}};
        if (v == -1) {
            bad = i;
            return false;
        }
        values.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

/** Candidate positions (as counted from the end) that explain a non-zero residue, for one encoding. */
std::vector<int> LocateErrors(uint32_t residue, size_t length, size_t data_count)
{
    const int n{static_cast<int>(data_count)};
    uint32_t syn{(residue & 31) * 0x100401u};
    for (int i = 0; i < 25; ++i) {
        if ((residue >> (5 + i)) & 1) syn ^= SYNDROME_CONSTS[i];
    }
    const int s0{static_cast<int>(syn & 0x3ff)}, s1{static_cast<int>((syn >> 10) & 0x3ff)}, s2{static_cast<int>(syn >> 20)};
    const int l0{GF1024_LOG[s0]}, l1{GF1024_LOG[s1]}, l2{GF1024_LOG[s2]};
    const int last{static_cast<int>(length) - 1};

    if (l0 != -1 && l1 != -1 && l2 != -1 && (2 * l1 - l2 - l0 + 2046) % 1023 == 0) {
        const int p1{(l1 - l0 + 1023) % 1023};
        if (p1 < n && (l0 + 26 * p1) % 33 == 0) return {last - p1};
        return {};
    }
    for (int p1 = 0; p1 < n; ++p1) {
        const int a{s2 ^ (s1 == 0 ? 0 : GF1024_EXP[(l1 + p1) % 1023])};
        if (a == 0) continue;
        const int la{GF1024_LOG[a]};
        const int b{s1 ^ (s0 == 0 ? 0 : GF1024_EXP[(l0 + p1) % 1023])};
        if (b == 0) continue;
        const int lb{GF1024_LOG[b]};
        const int p2{(la - lb + 1023) % 1023};
        if (p2 >= n || p2 == p1) continue;
        const int c{s1 ^ (s0 == 0 ? 0 : GF1024_EXP[(l0 + p2) % 1023])};
        if (c == 0) continue;
        const int lc{GF1024_LOG[c]};
        const int inv{1023 - GF1024_LOG[GF1024_EXP[p1] ^ GF1024_EXP[p2]]};
        if ((lb + inv + 26 * p2) % 33 != 0 || (lc + inv + 26 * p1) % 33 != 0) continue;
        return p1 < p2 ? std::vector<int>{last - p2, last - p1} : std::vector<int>{last - p1, last - p2};
    }
    return {};
}

} // namespace

std::string FormatBech32(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values)
{
    for (const char c : hrp) Assert(c < 'A' || c > 'Z');
    const uint32_t constant{EncodingConstant(encoding)};
    std::string text;
    text.reserve(hrp.size() + 1 + values.size() + 6);
    text += hrp;
    text += '1';
    for (const uint8_t v : values) text += CHARSET[v];
    std::vector<uint8_t> input{Bech32ChecksumInput(hrp, values)};
    input.insert(input.end(), 6, 0);
    const uint32_t m{Bech32Remainder(input) ^ constant};
    for (int i = 0; i < 6; ++i) text += CHARSET[(m >> (5 * (5 - i))) & 31];
    return text;
}

Bech32Parsed ParseBech32(const std::string& text, size_t limit)
{
    std::vector<int> bad;
    if (!FindBadBech32Characters(text, bad)) return {};
    const size_t separator{text.rfind('1')};
    if (separator == std::string::npos || text.size() > limit || separator == 0 || separator + 7 > text.size()) return {};
    std::vector<uint8_t> values;
    size_t bad_index;
    if (!MapDataCharacters(text, separator, values, bad_index)) return {};
    std::string hrp{LowerHrp(text, separator)};
    const uint32_t r{Bech32Remainder(Bech32ChecksumInput(hrp, values))};
    Encoding encoding;
    if (r == EncodingConstant(Encoding::BECH32)) {
        encoding = Encoding::BECH32;
    } else if (r == EncodingConstant(Encoding::BECH32M)) {
        encoding = Encoding::BECH32M;
    } else {
        return {};
    }
    values.resize(values.size() - 6);
    return {encoding, std::move(hrp), std::move(values)};
}

std::pair<std::string, std::vector<int>> FindBech32Errors(const std::string& text, size_t limit)
{
    if (text.size() > limit) return {"Bech32 string too long", {static_cast<int>(limit)}};
    std::vector<int> bad;
    if (!FindBadBech32Characters(text, bad)) return {"Invalid character or mixed case", std::move(bad)};
    const size_t separator{text.rfind('1')};
    if (separator == std::string::npos) return {"Missing separator", {}};
    if (separator == 0 || separator + 6 >= text.size()) {
        return {"Invalid separator position", {static_cast<int>(separator)}};
    }
    std::vector<uint8_t> values;
    size_t bad_index;
    if (!MapDataCharacters(text, separator, values, bad_index)) {
        return {"Invalid Base 32 character", {static_cast<int>(bad_index)}};
    }
    const std::vector<uint8_t> input{Bech32ChecksumInput(LowerHrp(text, separator), values)};
    const uint32_t remainder{Bech32Remainder(input)};

    std::vector<int> kept;
    Encoding explained_by{Encoding::NONE};
    for (const Encoding encoding : {Encoding::BECH32, Encoding::BECH32M}) {
        const uint32_t residue{remainder ^ EncodingConstant(encoding)};
        if (residue == 0) return {"", {}};
        std::vector<int> candidates{LocateErrors(residue, text.size(), values.size())};
        if (kept.empty() || (!candidates.empty() && candidates.size() < kept.size())) {
            if (!candidates.empty()) explained_by = encoding;
            kept = std::move(candidates);
        }
    }
    const char* message{explained_by == Encoding::BECH32M ? "Invalid Bech32m checksum" :
                        explained_by == Encoding::BECH32  ? "Invalid Bech32 checksum" :
                                                            "Invalid checksum"};
    return {message, std::move(kept)};
}

} // namespace bech32
