// Parsers of RPC arguments: each turns one JSON value (or text) into a typed
// value or throws the JSON-RPC error object (MakeJSONRPCError) with a fixed
// code and message, so that the same bad input gets the same answer from
// every method. Where a parser reads a value through UniValue's typed
// accessors, their type and range errors pass unchanged.
//
// Thread-safety: pure functions.
#ifndef QUENTA_RPC_ARG_PARSERS_H
#define QUENTA_RPC_ARG_PARSERS_H

#include <consensus/amount.h>
#include <json/univalue.h>
#include <policy/feerate.h>
#include <pubkey.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/**
 * An amount with `decimals` places from a JSON number (exactly as written) or
 * string, in base units; never through floating point. -3 when it is neither,
 * does not parse, or lies outside the money range.
 */
CAmount AmountFromJSON(const UniValue& value, int decimals = 8);

/** A fee rate per 1000 virtual bytes from an amount (as `AmountFromJSON`); -8 from one coin per kvB up. */
CFeeRate ParseFeeRateArg(const UniValue& value);

/** The bytes of a hex string; -8 naming `name` for anything else, a non-string included. */
std::vector<uint8_t> ParseHexArg(const UniValue& value, std::string_view name);
std::vector<uint8_t> ParseHexField(const UniValue& object, std::string_view key);

/** A hash in display order from exactly 64 hex digits; -8 for a wrong length or a non-hex digit. */
uint256 ParseHashArg(const UniValue& value, std::string_view name);
uint256 ParseHashField(const UniValue& object, std::string_view key);

/** A public key from 33 or 65 hex-encoded bytes that are a curve point; -5 otherwise. */
CPubKey ParsePubKeyArg(std::string_view text);

/** Null gives `default_level`; a boolean gives 0 or 1 when allowed (-3 when not); else a 32-bit integer. */
int ParseVerbosityArg(const UniValue& value, int default_level, bool allow_bool);

/** A confirmation target from 1 to `max_target`; -8 otherwise. */
unsigned int ParseConfTargetArg(const UniValue& value, unsigned int max_target);

/** The indices of a BIP32 key path; -8 "Invalid BIP32 keypath" when it does not parse. */
std::vector<uint32_t> ParseKeypathArg(std::string_view text);

/** The type an object member must have: any type, or this one. */
struct FieldTypeRule {
    bool any_type{false};
    UniValue::VType type{UniValue::VNULL};
};

/**
 * Checks an object's members against rules, in key order: -3 for a missing
 * member (unless nulls are allowed) or one of the wrong type, and, when
 * strict, for a member without a rule. The first failure is reported.
 */
void CheckObjectFieldTypes(const UniValue& value, const std::map<std::string, FieldTypeRule>& rules, bool allow_null,
                           bool strict);

/** A range [begin, end] from a number n (giving [0, n]) or a pair; -8 unless 0 <= begin <= end < 2^31 and end - begin < 1,000,000. */
std::pair<int64_t, int64_t> ParseRangeArg(const UniValue& value);

#endif // QUENTA_RPC_ARG_PARSERS_H
