// Standardness and dust over a decoded transaction and the coins it spends:
// no rule crashes or throws, a refusal names one of the known reasons and a
// pass leaves the reason alone, the dust rule agrees with its threshold, and
// virtual sizes are never below what the weight alone gives.
//
// Input: a flag byte, the data-carrier budget, the dust rate, a sigop cost
// and bytes per sigop, then a serialized transaction followed by one
// serialized output per input (the coin it spends; missing ones are absent).
#include <coins.h>
#include <consensus/consensus.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <algorithm>
#include <ios>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

/** A version 2 transaction with one input and a P2WPKH output, spending a P2SH coin. */
std::string SeedInput()
{
    DataStream stream;
    stream << uint8_t{0x03} << uint32_t{100} << int64_t{3000} << uint32_t{4} << uint32_t{20};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid{}, 7}, CScript{} << std::vector<unsigned char>{OP_1});
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0x01)};
    mtx.vout.emplace_back(1000, CScript{} << OP_0 << std::vector<unsigned char>(20, 0x02));
    mtx.vout.emplace_back(0, CScript{} << OP_RETURN << std::vector<unsigned char>(8, 0x03));
    stream << TX_WITH_WITNESS(mtx);
    stream << CTxOut{5000, CScript{} << OP_HASH160 << std::vector<unsigned char>(20, 0x04) << OP_EQUAL};
    return stream.str();
}

const std::set<std::string> REASONS{"version", "tx-size", "scriptsig-size", "scriptsig-not-pushonly",
                                    "scriptpubkey", "datacarrier", "bare-multisig", "dust"};

} // namespace

FUZZ_TARGET(policy_standardness, .seeds = {SeedInput()})
{
    fuzz::DataProvider provider{buffer};
    const uint8_t flags{provider.ConsumeIntegral<uint8_t>()};
    const std::optional<uint32_t> datacarrier{(flags & 1) ? std::optional{provider.ConsumeIntegral<uint32_t>()} : std::nullopt};
    const bool permit_bare_multisig{(flags & 2) != 0};
    const CFeeRate dust_rate{provider.ConsumeIntegral<CAmount>()};
    const int64_t sigop_cost{provider.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 30)};
    const uint32_t bytes_per_sigop{provider.ConsumeIntegral<uint32_t>()};

    const std::vector<uint8_t> rest{provider.ConsumeRemainingBytes()};
    SpanReader reader{rest};
    CMutableTransaction mtx;
    try {
        reader >> TX_WITH_WITNESS(mtx);
    } catch (const std::ios_base::failure&) {
        return;
    }
    const CTransaction tx{mtx};

    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    for (const CTxIn& txin : tx.vin) {
        CTxOut spent;
        try {
            reader >> spent;
        } catch (const std::ios_base::failure&) {
            break;
        }
        if (spent.IsNull()) continue; // the null output is how a spent coin reads
        view.AddCoin(txin.prevout, Coin{std::move(spent), 1, false}, /*possible_overwrite=*/true);
    }

    std::string reason{"unchanged"};
    if (CheckStandardTx(tx, datacarrier, permit_bare_multisig, dust_rate, reason)) {
        Assert(reason == "unchanged");
        Assert(GetTransactionWeight(tx) <= MAX_STANDARD_TX_WEIGHT);
        Assert(FindDustOutputs(tx, dust_rate).size() <= MAX_DUST_OUTPUTS_PER_TX);
    } else {
        Assert(REASONS.contains(reason));
    }

    std::vector<uint32_t> dust;
    for (uint32_t i{0}; i < tx.vout.size(); ++i) {
        const CTxOut& out{tx.vout[i]};
        const CAmount threshold{DustThreshold(out, dust_rate)};
        Assert(IsDust(out, dust_rate) == (out.nValue < threshold));
        if (out.scriptPubKey.IsUnspendable()) Assert(threshold == 0);
        if (IsDust(out, dust_rate)) dust.push_back(i);
        OutputScriptType type;
        (void)IsStandardOutputScript(out.scriptPubKey, type);
    }
    Assert(FindDustOutputs(tx, dust_rate) == dust);

    const TxValidationState inputs{CheckInputsStandard(tx, view)};
    Assert(inputs.IsValid() || (inputs.GetResult() == TxValidationResult::TX_INPUTS_NONSTANDARD &&
                                inputs.RejectReason() == "bad-txns-nonstandard-inputs"));
    if (!tx.IsCoinBase() && !CheckSigopsBIP54(tx, view)) Assert(inputs.DebugMessage() == "non-witness sigops exceed bip54 limit");
    const bool witness_standard{CheckWitnessStandard(tx, view)};
    if (!tx.HasWitness()) Assert(witness_standard);
    (void)SpendsNonAnchorWitness(tx, view);

    const int64_t weight{GetTransactionWeight(tx)};
    const int64_t vsize{TransactionVirtualSize(tx, sigop_cost, bytes_per_sigop)};
    Assert(vsize == std::max((weight + 3) / 4, (sigop_cost * int64_t{bytes_per_sigop} + 3) / 4));
    for (const CTxIn& txin : tx.vin) Assert(InputVirtualSize(txin, 0, bytes_per_sigop) >= 42);
}
