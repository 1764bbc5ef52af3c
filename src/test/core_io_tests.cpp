// Transactions from hex: which reading wins, and the texts refused.
#include <core_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

uint256 OneId() { return *uint256::FromHex(std::string(63, '0') + "1"); }

std::string Encode(const CMutableTransaction& tx, const TransactionSerParams& params)
{
    DataStream stream;
    stream << params(tx);
    return HexStr(stream);
}

/**
 * A one-input witness transaction whose bytes also read completely as a legacy transaction with no
 * input and one output: after the version, the legacy reading takes the marker as an empty input
 * list and the flag as one output, whose value and script swallow the rest up to the lock time.
 * The script length is the eighth byte of the spent txid, so that byte is set to fit.
 */
CMutableTransaction AmbiguousTx(const CScript& output_script)
{
    CMutableTransaction tx;
    tx.version = 2;
    std::vector<unsigned char> txid(32, 0x51);
    // Witness form after version, marker and flag: 1 + 36 + 1 + 4 + 1 + 8 + 1 + k + 3 + 4 = 59 + k bytes; the
    // legacy output takes 8 for its value, 1 for its script length, and leaves 4 for the lock time.
    txid[7] = static_cast<unsigned char>(59 + output_script.size() - 13);
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{txid}), 0}, CScript{}, /*sequence=*/0);
    tx.vin[0].scriptWitness.stack = {{0x51}};
    tx.vout.emplace_back(0, output_script);
    return tx;
}

TEST(TxFromHexTest, RefusedTexts)
{
    CMutableTransaction legacy;
    legacy.version = 2;
    legacy.vin.emplace_back(COutPoint{Txid::FromUint256(OneId()), 1}, CScript{} << OP_TRUE, 7);
    legacy.vout.emplace_back(5, CScript{} << OP_TRUE);
    const std::string hex{Encode(legacy, TX_NO_WITNESS)};

    // The witness form written by hand: the writer leaves the marker out for a transaction without witness data.
    const std::string empty_witness_hex{hex.substr(0, 8) + "0001" + hex.substr(8, hex.size() - 16) + "00" + hex.substr(hex.size() - 8)};

    struct Row {
        const char* name;
        std::string text;
        bool try_no_witness;
        bool try_witness;
    };
    const std::vector<Row> rows{
        {"empty", "", true, true},
        {"odd length", hex.substr(1), true, true},
        {"not hex", hex.substr(2) + "zz", true, true},
        {"a trailing byte", hex + "00", true, true},
        {"a missing byte", hex.substr(0, hex.size() - 2), true, true},
        {"no reading allowed", hex, false, false},
        {"witness flag with empty stacks", empty_witness_hex, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CMutableTransaction target;
        target.nLockTime = 99;
        EXPECT_FALSE(TxFromHex(target, row.text, row.try_no_witness, row.try_witness));
        EXPECT_EQ(target.nLockTime, 99u);
        EXPECT_TRUE(target.vin.empty());
    }

    CMutableTransaction decoded;
    std::string upper{hex};
    std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
    ASSERT_TRUE(TxFromHex(decoded, upper));
    EXPECT_EQ(CTransaction{decoded}.GetHash(), CTransaction{legacy}.GetHash());
}

TEST(TxFromHexTest, ReadingChoice)
{
    const CMutableTransaction plain{AmbiguousTx(CScript{})};
    // 0xff is no opcode: the witness reading's output script fails the limits, while in the legacy reading
    // that byte is data pushed by the length byte before it.
    const CMutableTransaction bad_ops{AmbiguousTx(CScript{} << std::vector<unsigned char>{} << OP_INVALIDOPCODE)};

    for (const CMutableTransaction* tx : {&plain, &bad_ops}) {
        const std::string hex{Encode(*tx, TX_WITH_WITNESS)};
        CMutableTransaction legacy;
        ASSERT_TRUE(TxFromHex(legacy, hex, /*try_no_witness=*/true, /*try_witness=*/false)) << "the fixture is not ambiguous";
        EXPECT_TRUE(legacy.vin.empty());
        ASSERT_EQ(legacy.vout.size(), 1u);
    }

    struct Row {
        const char* name;
        const CMutableTransaction& tx;
        bool try_no_witness;
        bool legacy_wins;
    };
    const std::vector<Row> rows{
        {"witness reading alone", plain, false, false},
        {"both pass the limits: the witness reading", plain, true, false},
        {"only the legacy reading passes the limits", bad_ops, true, true},
        {"the witness reading is taken when it is the only one asked for", bad_ops, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CMutableTransaction decoded;
        ASSERT_TRUE(TxFromHex(decoded, Encode(row.tx, TX_WITH_WITNESS), row.try_no_witness, /*try_witness=*/true));
        EXPECT_EQ(decoded.vin.empty(), row.legacy_wins);
        if (!row.legacy_wins) {
            EXPECT_EQ(CTransaction{decoded}.GetWitnessHash(), CTransaction{row.tx}.GetWitnessHash());
        }
    }
}

TEST(TxFromHexTest, ScriptLimits)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(OneId()), 0}, CScript{} << OP_TRUE, 0);
    tx.vout.emplace_back(1, CScript{} << OP_TRUE);
    EXPECT_TRUE(TxScriptsWithinLimits(tx));

    CMutableTransaction long_output{tx};
    const std::vector<unsigned char> ops(MAX_SCRIPT_SIZE + 1, OP_TRUE);
    long_output.vout[0].scriptPubKey = CScript(ops.begin(), ops.end());
    EXPECT_FALSE(TxScriptsWithinLimits(long_output));

    CMutableTransaction bad_input{tx};
    bad_input.vin[0].scriptSig = CScript{} << OP_INVALIDOPCODE;
    EXPECT_FALSE(TxScriptsWithinLimits(bad_input));

    // A coinbase's input script is free data; its outputs are still held to the limits.
    CMutableTransaction coinbase{bad_input};
    coinbase.vin[0].prevout.SetNull();
    EXPECT_TRUE(TxScriptsWithinLimits(coinbase));
    coinbase.vout[0].scriptPubKey = CScript{} << OP_INVALIDOPCODE;
    EXPECT_FALSE(TxScriptsWithinLimits(coinbase));
}

} // namespace
