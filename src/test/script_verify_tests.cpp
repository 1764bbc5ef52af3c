// End-to-end spends with real keys: every standard output type is signed,
// verified, then mutated until it fails with the error its rule names.
#include <script/interpreter.h>

#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <script/sigcache.h>
#include <script/sighash.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** Every rule switched on, policy ones included. */
constexpr script_verify_flags STANDARD{
    SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S |
    SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_MINIMALDATA | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS |
    SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
    SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM | SCRIPT_VERIFY_MINIMALIF |
    SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE | SCRIPT_VERIFY_CONST_SCRIPTCODE |
    SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION |
    SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE};
/** The rules a block is checked under. */
constexpr script_verify_flags CONSENSUS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY |
                                        SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
                                        SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};

constexpr CAmount AMOUNT{50'000};

Bytes ToBytes(const CScript& script)
{
    return Bytes(script.begin(), script.end());
}

Bytes KeyBytes(const CPubKey& key)
{
    return Bytes(key.data(), key.data() + key.size());
}

CScript P2PKH(const CPubKey& key)
{
    return CScript{} << OP_DUP << OP_HASH160 << std::span{key.GetKeyId().data(), 20} << OP_EQUALVERIFY
                     << OP_CHECKSIG;
}

CScript P2SH(const CScript& redeem)
{
    const uint160 id{ScriptId(redeem)};
    return CScript{} << OP_HASH160 << std::span{id.data(), 20} << OP_EQUAL;
}

CScript P2WSH(const CScript& witness_script)
{
    uint256 hash;
    CSHA256().Write(witness_script.data(), witness_script.size()).Finalize(hash.data());
    return CScript{} << OP_0 << std::span{hash.data(), 32};
}

/** One output being spent by input 0 of a fixed spending transaction. */
struct Spend {
    CScript script_pubkey;
    CScript script_sig;
    CScriptWitness witness;
    CAmount amount{AMOUNT};
};

class ScriptVerifyTest : public ::testing::Test
{
protected:
    EccContextHolder m_ecc;
    CKey m_key1{MakeRandomKey()};
    CKey m_key2{MakeRandomKey()};
    CKey m_key3{MakeRandomKey()};
    CKey m_uncompressed{MakeRandomKey(/*compressed=*/false)};
    CMutableTransaction m_tx;

    ScriptVerifyTest()
    {
        m_tx.version = 2;
        m_tx.vin.emplace_back(Txid::FromUint256(uint256::FromHex(std::string(64, '1')).value()), 3);
        m_tx.vout.emplace_back(AMOUNT - 1000, CScript{} << OP_TRUE);
    }

    /** The spending transaction with the spend's scripts in its input. */
    CMutableTransaction WithScripts(const Spend& spend) const
    {
        CMutableTransaction tx{m_tx};
        tx.vin[0].scriptSig = spend.script_sig;
        tx.vin[0].scriptWitness = spend.witness;
        return tx;
    }

    /** Verifies the spend; SCRIPT_ERR_OK when it passes. The signature check amount may differ from the output's. */
    ScriptError_t Verify(const Spend& spend, script_verify_flags flags, std::optional<CAmount> checked_amount = {}) const
    {
        const CTransaction tx{WithScripts(spend)};
        PrecomputedTransactionData txdata;
        txdata.Init(tx, {CTxOut{spend.amount, spend.script_pubkey}});
        const GenericTransactionSignatureChecker<CTransaction> checker{
            &tx, 0, checked_amount.value_or(spend.amount), txdata, MissingDataBehavior::ABORT};
        ScriptError_t error{SCRIPT_ERR_UNKNOWN};
        const bool ok{VerifyScript(spend.script_sig, spend.script_pubkey, &spend.witness, flags, checker, &error)};
        EXPECT_EQ(ok, error == SCRIPT_ERR_OK) << ScriptErrorString(error);
        return error;
    }

    Bytes SignEcdsa(const CKey& key, const CScript& script_code, SigVersion sigversion,
                    int32_t hash_type = SIGHASH_ALL) const
    {
        const uint256 hash{SignatureHash(script_code, m_tx, 0, hash_type, AMOUNT, sigversion)};
        Bytes sig;
        EXPECT_TRUE(key.SignECDSA(hash, sig));
        sig.push_back(static_cast<unsigned char>(hash_type));
        return sig;
    }

    /** A taproot signature; the execution data says which path and annex it commits to. */
    Bytes SignSchnorr(const CKey& key, const CScript& script_pubkey, ScriptExecutionData execdata,
                      SigVersion sigversion, const uint256* merkle_root, uint8_t hash_type = SIGHASH_DEFAULT,
                      const CScriptWitness& witness = {}) const
    {
        CMutableTransaction tx{m_tx};
        tx.vin[0].scriptWitness = witness;
        PrecomputedTransactionData txdata;
        txdata.Init(tx, {CTxOut{AMOUNT, script_pubkey}}, /*force=*/true);
        uint256 hash;
        EXPECT_TRUE(SignatureHashSchnorr(hash, execdata, tx, 0, hash_type, sigversion, txdata,
                                         MissingDataBehavior::ABORT));
        Bytes sig(64);
        EXPECT_TRUE(key.SignBIP340(hash, sig, merkle_root, uint256{}));
        if (hash_type != SIGHASH_DEFAULT) sig.push_back(hash_type);
        return sig;
    }
};

TEST_F(ScriptVerifyTest, PayToPubKey)
{
    const CPubKey pub{m_key1.GetPubKey()};
    Spend spend;
    spend.script_pubkey = CScript{} << KeyBytes(pub) << OP_CHECKSIG;
    const Bytes sig{SignEcdsa(m_key1, spend.script_pubkey, SigVersion::BASE)};
    spend.script_sig = CScript{} << sig;
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_OK);
    EXPECT_EQ(Verify(spend, CONSENSUS), SCRIPT_ERR_OK);

    Bytes bad{sig};
    bad[10] ^= 1;
    spend.script_sig = CScript{} << bad;
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_SIG_NOT_EMPTY);
    EXPECT_EQ(Verify(spend, CONSENSUS), SCRIPT_ERR_FALSE_RESULT);

    // A signature under another hash type than it carries fails, and an undefined type is refused outright.
    Bytes retyped{sig};
    retyped.back() = SIGHASH_NONE;
    spend.script_sig = CScript{} << retyped;
    EXPECT_EQ(Verify(spend, CONSENSUS), SCRIPT_ERR_FALSE_RESULT);
    const Bytes odd_type{SignEcdsa(m_key1, spend.script_pubkey, SigVersion::BASE, 0x84)};
    spend.script_sig = CScript{} << odd_type;
    EXPECT_EQ(Verify(spend, CONSENSUS), SCRIPT_ERR_OK);
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_SIGHASH_TYPE);

    // A signature padded out of strict DER.
    Bytes padded{sig};
    padded.insert(padded.end() - 1, 0x00);
    spend.script_sig = CScript{} << padded;
    EXPECT_EQ(Verify(spend, CONSENSUS), SCRIPT_ERR_SIG_DER);
}

