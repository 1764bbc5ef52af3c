#include <rpc/result_builders.h>

#include <arith_uint256.h>
#include <chain.h>
#include <common/messages.h>
#include <pow.h>
#include <rpc/help_texts.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/check.h>
#include <util/strencodings.h>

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

namespace {

UniValue Described(std::optional<bool> is_script, bool is_witness, std::optional<unsigned int> version = std::nullopt,
                   std::span<const unsigned char> program = {})
{
    UniValue obj{UniValue::VOBJ};
    if (is_script) obj.AppendKeyValue("isscript", *is_script);
    obj.AppendKeyValue("iswitness", is_witness);
    if (version) {
        obj.AppendKeyValue("witness_version", *version);
        obj.AppendKeyValue("witness_program", HexStr(program));
    }
    return obj;
}

/** The members of each kind, in their fixed order. */
struct DestinationDescriber {
    UniValue operator()(const CNoDestination&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const PubKeyDestination&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const PKHash&) const { return Described(false, false); }
    UniValue operator()(const ScriptHash&) const { return Described(true, false); }
    UniValue operator()(const WitnessV0ScriptHash& d) const { return Described(true, true, 0, d); }
    UniValue operator()(const WitnessV0KeyHash& d) const { return Described(false, true, 0, d); }
    UniValue operator()(const WitnessV1Taproot& d) const { return Described(true, true, 1, std::span{d.data(), d.size()}); }
    UniValue operator()(const PayToAnchor&) const { return Described(true, true); }
    UniValue operator()(const WitnessUnknown& d) const
    {
        return Described(std::nullopt, true, d.GetWitnessVersion(), d.GetWitnessProgram());
    }
};

} // namespace

UniValue DescribeDestination(const CTxDestination& dest)
{
    return std::visit(DestinationDescriber{}, dest);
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
