#include <util/bip32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Path = std::vector<uint32_t>;
constexpr uint32_t H{BIP32_HARDENED_KEY_LIMIT};

TEST(UtilBip32Tests, ParseAndFormatRoundTrip)
{
    struct Case {
        std::string_view text;
        std::optional<Path> path;
    };
    const std::vector<Case> cases{
        {"", Path{}},
        {"m", Path{}},
        {"m/0", Path{0}},
        {"m/44'/0'/0'/0/5", Path{44 | H, 0 | H, 0 | H, 0, 5}},
        {"m/1h/2H", std::nullopt},
        {"0/1h/2'", Path{0, 1 | H, 2 | H}},
        {"m/007", Path{7}},
        {"m/2147483647", Path{2147483647}},
        {"m/2147483647'", Path{2147483647 | H}},
        {"m/2147483648", std::nullopt},
        {"m/4294967296", std::nullopt},
        {"m/1'h", std::nullopt},
        {"m/0/m", std::nullopt},
        {"m/m", std::nullopt},
        {"m/", std::nullopt},
        {"/1", std::nullopt},
        {"m//1", std::nullopt},
        {"m/-1", std::nullopt},
        {"m/+1", std::nullopt},
        {"m/ 1", std::nullopt},
        {"m/1a", std::nullopt},
        {"m/'", std::nullopt},
        {"M/1", std::nullopt},
    };
    for (const auto& c : cases) {
        Path path{99};
        const bool ok{ParseHDKeypath(c.text, path)};
        EXPECT_EQ(ok, c.path.has_value()) << c.text;
        if (ok && c.path) {
            EXPECT_EQ(path, *c.path) << c.text;
        }
        if (!ok) {
            EXPECT_EQ(path, Path{99}) << c.text;
        }
    }

    const Path path{44 | H, 1, 0x7fffffff | H};
    EXPECT_EQ(FormatHDKeypath(path, /*apostrophe=*/true), "/44'/1/2147483647'");
    EXPECT_EQ(FormatHDKeypath(path, /*apostrophe=*/false), "/44h/1/2147483647h");
    EXPECT_EQ(WriteHDKeypath(path, true), "m/44'/1/2147483647'");
    EXPECT_EQ(FormatHDKeypath({}, true), "");
    EXPECT_EQ(WriteHDKeypath({}, false), "m");
    for (const bool apostrophe : {true, false}) {
        Path back;
        ASSERT_TRUE(ParseHDKeypath(WriteHDKeypath(path, apostrophe), back));
        EXPECT_EQ(back, path);
    }
}

TEST(UtilBip32Tests, ParseKeyPathStepErrors)
{
    const auto ok{ParseKeyPathStep("0042h")};
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->value, 42u);
    EXPECT_TRUE(ok->hardened);
    EXPECT_FALSE(ParseKeyPathStep("7")->hardened);
    EXPECT_EQ(ParseKeyPathStep("2147483647'")->value, 2147483647u);

    const std::vector<std::pair<std::string_view, std::string>> errors{
        {"", "Key path value '' is not valid"},
        {"'", "Key path value ''' is not valid"},
        {"h", "Key path value 'h' is not valid"},
        {"1'h", "Key path value '1'h' is not a valid uint32"},
        {"x", "Key path value 'x' is not a valid uint32"},
        {"-1", "Key path value '-1' is not a valid uint32"},
        {"4294967296", "Key path value '4294967296' is not a valid uint32"},
        {"2147483648", "Key path value 2147483648 is out of range"},
        {"4294967295'", "Key path value 4294967295 is out of range"},
    };
    for (const auto& [step, message] : errors) {
        const auto result{ParseKeyPathStep(step)};
        ASSERT_FALSE(result) << step;
        EXPECT_EQ(result.error().original, message);
        EXPECT_EQ(result.error().translated, message);
    }
}

TEST(UtilBip32Tests, HardenedStep)
{
    EXPECT_FALSE(KeyPathHasHardenedStep(Path{}));
    EXPECT_FALSE(KeyPathHasHardenedStep(Path{0, 1, 0x7fffffff}));
    EXPECT_TRUE(KeyPathHasHardenedStep(Path{0, 1 | H}));
}

} // namespace
