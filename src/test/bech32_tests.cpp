#include <bech32.h>
#include <json/univalue.h>
#include <random.h>
#include <test/util/hex.h>
#include <test/util/vectors.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using bech32::Encoding;

constexpr size_t LIMIT{90};
constexpr std::string_view CHARSET{"qpzry9x8gf2tvdw0s3jn54khce6mua7l"};

struct VectorFile {
    const char* name;
    Encoding encoding;
};

constexpr VectorFile FILES[]{{"bip173_bech32.json", Encoding::BECH32}, {"bip350_bech32m.json", Encoding::BECH32M}};

UniValue Load(const char* name)
{
    UniValue vectors;
    EXPECT_TRUE(vectors.Parse(test::ReadVectorFile(name)));
    return vectors;
}

/** The valid texts of a file: generic strings and addresses. */
std::vector<std::string> ValidTexts(const UniValue& vectors)
{
    std::vector<std::string> texts;
    for (const UniValue& entry : vectors.MemberAt("valid_strings").Values()) texts.push_back(entry.MemberAt("text").AsString());
    for (const UniValue& entry : vectors.MemberAt("valid_addresses").Values()) {
        texts.push_back(entry.MemberAt("address").AsString());
    }
    return texts;
}

std::string Lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

/** `text[i]` replaced by another character of the set, in the case of the text. */
char Substitute(const std::string& text, size_t i, uint64_t pick)
{
    const char c{text[i]};
    const bool upper{text != Lower(text)};
    const size_t index{CHARSET.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))))};
    const char replacement{CHARSET[(index + 1 + pick % 31) % 32]};
    return upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(replacement))) : replacement;
}

/** Decodes with no reported error and re-encodes to the lower-case text. */
void ExpectValid(const std::string& text, Encoding expected)
{
    SCOPED_TRACE(text);
    const bech32::Bech32Parsed parsed{bech32::ParseBech32(text, LIMIT)};
    ASSERT_EQ(parsed.encoding, expected);
    EXPECT_EQ(bech32::FormatBech32(parsed.encoding, parsed.hrp, parsed.data), Lower(text));
    EXPECT_EQ(bech32::FindBech32Errors(text, LIMIT), std::make_pair(std::string{}, std::vector<int>{}));
}

TEST(Bech32Tests, PublishedValidStringsDecodeWithTheirEncodingAndReencode)
{
    for (const VectorFile& file : FILES) {
        const UniValue vectors{Load(file.name)};
        for (const UniValue& entry : vectors.MemberAt("valid_strings").Values()) {
            ExpectValid(entry.MemberAt("text").AsString(), file.encoding);
        }
        // Witness addresses use the encoding of their version.
        for (const UniValue& entry : vectors.MemberAt("valid_addresses").Values()) {
            const std::string address{entry.MemberAt("address").AsString()};
            const bool v0{entry.MemberAt("script_pub_key").AsString().starts_with("00")};
            ExpectValid(address, v0 ? Encoding::BECH32 : Encoding::BECH32M);
        }
    }
}

TEST(Bech32Tests, PublishedInvalidStringsFailWithAReason)
{
    for (const VectorFile& file : FILES) {
        const UniValue vectors{Load(file.name)};
        for (const UniValue& entry : vectors.MemberAt("invalid_strings").Values()) {
            const std::vector<unsigned char> bytes{test::Hex(entry.MemberAt("hex").AsString())};
            const std::string text(bytes.begin(), bytes.end());
            SCOPED_TRACE(entry.MemberAt("reason").AsString() + ": " + entry.MemberAt("hex").AsString());
            const bech32::Bech32Parsed parsed{bech32::ParseBech32(text, LIMIT)};
            EXPECT_EQ(parsed.encoding, Encoding::NONE);
            EXPECT_TRUE(parsed.hrp.empty());
            EXPECT_TRUE(parsed.data.empty());
            EXPECT_NE(bech32::FindBech32Errors(text, LIMIT).first, "");
        }
    }
}

TEST(Bech32Tests, OneSubstitutionIsLocatedExactly)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (const VectorFile& file : FILES) {
        for (const std::string& text : ValidTexts(Load(file.name))) {
            const size_t separator{text.rfind('1')};
            for (size_t i = separator + 1; i < text.size(); ++i) {
                std::string broken{text};
                broken[i] = Substitute(text, i, rng.Next64());
                SCOPED_TRACE(broken);
                const auto [message, positions]{bech32::FindBech32Errors(broken, LIMIT)};
                EXPECT_TRUE(message == "Invalid Bech32 checksum" || message == "Invalid Bech32m checksum") << message;
                EXPECT_EQ(positions, std::vector<int>{static_cast<int>(i)});
                EXPECT_EQ(bech32::ParseBech32(broken, LIMIT).encoding, Encoding::NONE);
            }
        }
    }
}

TEST(Bech32Tests, OneSubstitutionInABech32TextNamesBech32)
{
    const std::string text{"vnl1qw508d6qejxtdg4y5r3zarvary0c5xw7kh2qzmk"};
    ASSERT_EQ(bech32::ParseBech32(text, LIMIT).encoding, Encoding::BECH32);
    std::string broken{text};
    broken[10] = broken[10] == 'q' ? 'p' : 'q';
    EXPECT_EQ(bech32::FindBech32Errors(broken, LIMIT), std::make_pair(std::string{"Invalid Bech32 checksum"}, std::vector<int>{10}));
}

