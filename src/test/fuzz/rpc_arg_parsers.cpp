// RPC arguments from hostile clients: the parsers and the request checks of a
// method take any JSON value without crashing; the only errors that leave are
// the documented JSON-RPC errors, the JSON value's own type and range errors
// and, for a wrong argument count, the help text. Whatever a parser accepts
// keeps its documented bounds.
#include <consensus/amount.h>
#include <rpc/arg_parsers.h>
#include <rpc/method.h>
#include <rpc/request.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/string.h>

#include <string>

namespace {

/** A JSON value from the input: its next text when that parses, else the text as a string. */
UniValue ConsumeJson(fuzz::DataProvider& provider)
{
    const std::string text{provider.ConsumeRandomLengthString(255)};
    UniValue value;
    if (!value.Parse(text)) value = UniValue{text};
    return value;
}

void CheckParsers(fuzz::DataProvider& provider, const UniValue& value)
{
    switch (provider.ConsumeIntegralInRange(0, 10)) {
    case 0: {
        const int decimals{provider.PickValue({8, 3})};
        Assert(MoneyRange(AmountFromJSON(value, decimals)));
        break;
    }
    case 1: {
        const auto bytes{ParseHexArg(value, "data")};
        Assert(value.IsStr() && bytes.size() * 2 == value.GetText().size());
        break;
    }
    case 2:
        Assert(ParseHashArg(value, "hash").GetHex() == ToLowerCopy(value.GetText()));
        break;
    case 3:
        Assert(ParsePubKeyArg(value.GetText()).IsFullyValid());
        break;
    case 4:
        ParseVerbosityArg(value, provider.ConsumeIntegral<int>(), provider.ConsumeBool());
        break;
    case 5: {
        const unsigned int max_target{provider.ConsumeIntegral<unsigned int>()};
        const unsigned int target{ParseConfTargetArg(value, max_target)};
        Assert(target >= 1 && target <= max_target);
        break;
    }
    case 6:
        ParseKeypathArg(value.GetText());
        break;
    case 7: {
        std::map<std::string, FieldTypeRule> rules;
        const size_t count{provider.ConsumeIntegralInRange<size_t>(0, 4)};
        for (size_t i{0}; i < count; ++i) {
            rules[provider.ConsumeRandomLengthString(4)] = {
                .any_type = provider.ConsumeBool(),
                .type = static_cast<UniValue::VType>(provider.ConsumeIntegralInRange(0, 5))};
        }
        CheckObjectFieldTypes(value, rules, provider.ConsumeBool(), provider.ConsumeBool());
        break;
    }
    case 8: {
        const auto [begin, end]{ParseRangeArg(value)};
        Assert(0 <= begin && begin <= end && end <= 0x7fffffff && end - begin < 1'000'000);
        break;
    }
    case 9:
        ParseHashField(value, "txid");
        ParseHexField(value, "hex");
        break;
    case 10: {
        const CAmount fee_per_kvb{ParseFeeRateArg(value).GetFeePerKvB()};
        Assert(fee_per_kvb >= 0 && fee_per_kvb < COIN);
        break;
    }
    }
}

RPCMethod FuzzedMethod()
{
    using Type = RPCArg::Type;
    return RPCMethod{
        "fuzzed", "Reads every argument.",
        {
            {"text", Type::STR, RPCArg::Requirement::REQUIRED, ""},
            {"count", Type::NUM, RPCArg::Default{1}, ""},
            {"amount", Type::AMOUNT, RPCArg::Requirement::OPTIONAL, ""},
            {"flag", Type::BOOL, RPCArg::Requirement::OPTIONAL, ""},
            {"range", Type::RANGE, RPCArg::Default{1000}, ""},
            {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Requirement::OPTIONAL, "", {{"hex", Type::STR_HEX, RPCArg::Requirement::OPTIONAL, ""}}},
        },
        RPCResult{RPCResult::Type::ANY, "", ""}, RPCExamples{""},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            self.ArgValue<std::string_view>("text");
            self.ArgValue<int32_t>("count");
            if (const UniValue* amount{self.OptionalArg<UniValue>("amount")}) AmountFromJSON(*amount);
            self.OptionalArg<bool>("flag");
            ParseRangeArg(self.ArgValue<const UniValue&>("range"));
            if (const UniValue* options{self.OptionalArg<UniValue>("options")}) ParseHexField(*options, "hex");
            return UniValue{};
        }};
}

void CheckRequest(fuzz::DataProvider& provider, const UniValue& value)
{
    JSONRPCRequest request;
    request.params = value.IsArray() ? value : UniValue{UniValue::VARR};
    request.mode = provider.PickValue({JSONRPCRequest::EXECUTE, JSONRPCRequest::EXECUTE, JSONRPCRequest::GET_ARG_MAP});
    RPCMethod method{FuzzedMethod()};
    try {
        method.HandleRequest(request);
    } catch (const HelpResult&) {
        Assert(!method.AcceptsArgCount(request.params.Size()));
    }
}

} // namespace

// Seeds: the first byte picks a parser (or a whole request for 10 mod 11), the
// second gives the length of the JSON text that follows, the rest picks within.
FUZZ_TARGET(rpc_arg_parsers, .seeds = {
                                 "\x0b\x05\"0.1\"\x0a\x02",
                                 "\x0b\x05[0,5]\x08",
                                 "\x0b" "B\"0000000000000000000000000000000000000000000000000000000000000001\"\x02",
                                 "\x0b" "D\"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798\"\x03",
                                 "\x0b\x08\"m/0h/1\"\x06",
                                 "\x0a%[\"t\",2,\"1.5\",true,[1,9],{\"hex\":\"00\"}]\x03",
                             })
{
    fuzz::DataProvider provider{buffer};
    const bool whole_request{provider.ConsumeIntegralInRange(0, 10) == 10};
    const UniValue value{ConsumeJson(provider)};
    try {
        if (whole_request) {
            CheckRequest(provider, value);
        } else {
            CheckParsers(provider, value);
        }
    } catch (const UniValue& error) {
        const int code{error.LookupKey("code").GetInteger<int>()};
        Assert(code == -3 || code == -5 || code == -8);
        Assert(error.LookupKey("message").IsStr());
    } catch (const UniValue::type_error&) {
    } catch (const std::runtime_error& e) {
        Assert(std::string_view{e.what()} == "JSON integer out of range");
    }
}
