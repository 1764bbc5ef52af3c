#include <outputtype.h>

#include <util/check.h>

namespace {

const std::string NAME_LEGACY{"legacy"};
const std::string NAME_P2SH_SEGWIT{"p2sh-segwit"};
const std::string NAME_BECH32{"bech32"};
const std::string NAME_BECH32M{"bech32m"};
const std::string NAME_UNKNOWN{"unknown"};

} // namespace

const std::string& OutputTypeName(OutputType type)
{
    switch (type) {
    case OutputType::LEGACY: return NAME_LEGACY;
    case OutputType::P2SH_SEGWIT: return NAME_P2SH_SEGWIT;
    case OutputType::BECH32: return NAME_BECH32;
    case OutputType::BECH32M: return NAME_BECH32M;
    case OutputType::UNKNOWN: return NAME_UNKNOWN;
    }
    Assert(false);
    return NAME_UNKNOWN;
}

std::optional<OutputType> OutputTypeFromName(const std::string& name)
{
    for (const OutputType type : AllOutputTypes) {
        if (name == OutputTypeName(type)) return type;
    }
    return std::nullopt;
}

std::string OutputTypeNameList()
{
    std::string list;
    for (const OutputType type : AllOutputTypes) {
        if (!list.empty()) list += ", ";
        list += '"' + OutputTypeName(type) + '"';
    }
    return list;
}

std::optional<OutputType> OutputTypeForDestination(const CTxDestination& dest)
{
    if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<ScriptHash>(dest)) return OutputType::LEGACY;
    if (std::holds_alternative<WitnessV0KeyHash>(dest) || std::holds_alternative<WitnessV0ScriptHash>(dest)) {
        return OutputType::BECH32;
    }
    if (std::holds_alternative<WitnessV1Taproot>(dest) || std::holds_alternative<WitnessUnknown>(dest)) {
        return OutputType::BECH32M;
    }
    return std::nullopt;
}
