#include <script/sighash.h>

#include <hash.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/hex.h>
#include <test/util/script.h>
#include <test/util/vectors.h>
#include <util/strencodings.h>

#include <json/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using test::Hex;
using test::ScriptFromHex;

CMutableTransaction TxFromHex(const std::string& hex)
{
    DataStream ss{Hex(hex)};
    CMutableTransaction tx;
    ss >> TX_WITH_WITNESS(tx);
    return tx;
}

/** A hash as the bytes it was computed as (the vectors' order, not display order). */
std::string HashBytes(const uint256& hash)
{
    return HexStr(std::span{hash.data(), hash.size()});
}

uint256 DoubleSha(const Bytes& preimage)
{
    return Hash(preimage);
}

UniValue LoadVectors(const char* name)
{
    UniValue vectors;
    EXPECT_TRUE(vectors.Parse(test::ReadVectorFile(name)));
    return vectors;
}

TEST(SighashTest, Bip143ExamplesWithAndWithoutPrecomputedDigests)
{
    const UniValue vectors{LoadVectors("bip143_sighash.json")};
    size_t checked{0};
    for (const UniValue& c : vectors.MemberAt("sighash_cases").Values()) {
        const std::string description{c.MemberAt("description").AsString()};
        const CMutableTransaction mtx{TxFromHex(c.MemberAt("unsigned_tx").AsString())};
        const CTransaction tx{mtx};
        const CScript script_code{ScriptFromHex(c.MemberAt("script_code").AsString())};
        const auto n_in{c.MemberAt("input_index").GetInteger<unsigned int>()};
        const auto amount{c.MemberAt("amount").GetInteger<CAmount>()};
        const auto hash_type{c.MemberAt("hash_type").GetInteger<int32_t>()};
        const std::string expected{c.MemberAt("sighash").AsString()};

        EXPECT_EQ(HashBytes(SignatureHash(script_code, tx, n_in, hash_type, amount, SigVersion::WITNESS_V0)), expected)
            << description;
        EXPECT_EQ(HashBytes(SignatureHash(script_code, mtx, n_in, hash_type, amount, SigVersion::WITNESS_V0)), expected)
            << description;

        PrecomputedTransactionData txdata;
        txdata.Init(tx, {}, /*force=*/true);
        ASSERT_TRUE(txdata.m_bip143_ready);
        SigHashCache cache;
        for (int round{0}; round < 2; ++round) {
            EXPECT_EQ(HashBytes(SignatureHash(script_code, tx, n_in, hash_type, amount, SigVersion::WITNESS_V0,
                                              &txdata, &cache)),
                      expected)
                << description << " round " << round;
        }

        // Bases 0, 4 and 0x20 hash like ALL, and 0x41 is ALL with the extra bit in the 4-byte value:
        // the body of the ALL preimage stays, only its last four bytes change.
        if (hash_type == SIGHASH_ALL) {
            const Bytes preimage{test::Hex(c.MemberAt("preimage").AsString())};
            for (const int32_t other : {0x00, 0x04, 0x20, 0x41}) {
                Bytes changed{preimage};
                changed[changed.size() - 4] = static_cast<unsigned char>(other);
                EXPECT_EQ(SignatureHash(script_code, tx, n_in, other, amount, SigVersion::WITNESS_V0),
                          DoubleSha(changed))
                    << description << " hash type " << other;
            }
        }
        ++checked;
    }
    EXPECT_GE(checked, 7U);
}

