// Hex text: ParseHexBytes accepts exactly the texts of whole bytes with
// blanks between them, and HexStr of the result is that text in lower case
// without the blanks; IsHexText is the blank-free, non-empty case.
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <string>

FUZZ_TARGET(hex, .seeds = {"00ff7F80", " 0a 0B\t\n", "abc", "0x12", "DEADbeef  "})
{
    const std::string_view text{fuzz::AsText(buffer)};
    const auto bytes{ParseHexBytes(text)};

    std::string digits;
    for (const char c : text) {
        if (WHITESPACE_CHARS.find(c) == std::string_view::npos) digits += c;
    }
    if (bytes) {
        Assert(HexStr(*bytes) == ToLowerCopy(digits));
        Assert(ParseHexBytes(HexStr(*bytes)) == bytes);
    }
    if (IsHexText(text)) Assert(bytes && !bytes->empty() && digits.size() == text.size());
    // Without blanks, parsing succeeds exactly for the hex texts (and the empty one).
    if (digits.size() == text.size()) Assert(bytes.has_value() == (text.empty() || IsHexText(text)));

    // Every byte string round-trips.
    Assert(ParseHexBytes(HexStr(buffer)) == std::vector<uint8_t>(buffer.begin(), buffer.end()));
}
