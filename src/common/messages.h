// Texts shared by the node, the wallet, the RPC layer, the GUI and the tools:
// error messages of transaction submission and PSBT processing, option error
// messages, and the names and help of fee-estimate modes, estimator kinds and
// fee sources.
//
// Messages meant for the user are bilingual: the translated half follows the
// installed translator, the untranslated half is what logs and RPC show.
// Thread-safety: pure functions (translation reads the translator installed at start-up).
#ifndef QUENTA_COMMON_MESSAGES_H
#define QUENTA_COMMON_MESSAGES_H

#include <common/types.h>
#include <node/types.h>
#include <util/fees.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {
/** The message of a submission error; a value outside the enumeration is a programming error and aborts. */
bilingual_str TransactionErrorMessage(node::TransactionError error);

/** The message of a PSBT error; a value outside the enumeration is a programming error and aborts. */
bilingual_str PSBTErrorMessage(PSBTError error);
} // namespace common

/** "Invalid amount for -<option>=<amount>: '<value>'"; the option is named without its dash. */
bilingual_str InvalidAmountMessage(std::string_view option, std::string_view value);

/** "<option> is set very high!" */
bilingual_str HighAmountWarning(std::string_view option);

/** "Invalid port specified in <option>: '<value>'"; the option is named as the user wrote it. */
bilingual_str InvalidPortMessage(std::string_view option, std::string_view value);

/** "Cannot resolve -<option> address: '<value>'"; the option is named without its dash. */
bilingual_str ResolveErrorMessage(std::string_view option, std::string_view value);

/**
 * Reads an estimate-mode name ("unset", "economical", "conservative"),
 * ignoring ASCII case. Returns false and leaves `mode` alone for any other text.
 */
[[nodiscard]] bool FeeModeFromString(std::string_view mode_string, EstimateMode& mode);

/** The help text of the estimate modes; `default_note` says what "unset" falls back to. */
std::string FeeModesHelp(std::string_view default_note);

/** The error text for an unknown estimate-mode name, listing the valid names. */
std::string InvalidEstimateModeMessage();

/** "auto", "block_policy" or "mempool_policy"; a value outside the enumeration is a programming error and aborts. */
std::string FeeEstimatorKindName(FeeEstimatorKind kind);

/** The estimator kind named by the text, ignoring ASCII case, or none. */
std::optional<FeeEstimatorKind> FeeEstimatorKindFromString(std::string_view text);

/** The English text of a fee-source code (the wallet's fee reason); "Unknown" for a code it does not know. */
std::string FeeReasonText(int32_t code);

#endif // QUENTA_COMMON_MESSAGES_H
