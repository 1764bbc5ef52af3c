// Pieces from which RPC methods build their results and errors: the JSON-RPC
// errors of transaction submission and PSBT processing, the proof-of-work
// target of a block, the "warnings" member, the description of an address
// destination and the description of an output script.
//
// Thread-safety: pure functions.
#ifndef QUENTA_RPC_RESULT_BUILDERS_H
#define QUENTA_RPC_RESULT_BUILDERS_H

#include <addresstype.h>
#include <common/types.h>
#include <json/univalue.h>
#include <node/types.h>
#include <rpc/method.h>
#include <uint256.h>
#include <util/translation.h>

#include <cstdint>
#include <string>
#include <vector>

class CBlockIndex;

/** The JSON-RPC code of a PSBT error: -22 for a sighash mismatch, -8 for an unsupported signer, else -25. */
int32_t PSBTErrorToRPCCode(common::PSBTError error);
/** The JSON-RPC code of a submission error: -27, -26 and -37 for their cases, else -25. */
int32_t TransactionErrorToRPCCode(node::TransactionError error);

/** The error object of a submission error; the message is `text`, or the error's own when `text` is empty. */
UniValue TransactionErrorToJSONRPC(node::TransactionError error, const std::string& text = "");
/** The error object of a PSBT error with the error's own message. */
UniValue PSBTErrorToJSONRPC(common::PSBTError error);

/** The target of the block's compact bits; NonFatalCheckError when they give none within `pow_limit`. */
uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit);

/** Sets `result`'s "warnings" member to the warnings; nothing when there are none, so no empty array shows. */
void PushWarnings(const UniValue& warnings, UniValue& result);
void PushWarnings(const std::vector<bilingual_str>& warnings, UniValue& result);
/** The untranslated texts as a JSON array; the list must not be empty. */
UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings);

/**
 * What a destination is: "isscript", "iswitness", "witness_version" and
 * "witness_program" as far as the kind has them; empty for kinds without an
 * address.
 */
UniValue DescribeDestination(const CTxDestination& dest);

/** The result description of an output script: asm, desc, hex, address (optional) and type. */
std::vector<RPCResult> ScriptPubKeyResultDocs();

#endif // QUENTA_RPC_RESULT_BUILDERS_H
