#include <deploymentinfo.h>

#include <util/check.h>

const std::array<VersionBitsDeploymentName, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentNames{
    VersionBitsDeploymentName{.name = "testdummy", .optional_rule = true},
};

std::string BuriedDeploymentName(Consensus::BuriedRule dep)
{
    Assert(Consensus::ValidDeployment(dep));
    switch (dep) {
    case Consensus::BURIED_BIP34: return "bip34";
    case Consensus::BURIED_BIP65: return "bip65";
    case Consensus::BURIED_BIP66: return "bip66";
    case Consensus::BURIED_CSV: return "csv";
    case Consensus::BURIED_SEGWIT: return "segwit";
    }
    Assert(false);
    return "";
}

std::optional<Consensus::BuriedRule> BuriedDeploymentFromName(std::string_view name)
{
    // Options name two rules by their script features rather than by their BIP numbers.
    if (name == "bip34") return Consensus::BURIED_BIP34;
    if (name == "cltv") return Consensus::BURIED_BIP65;
    if (name == "dersig") return Consensus::BURIED_BIP66;
    if (name == "csv") return Consensus::BURIED_CSV;
    if (name == "segwit") return Consensus::BURIED_SEGWIT;
    return std::nullopt;
}
