#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/hex.h>
#include <test/util/vectors.h>
#include <util/strencodings.h>

#include <json/univalue.h>

#include <gtest/gtest.h>

#include <ios>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test::Hex;

CScript ScriptOfSize(size_t size, unsigned char fill = 0x51)
{
    const std::vector<unsigned char> bytes(size, fill);
    return CScript(bytes.begin(), bytes.end());
}

Txid TxidFromByte(unsigned char first, unsigned char last = 0)
{
    uint256 id;
    id.data()[0] = first;
    id.data()[31] = last;
    return Txid::FromUint256(id);
}

std::string Serialized(const CTransaction& tx, const TransactionSerParams& params)
{
    DataStream ss;
    ss << params(tx);
    return HexStr(std::span{ss});
}

/** Double SHA-256 computed apart from the transaction code. */
uint256 DoubleSha(std::span<const unsigned char> bytes)
{
    unsigned char once[32];
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(once);
    uint256 twice;
    CSHA256().Write(once, 32).Finalize(twice.data());
    return twice;
}

/** One input spending output 1 of txid 0x11.., one output; optionally a witness on the input. */
CMutableTransaction SimpleTx(std::vector<std::vector<unsigned char>> witness = {})
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(TxidFromByte(0x11), 1, CScript{}, 0xfffffffe);
    mtx.vin[0].scriptWitness.stack = std::move(witness);
    mtx.vout.emplace_back(5 * COIN, ScriptOfSize(2));
    mtx.nLockTime = 99;
    return mtx;
}

CMutableTransaction Read(const std::string& hex, const TransactionSerParams& params)
{
    DataStream ss{test::Hex(hex)};
    CMutableTransaction mtx;
    ss >> params(mtx);
    EXPECT_TRUE(ss.empty()) << hex;
    return mtx;
}

void ExpectReadFailure(const std::string& hex, const std::string& message)
{
    DataStream ss{test::Hex(hex)};
    CMutableTransaction mtx;
    try {
        ss >> TX_WITH_WITNESS(mtx);
        ADD_FAILURE() << hex << " was read";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find(message), std::string::npos) << e.what();
    }
}

// Pieces of serialized transactions.
const std::string VERSION{"02000000"};
const std::string LOCKTIME{"63000000"};
const std::string ONE_INPUT{"01" "11" + std::string(62, '0') + "01000000" + "00" + "feffffff"};
const std::string ONE_OUTPUT{"01" "0065cd1d00000000" "02" "5151"};

TEST(TransactionTest, WithoutWitnessBothIdsAndFormsAgree)
{
    const CTransaction tx{SimpleTx()};
    EXPECT_FALSE(tx.HasWitness());
    EXPECT_EQ(Serialized(tx, TX_WITH_WITNESS), Serialized(tx, TX_NO_WITNESS));
    EXPECT_EQ(Serialized(tx, TX_NO_WITNESS), VERSION + ONE_INPUT + ONE_OUTPUT + LOCKTIME);
    EXPECT_EQ(tx.GetHash().ToUint256(), tx.GetWitnessHash().ToUint256());
    const auto bytes{test::Hex(Serialized(tx, TX_NO_WITNESS))};
    EXPECT_EQ(tx.GetHash().ToUint256(), DoubleSha(bytes));
}

TEST(TransactionTest, AnEmptyWitnessElementMakesTheWitnessForm)
{
    const CTransaction tx{SimpleTx({{}})};
    EXPECT_TRUE(tx.HasWitness());
    EXPECT_EQ(Serialized(tx, TX_WITH_WITNESS), VERSION + "0001" + ONE_INPUT + ONE_OUTPUT + "0100" + LOCKTIME);
    EXPECT_EQ(Serialized(tx, TX_NO_WITNESS), VERSION + ONE_INPUT + ONE_OUTPUT + LOCKTIME);
    // The id ignores the witness; the witness id does not.
    EXPECT_EQ(tx.GetHash(), CTransaction{SimpleTx()}.GetHash());
    EXPECT_NE(tx.GetWitnessHash().ToUint256(), tx.GetHash().ToUint256());
    EXPECT_EQ(tx.GetWitnessHash().ToUint256(), DoubleSha(test::Hex(Serialized(tx, TX_WITH_WITNESS))));
    // The builder computes the same id on request.
    EXPECT_EQ(SimpleTx({{}}).GetHash(), tx.GetHash());
    EXPECT_TRUE(SimpleTx({{}}).HasWitness());
}

