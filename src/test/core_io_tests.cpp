// Amounts as JSON numbers and the reading of transactions from hex.
#include <core_io.h>

#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/chain_harness.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string Serialized(const CMutableTransaction& tx, const TransactionSerParams& params)
{
    DataStream stream;
    stream << params(tx);
    return HexStr(stream);
}

CMutableTransaction Spend()
{
    return test::SpendOpTrue({{COutPoint{Txid::FromUint256(*uint256::FromHex(std::string(63, '0') + "1")), 1}, CTxOut{}}},
                             {CTxOut{5000, test::OpTrueOutputScript()}});
}

TEST(CoreIOTests, AmountsHaveEightDecimals)
{
    const std::vector<std::pair<CAmount, std::string>> rows{
        {0, "0.00000000"},
        {1, "0.00000001"},
        {-1, "-0.00000001"},
        {COIN, "1.00000000"},
        {-100'000'001, "-1.00000001"},
        {MAX_MONEY, "21000000000.00000000"},
        {std::numeric_limits<CAmount>::min(), "-92233720368.54775808"},
    };
    for (const auto& [amount, text] : rows) {
        const UniValue value{AmountToUniv(amount)};
        EXPECT_TRUE(value.IsNum()) << text;
        EXPECT_EQ(value.GetText(), text);
    }
}

TEST(CoreIOTests, TransactionsFromHex)
{
    const CMutableTransaction tx{Spend()};
    const std::string witness_hex{Serialized(tx, TX_WITH_WITNESS)};
    CMutableTransaction read;
    ASSERT_TRUE(TxFromHex(read, witness_hex, false, true));
    EXPECT_EQ(CTransaction{read}.GetWitnessHash(), CTransaction{tx}.GetWitnessHash());

    // Refusals leave the target as it was.
    const CMutableTransaction untouched{read};
    CMutableTransaction no_witness{tx};
    no_witness.vin[0].scriptWitness.stack.clear();
    const std::string legacy_hex{Serialized(no_witness, TX_NO_WITNESS)};
    const std::string superfluous{legacy_hex.substr(0, 8) + "0001" + legacy_hex.substr(8, legacy_hex.size() - 16) + "00" +
                                  legacy_hex.substr(legacy_hex.size() - 8)};
    const std::vector<std::pair<std::string, std::string>> refused{
        {"empty", ""},
        {"odd length", witness_hex.substr(1)},
        {"not hex", "zz" + witness_hex},
        {"a byte left over", witness_hex + "00"},
        {"witness flag with empty stacks", superfluous},
    };
    for (const auto& [name, hex] : refused) {
        EXPECT_FALSE(TxFromHex(read, hex, false, true)) << name;
        EXPECT_EQ(CTransaction{read}.GetWitnessHash(), CTransaction{untouched}.GetWitnessHash()) << name;
    }
    EXPECT_FALSE(TxFromHex(read, witness_hex, false, false));
    // A transaction without witness data reads either way.
    EXPECT_TRUE(TxFromHex(read, legacy_hex, false, true));
    EXPECT_TRUE(TxFromHex(read, legacy_hex, true, false));
}

TEST(CoreIOTests, ScriptLimits)
{
    CMutableTransaction tx{Spend()};
    EXPECT_TRUE(TxScriptsWithinLimits(tx));
    tx.vout.emplace_back(0, CScript{} << OP_RETURN);
    EXPECT_TRUE(TxScriptsWithinLimits(tx));
    const std::vector<uint8_t> bad_op{0xba};
    tx.vout.emplace_back(0, CScript{bad_op.begin(), bad_op.end()});
    EXPECT_FALSE(TxScriptsWithinLimits(tx));
    // A coinbase's input script is free-form.
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vin[0].scriptSig = CScript{bad_op.begin(), bad_op.end()};
    coinbase.vout.emplace_back(0, CScript{} << OP_TRUE);
    EXPECT_TRUE(TxScriptsWithinLimits(coinbase));
}

} // namespace
