#include <key_io.h>

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/cleanse.h>

#include <algorithm>
#include <span>

namespace {

/** Longest address text; also the Bech32 decoder's limit. */
constexpr size_t MAX_ADDRESS_LENGTH{90};

/** Wipes a byte buffer when it goes out of scope, on every path. */
class ErasedOnExit
{
public:
    explicit ErasedOnExit(std::vector<unsigned char>& bytes) : m_bytes{bytes} {}
    ~ErasedOnExit() { SecureErase(m_bytes.data(), m_bytes.size()); }
    ErasedOnExit(const ErasedOnExit&) = delete;
    ErasedOnExit& operator=(const ErasedOnExit&) = delete;

private:
    std::vector<unsigned char>& m_bytes;
};

/**
 * Regroups a bit stream from `from`-bit to `to`-bit values, big-endian.
 * Encoding pads the last group with zero bits; decoding accepts fewer than
 * `from` leftover bits only when they are zero.
 */
template <int from, int to, bool pad>
bool ConvertBits(std::span<const unsigned char> in, std::vector<unsigned char>& out)
{
    constexpr unsigned max_value{(1u << to) - 1};
    unsigned acc{0};
    int bits{0};
    for (const unsigned char value : in) {
        acc = ((acc << from) | value) & ((1u << (from + to - 1)) - 1);
        bits += from;
        while (bits >= to) {
            bits -= to;
            out.push_back(static_cast<unsigned char>((acc >> bits) & max_value));
        }
    }
    if constexpr (pad) {
        if (bits > 0) out.push_back(static_cast<unsigned char>((acc << (to - bits)) & max_value));
        return true;
    } else {
        return bits < from && ((acc << (to - bits)) & max_value) == 0;
    }
}

std::vector<unsigned char> Prefixed(const std::vector<unsigned char>& prefix, std::span<const unsigned char> body)
{
    std::vector<unsigned char> data;
    data.reserve(prefix.size() + body.size());
    data.insert(data.end(), prefix.begin(), prefix.end());
    data.insert(data.end(), body.begin(), body.end());
    return data;
}

bool StartsWith(const std::vector<unsigned char>& data, const std::vector<unsigned char>& prefix)
{
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

std::string WitnessAddress(const CChainParams& params, bech32::Encoding encoding, unsigned int version,
                           std::span<const unsigned char> program)
{
    std::vector<unsigned char> values{static_cast<unsigned char>(version)};
    values.reserve(1 + (program.size() * 8 + 4) / 5);
    ConvertBits<8, 5, true>(program, values);
    return bech32::FormatBech32(encoding, params.Bech32HRP(), values);
}

/** The address text of each kind. */
struct AddressFormatter {
    const CChainParams& params;

    std::string operator()(const CNoDestination&) const { return {}; }
    std::string operator()(const PubKeyDestination&) const { return {}; }
    std::string operator()(const PKHash& d) const
    {
        return FormatBase58Check(Prefixed(params.Base58Prefix(CChainParams::PubkeyAddress), d));
    }
    std::string operator()(const ScriptHash& d) const
    {
        return FormatBase58Check(Prefixed(params.Base58Prefix(CChainParams::ScriptAddress), d));
    }
    std::string operator()(const WitnessV0ScriptHash& d) const { return WitnessAddress(params, bech32::Encoding::BECH32, 0, d); }
    std::string operator()(const WitnessV0KeyHash& d) const { return WitnessAddress(params, bech32::Encoding::BECH32, 0, d); }
    std::string operator()(const WitnessV1Taproot& d) const
    {
        return WitnessAddress(params, bech32::Encoding::BECH32M, 1, std::span{d.data(), d.size()});
    }
    std::string operator()(const WitnessProgramDestination& d) const
    {
        const unsigned int version{d.GetWitnessVersion()};
        const auto& program{d.GetWitnessProgram()};
        if (version < 1 || version > 16 || program.size() < 2 || program.size() > 40) return {};
        return WitnessAddress(params, bech32::Encoding::BECH32M, version, program);
    }
};

CTxDestination ParseBase58Address(const std::string& text, const CChainParams& params, std::string& error)
{
    std::vector<unsigned char> data;
    if (!ParseBase58Check(text, data, 21)) {
        error = ParseBase58(text, data, 100) ? "Invalid checksum or length of Base58 address (P2PKH or P2SH)" :
                                               "Invalid or unsupported Segwit (Bech32) or Base58 encoding.";
        return CNoDestination{};
    }
    const auto& pkh_prefix{params.Base58Prefix(CChainParams::PubkeyAddress)};
    const auto& sh_prefix{params.Base58Prefix(CChainParams::ScriptAddress)};
    if (data.size() == pkh_prefix.size() + 20 && StartsWith(data, pkh_prefix)) {
        return PKHash{uint160{std::span{data}.subspan(pkh_prefix.size())}};
    }
    if (data.size() == sh_prefix.size() + 20 && StartsWith(data, sh_prefix)) {
        return ScriptHash{uint160{std::span{data}.subspan(sh_prefix.size())}};
    }
    error = StartsWith(data, sh_prefix) || StartsWith(data, pkh_prefix) ?
                "Invalid length for Base58 address (P2PKH or P2SH)" :
                "Invalid or unsupported Base58-encoded address.";
    return CNoDestination{};
}

CTxDestination ParseBech32Address(const std::string& text, const CChainParams& params, std::string& error,
                                  std::vector<int>* error_locations)
{
    const bech32::Bech32Parsed parsed{bech32::ParseBech32(text, MAX_ADDRESS_LENGTH)};
    if (parsed.encoding != bech32::Encoding::BECH32 && parsed.encoding != bech32::Encoding::BECH32M) {
        auto [message, locations]{bech32::FindBech32Errors(text, MAX_ADDRESS_LENGTH)};
        error = std::move(message);
        if (error_locations) *error_locations = std::move(locations);
        return CNoDestination{};
    }
    if (parsed.data.empty()) {
        error = "Empty Bech32 data section";
        return CNoDestination{};
    }
    if (parsed.hrp != params.Bech32HRP()) {
        error = strprintf("Invalid or unsupported prefix for Segwit (Bech32) address (expected %s, got %s).",
                          params.Bech32HRP(), parsed.hrp);
        return CNoDestination{};
    }
    const unsigned int version{parsed.data[0]};
    if (version == 0 && parsed.encoding != bech32::Encoding::BECH32) {
        error = "Version 0 witness address must use Bech32 checksum";
        return CNoDestination{};
    }
    if (version != 0 && parsed.encoding != bech32::Encoding::BECH32M) {
        error = "Version 1+ witness address must use Bech32m checksum";
        return CNoDestination{};
    }
    std::vector<unsigned char> program;
    program.reserve((parsed.data.size() - 1) * 5 / 8);
    if (!ConvertBits<5, 8, false>(std::span{parsed.data}.subspan(1), program)) {
        error = "Invalid padding in Bech32 data section";
        return CNoDestination{};
    }
    const size_t size{program.size()};
    const char* word{size == 1 ? "byte" : "bytes"};
    if (version == 0) {
        if (size == WitnessV0KeyHash::size()) return WitnessV0KeyHash{uint160{program}};
        if (size == WitnessV0ScriptHash::size()) return WitnessV0ScriptHash{uint256{program}};
        error = strprintf("Invalid Bech32 v0 address program size (%d %s), per BIP141", size, word);
        return CNoDestination{};
    }
    if (version == 1 && size == WitnessV1Taproot::size()) return WitnessV1Taproot{XOnlyPubKey{program}};
    if (CScript::IsPayToAnchor(static_cast<int>(version), program)) return PayToAnchor{};
    if (version > 16) {
        error = "Invalid Bech32 address witness version";
        return CNoDestination{};
    }
    if (size < 2 || size > 40) {
        error = strprintf("Invalid Bech32 address program size (%d %s)", size, word);
        return CNoDestination{};
    }
    return WitnessUnknown{version, std::move(program)};
}

bool LooksLikeBech32(const std::string& text, const std::string& hrp)
{
    if (text.size() < hrp.size()) return false;
    for (size_t i = 0; i < hrp.size(); ++i) {
        char c{text[i]};
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != hrp[i]) return false;
    }
    return true;
}

/** The Base58Check payload of an extended key text: exactly the prefix and 74 bytes, or nothing. */
bool ParseExtKeyPayload(const std::string& text, const std::vector<unsigned char>& prefix, std::vector<unsigned char>& data)
{
    return ParseBase58Check(text, data, 78) && data.size() == prefix.size() + EXTKEY_ENCODED_SIZE &&
           StartsWith(data, prefix);
}

/** The prefix and the 74-byte serialization as Base58Check; the payload, which may hold a secret, is wiped. */
template <typename ExtendedKey>
std::string FormatExtended(const ExtendedKey& key, CChainParams::Base58Kind kind)
{
    const auto& prefix{CurrentChainParams().Base58Prefix(kind)};
    std::vector<unsigned char> data(prefix.size() + EXTKEY_ENCODED_SIZE);
    const ErasedOnExit erase{data};
    std::copy(prefix.begin(), prefix.end(), data.begin());
    key.Encode(std::span{data}.subspan(prefix.size()).template first<EXTKEY_ENCODED_SIZE>());
    return FormatBase58Check(data);
}

} // namespace