TEST(Bech32Tests, TwoSubstitutionsAreLocatedBothOrNotAtAll)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (const VectorFile& file : FILES) {
        for (const std::string& text : ValidTexts(Load(file.name))) {
            const size_t separator{text.rfind('1')};
            const size_t data{text.size() - separator - 1};
            for (int trial = 0; trial < 40; ++trial) {
                const size_t i{separator + 1 + rng.NextBelow(data)};
                size_t j{separator + 1 + rng.NextBelow(data)};
                if (i == j) continue;
                std::string broken{text};
                broken[i] = Substitute(text, i, rng.Next64());
                broken[j] = Substitute(text, j, rng.Next64());
                SCOPED_TRACE(broken);
                const auto [message, positions]{bech32::FindBech32Errors(broken, LIMIT)};
                if (positions.empty()) {
                    EXPECT_EQ(message, "Invalid checksum");
                } else {
                    EXPECT_EQ(positions, (std::vector<int>{static_cast<int>(std::min(i, j)), static_cast<int>(std::max(i, j))}));
                }
            }
        }
    }
}

struct ErrorRow {
    const char* name;
    std::string text;
    std::string message;
    std::vector<int> positions;
};

TEST(Bech32Tests, FirstBrokenRuleDecides)
{
    const std::string valid{"a12uel5l"};
    const std::vector<ErrorRow> rows{
        {"too long", std::string(91, 'q'), "Bech32 string too long", {90}},
        {"too long beats bad characters", std::string(91, ' '), "Bech32 string too long", {90}},
        {"control character", "a1\x01uel5l", "Invalid character or mixed case", {2}},
        {"every letter of the other case", "a12UeL5l", "Invalid character or mixed case", {3, 5}},
        {"missing separator", "pzry9x0s0muk", "Missing separator", {}},
        {"separator first", "1pzry9x0s0muk", "Invalid separator position", {0}},
        {"five characters after the separator", "a1qqqqq", "Invalid separator position", {1}},
        {"bad data character", "x1b4n0q5v", "Invalid Base 32 character", {2}},
    };
    for (const ErrorRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bech32::FindBech32Errors(row.text, LIMIT), std::make_pair(row.message, row.positions));
        EXPECT_EQ(bech32::ParseBech32(row.text, LIMIT).encoding, Encoding::NONE);
    }
}

TEST(Bech32Tests, LimitAndSeparatorEdges)
{
    // Exactly the limit decodes; the 83-character HRP holds '1' itself: only the last one separates.
    const std::string long_text{"an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs"};
    ASSERT_EQ(long_text.size(), LIMIT);
    const bech32::Bech32Parsed parsed{bech32::ParseBech32(long_text, LIMIT)};
    EXPECT_EQ(parsed.encoding, Encoding::BECH32);
    EXPECT_EQ(parsed.hrp, long_text.substr(0, 83));
    EXPECT_EQ(bech32::ParseBech32(long_text, LIMIT - 1).encoding, Encoding::NONE);
    EXPECT_EQ(bech32::FindBech32Errors(long_text, LIMIT - 1).second, std::vector<int>{89});

    // Six characters after the separator: empty data.
    for (const Encoding encoding : {Encoding::BECH32, Encoding::BECH32M}) {
        const std::string text{bech32::FormatBech32(encoding, "a", {})};
        EXPECT_EQ(text.size(), 8u);
        const bech32::Bech32Parsed empty{bech32::ParseBech32(text, LIMIT)};
        EXPECT_EQ(empty.encoding, encoding);
        EXPECT_TRUE(empty.data.empty());
    }
}

TEST(Bech32Tests, UpperCaseDecodesLikeLowerCase)
{
    const std::vector<uint8_t> values{0, 14, 20, 15, 7, 13, 26, 0, 25, 18, 6, 11, 13, 8, 21, 4, 20, 3, 17, 2, 29, 3, 12, 29, 3, 4, 15, 24, 20, 6, 14, 30, 22};
    const std::string text{bech32::FormatBech32(Encoding::BECH32M, "tvnl", values)};
    std::string upper{text};
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bech32::Bech32Parsed a{bech32::ParseBech32(text, LIMIT)}, b{bech32::ParseBech32(upper, LIMIT)};
    EXPECT_EQ(a.encoding, Encoding::BECH32M);
    EXPECT_EQ(b.encoding, a.encoding);
    EXPECT_EQ(b.hrp, "tvnl");
    EXPECT_EQ(b.data, values);
}

TEST(Bech32Tests, NoCandidatesGivesThePlainChecksumMessage)
{
    // Many changes leave a residue that neither encoding explains with one or two errors.
    FastRandomContext rng{/*deterministic=*/true};
    int plain{0};
    for (int trial = 0; trial < 50; ++trial) {
        std::string text{"vnl1"};
        for (int i = 0; i < 39; ++i) text += CHARSET[rng.NextBelow(32)];
        const auto [message, positions]{bech32::FindBech32Errors(text, LIMIT)};
        if (message == "Invalid checksum") {
            EXPECT_TRUE(positions.empty());
            ++plain;
        } else {
            EXPECT_FALSE(positions.empty()) << message;
        }
    }
    EXPECT_GT(plain, 0);
}

} // namespace
