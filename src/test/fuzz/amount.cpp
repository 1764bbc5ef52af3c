// FormatAmountText for every CAmount: the documented shape, and a text the
// parsers read back to the same amount wherever the value is in their range.
#include <consensus/amount.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/strencodings.h>

#include <cstdint>
#include <limits>
#include <string>

FUZZ_TARGET(amount,
            .seeds = {std::string(8, '\0'), std::string(8, '\xff'), std::string{"\x00\x40\x07\x5a\xf0\x75\x07\x00", 8},
                      std::string{"\x01\x00\x00\x00\x00\x00\x00\x80", 8}})
{
    fuzz::DataProvider provider{buffer};
    const auto amount{provider.ConsumeIntegral<CAmount>()};
    const std::string text{FormatAmountText(amount)};

    // "-"? whole "." two to eight decimals, the last of more than two not zero.
    const std::string_view unsigned_text{amount < 0 ? std::string_view{text}.substr(1) : std::string_view{text}};
    Assert(text.starts_with('-') == (amount < 0));
    const size_t point{unsigned_text.find('.')};
    Assert(point != std::string_view::npos && point > 0);
    const std::string_view decimals{unsigned_text.substr(point + 1)};
    Assert(decimals.size() >= 2 && decimals.size() <= 8 && (decimals.size() == 2 || decimals.back() != '0'));

    // The amount parser takes at most ten whole digits, fewer than MAX_MONEY has.
    const bool parseable{MoneyRange(amount) && amount < 10'000'000'000 * COIN};
    Assert(ParseAmountText(text) == (parseable ? std::optional{amount} : std::nullopt));

    // The fixed-point parser reads back every 64-bit amount.
    int64_t fixed{0};
    Assert(ParseFixedPointText(text, 8, fixed) && fixed == amount);
}