TEST(SighashTest, Bip341KeyPathDigestsAndSignatureHashes)
{
    const UniValue vectors{LoadVectors("bip341_wallet.json")};
    const UniValue& spending{vectors.MemberAt("keyPathSpending").ElementAt(0)};
    const CMutableTransaction mtx{TxFromHex(spending.MemberAt("given").MemberAt("rawUnsignedTx").AsString())};
    const CTransaction tx{mtx};
    std::vector<CTxOut> spent;
    for (const UniValue& utxo : spending.MemberAt("given").MemberAt("utxosSpent").Values()) {
        spent.emplace_back(utxo.MemberAt("amount").GetInteger<CAmount>(),
                           ScriptFromHex(utxo.MemberAt("scriptPubKey").AsString()));
    }

    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::vector<CTxOut>{spent}, /*force=*/true);
    ASSERT_TRUE(txdata.m_taproot_ready);
    const UniValue& digests{spending.MemberAt("intermediary")};
    EXPECT_EQ(HashBytes(txdata.m_spent_amounts_sha256), digests.MemberAt("hashAmounts").AsString());
    EXPECT_EQ(HashBytes(txdata.m_outputs_sha256), digests.MemberAt("hashOutputs").AsString());
    EXPECT_EQ(HashBytes(txdata.m_prevouts_sha256), digests.MemberAt("hashPrevouts").AsString());
    EXPECT_EQ(HashBytes(txdata.m_spent_scripts_sha256), digests.MemberAt("hashScriptPubkeys").AsString());
    EXPECT_EQ(HashBytes(txdata.m_sequences_sha256), digests.MemberAt("hashSequences").AsString());

    // The same transaction built as mutable hashes the same.
    PrecomputedTransactionData mtxdata;
    mtxdata.Init(mtx, std::vector<CTxOut>{spent}, /*force=*/true);

    size_t checked{0};
    for (const UniValue& input : spending.MemberAt("inputSpending").Values()) {
        const auto in_pos{input.MemberAt("given").MemberAt("txinIndex").GetInteger<uint32_t>()};
        const auto hash_type{input.MemberAt("given").MemberAt("hashType").GetInteger<uint8_t>()};
        const std::string expected{input.MemberAt("intermediary").MemberAt("sigHash").AsString()};

        // The message itself, hashed under the tag, must give the same value.
        HashWriter message{g_tapsighash_hasher};
        const Bytes sig_msg{test::Hex(input.MemberAt("intermediary").MemberAt("sigMsg").AsString())};
        message.write(std::as_bytes(std::span{sig_msg}));
        EXPECT_EQ(HashBytes(message.GetSHA256()), expected);

        for (const bool mutable_tx : {false, true}) {
            ScriptExecutionData execdata;
            execdata.m_annex_init = true;
            uint256 sighash;
            const bool ok{mutable_tx ? SignatureHashSchnorr(sighash, execdata, mtx, in_pos, hash_type,
                                                            SigVersion::TAPROOT, mtxdata, MissingDataBehavior::FAIL)
                                     : SignatureHashSchnorr(sighash, execdata, tx, in_pos, hash_type,
                                                            SigVersion::TAPROOT, txdata, MissingDataBehavior::FAIL)};
            ASSERT_TRUE(ok) << in_pos;
            EXPECT_EQ(HashBytes(sighash), expected) << in_pos;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 5U);
}

/** A transaction with two inputs and one output, for the hash-type edge cases. */
CMutableTransaction TwoInOneOut()
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = 0x01020304;
    tx.vin.emplace_back(Txid::FromUint256(uint256::FromHex(std::string(63, '0') + "a").value()), 7,
                        CScript{} << OP_1, 0xfffffffe);
    tx.vin.emplace_back(Txid::FromUint256(uint256::FromHex(std::string(63, '0') + "b").value()), 0);
    tx.vout.emplace_back(5000, CScript{} << OP_TRUE);
    return tx;
}