TEST_F(ScriptVerifyTest, PayToPubKeyHash)
{
    const CPubKey pub{m_key1.GetPubKey()};
    Spend spend;
    spend.script_pubkey = P2PKH(pub);
    const Bytes sig{SignEcdsa(m_key1, spend.script_pubkey, SigVersion::BASE)};
    spend.script_sig = CScript{} << sig << KeyBytes(pub);
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_OK);

    spend.script_sig = CScript{} << sig << KeyBytes(m_key2.GetPubKey());
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_EQUALVERIFY);

    spend.script_sig = CScript{} << sig << OP_NOP << KeyBytes(pub);
    EXPECT_EQ(Verify(spend, STANDARD | SCRIPT_VERIFY_SIGPUSHONLY), SCRIPT_ERR_SIG_NOT_PUSHONLY);
    EXPECT_EQ(Verify(spend, CONSENSUS), SCRIPT_ERR_OK);

    spend.script_sig = CScript{} << OP_1 << sig << KeyBytes(pub);
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_NOT_CLEAN_STACK);
    EXPECT_EQ(Verify(spend, CONSENSUS), SCRIPT_ERR_OK);

    // A witness where none belongs.
    spend.script_sig = CScript{} << sig << KeyBytes(pub);
    spend.witness.stack = {{0x01}};
    EXPECT_EQ(Verify(spend, CONSENSUS), SCRIPT_ERR_WITNESS_UNEXPECTED);
    EXPECT_EQ(Verify(spend, SCRIPT_VERIFY_P2SH), SCRIPT_ERR_OK);
}

