#include <script/signature_checker.h>

#include <pubkey.h>
#include <script/sighash.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

CMutableTransaction OneInput(uint32_t version, uint32_t lock_time, uint32_t sequence)
{
    CMutableTransaction tx;
    tx.version = version;
    tx.nLockTime = lock_time;
    tx.vin.emplace_back(COutPoint{Txid{}, 0}, CScript{}, sequence);
    tx.vout.emplace_back(1, CScript{} << OP_TRUE);
    return tx;
}

TEST(SignatureCheckerTest, LockTime)
{
    const struct {
        uint32_t tx_lock_time;
        uint32_t sequence;
        int64_t operand;
        bool ok;
    } cases[]{
        {499'999'999, 0, 500'000'000, false}, // a height against a time
        {500'000'000, 0, 499'999'999, false}, // a time against a height
        {600'000'000, 0, 500'000'000, true},
        {600'000'000, 0xFFFFFFFF, 500'000'000, false}, // a final input ignores the lock time
        {600'000'000, 0xFFFFFFFE, 600'000'000, true},
        {600'000'000, 0, 600'000'001, false},
        {100, 0, 100, true},
        {100, 0, 101, false},
        {100, 0, 0, true},
        {0xFFFFFFFF, 0, 0xFFFFFFFF, true},
    };
    for (const auto& c : cases) {
        const CMutableTransaction tx{OneInput(2, c.tx_lock_time, c.sequence)};
        const GenericTransactionSignatureChecker<CMutableTransaction> checker{&tx, 0, 0, MissingDataBehavior::FAIL};
        EXPECT_EQ(checker.CheckLockTime(CScriptNum{c.operand}), c.ok) << c.tx_lock_time << " " << c.operand;
    }
}

TEST(SignatureCheckerTest, Sequence)
{
    const struct {
        uint32_t version;
        uint32_t sequence;
        int64_t operand;
        bool ok;
    } cases[]{
        {1, 10, 5, false},
        {2, 10, 5, true},
        {0x80000000, 10, 5, true}, // the version counts as unsigned
        {2, 0x00400010, 0x00400008, true},
        {2, 0x00400010, 0x00000008, false}, // time against blocks
        {2, 0x00000010, 0x00400008, false},
        {2, 0x80000010, 0x00000008, false}, // the input has no relative lock
        {2, 10, 10, true},
        {2, 10, 11, false},
        // Bits outside the type flag and the value are ignored on both sides.
        {2, 0x3F000010, 0x00BF0010, true},
    };
    for (const auto& c : cases) {
        const CMutableTransaction tx{OneInput(c.version, 0, c.sequence)};
        const GenericTransactionSignatureChecker<CMutableTransaction> checker{&tx, 0, 0, MissingDataBehavior::FAIL};
        EXPECT_EQ(checker.CheckSequence(CScriptNum{c.operand}), c.ok) << c.sequence << " " << c.operand;
    }
}

/** Records what reaches the verification step instead of verifying. */
class RecordingChecker : public GenericTransactionSignatureChecker<CMutableTransaction>
{
public:
    using GenericTransactionSignatureChecker::GenericTransactionSignatureChecker;
    mutable std::vector<Bytes> m_ecdsa_sigs;
    mutable std::vector<uint256> m_schnorr_hashes;

protected:
    bool VerifyECDSASignature(const Bytes& sig, const CPubKey&, const uint256&) const override
    {
        m_ecdsa_sigs.push_back(sig);
        return true;
    }
    bool VerifySchnorrSignature(std::span<const unsigned char>, const XOnlyPubKey&,
                                const uint256& sighash) const override
    {
        m_schnorr_hashes.push_back(sighash);
        return true;
    }
};

Bytes KeyBytes(unsigned char header, size_t size)
{
    Bytes key(size, 0x11);
    key[0] = header;
    return key;
}

TEST(SignatureCheckerTest, EcdsaKeyShapesAndSignatureBytes)
{
    const CMutableTransaction tx{OneInput(2, 0, 0)};
    const RecordingChecker checker{&tx, 0, 5, MissingDataBehavior::FAIL};
    const Bytes sig{0x30, 0x01, 0x01};
    for (const Bytes& bad_key : {KeyBytes(0x04, 33), KeyBytes(0x02, 65), KeyBytes(0x05, 33), KeyBytes(0x05, 65), Bytes{}}) {
        EXPECT_FALSE(checker.CheckECDSASignature(sig, bad_key, CScript{}, SigVersion::BASE));
    }
    EXPECT_TRUE(checker.m_ecdsa_sigs.empty());

    for (const Bytes& good_key : {KeyBytes(0x02, 33), KeyBytes(0x03, 33), KeyBytes(0x04, 65), KeyBytes(0x06, 65),
                                  KeyBytes(0x07, 65)}) {
        EXPECT_TRUE(checker.CheckECDSASignature(sig, good_key, CScript{}, SigVersion::BASE));
    }
    // The hash-type byte is taken off before verification.
    ASSERT_EQ(checker.m_ecdsa_sigs.size(), 5U);
    EXPECT_EQ(checker.m_ecdsa_sigs[0], (Bytes{0x30, 0x01}));

    checker.m_ecdsa_sigs.clear();
    EXPECT_FALSE(checker.CheckECDSASignature({}, KeyBytes(0x02, 33), CScript{}, SigVersion::BASE));
    EXPECT_TRUE(checker.m_ecdsa_sigs.empty());
    // One byte is all hash type: the empty remainder goes to verification.
    EXPECT_TRUE(checker.CheckECDSASignature({0x01}, KeyBytes(0x02, 33), CScript{}, SigVersion::BASE));
    ASSERT_EQ(checker.m_ecdsa_sigs.size(), 1U);
    EXPECT_TRUE(checker.m_ecdsa_sigs[0].empty());
}