std::string FormatAddress(const CTxDestination& dest, const CChainParams& params)
{
    return std::visit(AddressFormatter{params}, dest);
}

std::string FormatAddress(const CTxDestination& dest)
{
    return FormatAddress(dest, CurrentChainParams());
}

CTxDestination ParseAddressWithError(const std::string& text, const CChainParams& params, std::string& error,
                                     std::vector<int>* error_locations)
{
    error.clear();
    if (LooksLikeBech32(text, params.Bech32HRP())) return ParseBech32Address(text, params, error, error_locations);
    return ParseBase58Address(text, params, error);
}

CTxDestination ParseAddressWithError(const std::string& text, std::string& error, std::vector<int>* error_locations)
{
    return ParseAddressWithError(text, CurrentChainParams(), error, error_locations);
}

CTxDestination ParseAddress(const std::string& text)
{
    std::string error;
    return ParseAddressWithError(text, error);
}

bool IsAddressStringValid(const std::string& text, const CChainParams& params)
{
    std::string error;
    return IsValidDestination(ParseAddressWithError(text, params, error));
}

bool IsAddressStringValid(const std::string& text)
{
    return IsAddressStringValid(text, CurrentChainParams());
}

std::string FormatSecretKey(const CKey& key)
{
    Assert(key.IsValid());
    const auto& prefix{CurrentChainParams().Base58Prefix(CChainParams::SecretKey)};
    std::vector<unsigned char> data;
    const ErasedOnExit erase{data};
    // Sized once, so that no unwiped copy of the secret is left behind by a reallocation.
    data.reserve(prefix.size() + 33);
    data.insert(data.end(), prefix.begin(), prefix.end());
    data.insert(data.end(), key.begin(), key.end());
    if (key.IsCompressed()) data.push_back(0x01);
    return FormatBase58Check(data);
}