TEST(SighashTest, LegacySingleWithoutMatchingOutputIsOne)
{
    const CMutableTransaction tx{TwoInOneOut()};
    const CScript script_code{CScript{} << OP_1};
    for (const int32_t hash_type : {0x03, 0x83, 0x43}) {
        SigHashCache cache;
        const uint256 hash{SignatureHash(script_code, tx, 1, hash_type, 0, SigVersion::BASE, nullptr, &cache)};
        EXPECT_EQ(HashBytes(hash), "01" + std::string(62, '0')) << hash_type;
        HashWriter writer;
        EXPECT_FALSE(cache.Load(hash_type, script_code, writer)) << "the value one is never cached";
    }
    // Input 0 has its output and is hashed normally.
    EXPECT_NE(HashBytes(SignatureHash(script_code, tx, 0, SIGHASH_SINGLE, 0, SigVersion::BASE)),
              "01" + std::string(62, '0'));

    // BIP143 hashes the same case with an all-zero hashOutputs; BIP341 refuses it.
    const uint256 v0{SignatureHash(script_code, tx, 1, SIGHASH_SINGLE, 0, SigVersion::WITNESS_V0)};
    EXPECT_NE(HashBytes(v0), "01" + std::string(62, '0'));
    PrecomputedTransactionData txdata;
    txdata.Init(tx, {CTxOut{1, CScript{}}, CTxOut{2, CScript{}}}, /*force=*/true);
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    uint256 sighash;
    EXPECT_FALSE(SignatureHashSchnorr(sighash, execdata, tx, 1, SIGHASH_SINGLE, SigVersion::TAPROOT, txdata,
                                      MissingDataBehavior::FAIL));
}

/** The legacy preimage of the one-input, one-output transaction below, with the given script bytes. */
Bytes LegacyPreimage(const std::string& script_with_length, const std::string& hash_type_le)
{
    return test::Hex("02000000"                                                          // version
                     "01"                                                                // one input
                     "0a00000000000000000000000000000000000000000000000000000000000000" // txid
                     "07000000" +                                                        // index
                     script_with_length +
                     "feffffff"                                     // sequence
                     "01"                                           // one output
                     "8813000000000000" "0151"                      // 5000, OP_TRUE
                     "04030201" +                                   // lock time
                     hash_type_le);
}

TEST(SighashTest, LegacyScriptCodeLosesItsSeparators)
{
    CMutableTransaction tx{TwoInOneOut()};
    tx.vin.pop_back();
    const struct {
        const char* script_code;
        const char* written;
    } cases[]{
        {"51", "0151"},
        {"ab51ab", "0151"},
        {"abab", "00"},
        // A push of 0xab is data, not a separator.
        {"01ab", "0201ab"},
        // Ending inside a push: the length counts all bytes, the bytes stop after the unreadable opcode.
        {"5102ff", "035102"},
        {"51ab4c", "02514c"},
    };
    for (const auto& c : cases) {
        const CScript script_code{ScriptFromHex(c.script_code)};
        EXPECT_EQ(SignatureHash(script_code, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE),
                  DoubleSha(LegacyPreimage(c.written, "01000000")))
            << c.script_code;
    }
    // Bases 0, 4 and 0x20 hash like ALL; 0x41 carries its extra bit in the 4-byte value.
    for (const auto& [hash_type, le] : std::vector<std::pair<int32_t, std::string>>{
             {0x00, "00000000"}, {0x04, "04000000"}, {0x20, "20000000"}, {0x41, "41000000"}}) {
        EXPECT_EQ(SignatureHash(CScript{} << OP_1, tx, 0, hash_type, 0, SigVersion::BASE),
                  DoubleSha(LegacyPreimage("0151", le)))
            << hash_type;
    }
}