TEST_F(ScriptVerifyTest, BareAndP2shMultisig)
{
    const CScript redeem{CScript{} << OP_2 << KeyBytes(m_key1.GetPubKey()) << KeyBytes(m_key2.GetPubKey())
                                   << KeyBytes(m_key3.GetPubKey()) << OP_3 << OP_CHECKMULTISIG};
    const Bytes sig1{SignEcdsa(m_key1, redeem, SigVersion::BASE)};
    const Bytes sig3{SignEcdsa(m_key3, redeem, SigVersion::BASE)};

    Spend bare;
    bare.script_pubkey = redeem;
    bare.script_sig = CScript{} << OP_0 << sig1 << sig3;
    EXPECT_EQ(Verify(bare, STANDARD), SCRIPT_ERR_OK);
    bare.script_sig = CScript{} << OP_1 << sig1 << sig3;
    EXPECT_EQ(Verify(bare, STANDARD), SCRIPT_ERR_DUMMY_NOT_ZERO);
    bare.script_sig = CScript{} << OP_0 << sig3 << sig1;
    EXPECT_EQ(Verify(bare, STANDARD), SCRIPT_ERR_SIG_NOT_EMPTY);
    EXPECT_EQ(Verify(bare, SCRIPT_VERIFY_P2SH), SCRIPT_ERR_FALSE_RESULT);

    Spend p2sh;
    p2sh.script_pubkey = P2SH(redeem);
    p2sh.script_sig = CScript{} << OP_0 << sig1 << sig3 << ToBytes(redeem);
    EXPECT_EQ(Verify(p2sh, STANDARD), SCRIPT_ERR_OK);
    // The redeem script is evaluated only under P2SH; without it the hash match alone passes.
    p2sh.script_sig = CScript{} << OP_0 << sig3 << sig1 << ToBytes(redeem);
    EXPECT_EQ(Verify(p2sh, CONSENSUS), SCRIPT_ERR_FALSE_RESULT);
    EXPECT_EQ(Verify(p2sh, 0), SCRIPT_ERR_OK);
    // P2SH demands a push-only scriptSig whatever SIGPUSHONLY says.
    p2sh.script_sig = CScript{} << OP_0 << sig1 << sig3 << OP_NOP << ToBytes(redeem);
    EXPECT_EQ(Verify(p2sh, CONSENSUS), SCRIPT_ERR_SIG_NOT_PUSHONLY);
    p2sh.script_sig = CScript{} << OP_0 << OP_0 << sig1 << sig3 << ToBytes(redeem);
    EXPECT_EQ(Verify(p2sh, STANDARD), SCRIPT_ERR_NOT_CLEAN_STACK);
    p2sh.script_sig = CScript{} << OP_0 << sig1 << sig3 << ToBytes(bare.script_pubkey << OP_NOP);
    EXPECT_EQ(Verify(p2sh, CONSENSUS), SCRIPT_ERR_FALSE_RESULT);
}

TEST_F(ScriptVerifyTest, PayToWitnessPubKeyHash)
{
    const CPubKey pub{m_key1.GetPubKey()};
    Spend spend;
    spend.script_pubkey = CScript{} << OP_0 << std::span{pub.GetKeyId().data(), 20};
    const Bytes sig{SignEcdsa(m_key1, P2PKH(pub), SigVersion::WITNESS_V0)};
    spend.witness.stack = {sig, KeyBytes(pub)};
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_OK);
    EXPECT_EQ(CountWitnessSigOps(spend.script_sig, spend.script_pubkey, spend.witness, STANDARD), 1U);

    // The signature commits to the amount.
    EXPECT_EQ(Verify(spend, STANDARD, AMOUNT + 1), SCRIPT_ERR_SIG_NOT_EMPTY);
    EXPECT_EQ(Verify(spend, CONSENSUS, AMOUNT + 1), SCRIPT_ERR_FALSE_RESULT);

    Spend with_sig{spend};
    with_sig.script_sig = CScript{} << OP_0;
    EXPECT_EQ(Verify(with_sig, CONSENSUS), SCRIPT_ERR_WITNESS_SCRIPTSIG_NOT_EMPTY);
    // Without the witness rules the program is just two pushes.
    EXPECT_EQ(Verify(with_sig, SCRIPT_VERIFY_P2SH), SCRIPT_ERR_OK);

    for (const auto& stack : {std::vector<Bytes>{sig}, std::vector<Bytes>{sig, KeyBytes(pub), {}}}) {
        Spend wrong_count{spend};
        wrong_count.witness.stack = stack;
        EXPECT_EQ(Verify(wrong_count, CONSENSUS), SCRIPT_ERR_WITNESS_HASH_MISMATCH);
    }

    const CPubKey big{m_uncompressed.GetPubKey()};
    Spend uncompressed;
    uncompressed.script_pubkey = CScript{} << OP_0 << std::span{big.GetKeyId().data(), 20};
    uncompressed.witness.stack = {SignEcdsa(m_uncompressed, P2PKH(big), SigVersion::WITNESS_V0), KeyBytes(big)};
    EXPECT_EQ(Verify(uncompressed, CONSENSUS), SCRIPT_ERR_OK);
    EXPECT_EQ(Verify(uncompressed, STANDARD), SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY);
}

