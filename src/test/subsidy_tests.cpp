#include <consensus/amount.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <subsidy.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(SubsidyTest, MainSchedule)
{
    const auto main_params{CChainParams::MakeMainNet({})};
    const Consensus::Params& params{main_params->GetConsensus()};
    struct Row {
        int height;
        CAmount subsidy;
        CAmount fund;
    };
    const Row rows[]{
        {0, 500'000'000'000, 0},
        {1, 100'000'000, 5'000'000},
        {50, 100'000'000, 5'000'000},
        {100, 100'000'000, 5'000'000},
        {101, 500'000'000'000, 25'000'000'000},
        {1'000'000, 500'000'000'000, 25'000'000'000},
        {2'099'999, 500'000'000'000, 25'000'000'000},
        {2'100'000, 250'000'000'000, 0},
        {4'199'999, 250'000'000'000, 0},
        {4'200'000, 125'000'000'000, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(GetBlockSubsidy(row.height, params), row.subsidy) << row.height;
        EXPECT_EQ(GetDevFundAmount(row.height, params), row.fund) << row.height;
    }
}

TEST(SubsidyTest, RegtestScheduleHasNoFund)
{
    const auto regtest{CChainParams::MakeRegTest({})};
    const Consensus::Params& params{regtest->GetConsensus()};
    const std::pair<int, CAmount> rows[]{
        {0, 500'000'000'000}, {1, 500'000'000'000}, {149, 500'000'000'000}, {150, 250'000'000'000},
        {299, 250'000'000'000}, {300, 125'000'000'000}, {150 * 39 - 1, 1}, {150 * 39, 0},
    };
    for (const auto& [height, subsidy] : rows) {
        EXPECT_EQ(GetBlockSubsidy(height, params), subsidy) << height;
        EXPECT_EQ(GetDevFundAmount(height, params), 0) << height;
    }
}

TEST(SubsidyTest, HeightZeroOwesNothingOnEveryNetwork)
{
    for (const auto& params : {CChainParams::MakeMainNet({}), CChainParams::MakeTestNet({}), CChainParams::MakeTestNet4({}),
                               CChainParams::MakeSigNet({}), CChainParams::MakeRegTest({})}) {
        EXPECT_EQ(GetBlockSubsidy(0, params->GetConsensus()), 500'000'000'000);
        EXPECT_EQ(GetDevFundAmount(0, params->GetConsensus()), 0);
    }
}

TEST(SubsidyTest, EveryHalving)
{
    Consensus::Params params;
    params.nHalvingInterval = 1000;
    params.dev_fund_script = {0x51};
    params.dev_fund_percent = 7;
    params.dev_fund_end_height = 1'000'000;
    for (int halvings = 0; halvings < 80; ++halvings) {
        const int height{halvings * 1000 + 1};
        // The shift reaches zero from the 39th halving; from the 64th the count itself cuts it off.
        const CAmount expected{halvings > 63 ? 0 : BASE_BLOCK_SUBSIDY >> halvings};
        EXPECT_EQ(GetBlockSubsidy(height, params), expected) << halvings;
        EXPECT_EQ(GetBlockSubsidy(height + 998, params), expected) << halvings;
        EXPECT_EQ(GetDevFundAmount(height, params), expected * 7 / 100) << halvings;
        if (halvings >= 39) {
            EXPECT_EQ(expected, 0);
        }
    }
}

TEST(SubsidyTest, FundRespectsItsSwitches)
{
    Consensus::Params params{CChainParams::MakeMainNet({})->GetConsensus()};
    EXPECT_EQ(GetDevFundAmount(-1, params), 0);
    Consensus::Params no_script{params};
    no_script.dev_fund_script.clear();
    EXPECT_EQ(GetDevFundAmount(500, no_script), 0);
    Consensus::Params no_percent{params};
    no_percent.dev_fund_percent = 0;
    EXPECT_EQ(GetDevFundAmount(500, no_percent), 0);
    Consensus::Params odd_percent{params};
    odd_percent.dev_fund_percent = 3;
    odd_percent.nEarlySubsidy = 99;
    EXPECT_EQ(GetDevFundAmount(50, odd_percent), 2); // 99 * 3 / 100, the remainder dropped
}

TEST(SubsidyTest, TotalIssuanceStaysWithinTheMoneyRange)
{
    const auto main_params{CChainParams::MakeMainNet({})};
    const Consensus::Params& params{main_params->GetConsensus()};
    const int interval{params.nHalvingInterval};
    // Sum by era: the early heights one by one, then whole constant stretches.
    CAmount total{0};
    CAmount fund{0};
    for (int height = 1; height <= params.nEarlySubsidyLastHeight; ++height) {
        total += GetBlockSubsidy(height, params);
        fund += GetDevFundAmount(height, params);
    }
    const int first_regular{params.nEarlySubsidyLastHeight + 1};
    total += CAmount{interval - first_regular} * GetBlockSubsidy(first_regular, params);
    fund += CAmount{interval - first_regular} * GetDevFundAmount(first_regular, params);
    for (int era = 1; era < 64; ++era) total += CAmount{interval} * GetBlockSubsidy(era * interval, params);
    EXPECT_EQ(GetBlockSubsidy(64 * interval, params), 0);
    EXPECT_EQ(total, 2'099'949'509'972'700'000);
    EXPECT_TRUE(MoneyRange(total));
    EXPECT_EQ(fund, 52'497'475'500'000'000);
}

class CoinbaseRulesTest : public ::testing::Test
{
protected:
    static constexpr int HEIGHT{500};
    static constexpr CAmount SUBSIDY{500'000'000'000};
    static constexpr CAmount FUND{25'000'000'000};
    static constexpr CAmount FEES{1234};

    CScript FundScript() const { return CScript(m_params.dev_fund_script.begin(), m_params.dev_fund_script.end()); }

    static CScript MinerScript() { return CScript() << OP_TRUE; }

    static CTransaction Coinbase(const std::vector<CTxOut>& outputs)
    {
        CMutableTransaction tx;
        tx.vin.resize(1);
        tx.vin[0].scriptSig = CScript() << HEIGHT << OP_0;
        tx.vout = outputs;
        return CTransaction{tx};
    }

    std::unique_ptr<const CChainParams> m_chain_params{CChainParams::MakeMainNet({})};
    const Consensus::Params& m_params{m_chain_params->GetConsensus()};
};

TEST_F(CoinbaseRulesTest, Table)
{
    // The same key hash under a script of another form pays nothing to the fund.
    std::vector<unsigned char> key_hash(m_params.dev_fund_script.begin() + 2, m_params.dev_fund_script.end());
    const CScript other_form{CScript() << OP_DUP << OP_HASH160 << key_hash << OP_EQUALVERIFY << OP_CHECKSIG};
    CScript longer_script{FundScript()};
    longer_script.push_back(OP_NOP);

    const CScript fund{FundScript()};
    const CScript miner{MinerScript()};
    const CAmount reward{SUBSIDY + FEES};
    struct Row {
        std::string name;
        std::vector<CTxOut> outputs;
        std::string reason; // empty: passes
        std::string debug;
    };
    const std::vector<Row> rows{
        {"exact split", {{reward - FUND, miner}, {FUND, fund}}, "", ""},
        {"fund in two outputs of 125 coins", {{reward - FUND, miner}, {125 * COIN, fund}, {125 * COIN, fund}}, "", ""},
        {"fund overpaid within the reward", {{reward - FUND - 100, miner}, {FUND + 100, fund}}, "", ""},
        {"paying less than the reward", {{FUND, fund}}, "", ""},
        {"reward plus one", {{reward - FUND + 1, miner}, {FUND, fund}}, "bad-cb-amount",
         "coinbase pays too much (actual=500000001235 vs limit=500000001234)"},
        {"one tovin short", {{reward - FUND, miner}, {24'999'999'999, fund}}, "bad-cb-devfund",
         "coinbase pays too little to the dev fund (actual=24999999999 vs required=25000000000)"},
        {"no fund output", {{reward, miner}}, "bad-cb-devfund",
         "coinbase pays too little to the dev fund (actual=0 vs required=25000000000)"},
        {"key hash in another script form", {{reward - FUND, miner}, {FUND, other_form}}, "bad-cb-devfund",
         "coinbase pays too little to the dev fund (actual=0 vs required=25000000000)"},
        {"fund script with a trailing byte", {{reward - FUND, miner}, {FUND, longer_script}}, "bad-cb-devfund",
         "coinbase pays too little to the dev fund (actual=0 vs required=25000000000)"},
        {"both rules broken: the first one is reported", {{reward + 1, miner}}, "bad-cb-amount",
         "coinbase pays too much (actual=500000001235 vs limit=500000001234)"},
    };
    for (const Row& row : rows) {
        BlockValidationState state;
        const bool ok{CheckCoinbaseRewards(Coinbase(row.outputs), FEES, HEIGHT, m_params, state)};
        EXPECT_EQ(ok, row.reason.empty()) << row.name;
        EXPECT_EQ(state.RejectReason(), row.reason) << row.name;
        EXPECT_EQ(state.DebugMessage(), row.debug) << row.name;
        if (!row.reason.empty()) {
            EXPECT_EQ(state.GetResult(), BlockValidationOutcome::BLOCK_CONSENSUS_RULE) << row.name;
        }
    }
}

TEST_F(CoinbaseRulesTest, FundRuleEndsAtItsEndHeight)
{
    const CTransaction no_fund{Coinbase({{250'000'000'000, MinerScript()}})};
    BlockValidationState state;
    EXPECT_TRUE(CheckCoinbaseRewards(no_fund, 0, m_params.dev_fund_end_height, m_params, state));
    EXPECT_FALSE(CheckCoinbaseRewards(no_fund, 0, m_params.dev_fund_end_height - 1, m_params, state));
    EXPECT_EQ(state.RejectReason(), "bad-cb-devfund");
}

TEST_F(CoinbaseRulesTest, EarlierFailureIsKept)
{
    BlockValidationState state;
    state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-blk-sigops", "too many");
    EXPECT_FALSE(CheckCoinbaseRewards(Coinbase({{SUBSIDY * 2, MinerScript()}}), FEES, HEIGHT, m_params, state));
    EXPECT_EQ(state.RejectReason(), "bad-blk-sigops");
    EXPECT_EQ(state.DebugMessage(), "too many");

    BlockValidationState error;
    error.Error("disk");
    EXPECT_FALSE(CheckCoinbaseRewards(Coinbase({{SUBSIDY * 2, MinerScript()}}), FEES, HEIGHT, m_params, error));
    EXPECT_EQ(error.RejectReason(), "disk");
}

} // namespace
