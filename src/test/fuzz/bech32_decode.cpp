// Bech32 and Bech32m decoding of arbitrary text: the decoder and the error
// locator agree on validity, a decoded text re-encodes to its lower-case form,
// and every reported position lies inside the text (or is the limit).
#include <bech32.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <string>
#include <vector>

FUZZ_TARGET(bech32_decode, .seeds = {"a12uel5l", "A1LQFN3A", "vnl1qw508d6qejxtdg4y5r3zarvary0c5xw7kh2qzmk",
                                     "?1ezyfcl", "x1b4n0q5v", "li1dgmt3"})
{
    const std::string text{fuzz::AsText(buffer)};
    constexpr size_t LIMIT{90};
    const bech32::Bech32Parsed parsed{bech32::ParseBech32(text, LIMIT)};
    const auto [message, positions]{bech32::FindBech32Errors(text, LIMIT)};
    if (parsed.encoding == bech32::Encoding::NONE) {
        Assert(parsed.hrp.empty() && parsed.data.empty());
        Assert(!message.empty());
        for (const int position : positions) Assert(position >= 0 && static_cast<size_t>(position) <= std::min(text.size(), LIMIT));
        return;
    }
    Assert(message.empty() && positions.empty());
    std::string lower{text};
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    Assert(bech32::FormatBech32(parsed.encoding, parsed.hrp, parsed.data) == lower);
}