TEST_F(ScriptVerifyTest, P2shWrappedWitnessPubKeyHash)
{
    const CPubKey pub{m_key1.GetPubKey()};
    const CScript redeem{CScript{} << OP_0 << std::span{pub.GetKeyId().data(), 20}};
    Spend spend;
    spend.script_pubkey = P2SH(redeem);
    spend.script_sig = CScript{} << ToBytes(redeem);
    spend.witness.stack = {SignEcdsa(m_key1, P2PKH(pub), SigVersion::WITNESS_V0), KeyBytes(pub)};
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_OK);
    EXPECT_EQ(CountWitnessSigOps(spend.script_sig, spend.script_pubkey, spend.witness, STANDARD), 1U);
    EXPECT_EQ(CountWitnessSigOps(spend.script_sig, spend.script_pubkey, spend.witness, SCRIPT_VERIFY_P2SH), 0U);

    // The same redeem script pushed in a longer form still matches the hash but is no single canonical push.
    Spend long_push{spend};
    long_push.script_sig = CScript{} << OP_PUSHDATA1 << static_cast<opcodetype>(redeem.size());
    long_push.script_sig.insert(long_push.script_sig.end(), redeem.begin(), redeem.end());
    EXPECT_EQ(Verify(long_push, CONSENSUS), SCRIPT_ERR_WITNESS_P2SH_SCRIPTSIG);
    Spend extra{spend};
    extra.script_sig = CScript{} << OP_1 << ToBytes(redeem);
    EXPECT_EQ(Verify(extra, CONSENSUS), SCRIPT_ERR_WITNESS_P2SH_SCRIPTSIG);
}

TEST_F(ScriptVerifyTest, PayToWitnessScriptHash)
{
    const CScript witness_script{CScript{} << OP_1 << KeyBytes(m_key1.GetPubKey()) << KeyBytes(m_key2.GetPubKey())
                                           << OP_2 << OP_CHECKMULTISIG};
    Spend spend;
    spend.script_pubkey = P2WSH(witness_script);
    const Bytes sig{SignEcdsa(m_key2, witness_script, SigVersion::WITNESS_V0)};
    spend.witness.stack = {{}, sig, ToBytes(witness_script)};
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_OK);
    EXPECT_EQ(CountWitnessSigOps(spend.script_sig, spend.script_pubkey, spend.witness, STANDARD), 2U);

    // Nested in P2SH.
    Spend nested{spend};
    const CScript redeem{spend.script_pubkey};
    nested.script_pubkey = P2SH(redeem);
    nested.script_sig = CScript{} << ToBytes(redeem);
    EXPECT_EQ(Verify(nested, STANDARD), SCRIPT_ERR_OK);
    EXPECT_EQ(CountWitnessSigOps(nested.script_sig, nested.script_pubkey, nested.witness, STANDARD), 2U);

    Spend empty{spend};
    empty.witness.stack.clear();
    EXPECT_EQ(Verify(empty, CONSENSUS), SCRIPT_ERR_WITNESS_EMPTY);
    Spend other_script{spend};
    other_script.witness.stack.back().push_back(OP_NOP);
    EXPECT_EQ(Verify(other_script, CONSENSUS), SCRIPT_ERR_WITNESS_HASH_MISMATCH);
    Spend leftover{spend};
    leftover.witness.stack.insert(leftover.witness.stack.begin(), Bytes{0x01});
    EXPECT_EQ(Verify(leftover, CONSENSUS), SCRIPT_ERR_NOT_CLEAN_STACK);
    Spend oversized{spend};
    oversized.witness.stack[0] = Bytes(521, 0);
    EXPECT_EQ(Verify(oversized, CONSENSUS), SCRIPT_ERR_PUSH_SIZE);
    Spend dummy{spend};
    dummy.witness.stack[0] = {0x01};
    EXPECT_EQ(Verify(dummy, CONSENSUS), SCRIPT_ERR_DUMMY_NOT_ZERO);

    // Witness v0 programs of other sizes, and unknown versions.
    Spend short_program;
    short_program.script_pubkey = CScript{} << OP_0 << Bytes(21, 0x01);
    EXPECT_EQ(Verify(short_program, CONSENSUS), SCRIPT_ERR_WITNESS_PROGRAM_LENGTH);
    Spend future;
    future.script_pubkey = CScript{} << OP_2 << Bytes(32, 0x01);
    EXPECT_EQ(Verify(future, CONSENSUS), SCRIPT_ERR_OK);
    EXPECT_EQ(Verify(future, STANDARD), SCRIPT_ERR_UPGRADABLE_WITNESS_VERSION);
}

