#include <subsidy.h>

#include <consensus/params.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <tinyformat.h>

CAmount GetBlockSubsidy(int height, const Consensus::Params& params)
{
    const int halvings{height / params.nHalvingInterval};
    // Shifting a 64-bit amount by 64 or more (or by a negative count) is undefined.
    if (halvings > 63 || halvings < 0) return 0;
    if (height >= 1 && height <= params.nEarlySubsidyLastHeight) return params.nEarlySubsidy;
    return BASE_BLOCK_SUBSIDY >> halvings;
}

CAmount GetDevFundAmount(int height, const Consensus::Params& params)
{
    if (params.dev_fund_script.empty()) return 0;
    if (height <= 0 || params.dev_fund_percent <= 0 || height >= params.dev_fund_end_height) return 0;
    return GetBlockSubsidy(height, params) * params.dev_fund_percent / 100;
}

bool CheckCoinbaseRewards(const CTransaction& coinbase, CAmount fees, int height, const Consensus::Params& params, BlockValidationState& state)
{
    if (!state.IsValid()) return false;

    const CAmount reward{fees + GetBlockSubsidy(height, params)};
    const CAmount paid{coinbase.GetValueOut()};
    if (paid > reward) {
        return state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-cb-amount",
                             strprintf("coinbase pays too much (actual=%d vs limit=%d)", paid, reward));
    }

    const CAmount required{GetDevFundAmount(height, params)};
    if (required > 0) {
        const CScript fund_script(params.dev_fund_script.begin(), params.dev_fund_script.end());
        // Every output to exactly this script counts; other encodings of the same key do not.
        CAmount actual{0};
        for (const CTxOut& out : coinbase.vout) {
            if (out.scriptPubKey == fund_script) actual += out.nValue;
        }
        if (actual < required) {
            return state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-cb-devfund",
                                 strprintf("coinbase pays too little to the dev fund (actual=%d vs required=%d)", actual, required));
        }
    }
    return true;
}
