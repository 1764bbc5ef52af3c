// Shared RPC result pieces and help texts: error mapping, targets, warnings,
// output-script docs and the usage-example lines.
#include <chain.h>
#include <key_io.h>
#include <kernel/chainparams.h>
#include <test/util/hex.h>
#include <rpc/help_texts.h>
#include <rpc/result_builders.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/vector.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace {

void ExpectError(const UniValue& error, int code, std::string_view message)
{
    EXPECT_EQ(error.Keys(), (std::vector<std::string>{"code", "message"}));
    EXPECT_EQ(error.LookupKey("code").GetInteger<int>(), code) << message;
    EXPECT_EQ(error.LookupKey("message").GetText(), message);
}


TEST(RpcResultBuildersTests, TransactionErrors)
{
    using node::TransactionError;
    const std::vector<std::tuple<TransactionError, int, const char*>> rows{
        {TransactionError::SUCCESS, -25, "No error"},
        {TransactionError::INPUTS_MISSING, -25, "Inputs missing or spent"},
        {TransactionError::OUTPUTS_IN_UTXO_SET, -27, "Transaction outputs already in utxo set"},
        {TransactionError::REJECTED_BY_MEMPOOL, -26, "Transaction rejected by mempool"},
        {TransactionError::MEMPOOL_INTERNAL_ERROR, -25, "Mempool internal error"},
        {TransactionError::FEE_ABOVE_MAXIMUM, -25, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
        {TransactionError::BURN_ABOVE_MAXIMUM, -25, "Unspendable output exceeds maximum configured by user (maxburnamount)"},
        {TransactionError::PACKAGE_INVALID, -25, "Transaction rejected due to invalid package"},
        {TransactionError::PRIVATE_QUEUE_FULL, -37, "Private broadcast queue is full"},
    };
    for (const auto& [error, code, message] : rows) {
        EXPECT_EQ(TransactionErrorToRPCCode(error), code) << message;
        ExpectError(TransactionErrorToJSONRPC(error), code, message);
        ExpectError(TransactionErrorToJSONRPC(error, "own text"), code, "own text");
    }
    // A value outside the enumeration still maps to a code; its caller always brings its own text.
    const auto unknown{static_cast<TransactionError>(9)};
    EXPECT_EQ(TransactionErrorToRPCCode(unknown), -25);
    ExpectError(TransactionErrorToJSONRPC(unknown, "own text"), -25, "own text");
}

TEST(RpcResultBuildersTests, PSBTErrors)
{
    using common::PSBTError;
    const std::vector<std::tuple<PSBTError, int, const char*>> rows{
        {PSBTError::MISSING_INPUTS, -25, "Inputs missing or spent"},
        {PSBTError::SIGHASH_MISMATCH, -22, "Specified sighash value does not match value stored in PSBT"},
        {PSBTError::EXTERNAL_SIGNER_NOT_FOUND, -25, "External signer not found"},
        {PSBTError::EXTERNAL_SIGNER_FAILED, -25, "External signer failed to sign"},
        {PSBTError::UNSUPPORTED, -8, "Signer does not support PSBT"},
        {PSBTError::INCOMPLETE, -25, "Input needs additional signatures or other data"},
        {PSBTError::INVALID_TX, -25, "The transaction cannot be valid"},
    };
    for (const auto& [error, code, message] : rows) {
        EXPECT_EQ(PSBTErrorToRPCCode(error), code) << message;
        ExpectError(PSBTErrorToJSONRPC(error), code, message);
    }
}

TEST(RpcResultBuildersTests, Target)
{
    const uint256 limit{*uint256::FromHex("00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff")};
    CBlockIndex block;
    block.nBits = 0x1d00ffff;
    EXPECT_EQ(GetTarget(block, limit).GetHex(), "00000000ffff0000000000000000000000000000000000000000000000000000");
    block.nBits = 0x1e00ffff; // above the limit
    try {
        GetTarget(block, limit);
        ADD_FAILURE() << "accepted";
    } catch (const NonFatalCheckError& e) {
        EXPECT_TRUE(std::string_view{e.what()}.starts_with("Internal bug detected: DeriveTarget(blockindex.nBits, pow_limit)\n"));
    }
}

TEST(RpcResultBuildersTests, Warnings)
{
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("warnings", "old");
    result.AppendKeyValue("other", 1);
    PushWarnings(UniValue{UniValue::VARR}, result);
    PushWarnings(std::vector<bilingual_str>{}, result);
    EXPECT_EQ(result.WriteText(), R"({"warnings":"old","other":1})");

    UniValue list{UniValue::VARR};
    list.Append("w1");
    PushWarnings(list, result);
    EXPECT_EQ(result.WriteText(), R"({"warnings":["w1"],"other":1})"); // replaced in place

    UniValue fresh{UniValue::VOBJ};
    PushWarnings(std::vector<bilingual_str>{{"untranslated", "übersetzt"}}, fresh);
    EXPECT_EQ(fresh.WriteText(), R"({"warnings":["untranslated"]})");
    EXPECT_THROW(BilingualStringsToUniValue({}), NonFatalCheckError);
}

TEST(RpcResultBuildersTests, ScriptPubKeyDocs)
{
    const auto docs{ScriptPubKeyResultDocs()};
    ASSERT_EQ(docs.size(), 5u);
    EXPECT_EQ(docs[3].m_key, "address");
    EXPECT_TRUE(docs[3].m_optional);
    EXPECT_EQ(docs[4].m_description,
              "The type (one of: nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, "
              "witness_v0_scripthash, witness_v0_keyhash, witness_v1_taproot, witness_unknown)");
    // Joined into a method's own list.
    const auto joined{ConcatVectors(std::vector<RPCResult>{{RPCResult::Type::NUM, "n", ""}}, docs)};
    ASSERT_EQ(joined.size(), 6u);
    EXPECT_EQ(joined[0].m_key, "n");
    EXPECT_EQ(joined[5].m_key, "type");
}

TEST(RpcHelpTextsTests, CommandLineExamples)
{
    EXPECT_EQ(CliHelpExample("send", "\"addr\" 0.1"), "> quenta-cli send \"addr\" 0.1\n");
    EXPECT_EQ(CliNamedHelpExample("m", {}), "> quenta-cli -named m\n");
    struct Case {
        UniValue value;
        const char* written;
    };
    const std::vector<Case> cases{
        {UniValue{"my label"}, "'my label'"},
        {UniValue{5}, "5"},
        {UniValue{"it's"}, R"('it'\''s')"}, // the shell joins 'it', \' and 's' back into it's
        {UniValue{"'"}, R"(''\''')"},
        {UniValue{"say \"hi\""}, "'say \"hi\"'"},
        {UniValue{"plain"}, "plain"},
        {UniValue{true}, "true"},
        {[] {
             UniValue obj{UniValue::VOBJ};
             obj.AppendKeyValue("k", "v");
             return obj;
         }(),
         "'{\"k\":\"v\"}'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CliNamedHelpExample("m", {{"x", c.value}}), std::string{"> quenta-cli -named m x="} + c.written + "\n");
    }
}

TEST(RpcHelpTextsTests, CommandLineExampleValuesSurviveTheShell)
{
    for (const std::string value : {"my label", "it's", "'", "say \"hi\" ''", "a\\b $x"}) {
        const std::string line{CliNamedHelpExample("m", {{"x", UniValue{value}}})};
        const std::string prefix{"> quenta-cli -named m x="};
        ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("\n")) << line;
        const std::string word{line.substr(prefix.size(), line.size() - prefix.size() - 1)};
        FILE* shell{popen(("printf '%s' " + word).c_str(), "r")};
        ASSERT_NE(shell, nullptr);
        std::string out;
        char buffer[256];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), shell)) > 0;) out.append(buffer, n);
        EXPECT_EQ(pclose(shell), 0);
        EXPECT_EQ(out, value) << word;
    }
}

