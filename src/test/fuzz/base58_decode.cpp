// Base58 and Base58Check decoding of arbitrary text: what decodes encodes to
// the canonical text, whose decoding is the same bytes; a failure leaves the
// output as documented; every byte string survives a round trip.
#include <base58.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <string>
#include <vector>

FUZZ_TARGET(base58_decode, .seeds = {"2NEpo7TZRRrLZSi2U", " 11233QC4 ", "1111", "3mJr7AoUXx2Wqd",
                                     "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8"})
{
    const std::string text{fuzz::AsText(buffer)};
    constexpr int MAX_LEN{100};

    const std::vector<unsigned char> sentinel{0xAA};
    std::vector<unsigned char> decoded{sentinel};
    if (ParseBase58(text, decoded, MAX_LEN)) {
        Assert(decoded.size() <= MAX_LEN);
        std::vector<unsigned char> again;
        Assert(ParseBase58(FormatBase58(decoded), again, MAX_LEN) && again == decoded);
    } else {
        Assert(decoded == sentinel);
    }

    std::vector<unsigned char> payload{sentinel};
    if (ParseBase58Check(text, payload, MAX_LEN)) {
        Assert(payload.size() <= MAX_LEN);
        std::vector<unsigned char> again;
        Assert(ParseBase58Check(FormatBase58Check(payload), again, MAX_LEN) && again == payload);
    } else {
        Assert(payload.empty());
    }

    const std::vector<unsigned char> bytes(buffer.begin(), buffer.end());
    std::vector<unsigned char> round;
    Assert(ParseBase58(FormatBase58(bytes), round, static_cast<int>(bytes.size())) && round == bytes);
    Assert(ParseBase58Check(FormatBase58Check(bytes), round, static_cast<int>(bytes.size())) && round == bytes);
}