/** A two-leaf taproot output: the leaf under test and a sibling, with the internal key given. */
struct TapTree {
    CScript leaf_script;
    uint8_t leaf_version;
    uint256 sibling;
    uint256 merkle_root;
    CScript script_pubkey;
    Bytes control;

    TapTree(const CKey& internal_key, CScript script, uint8_t version = TAPROOT_LEAF_TAPSCRIPT,
            size_t extra_nodes = 0)
        : leaf_script{std::move(script)}, leaf_version{version}
    {
        sibling = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, Bytes{OP_RETURN});
        const XOnlyPubKey internal{internal_key.GetPubKey()};
        control.push_back(leaf_version);
        control.insert(control.end(), internal.begin(), internal.begin() + 32);
        uint256 k{ComputeTapleafHash(leaf_version, ToBytes(leaf_script))};
        std::vector<uint256> path{sibling};
        for (size_t i{0}; i < extra_nodes; ++i) path.push_back(uint256::FromHex(std::string(63, '0') + "7").value());
        for (const uint256& node : path) {
            control.insert(control.end(), node.begin(), node.end());
            k = ComputeTapbranchHash(k, node);
        }
        merkle_root = k;
        const auto output{internal.ApplyTapTweak(&merkle_root)};
        control[0] |= output->second ? 1 : 0;
        script_pubkey = CScript{} << OP_1 << std::span{output->first.data(), 32};
    }

    ScriptExecutionData ExecData() const
    {
        ScriptExecutionData execdata;
        execdata.m_annex_init = true;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = ComputeTapleafHash(leaf_version, ToBytes(leaf_script));
        execdata.m_codeseparator_pos_init = true;
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        return execdata;
    }
};

