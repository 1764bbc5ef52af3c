#include <rpc/arg_parsers.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/bip32.h>
#include <util/strencodings.h>

namespace {

/** Ranges span at most this many positions. */
constexpr int64_t MAX_RANGE_SIZE{1'000'000};

} // namespace

CAmount AmountFromJSON(const UniValue& value, int decimals)
{
    if (!value.IsNum() && !value.IsStr()) throw MakeJSONRPCError(RPC_TYPE_ERROR, "Amount is not a number or string");
    CAmount amount;
    if (!ParseFixedPointText(value.GetText(), decimals, amount)) throw MakeJSONRPCError(RPC_TYPE_ERROR, "Invalid amount");
    if (!MoneyRange(amount)) throw MakeJSONRPCError(RPC_TYPE_ERROR, "Amount out of range");
    return amount;
}

CFeeRate ParseFeeRateArg(const UniValue& value)
{
    const CAmount fee_per_kvb{AmountFromJSON(value, 8)};
    if (fee_per_kvb >= COIN) throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "Fee rates larger than or equal to 1QTA/kvB are not accepted");
    return CFeeRate{fee_per_kvb};
}

std::vector<uint8_t> ParseHexArg(const UniValue& value, std::string_view name)
{
    const std::string text{value.IsStr() ? value.GetText() : ""};
    if (!IsHexText(text)) {
        throw MakeJSONRPCError(RPC_INVALID_PARAMETER, strprintf("%s must be hexadecimal string (not '%s')", name, text));
    }
    return *ParseHexBytes(text);
}

std::vector<uint8_t> ParseHexField(const UniValue& object, std::string_view key)
{
    return ParseHexArg(object.LookupKey(key), key);
}

uint256 ParseHashArg(const UniValue& value, std::string_view name)
{
    const std::string& text{value.AsString()};
    if (const auto hash{uint256::FromHex(text)}) return *hash;
    constexpr size_t HASH_DIGITS{2 * uint256::size()};
    if (text.size() != HASH_DIGITS) {
        throw MakeJSONRPCError(RPC_INVALID_PARAMETER,
                               strprintf("%s must be of length %d (not %d, for '%s')", name, HASH_DIGITS, text.size(), text));
    }
    throw MakeJSONRPCError(RPC_INVALID_PARAMETER, strprintf("%s must be hexadecimal string (not '%s')", name, text));
}

uint256 ParseHashField(const UniValue& object, std::string_view key)
{
    return ParseHashArg(object.LookupKey(key), key);
}

CPubKey ParsePubKeyArg(std::string_view text)
{
    const auto fail = [&](std::string_view reason) {
        return MakeJSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Pubkey \"%s\" %s", text, reason));
    };
    if (!IsHexText(text)) throw fail("must be a hex string");
    if (text.size() != 2 * CPubKey::COMPRESSED_SIZE && text.size() != 2 * CPubKey::SIZE) {
        throw fail("must have a length of either 33 or 65 bytes");
    }
    const CPubKey key{*ParseHexBytes(text)};
    if (!key.IsFullyValid()) throw fail("must be cryptographically valid.");
    return key;
}

int ParseVerbosityArg(const UniValue& value, int default_level, bool allow_bool)
{
    if (value.IsNull()) return default_level;
    if (value.IsBool()) {
        if (!allow_bool) throw MakeJSONRPCError(RPC_TYPE_ERROR, "Verbosity was boolean but only integer allowed");
        return value.IsTrue() ? 1 : 0;
    }
    return value.GetInteger<int32_t>();
}

unsigned int ParseConfTargetArg(const UniValue& value, unsigned int max_target)
{
    const int32_t target{value.GetInteger<int32_t>()};
    if (target <= 0 || static_cast<unsigned int>(target) > max_target) {
        throw MakeJSONRPCError(RPC_INVALID_PARAMETER, strprintf("Invalid conf_target, must be between %u and %u", 1, max_target));
    }
    return static_cast<unsigned int>(target);
}

std::vector<uint32_t> ParseKeypathArg(std::string_view text)
{
    std::vector<uint32_t> path;
    if (!ParseHDKeypath(text, path)) throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "Invalid BIP32 keypath");
    return path;
}

void CheckObjectFieldTypes(const UniValue& value, const std::map<std::string, FieldTypeRule>& rules, bool allow_null,
                           bool strict)
{
    for (const auto& [key, rule] : rules) {
        const UniValue& member{value.LookupKey(key)};
        if (!allow_null && member.IsNull()) throw MakeJSONRPCError(RPC_TYPE_ERROR, strprintf("Missing %s", key));
        if (!rule.any_type && member.GetType() != rule.type && !(allow_null && member.IsNull())) {
            throw MakeJSONRPCError(RPC_TYPE_ERROR, strprintf("JSON value of type %s for field %s is not of expected type %s",
                                                             UniValue::TypeName(member.GetType()), key,
                                                             UniValue::TypeName(rule.type)));
        }
    }
    if (!strict || !value.IsObject()) return;
    for (const std::string& key : value.Keys()) {
        if (!rules.contains(key)) throw MakeJSONRPCError(RPC_TYPE_ERROR, strprintf("Unexpected key %s", key));
    }
}

std::pair<int64_t, int64_t> ParseRangeArg(const UniValue& value)
{
    int64_t begin;
    int64_t end;
    if (value.IsNum()) {
        begin = 0;
        end = value.GetInteger<int64_t>();
    } else if (value.IsArray() && value.Size() == 2 && value.Values()[0].IsNum() && value.Values()[1].IsNum()) {
        begin = value.Values()[0].GetInteger<int64_t>();
        end = value.Values()[1].GetInteger<int64_t>();
        if (begin > end) {
            throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "Range specified as [begin,end] must not have begin after end");
        }
        if (begin < 0) throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "Range should be greater or equal than 0");
    } else {
        throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "Range must be specified as end or as [begin,end]");
    }
    if ((static_cast<uint64_t>(end) >> 31) != 0) throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "End of range is too high");
    if (end >= begin + MAX_RANGE_SIZE) throw MakeJSONRPCError(RPC_INVALID_PARAMETER, "Range is too large");
    return {begin, end};
}
