#include <common/messages.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/string.h>

#include <array>
#include <string_view>
#include <utility>

namespace {
/** The estimate modes in the order every list and help text shows them. */
constexpr std::array<std::pair<std::string_view, EstimateMode>, 3> FEE_MODES{{
    {"unset", EstimateMode::UNSET},
    {"economical", EstimateMode::ECONOMICAL},
    {"conservative", EstimateMode::CONSERVATIVE},
}};

std::string FeeModeLine(std::string_view name, EstimateMode mode, std::string_view default_note)
{
    switch (mode) {
    case EstimateMode::UNSET: return strprintf("%s means no mode set (%s). \n", name, default_note);
    case EstimateMode::ECONOMICAL: return strprintf("%s mode potentially returns a lower fee rate estimate.\n", name);
    case EstimateMode::CONSERVATIVE: return strprintf("%s potentially returns a higher fee rate estimate.\n", name);
    }
    ReportAssertionFailure(__FILE__, __LINE__, __func__, "false");
}

/** The estimate-mode names in their order, with `separator` between each two. */
std::string FeeModeNames(std::string_view separator)
{
    std::array<std::string_view, FEE_MODES.size()> names;
    for (size_t i{0}; i < FEE_MODES.size(); ++i) names[i] = FEE_MODES[i].first;
    return JoinStrings(names, separator);
}
} // namespace

namespace common {
bilingual_str TransactionErrorMessage(node::TransactionError error)
{
    using node::TransactionError;
    switch (error) {
    case TransactionError::SUCCESS: return _("No error");
    case TransactionError::INPUTS_MISSING: return _("Inputs missing or spent");
    case TransactionError::OUTPUTS_IN_UTXO_SET: return _("Transaction outputs already in utxo set");
    case TransactionError::REJECTED_BY_MEMPOOL: return _("Transaction rejected by mempool");
    case TransactionError::MEMPOOL_INTERNAL_ERROR: return _("Mempool internal error");
    case TransactionError::FEE_ABOVE_MAXIMUM: return _("Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    case TransactionError::BURN_ABOVE_MAXIMUM: return _("Unspendable output exceeds maximum configured by user (maxburnamount)");
    case TransactionError::PACKAGE_INVALID: return _("Transaction rejected due to invalid package");
    case TransactionError::PRIVATE_QUEUE_FULL: return _("Private broadcast queue is full");
    }
    ReportAssertionFailure(__FILE__, __LINE__, __func__, "false");
}

bilingual_str PSBTErrorMessage(PSBTError error)
{
    switch (error) {
    case PSBTError::MISSING_INPUTS: return _("Inputs missing or spent");
    case PSBTError::SIGHASH_MISMATCH: return _("Specified sighash value does not match value stored in PSBT");
    case PSBTError::EXTERNAL_SIGNER_NOT_FOUND: return _("External signer not found");
    case PSBTError::EXTERNAL_SIGNER_FAILED: return _("External signer failed to sign");
    case PSBTError::UNSUPPORTED: return _("Signer does not support PSBT");
    case PSBTError::INCOMPLETE: return _("Input needs additional signatures or other data");
    case PSBTError::INVALID_TX: return _("The transaction cannot be valid");
    }
    ReportAssertionFailure(__FILE__, __LINE__, __func__, "false");
}
} // namespace common

bilingual_str InvalidAmountMessage(std::string_view option, std::string_view value)
{
    return tfm::FormatTranslated("Invalid amount for -%s=<amount>: '%s'", option, value);
}

bilingual_str HighAmountWarning(std::string_view option)
{
    return tfm::FormatTranslated("%s is set very high!", option);
}

bilingual_str InvalidPortMessage(std::string_view option, std::string_view value)
{
    return tfm::FormatTranslated("Invalid port specified in %s: '%s'", option, value);
}

bilingual_str ResolveErrorMessage(std::string_view option, std::string_view value)
{
    return tfm::FormatTranslated("Cannot resolve -%s address: '%s'", option, value);
}

bool FeeModeFromString(std::string_view mode_string, EstimateMode& mode)
{
    for (const auto& [name, value] : FEE_MODES) {
        // Equal after ASCII upper-casing both sides is the same as equal ignoring ASCII case.
        if (SpanEquals(mode_string, name)) {
            mode = value;
            return true;
        }
    }
    return false;
}

std::string FeeModesHelp(std::string_view default_note)
{
    std::string lines;
    for (const auto& [name, mode] : FEE_MODES) lines += FeeModeLine(name, mode, default_note);
    return strprintf("%s \n%s", FeeModeNames(", "), lines);
}

std::string InvalidEstimateModeMessage()
{
    return "Invalid estimate_mode parameter, must be one of: \"" + FeeModeNames("\", \"") + "\"";
}

std::string FeeEstimatorKindName(FeeEstimatorKind kind)
{
    switch (kind) {
    case FeeEstimatorKind::AUTO: return "auto";
    case FeeEstimatorKind::BLOCK_POLICY: return "block_policy";
    case FeeEstimatorKind::MEMPOOL_POLICY: return "mempool_policy";
    }
    ReportAssertionFailure(__FILE__, __LINE__, __func__, "false");
}

std::optional<FeeEstimatorKind> FeeEstimatorKindFromString(std::string_view text)
{
    for (const FeeEstimatorKind kind : {FeeEstimatorKind::AUTO, FeeEstimatorKind::BLOCK_POLICY, FeeEstimatorKind::MEMPOOL_POLICY}) {
        if (SpanEquals(text, FeeEstimatorKindName(kind))) return kind;
    }
    return std::nullopt;
}

std::string FeeReasonText(int32_t code)
{
    // The codes are the wallet's fee sources, stored as plain integers.
    switch (code) {
    case 0: return "Fee Rate Estimator";
    case 1: return "Mempool Min Fee";
    case 2: return "User Specified Fee";
    case 3: return "Fallback fee";
    case 4: return "Minimum Required Fee";
    }
    return "Unknown";
}
