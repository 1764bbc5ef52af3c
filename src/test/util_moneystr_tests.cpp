#include <util/moneystr.h>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(UtilMoneystrTests, FormatAmountText)
{
    const std::vector<std::pair<CAmount, std::string>> cases{
        {0, "0.00"},
        {1, "0.00000001"},
        {100, "0.000001"},
        {500, "0.000005"},
        {3000, "0.00003"},
        {10000, "0.0001"},
        {10000000, "0.10"},
        {100000000, "1.00"},
        {123456789, "1.23456789"},
        {-1, "-0.00000001"},
        {-100000000, "-1.00"},
        {-10000000, "-0.10"},
        {MAX_MONEY, "21000000000.00"},
        {std::numeric_limits<CAmount>::max(), "92233720368.54775807"},
        {std::numeric_limits<CAmount>::min(), "-92233720368.54775808"},
    };
    for (const auto& [amount, text] : cases) {
        EXPECT_EQ(FormatAmountText(amount), text) << amount;
    }
}

TEST(UtilMoneystrTests, ParseAmountText)
{
    struct Case {
        std::string_view text;
        std::optional<CAmount> expected;
    };
    const std::vector<Case> cases{
        {"0", 0},
        {"1", COIN},
        {"1.", COIN},
        {".5", COIN / 2},
        {".", 0},
        {"0.00000001", 1},
        {" \t\n\v\f\r12.5 \n", 1'250'000'000},
        {"9999999999.99999999", 999'999'999'999'999'999},
        {"0000000001", COIN},          // 10 digits
        {"10000000000", std::nullopt}, // 11 digits
        {"21000000000", std::nullopt}, // MAX_MONEY has 11 digits: out of reach of the text form
        {"0.000000001", std::nullopt}, // 9 decimals
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1 000", std::nullopt},
        {"1. 5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {std::string_view{"1\0", 2}, std::nullopt},
        {std::string_view{"\0" "1", 2}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseAmountText(c.text), c.expected) << "'" << c.text << "'";
    }
    for (const CAmount amount : {CAmount{0}, CAmount{1}, CAmount{123456789}, 9'999'999'999 * COIN}) {
        EXPECT_EQ(ParseAmountText(FormatAmountText(amount)), amount);
    }
}

TEST(UtilMoneystrTests, MoneyRange)
{
    EXPECT_TRUE(MoneyRange(0));
    EXPECT_TRUE(MoneyRange(MAX_MONEY));
    EXPECT_FALSE(MoneyRange(MAX_MONEY + 1));
    EXPECT_FALSE(MoneyRange(-1));
    EXPECT_EQ(MAX_MONEY, 2'100'000'000'000'000'000);
}

} // namespace
