#include <clientversion.h>

#include <util/string.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class ClientVersionTest : public ::testing::Test
{
protected:
    void TearDown() override { g_translation_hook = nullptr; }
};

TEST_F(ClientVersionTest, Versions)
{
    EXPECT_EQ(FormatFullVersion(), "v32.1.0");
    EXPECT_EQ(FormatUserAgent("Varnel", 320100, {}), "/Varnel:32.1.0/");
    EXPECT_EQ(FormatUserAgent("Varnel", 320100, {"a"}), "/Varnel:32.1.0(a)/");
    EXPECT_EQ(FormatUserAgent("Varnel", 320100, {"a", "b"}), "/Varnel:32.1.0(a; b)/");
    EXPECT_EQ(FormatUserAgent(CLIENT_NAME, CLIENT_VERSION, {"x y", ""}), "/Varnel:32.1.0(x y; )/");
    EXPECT_EQ(FormatUserAgent("n", 10203, {}), "/n:1.2.3/");
    EXPECT_EQ(FormatUserAgent("n", 0, {}), "/n:0.0.0/");
    EXPECT_EQ(FormatUserAgent("n", 1999999, {}), "/n:199.99.99/");
}

TEST_F(ClientVersionTest, CopyrightHolders)
{
    EXPECT_EQ(FormatCopyrightHolders("Copyright (C) 2026 "), "Copyright (C) 2026 The Varnel Core developers");
    EXPECT_EQ(FormatCopyrightHolders(""), "The Varnel Core developers");
    g_translation_hook = [](const char* text) { return std::string{text} == "The %s developers" ? "Die %s-Entwickler" : text; };
    EXPECT_EQ(FormatCopyrightHolders("(c) "), "(c) Die Varnel Core-Entwickler");
}

TEST_F(ClientVersionTest, LicenseText)
{
    const std::string text{BuildLicenseText()};
    const auto lines{SplitString(text, '\n')};
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Copyright (C) 2026 The Varnel Core developers");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    // Web addresses stand alone between "<" and ">" on one line, so a viewer can turn each into one link.
    size_t addresses{0};
    for (size_t open{text.find('<')}; open != std::string::npos; open = text.find('<', open + 1)) {
        const size_t close{text.find('>', open)};
        ASSERT_NE(close, std::string::npos);
        const std::string address{text.substr(open + 1, close - open - 1)};
        EXPECT_EQ(address.find_first_of("<\n "), std::string::npos) << address;
        EXPECT_TRUE(address.starts_with("https://")) << address;
        ++addresses;
    }
    EXPECT_GE(addresses, 1u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '>'), static_cast<long>(addresses));
    // The developers line follows the translator; the rest is fixed.
    g_translation_hook = [](const char* t) { return std::string{t} == "The %s developers" ? "Die %s-Entwickler" : t; };
    EXPECT_EQ(SplitString(BuildLicenseText(), '\n')[0], "Copyright (C) 2026 Die Varnel Core-Entwickler");
}

} // namespace