TEST(SighashTest, LegacyNoneSingleAndAnyoneCanPayBodies)
{
    const CMutableTransaction tx{TwoInOneOut()};
    const CScript code{CScript{} << OP_1};
    const std::string in0{"0a00000000000000000000000000000000000000000000000000000000000000" "07000000"};
    const std::string in1{"0b00000000000000000000000000000000000000000000000000000000000000" "00000000"};
    const std::string head{"02000000"};
    const std::string lock{"04030201"};
    // NONE: other inputs' sequences are zero and no outputs are signed.
    EXPECT_EQ(SignatureHash(code, tx, 1, SIGHASH_NONE, 0, SigVersion::BASE),
              DoubleSha(test::Hex(head + "02" + in0 + "00" + "00000000" + in1 + "0151" + "ffffffff" + "00" + lock +
                                  "02000000")));
    // SINGLE on input 0: only output 0, other sequences zero.
    EXPECT_EQ(SignatureHash(code, tx, 0, SIGHASH_SINGLE, 0, SigVersion::BASE),
              DoubleSha(test::Hex(head + "02" + in0 + "0151" + "feffffff" + in1 + "00" + "00000000" + "01" +
                                  "8813000000000000" "0151" + lock + "03000000")));
    // ALL|ANYONECANPAY on input 1: that input alone.
    EXPECT_EQ(SignatureHash(code, tx, 1, SIGHASH_ALL | SIGHASH_ANYONECANPAY, 0, SigVersion::BASE),
              DoubleSha(test::Hex(head + "01" + in1 + "0151" + "ffffffff" + "01" + "8813000000000000" "0151" + lock +
                                  "81000000")));

    CMutableTransaction two_out{tx};
    two_out.vout.emplace_back(7, CScript{} << OP_2);
    // SINGLE on input 1 writes output 0 as the empty output: amount -1, empty script.
    EXPECT_EQ(SignatureHash(code, two_out, 1, SIGHASH_SINGLE, 0, SigVersion::BASE),
              DoubleSha(test::Hex(head + "02" + in0 + "00" + "00000000" + in1 + "0151" + "ffffffff" + "02" +
                                  "ffffffffffffffff" "00" + "0700000000000000" "0152" + lock + "03000000")));
}

TEST(SighashTest, CacheKeepsOneEntryPerClassAndScriptCode)
{
    const CMutableTransaction tx{TwoInOneOut()};
    const CScript code_a{CScript{} << OP_1};
    const CScript code_b{CScript{} << OP_2};
    SigHashCache cache;
    const uint256 plain{SignatureHash(code_a, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE)};
    EXPECT_EQ(SignatureHash(code_a, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE, nullptr, &cache), plain);
    HashWriter writer;
    EXPECT_TRUE(cache.Load(SIGHASH_ALL, code_a, writer));
    // Classes: bases other than NONE and SINGLE share ALL's entry; ANYONECANPAY has its own.
    EXPECT_TRUE(cache.Load(0x04, code_a, writer));
    EXPECT_FALSE(cache.Load(SIGHASH_ALL | SIGHASH_ANYONECANPAY, code_a, writer));
    EXPECT_FALSE(cache.Load(SIGHASH_NONE, code_a, writer));
    EXPECT_FALSE(cache.Load(SIGHASH_ALL, code_b, writer));
    // A hit only appends the hash type: 0x41 reuses ALL's midstate and still hashes correctly.
    EXPECT_EQ(SignatureHash(code_a, tx, 0, 0x41, 0, SigVersion::BASE, nullptr, &cache),
              SignatureHash(code_a, tx, 0, 0x41, 0, SigVersion::BASE));
    // Another script code of the same class replaces the entry.
    EXPECT_EQ(SignatureHash(code_b, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE, nullptr, &cache),
              SignatureHash(code_b, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE));
    EXPECT_FALSE(cache.Load(SIGHASH_ALL, code_a, writer));
    EXPECT_TRUE(cache.Load(SIGHASH_ALL, code_b, writer));
}