TEST_F(ScriptVerifyTest, TaprootKeyPath)
{
    const XOnlyPubKey internal{m_key1.GetPubKey()};
    const auto output{internal.ApplyTapTweak(nullptr)};
    ASSERT_TRUE(output);
    Spend spend;
    spend.script_pubkey = CScript{} << OP_1 << std::span{output->first.data(), 32};
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    const uint256 no_scripts{};
    const Bytes sig{SignSchnorr(m_key1, spend.script_pubkey, execdata, SigVersion::TAPROOT, &no_scripts)};
    spend.witness.stack = {sig};
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_OK);
    EXPECT_EQ(CountWitnessSigOps(spend.script_sig, spend.script_pubkey, spend.witness, STANDARD), 0U);

    Spend bad{spend};
    bad.witness.stack[0][5] ^= 1;
    EXPECT_EQ(Verify(bad, CONSENSUS), SCRIPT_ERR_SCHNORR_SIG);
    // Without the taproot rules any witness passes.
    EXPECT_EQ(Verify(bad, CONSENSUS & ~SCRIPT_VERIFY_TAPROOT), SCRIPT_ERR_OK);

    Spend explicit_default{spend};
    explicit_default.witness.stack[0].push_back(SIGHASH_DEFAULT);
    EXPECT_EQ(Verify(explicit_default, CONSENSUS), SCRIPT_ERR_SCHNORR_HASHTYPE);
    Spend short_sig{spend};
    short_sig.witness.stack[0].pop_back();
    EXPECT_EQ(Verify(short_sig, CONSENSUS), SCRIPT_ERR_SCHNORR_SIG_SIZE);
    Spend empty{spend};
    empty.witness.stack.clear();
    EXPECT_EQ(Verify(empty, CONSENSUS), SCRIPT_ERR_WITNESS_EMPTY);

    // An explicit hash type is committed to.
    Spend single{spend};
    single.witness.stack = {SignSchnorr(m_key1, spend.script_pubkey, execdata, SigVersion::TAPROOT, &no_scripts,
                                        SIGHASH_SINGLE | SIGHASH_ANYONECANPAY)};
    EXPECT_EQ(Verify(single, CONSENSUS), SCRIPT_ERR_OK);
    single.witness.stack[0].back() = SIGHASH_SINGLE;
    EXPECT_EQ(Verify(single, CONSENSUS), SCRIPT_ERR_SCHNORR_SIG);

    // With an annex: the signature commits to it.
    const Bytes annex{ANNEX_TAG, 0x01, 0x02};
    ScriptExecutionData with_annex;
    with_annex.m_annex_init = true;
    with_annex.m_annex_present = true;
    HashWriter annex_hash;
    annex_hash << annex;
    with_annex.m_annex_hash = annex_hash.GetSHA256();
    Spend annexed{spend};
    annexed.witness.stack = {SignSchnorr(m_key1, spend.script_pubkey, with_annex, SigVersion::TAPROOT, &no_scripts),
                             annex};
    EXPECT_EQ(Verify(annexed, STANDARD), SCRIPT_ERR_OK);
    annexed.witness.stack[1].push_back(0x03);
    EXPECT_EQ(Verify(annexed, CONSENSUS), SCRIPT_ERR_SCHNORR_SIG);
    // A lone element starting with the annex tag is a signature, not an annex.
    Spend lone{spend};
    lone.witness.stack = {annex};
    EXPECT_EQ(Verify(lone, CONSENSUS), SCRIPT_ERR_SCHNORR_SIG_SIZE);

    // A 32-byte version 1 program nested in P2SH is not taproot.
    Spend nested;
    const CScript redeem{spend.script_pubkey};
    nested.script_pubkey = P2SH(redeem);
    nested.script_sig = CScript{} << ToBytes(redeem);
    nested.witness.stack = {Bytes{0x01}};
    EXPECT_EQ(Verify(nested, CONSENSUS), SCRIPT_ERR_OK);
    EXPECT_EQ(Verify(nested, STANDARD), SCRIPT_ERR_UPGRADABLE_WITNESS_VERSION);
}

TEST_F(ScriptVerifyTest, TaprootScriptPath)
{
    const XOnlyPubKey leaf_key{m_key2.GetPubKey()};
    const TapTree tree{m_key1, CScript{} << std::span{leaf_key.data(), 32} << OP_CHECKSIG};
    Spend spend;
    spend.script_pubkey = tree.script_pubkey;
    const Bytes sig{SignSchnorr(m_key2, tree.script_pubkey, tree.ExecData(), SigVersion::TAPSCRIPT, nullptr)};
    spend.witness.stack = {sig, ToBytes(tree.leaf_script), tree.control};
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_OK);

    // The same signature made for the key path does not fit the script path.
    ScriptExecutionData key_path;
    key_path.m_annex_init = true;
    Spend wrong_path{spend};
    wrong_path.witness.stack[0] =
        SignSchnorr(m_key2, tree.script_pubkey, key_path, SigVersion::TAPROOT, nullptr);
    EXPECT_EQ(Verify(wrong_path, CONSENSUS), SCRIPT_ERR_SCHNORR_SIG);

    Spend empty_sig{spend};
    empty_sig.witness.stack[0].clear();
    EXPECT_EQ(Verify(empty_sig, CONSENSUS), SCRIPT_ERR_FALSE_RESULT);

    Spend parity{spend};
    parity.witness.stack.back()[0] ^= 1;
    EXPECT_EQ(Verify(parity, CONSENSUS), SCRIPT_ERR_WITNESS_HASH_MISMATCH);
    Spend other_leaf{spend};
    other_leaf.witness.stack[1].push_back(OP_NOP);
    EXPECT_EQ(Verify(other_leaf, CONSENSUS), SCRIPT_ERR_WITNESS_HASH_MISMATCH);

    // Control block sizes: 33 + 32k up to 4129 are well-formed, anything else is not.
    for (const size_t size : {32, 34, 4161, 65 + 16}) {
        Spend bad_size{spend};
        bad_size.witness.stack.back().resize(size, 0x07);
        EXPECT_EQ(Verify(bad_size, CONSENSUS), SCRIPT_ERR_CONTROL_BLOCK_SIZE) << size;
    }
    Spend longest{spend};
    longest.witness.stack.back().resize(4129, 0x07);
    EXPECT_EQ(Verify(longest, CONSENSUS), SCRIPT_ERR_WITNESS_HASH_MISMATCH);

    // A 4129-byte control block of a real (deep) path, and a single-leaf tree with a 33-byte one.
    const TapTree deep{m_key1, CScript{} << OP_TRUE, TAPROOT_LEAF_TAPSCRIPT, 127};
    ASSERT_EQ(deep.control.size(), 4129U);
    Spend deep_spend;
    deep_spend.script_pubkey = deep.script_pubkey;
    deep_spend.witness.stack = {ToBytes(deep.leaf_script), deep.control};
    EXPECT_EQ(Verify(deep_spend, STANDARD), SCRIPT_ERR_OK);

    const XOnlyPubKey internal{m_key1.GetPubKey()};
    const CScript single_leaf{CScript{} << OP_TRUE};
    const uint256 root{ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, ToBytes(single_leaf))};
    const auto output{internal.ApplyTapTweak(&root)};
    Spend single;
    single.script_pubkey = CScript{} << OP_1 << std::span{output->first.data(), 32};
    Bytes control{static_cast<unsigned char>(TAPROOT_LEAF_TAPSCRIPT | (output->second ? 1 : 0))};
    control.insert(control.end(), internal.begin(), internal.begin() + 32);
    single.witness.stack = {ToBytes(single_leaf), control};
    EXPECT_EQ(Verify(single, STANDARD), SCRIPT_ERR_OK);
}

