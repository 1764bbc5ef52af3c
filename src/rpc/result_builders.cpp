#include <rpc/result_builders.h>

#include <arith_uint256.h>
#include <chain.h>
#include <common/messages.h>
#include <pow.h>
#include <rpc/help_texts.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/check.h>

int32_t PSBTErrorToRPCCode(common::PSBTError error)
{
    switch (error) {
    case common::PSBTError::SIGHASH_MISMATCH:
        return RPC_DESERIALIZATION_ERROR;
    case common::PSBTError::UNSUPPORTED:
        return RPC_INVALID_PARAMETER;
    default:
        return RPC_VERIFY_ERROR;
    }
}

int32_t TransactionErrorToRPCCode(node::TransactionError error)
{
    switch (error) {
    case node::TransactionError::OUTPUTS_IN_UTXO_SET:
        return RPC_VERIFY_ALREADY_IN_UTXO_SET;
    case node::TransactionError::REJECTED_BY_MEMPOOL:
        return RPC_VERIFY_REJECTED;
    case node::TransactionError::PRIVATE_QUEUE_FULL:
        return RPC_PRIVATE_BROADCAST_QUEUE_FULL;
    default:
        return RPC_VERIFY_ERROR;
    }
}

UniValue TransactionErrorToJSONRPC(node::TransactionError error, const std::string& text)
{
    return MakeJSONRPCError(TransactionErrorToRPCCode(error),
                            text.empty() ? common::TransactionErrorMessage(error).original : text);
}

UniValue PSBTErrorToJSONRPC(common::PSBTError error)
{
    return MakeJSONRPCError(PSBTErrorToRPCCode(error), common::PSBTErrorMessage(error).original);
}

uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit)
{
    const auto target{CHECK_NONFATAL(DeriveTarget(blockindex.nBits, pow_limit))};
    return ArithToUint256(*target);
}

void PushWarnings(const UniValue& warnings, UniValue& result)
{
    if (warnings.Empty()) return;
    result.SetKeyValue("warnings", warnings);
}

void PushWarnings(const std::vector<bilingual_str>& warnings, UniValue& result)
{
    if (warnings.empty()) return;
    result.SetKeyValue("warnings", BilingualStringsToUniValue(warnings));
}

UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings)
{
    CHECK_NONFATAL(!bilingual_strings.empty());
    UniValue texts{UniValue::VARR};
    for (const bilingual_str& text : bilingual_strings) texts.Append(text.original);
    return texts;
}

std::vector<RPCResult> ScriptPubKeyResultDocs()
{
    return {
        {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
        {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
        {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
        {RPCResult::Type::STR, "address", /*optional=*/true, "The Quenta address (only if a well-defined address exists)"},
        {RPCResult::Type::STR, "type", "The type (one of: " + ListOutputTypeNames() + ")"},
    };
}
