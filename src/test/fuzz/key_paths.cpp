// Key paths and extended keys from arbitrary input. A path that parses writes
// back to text that parses to the same path; an extended key that decodes to
// a valid key encodes to exactly the bytes it came from, and deriving from it
// never crashes.
#include <key.h>
#include <pubkey.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/bip32.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

void StartEcc()
{
    static const EccContextHolder ecc;
}

using ExtKeyCode = std::array<unsigned char, EXTKEY_ENCODED_SIZE>;

/** Whether `code` decodes to a valid key; a valid key must encode to exactly `code`. */
template <typename ExtKey>
bool DecodesExactly(ExtKey& key, const ExtKeyCode& code, bool (*valid)(const ExtKey&))
{
    key.Decode(code);
    if (!valid(key)) return false;
    ExtKeyCode written;
    key.Encode(written);
    Assert(written == code);
    return true;
}

} // namespace

FUZZ_TARGET(hd_keypath, .seeds = {"m/0'/1h/2147483647", "m/", "/0//1", "44'/0'/0'/0/0", "m/2147483648"})
{
    std::vector<uint32_t> path;
    if (!ParseHDKeypath(fuzz::AsText(buffer), path)) return;
    for (const bool apostrophe : {true, false}) {
        std::vector<uint32_t> again;
        Assert(ParseHDKeypath(WriteHDKeypath(path, apostrophe), again) && again == path);
        Assert(WriteHDKeypath(path, apostrophe) == "m" + FormatHDKeypath(path, apostrophe));
    }
}

FUZZ_TARGET(extended_key, .seeds = {std::string(1, '\x00') + std::string(4, '\x00') + std::string(4, '\x00') + std::string(32, '\x07') +
                                        std::string(1, '\x00') + std::string(32, '\x01') + std::string(4, '\x05'),
                                    std::string(1, '\x01') + std::string(4, '\x11') + std::string(4, '\x80') + std::string(32, '\x07') +
                                        std::string(1, '\x02') + std::string(32, '\x79') + std::string(4, '\x85')})
{
    StartEcc();
    fuzz::DataProvider provider{buffer};
    const auto code{provider.ConsumeFixedBytes<EXTKEY_ENCODED_SIZE>()};
    const unsigned int child{provider.ConsumeIntegral<uint32_t>()};

    CExtKey key;
    if (DecodesExactly<CExtKey>(key, code, [](const CExtKey& k) { return k.m_key.IsValid(); })) {
        const CExtPubKey neutered{key.Neuter()};
        CExtKey derived;
        if (key.Derive(derived, child) && child < 0x80000000) {
            // Deriving the public side gives the public key of the private child.
            CExtPubKey derived_pub;
            Assert(neutered.Derive(derived_pub, child) && derived_pub == derived.Neuter());
        }
    }

    CExtPubKey pub;
    if (DecodesExactly<CExtPubKey>(pub, code, [](const CExtPubKey& k) { return k.m_pubkey.IsFullyValid(); }) && child < 0x80000000) {
        CExtPubKey derived;
        (void)pub.Derive(derived, child);
    }
}