TEST_F(ScriptVerifyTest, TapscriptUpgradeHooks)
{
    // OP_SUCCESS anywhere, even after OP_RETURN, makes the spend valid unexecuted.
    const TapTree success{m_key1, CScript{} << OP_RETURN << static_cast<opcodetype>(0xbb)};
    Spend spend;
    spend.script_pubkey = success.script_pubkey;
    spend.witness.stack = {ToBytes(success.leaf_script), success.control};
    EXPECT_EQ(Verify(spend, CONSENSUS), SCRIPT_ERR_OK);
    EXPECT_EQ(Verify(spend, STANDARD), SCRIPT_ERR_UPGRADABLE_OP_SUCCESS);

    // A truncated push fails the walk, even when an OP_SUCCESS byte sits in what it would have pushed.
    const Bytes truncated_bytes{OP_PUSHDATA1, 0x05, 0xbb};
    const TapTree truncated{m_key1, CScript(truncated_bytes.begin(), truncated_bytes.end())};
    Spend truncated_spend;
    truncated_spend.script_pubkey = truncated.script_pubkey;
    truncated_spend.witness.stack = {ToBytes(truncated.leaf_script), truncated.control};
    EXPECT_EQ(Verify(truncated_spend, CONSENSUS), SCRIPT_ERR_BAD_OPCODE);

    // Unknown leaf versions pass unexecuted unless discouraged.
    const TapTree future{m_key1, CScript{} << OP_RETURN, 0xc2};
    Spend future_spend;
    future_spend.script_pubkey = future.script_pubkey;
    future_spend.witness.stack = {ToBytes(future.leaf_script), future.control};
    EXPECT_EQ(Verify(future_spend, CONSENSUS), SCRIPT_ERR_OK);
    EXPECT_EQ(Verify(future_spend, STANDARD), SCRIPT_ERR_UPGRADABLE_TAPROOT_VERSION);

    // Unknown key types pass unchecked unless discouraged, and are charged.
    const TapTree unknown_key{m_key1, CScript{} << Bytes(33, 0x02) << OP_CHECKSIG};
    Spend key_spend;
    key_spend.script_pubkey = unknown_key.script_pubkey;
    key_spend.witness.stack = {Bytes{0x01}, ToBytes(unknown_key.leaf_script), unknown_key.control};
    EXPECT_EQ(Verify(key_spend, CONSENSUS), SCRIPT_ERR_OK);
    EXPECT_EQ(Verify(key_spend, STANDARD), SCRIPT_ERR_UPGRADABLE_PUBKEY_TYPE);

    // Every signature is paid for from a budget of the witness size plus 50.
    // Twelve signatures cost 600; the witness below is 515 bytes, a budget of 565.
    CScript many;
    for (int i{0}; i < 12; ++i) many << Bytes(33, 0x02) << OP_CHECKSIGVERIFY;
    many << OP_TRUE;
    const TapTree heavy{m_key1, many};
    Spend heavy_spend;
    heavy_spend.script_pubkey = heavy.script_pubkey;
    heavy_spend.witness.stack.assign(12, Bytes{0x01});
    heavy_spend.witness.stack.push_back(ToBytes(heavy.leaf_script));
    heavy_spend.witness.stack.push_back(heavy.control);
    EXPECT_EQ(Verify(heavy_spend, CONSENSUS), SCRIPT_ERR_VALIDATION_WEIGHT);
    // Three more bytes per signature make a budget of 601.
    for (size_t i{0}; i < 12; ++i) heavy_spend.witness.stack[i].resize(4, 0x01);
    EXPECT_EQ(Verify(heavy_spend, CONSENSUS), SCRIPT_ERR_OK);
    heavy_spend.witness.stack[0].pop_back();
    heavy_spend.witness.stack[1].pop_back();
    EXPECT_EQ(Verify(heavy_spend, CONSENSUS), SCRIPT_ERR_VALIDATION_WEIGHT);
}