TEST(TransactionTest, ReadingTheWitnessForm)
{
    // Flag 1 with a non-empty witness reads back the transaction it came from.
    const CTransaction tx{SimpleTx({test::Hex("abcd"), {}})};
    const CTransaction back{Read(Serialized(tx, TX_WITH_WITNESS), TX_WITH_WITNESS)};
    EXPECT_EQ(back.GetWitnessHash(), tx.GetWitnessHash());
    EXPECT_EQ(back.vin[0].scriptWitness.stack, tx.vin[0].scriptWitness.stack);

    // Flag 0: no inputs and no outputs, then the lock time.
    const CMutableTransaction empty{Read(VERSION + "00" "00" + LOCKTIME, TX_WITH_WITNESS)};
    EXPECT_TRUE(empty.vin.empty());
    EXPECT_TRUE(empty.vout.empty());
    EXPECT_EQ(empty.nLockTime, 99U);
}

TEST(TransactionTest, WitnessFormReadingErrors)
{
    struct Case {
        std::string hex;
        const char* message;
    };
    const Case cases[]{
        // Flag 1, but every witness stack is empty.
        {VERSION + "0001" + ONE_INPUT + ONE_OUTPUT + "00" + LOCKTIME, "Superfluous witness record"},
        // Flag 2 is unknown; it fails after inputs and outputs, before the lock time is read.
        {VERSION + "0002" + ONE_INPUT + ONE_OUTPUT, "Unknown transaction optional data"},
        // Flag 3: the witness is read, then the unknown bit fails.
        {VERSION + "0003" + ONE_INPUT + ONE_OUTPUT + "0102abcd" + LOCKTIME, "Unknown transaction optional data"},
        // The framework's own failures pass through.
        {VERSION + "0001" + ONE_INPUT + ONE_OUTPUT + "01", "end of data"},
        {VERSION + "01" + std::string(64, '1') + "01000000" + "fd0100", "non-canonical ReadCompactSize()"},
    };
    for (const auto& c : cases) ExpectReadFailure(c.hex, c.message);
}

TEST(TransactionTest, NoInputsButOutputsIsMisreadWithWitnessAllowed)
{
    CMutableTransaction mtx;
    mtx.vout.emplace_back(0, CScript{});
    const CTransaction tx{mtx};
    const std::string hex{Serialized(tx, TX_NO_WITNESS)};
    EXPECT_EQ(hex, VERSION + "00" "01" "0000000000000000" "00" "00000000");
    // The output count is taken for the flag byte: here the bytes then read as an empty witness section.
    ExpectReadFailure(hex, "Superfluous witness record");
    // A reader that knows the form reads it back.
    EXPECT_EQ(CTransaction{Read(hex, TX_NO_WITNESS)}.GetHash(), tx.GetHash());
}

TEST(TransactionTest, TotalSizeAndWeight)
{
    for (const size_t script_size : {size_t{0}, size_t{36}, size_t{252}, size_t{253}, size_t{65535}, size_t{65536}}) {
        for (const bool witness : {false, true}) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(TxidFromByte(1), 0, ScriptOfSize(script_size));
            mtx.vin.emplace_back(TxidFromByte(2), 7);
            if (witness) mtx.vin[1].scriptWitness.stack = {std::vector<unsigned char>(script_size, 3), {}};
            mtx.vout.emplace_back(1, ScriptOfSize(script_size));
            const CTransaction tx{mtx};
            const size_t with{SerializedSize(TX_WITH_WITNESS(tx))};
            const size_t without{SerializedSize(TX_NO_WITNESS(tx))};
            EXPECT_EQ(tx.GetTotalSize(), with) << script_size << " " << witness;
            EXPECT_EQ(GetTransactionWeight(tx), static_cast<int64_t>(3 * without + with));
            if (!witness) {
                EXPECT_EQ(GetTransactionWeight(tx), static_cast<int64_t>(WITNESS_SCALE_FACTOR * without));
            }
        }
    }
    // By hand: 4 + 1 + 41 + 1 + 11 + 4 = 62 bytes without witness; marker, flag and one stack of
    // one 10-byte element add 2 + 1 + 1 + 10.
    const CTransaction tx{SimpleTx({std::vector<unsigned char>(10, 0)})};
    EXPECT_EQ(SerializedSize(TX_NO_WITNESS(tx)), 62U);
    EXPECT_EQ(tx.GetTotalSize(), 76U);
    EXPECT_EQ(GetTransactionWeight(tx), 3 * 62 + 76);
}

