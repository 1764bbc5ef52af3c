// Parsers of RPC arguments: typed values from JSON, or the fixed JSON-RPC error.
#include <consensus/amount.h>
#include <rpc/arg_parsers.h>
#include <test/util/rpc_error.h>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace {

using test::ThrowsJSONRPCError;

UniValue Json(std::string_view text)
{
    UniValue value;
    EXPECT_TRUE(value.Parse(text)) << text;
    return value;
}

constexpr std::string_view G_COMPRESSED{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
constexpr std::string_view G_UNCOMPRESSED{"0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                                          "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};

TEST(RpcArgParsersTests, Amounts)
{
    struct Case {
        UniValue value;
        int decimals;
        std::variant<CAmount, const char*> expected; // the amount or the -3 message
    };
    const std::vector<Case> cases{
        {Json("21000000000"), 8, MAX_MONEY},
        {UniValue{"21000000000.00000001"}, 8, "Amount out of range"},
        {Json("-0.00000001"), 8, "Amount out of range"},
        {Json("0.00000001"), 8, CAmount{1}},
        {Json("1e-8"), 8, CAmount{1}},
        {UniValue{"1e-8"}, 8, CAmount{1}},
        {UniValue{0.1}, 8, CAmount{10'000'000}}, // a number the node made itself, no rounding on the way
        {Json("0.1"), 8, CAmount{10'000'000}},
        {UniValue{"0.000000001"}, 8, "Invalid amount"},
        {Json("0.000000001"), 8, "Invalid amount"},
        {Json("1e-9"), 8, "Invalid amount"},
        {UniValue{"abc"}, 8, "Invalid amount"},
        {UniValue{""}, 8, "Invalid amount"},
        {UniValue{" 1"}, 8, "Invalid amount"},
        {UniValue{"92233720368.54775808"}, 8, "Invalid amount"}, // does not fit in 64 bits
        {UniValue{"92233720368"}, 8, "Amount out of range"},
        {Json("true"), 8, "Amount is not a number or string"},
        {Json("null"), 8, "Amount is not a number or string"},
        {Json("[1]"), 8, "Amount is not a number or string"},
        {Json("{}"), 8, "Amount is not a number or string"},
        {UniValue{"1.234"}, 3, CAmount{1234}}, // a fee rate in tov/vB
        {UniValue{"1.2345"}, 3, "Invalid amount"},
    };
    for (const Case& c : cases) {
        if (const auto* amount{std::get_if<CAmount>(&c.expected)}) {
            EXPECT_EQ(AmountFromJSON(c.value, c.decimals), *amount) << c.value.WriteText();
        } else {
            EXPECT_TRUE(ThrowsJSONRPCError([&] { AmountFromJSON(c.value, c.decimals); }, -3, std::get<const char*>(c.expected)))
                << c.value.WriteText();
        }
    }
}

TEST(RpcArgParsersTests, FeeRates)
{
    EXPECT_EQ(ParseFeeRateArg(Json("0.99999999")).GetFeePerKvB(), 99'999'999);
    EXPECT_EQ(ParseFeeRateArg(UniValue{"0.00001"}).GetFeePerKvB(), 1'000);
    EXPECT_EQ(ParseFeeRateArg(Json("0")).GetFeePerKvB(), 0);
    for (const char* limit : {"1", "1.00000000", "21000000000"}) {
        EXPECT_TRUE(ThrowsJSONRPCError([&] { ParseFeeRateArg(Json(limit)); }, -8, "Fee rates larger than or equal to 1QTA/kvB are not accepted"))
            << limit;
    }
    // The amount's own errors pass through unchanged.
    EXPECT_TRUE(ThrowsJSONRPCError([] { ParseFeeRateArg(Json("-0.00000001")); }, -3, "Amount out of range"));
    EXPECT_TRUE(ThrowsJSONRPCError([] { ParseFeeRateArg(Json("true")); }, -3, "Amount is not a number or string"));
}

TEST(RpcArgParsersTests, HexAndHashes)
{
    EXPECT_EQ(ParseHexArg(UniValue{"00fF"}, "data"), (std::vector<uint8_t>{0x00, 0xff}));
    EXPECT_TRUE(ThrowsJSONRPCError([] { ParseHexArg(UniValue{12}, "data"); }, -8, "data must be hexadecimal string (not '')"));
    EXPECT_TRUE(ThrowsJSONRPCError([] { ParseHexArg(UniValue{"abc"}, "data"); }, -8, "data must be hexadecimal string (not 'abc')"));
    EXPECT_TRUE(ThrowsJSONRPCError([] { ParseHexArg(UniValue{""}, "data"); }, -8, "data must be hexadecimal string (not '')"));
    EXPECT_EQ(ParseHexField(Json(R"({"hex":"ab"})"), "hex"), std::vector<uint8_t>{0xab});
    EXPECT_TRUE(ThrowsJSONRPCError([] { ParseHexField(Json("{}"), "hex"); }, -8, "hex must be hexadecimal string (not '')"));

    const uint256 one{ParseHashArg(UniValue{std::string(63, '0') + "1"}, "txid")};
    EXPECT_EQ(one.data()[0], 1);
    EXPECT_EQ(one.GetHex(), std::string(63, '0') + "1");
    const std::string short_text(63, 'a');
    EXPECT_TRUE(ThrowsJSONRPCError([&] { ParseHashArg(UniValue{short_text}, "txid"); }, -8,
                                   "txid must be of length 64 (not 63, for '" + short_text + "')"));
    const std::string with_g{"g" + std::string(63, '0')};
    EXPECT_TRUE(ThrowsJSONRPCError([&] { ParseHashArg(UniValue{with_g}, "txid"); }, -8,
                                   "txid must be hexadecimal string (not '" + with_g + "')"));
    EXPECT_THROW(ParseHashArg(UniValue{1}, "txid"), UniValue::type_error);
    EXPECT_EQ(ParseHashField(Json(R"({"blockhash":")" + std::string(64, 'F') + R"("})"), "blockhash").data()[31], 0xff);
    EXPECT_TRUE(ThrowsJSONRPCError([] { ParseHashField(Json(R"({"blockhash":""})"), "blockhash"); }, -8,
                                   "blockhash must be of length 64 (not 0, for '')"));
}

TEST(RpcArgParsersTests, PublicKeys)
{
    EXPECT_TRUE(ParsePubKeyArg(G_COMPRESSED).IsCompressed());
    EXPECT_FALSE(ParsePubKeyArg(G_UNCOMPRESSED).IsCompressed());

    const std::string wrong_header{"04" + std::string{G_COMPRESSED.substr(2)}};
    const std::string off_curve{"02" + std::string(64, 'f')}; // x beyond the field size
    const std::string hex64(64, 'a');
    const std::vector<std::pair<std::string, std::string>> failures{
        {wrong_header, "must be cryptographically valid."}, // the header asks for 65 bytes
        {"05" + std::string{G_COMPRESSED.substr(2)}, "must be cryptographically valid."},
        {off_curve, "must be cryptographically valid."},
        {hex64, "must have a length of either 33 or 65 bytes"},
        {"zz", "must be a hex string"},
        {"abc", "must be a hex string"},
        {"", "must be a hex string"},
    };
    for (const auto& failure : failures) {
        const std::string& text{failure.first};
        EXPECT_TRUE(ThrowsJSONRPCError([&] { ParsePubKeyArg(text); }, -5, "Pubkey \"" + text + "\" " + failure.second)) << text;
    }
}

TEST(RpcArgParsersTests, SmallScalars)
{
    EXPECT_EQ(ParseVerbosityArg(UniValue{}, 7, false), 7);
    EXPECT_EQ(ParseVerbosityArg(UniValue{true}, 0, true), 1);
    EXPECT_EQ(ParseVerbosityArg(UniValue{false}, 2, true), 0);
    EXPECT_EQ(ParseVerbosityArg(UniValue{3}, 0, false), 3);
    EXPECT_TRUE(ThrowsJSONRPCError([] { ParseVerbosityArg(UniValue{true}, 0, false); }, -3,
                                   "Verbosity was boolean but only integer allowed"));
    EXPECT_THROW(ParseVerbosityArg(UniValue{"1"}, 0, true), UniValue::type_error);
    EXPECT_THROW(ParseVerbosityArg(Json("2147483648"), 0, true), std::runtime_error);

    for (const int target : {0, 26, -1}) {
        EXPECT_TRUE(ThrowsJSONRPCError([&] { ParseConfTargetArg(UniValue{target}, 25); }, -8,
                                       "Invalid conf_target, must be between 1 and 25"))
            << target;
    }
    EXPECT_EQ(ParseConfTargetArg(UniValue{25}, 25), 25u);
    EXPECT_EQ(ParseConfTargetArg(UniValue{1}, 25), 1u);
    EXPECT_THROW(ParseConfTargetArg(UniValue{"2"}, 25), UniValue::type_error);

    EXPECT_EQ(ParseKeypathArg("m/0'/1h/2"), (std::vector<uint32_t>{0x80000000, 0x80000001, 2}));
    EXPECT_TRUE(ThrowsJSONRPCError([] { ParseKeypathArg("m/x"); }, -8, "Invalid BIP32 keypath"));
    EXPECT_TRUE(ThrowsJSONRPCError([] { ParseKeypathArg("0/2147483648"); }, -8, "Invalid BIP32 keypath"));
}

TEST(RpcArgParsersTests, ObjectFieldTypes)
{
    const std::map<std::string, FieldTypeRule> rules{
        {"b", {.type = UniValue::VSTR}}, {"a", {.type = UniValue::VNUM}}, {"any", {.any_type = true}}};
    struct Case {
        const char* json;
        bool allow_null;
        bool strict;
        const char* error; // nullptr: passes
    };
    const std::vector<Case> cases{
        // Rules run in key order: "a" before "any" before "b".
        {R"({})", false, false, "Missing a"},
        {R"({"a":1})", false, false, "Missing any"},
        {R"({"a":1,"any":[],"b":"x"})", false, false, nullptr},
        {R"({"a":"1","any":[],"b":"x"})", false, false, "JSON value of type string for field a is not of expected type number"},
        {R"({"a":1,"any":{},"b":2})", false, false, "JSON value of type number for field b is not of expected type string"},
        {R"({})", true, false, nullptr},
        {R"({"a":null,"b":null})", true, false, nullptr},
        {R"({"a":true})", true, false, "JSON value of type bool for field a is not of expected type number"},
        // The unexpected key is reported only after every rule passed.
        {R"({"c":1})", false, true, "Missing a"},
        {R"({"c":1})", true, true, "Unexpected key c"},
        {R"({"c":1})", true, false, nullptr},
        {R"([1])", false, true, "Missing a"},
        {R"([1])", true, true, nullptr},
    };
    for (const Case& c : cases) {
        const UniValue value{Json(c.json)};
        if (c.error) {
            EXPECT_TRUE(ThrowsJSONRPCError([&] { CheckObjectFieldTypes(value, rules, c.allow_null, c.strict); }, -3, c.error)) << c.json;
        } else {
            EXPECT_NO_THROW(CheckObjectFieldTypes(value, rules, c.allow_null, c.strict)) << c.json;
        }
    }
}

TEST(RpcArgParsersTests, Ranges)
{
    struct Case {
        const char* json;
        std::variant<std::pair<int64_t, int64_t>, const char*> expected; // the range or the -8 message
    };
    const std::vector<Case> cases{
        {"5", std::pair<int64_t, int64_t>{0, 5}},
        {"0", std::pair<int64_t, int64_t>{0, 0}},
        {"[2,1]", "Range specified as [begin,end] must not have begin after end"},
        {"[-1,5]", "Range should be greater or equal than 0"},
        {"[-5,-1]", "Range should be greater or equal than 0"},
        {"-1", "End of range is too high"},
        {"[0,999999]", std::pair<int64_t, int64_t>{0, 999'999}},
        {"[0,1000000]", "Range is too large"},
        {"999999", std::pair<int64_t, int64_t>{0, 999'999}},
        {"1000000", "Range is too large"},
        {"[5,1000004]", std::pair<int64_t, int64_t>{5, 1'000'004}},
        {"[5,1000005]", "Range is too large"},
        {"[2147000000,2147483647]", std::pair<int64_t, int64_t>{2'147'000'000, 2'147'483'647}},
        {"[0,2147483648]", "End of range is too high"},
        {"[2147483648,2147483648]", "End of range is too high"},
        {"[1,2,3]", "Range must be specified as end or as [begin,end]"},
        {"[1]", "Range must be specified as end or as [begin,end]"},
        {R"(["1",2])", "Range must be specified as end or as [begin,end]"},
        {R"("5")", "Range must be specified as end or as [begin,end]"},
        {"null", "Range must be specified as end or as [begin,end]"},
        {"{}", "Range must be specified as end or as [begin,end]"},
    };
    for (const Case& c : cases) {
        const UniValue value{Json(c.json)};
        if (const auto* range{std::get_if<std::pair<int64_t, int64_t>>(&c.expected)}) {
            EXPECT_EQ(ParseRangeArg(value), *range) << c.json;
        } else {
            EXPECT_TRUE(ThrowsJSONRPCError([&] { ParseRangeArg(value); }, -8, std::get<const char*>(c.expected))) << c.json;
        }
    }
    // Numbers that are not 64-bit integers keep the JSON value's own error.
    EXPECT_THROW(ParseRangeArg(Json("1.5")), std::runtime_error);
    EXPECT_THROW(ParseRangeArg(Json("[0,1e3]")), std::runtime_error);
}

} // namespace
