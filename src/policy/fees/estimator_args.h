// Where the fee estimators keep their files in the network data directory,
// and the one-time move of the block-policy estimates from their older place.
//
// Thread-safety: the paths may be computed from any thread; the migration
// runs once at start-up, before any estimator exists.
#ifndef QUENTA_POLICY_FEES_ESTIMATOR_ARGS_H
#define QUENTA_POLICY_FEES_ESTIMATOR_ARGS_H

#include <util/fs.h>

class ArgsManager;

/** <network data directory>/fees/block_policy_estimates.dat */
fs::path BlockPolicyEstimatesFilePath(const ArgsManager& args);

/** <network data directory>/fees/mempool_policy_estimator.dat */
fs::path MempoolPolicyEstimatorFilePath(const ArgsManager& args);

/**
 * Moves <network data directory>/fee_estimates.dat to the block-policy
 * estimates path, creating the fees directory. An existing file at the new
 * path is never overwritten: the legacy file is deleted instead. Every
 * failure is a warning; the node continues.
 */
void MaybeMigrateLegacyFeeEstimates(const ArgsManager& args);

#endif // QUENTA_POLICY_FEES_ESTIMATOR_ARGS_H