TEST(TransactionTest, MoneyRangeAndValueOut)
{
    EXPECT_TRUE(MoneyRange(0));
    EXPECT_TRUE(MoneyRange(MAX_MONEY));
    EXPECT_FALSE(MoneyRange(MAX_MONEY + 1));
    EXPECT_FALSE(MoneyRange(-1));
    EXPECT_EQ(MAX_MONEY, CAmount{2'100'000'000'000'000'000});

    auto with_outputs = [](std::vector<CAmount> values) {
        CMutableTransaction mtx;
        for (const CAmount v : values) mtx.vout.emplace_back(v, CScript{});
        return CTransaction{mtx};
    };
    EXPECT_EQ(with_outputs({}).GetValueOut(), 0);
    EXPECT_EQ(with_outputs({MAX_MONEY - 1, 1}).GetValueOut(), MAX_MONEY);
    for (const auto& values : {std::vector<CAmount>{MAX_MONEY, 1}, {MAX_MONEY + 1}, {5, -1}, {-1, 5},
                               std::vector<CAmount>{MAX_MONEY, MAX_MONEY, MAX_MONEY}}) {
        try {
            (void)with_outputs(values).GetValueOut();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "GetValueOut: value out of range");
        }
    }
}

TEST(TransactionTest, OutPoints)
{
    const COutPoint null;
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(null.n, COutPoint::NULL_INDEX);
    COutPoint op{TxidFromByte(1), 0xffffffff};
    EXPECT_FALSE(op.IsNull());
    op.SetNull();
    EXPECT_TRUE(op.IsNull());
    EXPECT_FALSE(COutPoint(Txid{}, 0).IsNull());

    // Same hash: by index as an unsigned number.
    EXPECT_LT(COutPoint(TxidFromByte(1), 5), COutPoint(TxidFromByte(1), 0xffffffff));
    EXPECT_LT(COutPoint(TxidFromByte(1), 0x7fffffff), COutPoint(TxidFromByte(1), 0x80000000));
    // Hashes by byte 0 first, although the displayed text (last byte first) says otherwise.
    const COutPoint low_first_byte{TxidFromByte(0x00, 0xff), 0};
    const COutPoint high_first_byte{TxidFromByte(0x01, 0x00), 0};
    EXPECT_LT(low_first_byte, high_first_byte);
    EXPECT_GT(low_first_byte.hash.ToString(), high_first_byte.hash.ToString());

    DataStream ss;
    ss << COutPoint(TxidFromByte(0xaa), 3);
    EXPECT_EQ(HexStr(std::span{ss}), "aa" + std::string(62, '0') + "03000000");
}

TEST(TransactionTest, Texts)
{
    const Txid id{TxidFromByte(0x00, 0xab)};
    EXPECT_EQ(COutPoint(id, 7).ToString(), "COutPoint(ab00000000, 7)");

    // A coinbase input prints its whole script; others at most 24 hex digits, and no final sequence.
    const CScript long_script{ScriptOfSize(20, 0xcd)};
    EXPECT_EQ(CTxIn(COutPoint(), long_script).ToString(),
              "CTxIn(COutPoint(0000000000, 4294967295), coinbase " + HexStr(std::vector<unsigned char>(20, 0xcd)) + ")");
    EXPECT_EQ(CTxIn(COutPoint(id, 1), long_script).ToString(),
              "CTxIn(COutPoint(ab00000000, 1), scriptSig=cdcdcdcdcdcdcdcdcdcdcdcd)");
    EXPECT_EQ(CTxIn(COutPoint(id, 1), CScript{}, 5).ToString(), "CTxIn(COutPoint(ab00000000, 1), scriptSig=, nSequence=5)");

    EXPECT_EQ(CTxOut(150'000'000, ScriptOfSize(20, 0xcd)).ToString(),
              "CTxOut(nValue=1.50000000, scriptPubKey=cdcdcdcdcdcdcdcdcdcdcdcdcdcdcd)");
    EXPECT_EQ(CTxOut(MAX_MONEY, CScript{}).ToString(), "CTxOut(nValue=21000000000.00000000, scriptPubKey=)");

    CMutableTransaction mtx{SimpleTx({test::Hex("01ff")})};
    mtx.version = 0xffffffff;
    const CTransaction tx{mtx};
    EXPECT_EQ(tx.ToString(),
              "CTransaction(hash=" + tx.GetHash().ToString().substr(0, 10) + ", ver=4294967295, vin.size=1, vout.size=1, nLockTime=99)\n"
              "    CTxIn(COutPoint(0000000000, 1), scriptSig=, nSequence=4294967294)\n"
              "    CScriptWitness(01ff)\n"
              "    CTxOut(nValue=5.00000000, scriptPubKey=5151)\n");
}