TEST(SighashTest, InitComputesWhatTheInputShapesNeed)
{
    const CScript taproot_spk{CScript{} << OP_1 << std::vector<unsigned char>(32, 0x11)};
    const CScript v0_spk{CScript{} << OP_0 << std::vector<unsigned char>(20, 0x22)};
    CMutableTransaction tx{TwoInOneOut()};

    {
        // No witness anywhere: nothing but the spent outputs.
        PrecomputedTransactionData txdata;
        txdata.Init(tx, {CTxOut{1, taproot_spk}, CTxOut{2, v0_spk}});
        EXPECT_TRUE(txdata.m_spent_outputs_ready);
        EXPECT_FALSE(txdata.m_bip143_ready);
        EXPECT_FALSE(txdata.m_taproot_ready);
        EXPECT_TRUE(txdata.m_prevouts_sha256.IsNull());
    }
    {
        // Forced without spent outputs: BIP143 only.
        PrecomputedTransactionData txdata;
        txdata.Init(tx, {}, /*force=*/true);
        EXPECT_FALSE(txdata.m_spent_outputs_ready);
        EXPECT_TRUE(txdata.m_bip143_ready);
        EXPECT_FALSE(txdata.m_taproot_ready);
    }
    tx.vin[0].scriptWitness.stack.push_back({0x01});
    {
        // A witness input spending a taproot-shaped output: taproot digests only.
        PrecomputedTransactionData txdata;
        txdata.Init(tx, {CTxOut{1, taproot_spk}, CTxOut{2, v0_spk}});
        EXPECT_TRUE(txdata.m_taproot_ready);
        EXPECT_FALSE(txdata.m_bip143_ready);
        EXPECT_FALSE(txdata.m_prevouts_sha256.IsNull());
    }
    {
        // Without the spent outputs the shape is unknown: BIP143.
        const PrecomputedTransactionData txdata{tx};
        EXPECT_TRUE(txdata.m_bip143_ready);
        EXPECT_FALSE(txdata.m_taproot_ready);
    }
    tx.vin[1].scriptWitness.stack.push_back({0x02});
    {
        PrecomputedTransactionData txdata;
        txdata.Init(tx, {CTxOut{1, taproot_spk}, CTxOut{2, v0_spk}});
        EXPECT_TRUE(txdata.m_taproot_ready);
        EXPECT_TRUE(txdata.m_bip143_ready);
    }
}

TEST(SighashTest, TaprootHashTypes)
{
    const CMutableTransaction tx{TwoInOneOut()};
    PrecomputedTransactionData txdata;
    txdata.Init(tx, {CTxOut{1, CScript{}}, CTxOut{2, CScript{}}}, /*force=*/true);
    const auto hash{[&](uint8_t hash_type, uint256& out) {
        ScriptExecutionData execdata;
        execdata.m_annex_init = true;
        return SignatureHashSchnorr(out, execdata, tx, 0, hash_type, SigVersion::TAPROOT, txdata,
                                    MissingDataBehavior::FAIL);
    }};
    uint256 out;
    for (const uint8_t bad : {0x04, 0x80, 0x84, 0x7f, 0xff}) EXPECT_FALSE(hash(bad, out)) << int{bad};
    uint256 default_hash;
    uint256 all_hash;
    ASSERT_TRUE(hash(SIGHASH_DEFAULT, default_hash));
    ASSERT_TRUE(hash(SIGHASH_ALL, all_hash));
    // The hash-type byte itself is committed to: DEFAULT and ALL sign the same data but differ.
    EXPECT_NE(default_hash, all_hash);
    for (const uint8_t good : {0x02, 0x03, 0x81, 0x82, 0x83}) EXPECT_TRUE(hash(good, out)) << int{good};
}

TEST(SighashTest, TaprootSingleOutputHashIsKeptInTheExecutionData)
{
    const CMutableTransaction tx{TwoInOneOut()};
    PrecomputedTransactionData txdata;
    txdata.Init(tx, {CTxOut{1, CScript{}}, CTxOut{2, CScript{}}}, /*force=*/true);
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    uint256 first;
    ASSERT_TRUE(SignatureHashSchnorr(first, execdata, tx, 0, SIGHASH_SINGLE, SigVersion::TAPROOT, txdata,
                                     MissingDataBehavior::FAIL));
    ASSERT_TRUE(execdata.m_output_hash.has_value());
    HashWriter output;
    output << tx.vout[0];
    EXPECT_EQ(*execdata.m_output_hash, output.GetSHA256());
    // A second signature reuses the stored value (a planted one shows it is read, not recomputed).
    execdata.m_output_hash = uint256{};
    uint256 second;
    ASSERT_TRUE(SignatureHashSchnorr(second, execdata, tx, 0, SIGHASH_SINGLE, SigVersion::TAPROOT, txdata,
                                     MissingDataBehavior::FAIL));
    EXPECT_NE(first, second);
}

