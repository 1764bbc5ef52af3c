// Creating the parameter record of a network from the options, and the
// process-wide selection every component reads.
//
// Thread-safety: selection happens during single-threaded start-up; afterwards
// the selected record is read from any thread without a lock. References from
// CurrentChainParams stay valid until the next selection.
#ifndef QUENTA_CHAINPARAMS_H
#define QUENTA_CHAINPARAMS_H

#include <kernel/chainparams.h>
#include <util/chaintype.h>

#include <memory>

class ArgsManager;

/**
 * Fills the height and version-bits overrides from -testactivationheight and
 * -vbparams. Throws std::runtime_error with the user-facing message at the
 * first invalid value.
 */
void HandleDeploymentArgs(const ArgsManager& args, CChainParams::DeploymentOptions& options);

/** Reads -fastprune and the "bip94" test option, then the deployment options. Throws like HandleDeploymentArgs. */
void ReadRegressionTestOptions(const ArgsManager& args, CChainParams::RegressionTestOptions& options);

/** Reads -signetseednode and -signetchallenge, then the deployment options. Throws like HandleDeploymentArgs. */
void ReadSigNetOptions(const ArgsManager& args, CChainParams::SigNetOptions& options);

/** A new record of the network, tuned by the options; throws the option readers' errors unchanged. */
std::unique_ptr<const CChainParams> MakeChainParams(const ArgsManager& args, ChainType chain);

/**
 * Selects the network's base parameters, then builds its record from the
 * process-wide registry and makes it the selected one. When the options are
 * invalid the error propagates, the base parameters are already switched and
 * the previous record stays selected.
 */
void SelectChainParams(ChainType chain);

/** The selected record; an assertion failure before the first selection. */
const CChainParams& CurrentChainParams();

#endif // QUENTA_CHAINPARAMS_H