TEST(TransactionTest, ConstructionCopiesAndMoves)
{
    CMutableTransaction mtx{SimpleTx({test::Hex("00")})};
    const CTransaction copied{mtx};
    EXPECT_EQ(mtx.vin.size(), 1U);
    const CTransaction moved{std::move(mtx)};
    EXPECT_TRUE(mtx.vin.empty()); // NOLINT(bugprone-use-after-move): the move is specified to empty the vectors
    EXPECT_TRUE(mtx.vout.empty());
    EXPECT_EQ(moved.GetWitnessHash(), copied.GetWitnessHash());

    const CTransaction copy_of_copy{copied};
    EXPECT_EQ(copy_of_copy.GetHash(), copied.GetHash());
    EXPECT_TRUE(copy_of_copy.HasWitness());

    const CMutableTransaction back{copied};
    EXPECT_EQ(back.GetHash(), copied.GetHash());
    EXPECT_EQ(back.version, 2U);
    EXPECT_EQ(CMutableTransaction{}.version, 2U);
    EXPECT_EQ(CMutableTransaction{}.nLockTime, 0U);
}

TEST(TransactionTest, Coinbase)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(), ScriptOfSize(4));
    EXPECT_TRUE(CTransaction{mtx}.IsCoinBase());
    mtx.vin.emplace_back(COutPoint());
    EXPECT_FALSE(CTransaction{mtx}.IsCoinBase());
    mtx.vin.resize(1);
    mtx.vin[0].prevout.n = 0;
    EXPECT_FALSE(CTransaction{mtx}.IsCoinBase());
    EXPECT_FALSE(CTransaction{CMutableTransaction{}}.IsCoinBase());
}

TEST(TransactionTest, SharedReadKeepsNothingOfAFailedRead)
{
    const CTransactionRef original{MakeTransactionRef(SimpleTx())};
    CTransactionRef tx{original};
    DataStream bad{test::Hex(VERSION + "0002" + ONE_INPUT + ONE_OUTPUT)};
    EXPECT_THROW(bad >> TX_WITH_WITNESS(tx), std::ios_base::failure);
    EXPECT_EQ(tx, original);

    DataStream good{test::Hex(Serialized(*original, TX_WITH_WITNESS))};
    good >> TX_WITH_WITNESS(tx);
    EXPECT_NE(tx, original);
    EXPECT_EQ(*tx, *original);
}

TEST(TransactionTest, TransactionIdentifiers)
{
    const Txid id{TxidFromByte(0x01, 0xfe)};
    EXPECT_EQ(id.ToString(), "fe" + std::string(60, '0') + "01");
    EXPECT_EQ(Txid::FromHex(id.GetHex()), id);
    EXPECT_FALSE(Txid::FromHex("xyz").has_value());
    EXPECT_EQ(Wtxid::FromUint256(id.ToUint256()).ToString(), id.ToString());
    EXPECT_TRUE(Txid{}.IsNull());
}

// The worked examples of the witness signature-hash standard: signed transactions with witness data.
TEST(TransactionTest, PublishedWitnessTransactionsRoundTrip)
{
    const UniValue vectors{[] {
        UniValue v;
        EXPECT_TRUE(v.Parse(test::ReadVectorFile("bip143_sighash.json")));
        return v;
    }()};
    const UniValue& cases{vectors.MemberAt("signed_transactions")};
    ASSERT_GT(cases.Size(), 0U);
    for (size_t i{0}; i < cases.Size(); ++i) {
        const std::string signed_hex{cases.ElementAt(i).MemberAt("signed_tx").AsString()};
        const std::string unsigned_hex{cases.ElementAt(i).MemberAt("unsigned_tx").AsString()};
        const CTransaction signed_tx{Read(signed_hex, TX_WITH_WITNESS)};
        const CTransaction unsigned_tx{Read(unsigned_hex, TX_WITH_WITNESS)};
        EXPECT_TRUE(signed_tx.HasWitness()) << i;
        EXPECT_EQ(Serialized(signed_tx, TX_WITH_WITNESS), signed_hex) << i;
        EXPECT_EQ(signed_tx.GetTotalSize(), signed_hex.size() / 2) << i;
        // Signing adds witnesses and input scripts; with no input script added the id stays.
        bool script_sigs_empty{true};
        for (const auto& in : signed_tx.vin) script_sigs_empty = script_sigs_empty && in.scriptSig.empty();
        if (script_sigs_empty) {
            EXPECT_EQ(signed_tx.GetHash(), unsigned_tx.GetHash()) << i;
        }
        EXPECT_EQ(signed_tx.vout, unsigned_tx.vout) << i;
    }
}

} // namespace