TEST(SignatureCheckerTest, WitnessV0NeedsTheAmount)
{
    const CMutableTransaction tx{OneInput(2, 0, 0)};
    const RecordingChecker fail{&tx, 0, -1, MissingDataBehavior::FAIL};
    EXPECT_FALSE(fail.CheckECDSASignature({0x30, 0x01}, KeyBytes(0x02, 33), CScript{}, SigVersion::WITNESS_V0));
    EXPECT_TRUE(fail.m_ecdsa_sigs.empty());
    // Legacy hashing does not commit to the amount.
    EXPECT_TRUE(fail.CheckECDSASignature({0x30, 0x01}, KeyBytes(0x02, 33), CScript{}, SigVersion::BASE));

    const RecordingChecker abort{&tx, 0, -1, MissingDataBehavior::ABORT};
    EXPECT_DEATH((void)abort.CheckECDSASignature({0x30, 0x01}, KeyBytes(0x02, 33), CScript{}, SigVersion::WITNESS_V0),
                 "Missing data");
}

TEST(SignatureCheckerTest, SchnorrSizesAndHashTypes)
{
    const CMutableTransaction tx{OneInput(2, 0, 0)};
    PrecomputedTransactionData txdata;
    txdata.Init(tx, {CTxOut{7, CScript{} << OP_1 << Bytes(32, 0x22)}}, /*force=*/true);
    const RecordingChecker checker{&tx, 0, 7, txdata, MissingDataBehavior::FAIL};
    const Bytes key(32, 0x22);
    const auto check{[&](const Bytes& sig, ScriptError_t& error) {
        ScriptExecutionData execdata;
        execdata.m_annex_init = true;
        error = SCRIPT_ERR_OK;
        return checker.CheckSchnorrSignature(sig, key, SigVersion::TAPROOT, execdata, &error);
    }};
    const auto with_type{[](uint8_t hash_type) {
        Bytes sig(64, 0x33);
        sig.push_back(hash_type);
        return sig;
    }};

    ScriptError_t error;
    for (const size_t size : {0, 63, 66}) {
        EXPECT_FALSE(check(Bytes(size, 0x33), error));
        EXPECT_EQ(error, SCRIPT_ERR_SCHNORR_SIG_SIZE) << size;
    }
    EXPECT_FALSE(check(with_type(0x00), error));
    EXPECT_EQ(error, SCRIPT_ERR_SCHNORR_HASHTYPE);
    EXPECT_FALSE(check(with_type(0x04), error));
    EXPECT_EQ(error, SCRIPT_ERR_SCHNORR_HASHTYPE);
    EXPECT_TRUE(checker.m_schnorr_hashes.empty());

    ASSERT_TRUE(check(Bytes(64, 0x33), error));
    ASSERT_TRUE(check(with_type(0x01), error));
    ASSERT_EQ(checker.m_schnorr_hashes.size(), 2U);
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    uint256 expected;
    ASSERT_TRUE(SignatureHashSchnorr(expected, execdata, tx, 0, SIGHASH_ALL, SigVersion::TAPROOT, txdata,
                                     MissingDataBehavior::FAIL));
    EXPECT_EQ(checker.m_schnorr_hashes[1], expected);
    EXPECT_NE(checker.m_schnorr_hashes[0], expected) << "no byte is SIGHASH_DEFAULT, not SIGHASH_ALL";

    // Without precomputed data the missing-data behaviour decides, and no error code is set.
    const RecordingChecker bare{&tx, 0, 7, MissingDataBehavior::FAIL};
    ScriptExecutionData data;
    data.m_annex_init = true;
    error = SCRIPT_ERR_OK;
    EXPECT_FALSE(bare.CheckSchnorrSignature(Bytes(64, 0x33), key, SigVersion::TAPROOT, data, &error));
    EXPECT_EQ(error, SCRIPT_ERR_OK);
}

TEST(SignatureCheckerTest, BaseAndDeferringCheckersFailEverything)
{
    const BaseSignatureChecker base;
    const DeferringSignatureChecker deferring{base};
    for (const BaseSignatureChecker* checker : {&base, static_cast<const BaseSignatureChecker*>(&deferring)}) {
        ScriptExecutionData execdata;
        EXPECT_FALSE(checker->CheckECDSASignature({0x01}, KeyBytes(0x02, 33), CScript{}, SigVersion::BASE));
        EXPECT_FALSE(checker->CheckSchnorrSignature(Bytes(64, 0), Bytes(32, 0), SigVersion::TAPROOT, execdata));
        EXPECT_FALSE(checker->CheckLockTime(CScriptNum{0}));
        EXPECT_FALSE(checker->CheckSequence(CScriptNum{0}));
    }
    // Forwarding reaches the wrapped checker.
    const CMutableTransaction tx{OneInput(2, 100, 0)};
    const GenericTransactionSignatureChecker<CMutableTransaction> real{&tx, 0, 0, MissingDataBehavior::FAIL};
    EXPECT_TRUE(DeferringSignatureChecker{real}.CheckLockTime(CScriptNum{50}));
    EXPECT_TRUE(DeferringSignatureChecker{real}.CheckSequence(CScriptNum{0}));
}

} // namespace
