// Base32: whatever DecodeBase32 accepts (either case) is the encoding of its
// result up to case, and every byte string survives encode then decode;
// the unpadded form is the padded one without its "=".
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <string>
#include <vector>

FUZZ_TARGET(base32, .seeds = {"", "my======", "mzxq====", "mzxw6===", "mzxw6yq=", "mzxw6ytb",
                              "MZXW6YTBOI======", "mz======", "mzxw6ytboi"})
{
    const std::string_view text{fuzz::AsText(buffer)};
    if (const auto decoded{DecodeBase32(text)}) {
        Assert(EncodeBase32(*decoded) == ToLowerCopy(text));
    }
    const std::string padded{EncodeBase32(buffer)};
    const std::string unpadded{EncodeBase32(buffer, /*pad=*/false)};
    Assert(padded.size() % 8 == 0);
    Assert(padded.starts_with(unpadded) && padded.find_first_not_of('=', unpadded.size()) == std::string::npos);
    Assert(DecodeBase32(padded) == std::vector<uint8_t>(buffer.begin(), buffer.end()));
}