TEST_F(ScriptVerifyTest, Anchors)
{
    Spend anchor;
    anchor.script_pubkey = CScript{} << OP_1 << Bytes{0x4e, 0x73};
    EXPECT_EQ(Verify(anchor, STANDARD), SCRIPT_ERR_OK);
    anchor.witness.stack = {Bytes{0x01}, Bytes(600, 0)};
    EXPECT_EQ(Verify(anchor, STANDARD), SCRIPT_ERR_OK);

    Spend nested;
    const CScript redeem{CScript{} << OP_1 << Bytes{0x4e, 0x73}};
    nested.script_pubkey = P2SH(redeem);
    nested.script_sig = CScript{} << ToBytes(redeem);
    EXPECT_EQ(Verify(nested, CONSENSUS), SCRIPT_ERR_OK);
    EXPECT_EQ(Verify(nested, STANDARD), SCRIPT_ERR_UPGRADABLE_WITNESS_VERSION);
}

TEST_F(ScriptVerifyTest, CachingCheckerStoresAndErases)
{
    const CPubKey pub{m_key1.GetPubKey()};
    Spend spend;
    spend.script_pubkey = CScript{} << OP_0 << std::span{pub.GetKeyId().data(), 20};
    spend.witness.stack = {SignEcdsa(m_key1, P2PKH(pub), SigVersion::WITNESS_V0), KeyBytes(pub)};
    const CTransaction tx{WithScripts(spend)};
    PrecomputedTransactionData txdata;
    txdata.Init(tx, {CTxOut{AMOUNT, spend.script_pubkey}});

    SignatureCache cache{1 << 16};
    const uint256 sighash{SignatureHash(P2PKH(pub), tx, 0, SIGHASH_ALL, AMOUNT, SigVersion::WITNESS_V0)};
    Bytes der{spend.witness.stack[0]};
    der.pop_back();
    const uint256 entry{cache.EntryForECDSA(sighash, der, pub)};

    const auto verify{[&](bool store) {
        const CachingTransactionSignatureChecker checker{&tx, 0, AMOUNT, store, cache, txdata};
        return VerifyScript(spend.script_sig, spend.script_pubkey, &spend.witness, STANDARD, checker);
    }};
    ASSERT_TRUE(verify(/*store=*/false));
    EXPECT_FALSE(cache.Contains(entry, false)) << "nothing is stored without store";
    ASSERT_TRUE(verify(/*store=*/true));
    EXPECT_TRUE(cache.Contains(entry, false));
    // A failing signature is never cached and a cached one is answered from the cache.
    ASSERT_TRUE(verify(/*store=*/false));
    EXPECT_TRUE(cache.Contains(entry, false)) << "an erased entry still answers until overwritten";

    Spend bad{spend};
    bad.witness.stack[0][8] ^= 1;
    const CTransaction bad_tx{WithScripts(bad)};
    const CachingTransactionSignatureChecker checker{&bad_tx, 0, AMOUNT, true, cache, txdata};
    EXPECT_FALSE(VerifyScript(bad.script_sig, bad.script_pubkey, &bad.witness, STANDARD, checker));
}

} // namespace