CKey ParseSecretKey(const std::string& text)
{
    CKey key;
    std::vector<unsigned char> data;
    const ErasedOnExit erase{data};
    if (!ParseBase58Check(text, data, 34)) return key;
    const auto& prefix{CurrentChainParams().Base58Prefix(CChainParams::SecretKey)};
    const bool compressed{data.size() == prefix.size() + 33 && data.back() == 0x01};
    if ((data.size() == prefix.size() + 32 || compressed) && StartsWith(data, prefix)) {
        const std::span<const unsigned char> secret{data.data() + prefix.size(), 32};
        if (CKey::Check(secret.data())) key.Assign(secret, compressed);
    }
    return key;
}

std::string FormatExtPubKey(const CExtPubKey& key)
{
    return FormatExtended(key, CChainParams::ExtPublicKey);
}

CExtPubKey ParseExtPubKey(const std::string& text)
{
    const auto& prefix{CurrentChainParams().Base58Prefix(CChainParams::ExtPublicKey)};
    std::vector<unsigned char> data;
    if (!ParseExtKeyPayload(text, prefix, data)) return {};
    CExtPubKey key;
    key.Decode(std::span<const unsigned char>{data}.subspan(prefix.size()).first<EXTKEY_ENCODED_SIZE>());
    if (!key.m_pubkey.IsValid()) return {};
    return key;
}

std::string FormatExtKey(const CExtKey& key)
{
    return FormatExtended(key, CChainParams::ExtSecretKey);
}

CExtKey ParseExtKey(const std::string& text)
{
    const auto& prefix{CurrentChainParams().Base58Prefix(CChainParams::ExtSecretKey)};
    std::vector<unsigned char> data;
    const ErasedOnExit erase{data};
    CExtKey key;
    if (ParseExtKeyPayload(text, prefix, data)) {
        key.Decode(std::span<const unsigned char>{data}.subspan(prefix.size()).first<EXTKEY_ENCODED_SIZE>());
    }
    return key;
}