TEST(RpcHelpTextsTests, CurlExamples)
{
    EXPECT_EQ(JsonRpcHelpExample("getblock", "\"hash\", 1"),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"getblock\", "
              "\"params\": [\"hash\", 1]}' -H 'content-type: application/json' http://127.0.0.1:19332/\n");
    EXPECT_EQ(JsonRpcNamedHelpExample("m", {{"a", 1}, {"b", "x"}, {"a", 2}}),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"m\", "
              "\"params\": {\"a\":2,\"b\":\"x\"}}' -H 'content-type: application/json' http://127.0.0.1:19332/\n");
    EXPECT_EQ(FormatExamplesBlock(""), "");
    EXPECT_EQ(FormatExamplesBlock("> x\n"), "\nExamples:\n> x\n");
}

TEST(RpcResultBuildersTests, DescribeDestination)
{
    using test::Hex;
    const std::vector<unsigned char> h20(20, 0xab), h32(32, 0xcd);
    const std::string hex20{HexStr(h20)}, hex32{HexStr(h32)};
    const std::vector<std::pair<CTxDestination, std::string>> rows{
        {CNoDestination{}, "{}"},
        {PubKeyDestination{CPubKey{Hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")}}, "{}"},
        {PKHash{uint160{h20}}, R"({"isscript":false,"iswitness":false})"},
        {ScriptHash{uint160{h20}}, R"({"isscript":true,"iswitness":false})"},
        {WitnessV0ScriptHash{uint256{h32}}, R"({"isscript":true,"iswitness":true,"witness_version":0,"witness_program":")" + hex32 + R"("})"},
        {WitnessV0KeyHash{uint160{h20}}, R"({"isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" + hex20 + R"("})"},
        {WitnessV1Taproot{XOnlyPubKey{h32}}, R"({"isscript":true,"iswitness":true,"witness_version":1,"witness_program":")" + hex32 + R"("})"},
        {PayToAnchor{}, R"({"isscript":true,"iswitness":true})"},
        {WitnessUnknown{2, Hex("beef")}, R"({"iswitness":true,"witness_version":2,"witness_program":"beef"})"},
    };
    for (const auto& [dest, json] : rows) {
        EXPECT_EQ(DescribeDestination(dest).WriteText(), json) << dest.index();
    }
}

TEST(RpcHelpTextsTests, ExampleAddressesAreMainChainKeyHashes)
{
    const auto main{CChainParams::MakeMainNet({})};
    for (const std::string_view address : EXAMPLE_ADDRESS) {
        // "vnl", "1", witness version 0 ("q") and 32 data characters for 20 bytes, 6 of checksum.
        EXPECT_EQ(address.size(), 43u);
        EXPECT_TRUE(address.starts_with("vnl1q")) << address;
        std::string error;
        EXPECT_TRUE(std::holds_alternative<WitnessV0KeyHash>(ParseAddressWithError(std::string{address}, *main, error)))
            << address << ": " << error;
    }
    EXPECT_NE(EXAMPLE_ADDRESS[0], EXAMPLE_ADDRESS[1]);
}

} // namespace
