#include <compressor.h>

#include <pubkey.h>
#include <util/check.h>

#include <algorithm>
#include <array>

// The encoding is fixed by existing files. Its arithmetic wraps for amounts above about
// 2^64 / 9 (2.05 * 10^18) that are not multiples of 10: such an output would hold nearly all
// coins that can ever exist.
uint64_t EncodeCompactAmount(uint64_t amount)
{
    if (amount == 0) return 0;
    int exponent{0};
    while (amount % 10 == 0 && exponent < 9) {
        amount /= 10;
        ++exponent;
    }
    if (exponent < 9) {
        const uint64_t last_digit{amount % 10}; // 1 to 9
        const uint64_t rest{amount / 10};
        return 1 + (rest * 9 + last_digit - 1) * 10 + static_cast<uint64_t>(exponent);
    }
    return 1 + (amount - 1) * 10 + 9;
}

uint64_t DecodeCompactAmount(uint64_t encoded)
{
    if (encoded == 0) return 0;
    encoded -= 1;
    const int exponent{static_cast<int>(encoded % 10)};
    encoded /= 10;
    uint64_t amount;
    if (exponent < 9) {
        const uint64_t last_digit{encoded % 9 + 1};
        encoded /= 9;
        amount = encoded * 10 + last_digit;
    } else {
        amount = encoded + 1;
    }
    for (int i{0}; i < exponent; ++i) amount *= 10; // wraps for values no amount encodes to
    return amount;
}

unsigned int SpecialScriptPayloadSize(unsigned int kind)
{
    if (kind == 0x00 || kind == 0x01) return 20;
    if (kind >= 0x02 && kind <= 0x05) return 32;
    return 0;
}

namespace {

bool IsToKeyHash(const CScript& script)
{
    return script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
           script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG;
}

bool IsToCompressedKey(const CScript& script)
{
    return script.size() == 35 && script[0] == 33 && script[34] == OP_CHECKSIG && (script[1] == 0x02 || script[1] == 0x03);
}

bool IsToUncompressedKey(const CScript& script)
{
    if (script.size() != 67 || script[0] != 65 || script[66] != OP_CHECKSIG || script[1] != 0x04) return false;
    // Only a point of the curve can be rebuilt from its x coordinate and the parity of y.
    return CPubKey{std::span{script.data() + 1, 65}}.IsFullyValid();
}

} // namespace

bool EncodeCompactScript(const CScript& script, CompressedScript& out)
{
    if (IsToKeyHash(script)) {
        out.resize(21);
        out[0] = 0x00;
        std::copy(script.begin() + 3, script.begin() + 23, out.begin() + 1);
        return true;
    }
    if (script.IsPayToScriptHash()) {
        out.resize(21);
        out[0] = 0x01;
        std::copy(script.begin() + 2, script.begin() + 22, out.begin() + 1);
        return true;
    }
    if (IsToCompressedKey(script)) {
        out.resize(33);
        out[0] = script[1];
        std::copy(script.begin() + 2, script.begin() + 34, out.begin() + 1);
        return true;
    }
    if (IsToUncompressedKey(script)) {
        out.resize(33);
        out[0] = 0x04 | (script[65] & 0x01);
        std::copy(script.begin() + 2, script.begin() + 34, out.begin() + 1);
        return true;
    }
    return false;
}

bool DecodeCompactScript(CScript& script, unsigned int kind, std::span<const unsigned char> payload)
{
    Assert(payload.size() == SpecialScriptPayloadSize(kind));
    switch (kind) {
    case 0x00:
        script.resize(25);
        script[0] = OP_DUP;
        script[1] = OP_HASH160;
        script[2] = 20;
        std::copy(payload.begin(), payload.end(), script.begin() + 3);
        script[23] = OP_EQUALVERIFY;
        script[24] = OP_CHECKSIG;
        return true;
    case 0x01:
        script.resize(23);
        script[0] = OP_HASH160;
        script[1] = 20;
        std::copy(payload.begin(), payload.end(), script.begin() + 2);
        script[22] = OP_EQUAL;
        return true;
    case 0x02:
    case 0x03:
        script.resize(35);
        script[0] = 33;
        script[1] = static_cast<unsigned char>(kind);
        std::copy(payload.begin(), payload.end(), script.begin() + 2);
        script[34] = OP_CHECKSIG;
        return true;
    case 0x04:
    case 0x05: {
        std::array<unsigned char, CPubKey::COMPRESSED_SIZE> compressed;
        compressed[0] = static_cast<unsigned char>(kind - 2);
        std::copy(payload.begin(), payload.end(), compressed.begin() + 1);
        CPubKey pubkey{compressed};
        if (!pubkey.MakeUncompressed()) return false;
        Assert(pubkey.size() == 65);
        script.resize(67);
        script[0] = 65;
        std::copy(pubkey.begin(), pubkey.end(), script.begin() + 1);
        script[66] = OP_CHECKSIG;
        return true;
    }
    default:
        return false;
    }
}
