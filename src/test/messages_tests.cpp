#include <common/messages.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

/** Removes any translator a test installs. */
class MessagesTest : public ::testing::Test
{
protected:
    void TearDown() override { g_translation_hook = nullptr; }

    static void InstallBracketTranslator()
    {
        g_translation_hook = [](const char* text) { return std::string{"["} + text + "]"; };
    }
};

TEST_F(MessagesTest, TransactionErrorMessages)
{
    using node::TransactionError;
    const std::vector<std::pair<TransactionError, std::string>> cases{
        {TransactionError::SUCCESS, "No error"},
        {TransactionError::INPUTS_MISSING, "Inputs missing or spent"},
        {TransactionError::OUTPUTS_IN_UTXO_SET, "Transaction outputs already in utxo set"},
        {TransactionError::REJECTED_BY_MEMPOOL, "Transaction rejected by mempool"},
        {TransactionError::MEMPOOL_INTERNAL_ERROR, "Mempool internal error"},
        {TransactionError::FEE_ABOVE_MAXIMUM, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
        {TransactionError::BURN_ABOVE_MAXIMUM, "Unspendable output exceeds maximum configured by user (maxburnamount)"},
        {TransactionError::PACKAGE_INVALID, "Transaction rejected due to invalid package"},
        {TransactionError::PRIVATE_QUEUE_FULL, "Private broadcast queue is full"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [error, text] = cases[i];
        EXPECT_EQ(static_cast<int32_t>(error), static_cast<int32_t>(i)) << text;
        // Without a translator both halves are the English text.
        EXPECT_EQ(common::TransactionErrorMessage(error), (bilingual_str{text, text}));
    }
    InstallBracketTranslator();
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(common::TransactionErrorMessage(error), (bilingual_str{text, "[" + text + "]"}));
    }
}

TEST_F(MessagesTest, PSBTErrorMessages)
{
    const std::vector<std::string> texts{
        "Inputs missing or spent",
        "Specified sighash value does not match value stored in PSBT",
        "External signer not found",
        "External signer failed to sign",
        "Signer does not support PSBT",
        "Input needs additional signatures or other data",
        "The transaction cannot be valid",
    };
    for (size_t code = 0; code < texts.size(); ++code) {
        const auto error{static_cast<common::PSBTError>(code)};
        EXPECT_EQ(common::PSBTErrorMessage(error), (bilingual_str{texts[code], texts[code]}));
    }
    InstallBracketTranslator();
    EXPECT_EQ(common::PSBTErrorMessage(common::PSBTError::INVALID_TX).translated, "[The transaction cannot be valid]");
}

TEST_F(MessagesTest, OutOfRangeEnumeratorsAbort)
{
    EXPECT_DEATH(common::TransactionErrorMessage(static_cast<node::TransactionError>(9)), "Assertion `false' failed");
    EXPECT_DEATH(common::TransactionErrorMessage(static_cast<node::TransactionError>(-1)), "Assertion `false' failed");
    EXPECT_DEATH(common::PSBTErrorMessage(static_cast<common::PSBTError>(7)), "Assertion `false' failed");
    EXPECT_DEATH(FeeEstimatorKindName(static_cast<FeeEstimatorKind>(3)), "Assertion `false' failed");
}

TEST_F(MessagesTest, OptionMessages)
{
    EXPECT_EQ(InvalidAmountMessage("maxtxfee", "1x").original, "Invalid amount for -maxtxfee=<amount>: '1x'");
    EXPECT_EQ(HighAmountWarning("-maxtxfee").original, "-maxtxfee is set very high!");
    EXPECT_EQ(InvalidPortMessage("-port", "70000").original, "Invalid port specified in -port: '70000'");
    EXPECT_EQ(ResolveErrorMessage("externalip", "no.such.host").original, "Cannot resolve -externalip address: 'no.such.host'");
    // A user's value is data, never a format: conversions in it stay as typed.
    EXPECT_EQ(InvalidPortMessage("-bind", "%s%d:1").original, "Invalid port specified in -bind: '%s%d:1'");
    EXPECT_EQ(InvalidAmountMessage("paytxfee", ""), (bilingual_str{"Invalid amount for -paytxfee=<amount>: ''", "Invalid amount for -paytxfee=<amount>: ''"}));
}

TEST_F(MessagesTest, OptionMessagesAreTranslatable)
{
    InstallBracketTranslator();
    EXPECT_EQ(InvalidAmountMessage("maxtxfee", "1x"),
              (bilingual_str{"Invalid amount for -maxtxfee=<amount>: '1x'", "[Invalid amount for -maxtxfee=<amount>: '1x']"}));
    EXPECT_EQ(HighAmountWarning("-maxtxfee").translated, "[-maxtxfee is set very high!]");
    EXPECT_EQ(InvalidPortMessage("-port", "0").translated, "[Invalid port specified in -port: '0']");
    EXPECT_EQ(ResolveErrorMessage("bind", "x").translated, "[Cannot resolve -bind address: 'x']");
}

TEST_F(MessagesTest, FeeModeFromString)
{
    const std::vector<std::pair<std::string, std::optional<EstimateMode>>> cases{
        {"unset", EstimateMode::UNSET},
        {"UNSET", EstimateMode::UNSET},
        {"economical", EstimateMode::ECONOMICAL},
        {"EcOnOmIcAl", EstimateMode::ECONOMICAL},
        {"conservative", EstimateMode::CONSERVATIVE},
        {"CONSERVATIVE", EstimateMode::CONSERVATIVE},
        {"", std::nullopt},
        {"economic", std::nullopt},
        {" unset", std::nullopt},
        {"unset ", std::nullopt},
        {"conservative\n", std::nullopt},
        {std::string{"unset\0", 6}, std::nullopt},
        {"\xc3\xbcnset", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The output starts on a mode that no case expects, so an untouched output is visible.
        EstimateMode mode{static_cast<EstimateMode>(99)};
        EXPECT_EQ(FeeModeFromString(text, mode), expected.has_value()) << text;
        EXPECT_EQ(mode, expected.value_or(static_cast<EstimateMode>(99))) << text;
    }
    EXPECT_EQ(static_cast<int32_t>(EstimateMode::UNSET), 0);
    EXPECT_EQ(static_cast<int32_t>(EstimateMode::ECONOMICAL), 1);
    EXPECT_EQ(static_cast<int32_t>(EstimateMode::CONSERVATIVE), 2);
}

TEST_F(MessagesTest, FeeModesHelpAndInvalidModeMessage)
{
    EXPECT_EQ(FeeModesHelp("economical mode is used if the transaction is replaceable;\notherwise, conservative mode is used"),
              "unset, economical, conservative \n"
              "unset means no mode set (economical mode is used if the transaction is replaceable;\n"
              "otherwise, conservative mode is used). \n"
              "economical mode potentially returns a lower fee rate estimate.\n"
              "conservative potentially returns a higher fee rate estimate.\n");
    EXPECT_EQ(FeeModesHelp("%s"),
              "unset, economical, conservative \n"
              "unset means no mode set (%s). \n"
              "economical mode potentially returns a lower fee rate estimate.\n"
              "conservative potentially returns a higher fee rate estimate.\n");
    EXPECT_EQ(InvalidEstimateModeMessage(), "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"");
}

TEST_F(MessagesTest, FeeEstimatorKinds)
{
    const std::vector<std::pair<FeeEstimatorKind, std::string>> names{
        {FeeEstimatorKind::AUTO, "auto"},
        {FeeEstimatorKind::BLOCK_POLICY, "block_policy"},
        {FeeEstimatorKind::MEMPOOL_POLICY, "mempool_policy"},
    };
    for (size_t i = 0; i < names.size(); ++i) {
        const auto& [kind, name] = names[i];
        EXPECT_EQ(static_cast<int32_t>(kind), static_cast<int32_t>(i));
        EXPECT_EQ(FeeEstimatorKindName(kind), name);
        EXPECT_EQ(FeeEstimatorKindFromString(name), kind);
    }
    EXPECT_EQ(FeeEstimatorKindFromString("AUTO"), FeeEstimatorKind::AUTO);
    EXPECT_EQ(FeeEstimatorKindFromString("Block_Policy"), FeeEstimatorKind::BLOCK_POLICY);
    EXPECT_EQ(FeeEstimatorKindFromString("MEMPOOL_POLICY"), FeeEstimatorKind::MEMPOOL_POLICY);
    for (const std::string text : {"", "mempool", "block-policy", "auto ", "blockpolicy"}) {
        EXPECT_EQ(FeeEstimatorKindFromString(text), std::nullopt) << text;
    }
}

TEST_F(MessagesTest, FeeReasonText)
{
    const std::vector<std::pair<int32_t, std::string>> cases{
        {0, "Fee Rate Estimator"},
        {1, "Mempool Min Fee"},
        {2, "User Specified Fee"},
        {3, "Fallback fee"},
        {4, "Minimum Required Fee"},
        {5, "Unknown"},
        {-1, "Unknown"},
        {std::numeric_limits<int32_t>::min(), "Unknown"},
        {std::numeric_limits<int32_t>::max(), "Unknown"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(FeeReasonText(code), text) << code;
}

} // namespace
