#include <script/signature_encoding.h>

#include <test/util/hex.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using test::Hex;

TEST(SignatureEncodingTest, StrictDer)
{
    const std::pair<std::string, bool> cases[]{
        {"300602010102010101", true},
        // Sizes: 8 bytes is below any valid signature, 74 above.
        {"3005020101020101", false},
        {"3047" "0221" "00" + std::string(64, 'a') + "0222" "0000" + std::string(64, 'a') + "01", false},
        {"3046" "0221" "00" + std::string(64, 'a') + "0221" "00" + std::string(64, 'a') + "01", true},
        // R needing its leading zero, R with a needless one, negative R.
        {"30070202008002010101", true},
        {"3007020200" "7f02010101", false},
        {"300602018002010101", false},
        // The same rules for S.
        {"30070201010202008001", true},
        {"3007020101020200" "7f01", false},
        {"300602010102018101", false},
        // Empty R and S.
        {"300602000202010101", false},
        {"30060201010200" "0101", false},
        // Header bytes and lengths.
        {"310602010102010101", false},
        {"300702010102010101", false},
        {"300603010102010101", false},
        {"300602010103010101", false},
        // R's length pointing S's length byte outside the signature.
        {"300602050102010101", false},
        // A trailing byte beyond S and the hash type.
        {"30060201010201010100", false},
    };
    for (const auto& [hex, valid] : cases) EXPECT_EQ(IsValidSignatureEncoding(test::Hex(hex)), valid) << hex;
}

TEST(SignatureEncodingTest, SignatureRulesByFlag)
{
    const std::string der{"3006020101020101"};
    const std::string high_s{"3025020101" "0220" "7f" + std::string(62, 'f')};
    const struct {
        std::string sig;
        script_verify_flags flags;
        ScriptError_t error; // SCRIPT_ERR_OK: passes
    } cases[]{
        {"", SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC, SCRIPT_ERR_OK},
        {"0102", 0, SCRIPT_ERR_OK},
        {"0102", SCRIPT_VERIFY_DERSIG, SCRIPT_ERR_SIG_DER},
        {"0102", SCRIPT_VERIFY_STRICTENC, SCRIPT_ERR_SIG_DER},
        // Only LOW_S: a non-DER signature fails as such, not as high S.
        {"0102", SCRIPT_VERIFY_LOW_S, SCRIPT_ERR_SIG_DER},
        {der + "01", SCRIPT_VERIFY_LOW_S, SCRIPT_ERR_OK},
        {high_s + "01", SCRIPT_VERIFY_DERSIG, SCRIPT_ERR_OK},
        {high_s + "01", SCRIPT_VERIFY_LOW_S, SCRIPT_ERR_HIGH_S},
        {der + "81", SCRIPT_VERIFY_STRICTENC, SCRIPT_ERR_OK},
        {der + "83", SCRIPT_VERIFY_STRICTENC, SCRIPT_ERR_OK},
        {der + "84", SCRIPT_VERIFY_STRICTENC, SCRIPT_ERR_SIGHASH_TYPE},
        {der + "00", SCRIPT_VERIFY_STRICTENC, SCRIPT_ERR_SIGHASH_TYPE},
        {der + "80", SCRIPT_VERIFY_STRICTENC, SCRIPT_ERR_SIGHASH_TYPE},
        {der + "04", SCRIPT_VERIFY_DERSIG, SCRIPT_ERR_OK},
    };
    for (const auto& c : cases) {
        ScriptError_t error{SCRIPT_ERR_OK};
        EXPECT_EQ(CheckSignatureEncoding(test::Hex(c.sig), c.flags, &error), c.error == SCRIPT_ERR_OK) << c.sig;
        EXPECT_EQ(error, c.error) << c.sig << " " << c.flags;
    }
}

TEST(SignatureEncodingTest, PublicKeyRulesByFlagAndVersion)
{
    const std::string x(64, '1');
    const std::string compressed{"02" + x};
    const std::string uncompressed{"04" + x + x};
    const struct {
        std::string key;
        script_verify_flags flags;
        SigVersion sigversion;
        ScriptError_t error;
    } cases[]{
        {compressed, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERR_OK},
        {"03" + x, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERR_OK},
        {uncompressed, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERR_OK},
        {"06" + x + x, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERR_PUBKEY_FORMAT},
        {"06" + x + x, 0, SigVersion::BASE, SCRIPT_ERR_OK},
        {"04" + x, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERR_PUBKEY_FORMAT},
        {"02" + x + x, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERR_PUBKEY_FORMAT},
        {x, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERR_PUBKEY_FORMAT},
        {"", SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERR_PUBKEY_FORMAT},
        {uncompressed, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::WITNESS_V0, SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY},
        {uncompressed, 0, SigVersion::WITNESS_V0, SCRIPT_ERR_OK},
        {uncompressed, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::BASE, SCRIPT_ERR_OK},
        {compressed, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::WITNESS_V0, SCRIPT_ERR_OK},
        {"05" + x, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::WITNESS_V0, SCRIPT_ERR_WITNESS_UNCOMPRESSED_KEY},
    };
    for (const auto& c : cases) {
        ScriptError_t error{SCRIPT_ERR_OK};
        EXPECT_EQ(CheckPubKeyEncoding(test::Hex(c.key), c.flags, c.sigversion, &error), c.error == SCRIPT_ERR_OK)
            << c.key;
        EXPECT_EQ(error, c.error) << c.key;
    }
}

} // namespace
