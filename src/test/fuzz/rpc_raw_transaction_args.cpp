// The arguments of transaction submission from arbitrary text: the hex
// decoding, the burn test with its ceiling and the fee-rate ceiling. Each
// step either succeeds or fails with one of its listed errors, never another.
#include <core_io.h>
#include <primitives/transaction.h>
#include <rpc/arg_parsers.h>
#include <rpc/mempool.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using ErrorSet = std::set<std::pair<int, std::string>>;

const ErrorSet AMOUNT_ERRORS{
    {-3, "Amount is not a number or string"}, {-3, "Invalid amount"}, {-3, "Amount out of range"}};

/** An amount argument: null, a number with the text given (when it is one) or a string. */
UniValue AmountValue(fuzz::DataProvider& provider)
{
    const std::string text{provider.ConsumeRandomLengthString(24)};
    UniValue value;
    switch (provider.ConsumeIntegralInRange(0, 2)) {
    case 0: break;
    case 1:
        if (!value.AssignNumText(text)) value = UniValue{text};
        break;
    default: value = UniValue{text}; break;
    }
    return value;
}

/** Runs `f`; a thrown error object must be one of `allowed`. True when it succeeded. */
template <typename F>
bool SucceedsOrFailsWith(F&& f, const ErrorSet& allowed)
{
    try {
        f();
        return true;
    } catch (const UniValue& error) {
        Assert(allowed.contains({error.LookupKey("code").GetInteger<int>(), error.LookupKey("message").GetText()}));
        return false;
    }
}

} // namespace

FUZZ_TARGET(rpc_raw_transaction_args,
            .seeds = {std::string{"\x00\x00\x00"}, std::string{"\x01\x01\x05" "0.001" "\x02\x04" "0.10"}})
{
    fuzz::DataProvider provider{buffer};
    const UniValue burn_arg{AmountValue(provider)};
    const UniValue rate_arg{AmountValue(provider)};
    // Raw bytes seldom form hex text: mostly encode them, else take them as the text.
    const bool encode{provider.ConsumeBool()};
    const std::vector<uint8_t> rest{provider.ConsumeRemainingBytes()};
    const std::string hex{encode ? HexStr(rest) : std::string{rest.begin(), rest.end()}};

    CAmount burn_ceiling{0};
    const bool burn_ok{SucceedsOrFailsWith([&] { burn_ceiling = ParseBurnCeiling(burn_arg); }, AMOUNT_ERRORS)};
    Assert(!burn_ok || MoneyRange(burn_ceiling));

    CMutableTransaction mtx;
    if (!TxFromHex(mtx, hex, /*try_no_witness=*/false, /*try_witness=*/true)) return;
    if (burn_ok) {
        const bool passed{SucceedsOrFailsWith([&] { CheckBurnCeiling(mtx, burn_ceiling); },
                                              {{-25, "Unspendable output exceeds maximum configured by user (maxburnamount)"}})};
        bool burns_above{false};
        for (const CTxOut& out : mtx.vout) burns_above |= IsBurnOutput(out) && out.nValue > burn_ceiling;
        Assert(passed == !burns_above);
    }

    ErrorSet rate_errors{AMOUNT_ERRORS};
    rate_errors.insert({-8, "Fee rates larger than or equal to 1QTA/kvB are not accepted"});
    CFeeRate rate;
    if (!SucceedsOrFailsWith([&] { rate = ParseFeeRateArg(rate_arg); }, rate_errors)) return;
    const CAmount ceiling{FeeCeilingForBIP141Size(rate, CTransaction{mtx})};
    Assert(ceiling >= 0 && (rate.GetFeePerKvB() != 0 || ceiling == 0));
}
