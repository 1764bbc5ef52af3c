// The names of the deployments: the buried rules and the version-bits
// deployments, as options, RPC replies and block templates show them.
// Thread-safety: constant tables and pure functions.
#ifndef QUENTA_DEPLOYMENTINFO_H
#define QUENTA_DEPLOYMENTINFO_H

#include <consensus/params.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

/** The name and template flag of one version-bits deployment. */
struct VersionBitsDeploymentName {
    std::string_view name;
    /** Block-template clients may ignore the rule. */
    bool optional_rule;
};

/** Indexed by `Consensus::DeploymentPos`. */
extern const std::array<VersionBitsDeploymentName, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentNames;

/** "bip34", "bip65", "bip66", "csv" or "segwit"; any other code is an assertion failure. */
std::string BuriedDeploymentName(Consensus::BuriedRule dep);

/**
 * The buried rule an option names: "bip34", "cltv", "dersig", "csv" or
 * "segwit", compared exactly; no value for any other text.
 */
std::optional<Consensus::BuriedRule> BuriedDeploymentFromName(std::string_view name);

#endif // QUENTA_DEPLOYMENTINFO_H
