// Base64: whatever DecodeBase64 accepts is the encoding of its result (the
// decoder is strict, so each byte string has one accepted text), and every
// byte string survives encode then decode.
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <string>
#include <vector>

FUZZ_TARGET(base64, .seeds = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYmFy", "AAECAwQFBgcICQ==", "Zh==", "Zm9v\n"})
{
    const std::string_view text{fuzz::AsText(buffer)};
    if (const auto decoded{DecodeBase64(text)}) {
        Assert(EncodeBase64(*decoded) == text);
    }
    const std::string encoded{EncodeBase64(buffer)};
    Assert(encoded.size() % 4 == 0);
    Assert(DecodeBase64(encoded) == std::vector<uint8_t>(buffer.begin(), buffer.end()));
    Assert(EncodeBase64(text) == encoded);
}