TEST(SighashTest, TaprootAnnexAndTapscriptFieldsAreCommitted)
{
    const CMutableTransaction tx{TwoInOneOut()};
    PrecomputedTransactionData txdata;
    txdata.Init(tx, {CTxOut{1, CScript{}}, CTxOut{2, CScript{}}}, /*force=*/true);
    const auto hash{[&](const ScriptExecutionData& data, SigVersion sigversion) {
        ScriptExecutionData copy{data};
        uint256 out;
        EXPECT_TRUE(SignatureHashSchnorr(out, copy, tx, 0, SIGHASH_DEFAULT, sigversion, txdata,
                                         MissingDataBehavior::FAIL));
        return out;
    }};
    ScriptExecutionData base;
    base.m_annex_init = true;
    ScriptExecutionData with_annex{base};
    with_annex.m_annex_present = true;
    with_annex.m_annex_hash = uint256::FromHex(std::string(64, '5')).value();
    EXPECT_NE(hash(base, SigVersion::TAPROOT), hash(with_annex, SigVersion::TAPROOT));

    ScriptExecutionData leaf{base};
    leaf.m_tapleaf_hash_init = true;
    leaf.m_codeseparator_pos_init = true;
    leaf.m_codeseparator_pos = 0xFFFFFFFF;
    ScriptExecutionData after_separator{leaf};
    after_separator.m_codeseparator_pos = 3;
    EXPECT_NE(hash(leaf, SigVersion::TAPSCRIPT), hash(after_separator, SigVersion::TAPSCRIPT));
    EXPECT_NE(hash(leaf, SigVersion::TAPSCRIPT), hash(leaf, SigVersion::TAPROOT));
}

TEST(SighashTest, MissingTaprootDataFailsOrStops)
{
    const CMutableTransaction tx{TwoInOneOut()};
    const PrecomputedTransactionData txdata{tx};
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    uint256 out;
    EXPECT_FALSE(SignatureHashSchnorr(out, execdata, tx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata,
                                      MissingDataBehavior::FAIL));
    EXPECT_DEATH((void)SignatureHashSchnorr(out, execdata, tx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata,
                                            MissingDataBehavior::ABORT),
                 "Missing data");
    EXPECT_FALSE(HandleMissingData(MissingDataBehavior::FAIL));
    EXPECT_DEATH(HandleMissingData(static_cast<MissingDataBehavior>(7)), "Unknown MissingDataBehavior value");
}

TEST(SighashTest, BrokenPreconditionsStopTheProgram)
{
    const CMutableTransaction tx{TwoInOneOut()};
    EXPECT_DEATH(SignatureHash(CScript{}, tx, 2, SIGHASH_ALL, 0, SigVersion::BASE), "nIn < txTo\\.vin\\.size\\(\\)");
    PrecomputedTransactionData txdata;
    txdata.Init(tx, {CTxOut{1, CScript{}}, CTxOut{2, CScript{}}});
    EXPECT_DEATH(txdata.Init(tx, {CTxOut{1, CScript{}}, CTxOut{2, CScript{}}}), "m_spent_outputs_ready");
    PrecomputedTransactionData wrong_count;
    EXPECT_DEATH(wrong_count.Init(tx, {CTxOut{1, CScript{}}}), "m_spent_outputs\\.size\\(\\) == txTo\\.vin\\.size\\(\\)");
    ScriptExecutionData no_annex;
    uint256 out;
    PrecomputedTransactionData ready;
    ready.Init(tx, {CTxOut{1, CScript{}}, CTxOut{2, CScript{}}}, /*force=*/true);
    EXPECT_DEATH((void)SignatureHashSchnorr(out, no_annex, tx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT, ready,
                                            MissingDataBehavior::FAIL),
                 "execdata.m_annex_init");
}

} // namespace
