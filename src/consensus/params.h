// The consensus rules that differ between networks: activation heights and
// version-bits deployments, the proof-of-work limits and difficulty tuning,
// the subsidy schedule with its early flat subsidy, the development fund and
// the signet challenge.
//
// Thread-safety: plain values; a network's record is built once and only read
// afterwards, so any number of threads may read it without locks.
#ifndef QUENTA_CONSENSUS_PARAMS_H
#define QUENTA_CONSENSUS_PARAMS_H

#include <consensus/amount.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace Consensus {

/**
 * Rules active from a fixed height. The codes count up from the smallest
 * 16-bit value so that they never collide with version-bits positions.
 */
enum BuriedRule : int16_t {
    BURIED_BIP34 = std::numeric_limits<int16_t>::min(), //!< height in coinbase
    BURIED_BIP65,                                       //!< check-lock-time-verify
    BURIED_BIP66,                                       //!< strict signature encoding
    BURIED_CSV,                                         //!< relative lock times
    BURIED_SEGWIT,                                      //!< segregated witness
};
constexpr bool ValidDeployment(BuriedRule dep) { return dep >= BURIED_BIP34 && dep <= BURIED_SEGWIT; }

/** Positions of the version-bits deployments in `Params::deployments`. */
enum DeploymentPos : uint16_t {
    VB_TESTDUMMY,
    MAX_VERSION_BITS_DEPLOYMENTS,
};
constexpr bool ValidDeployment(DeploymentPos dep) { return dep < MAX_VERSION_BITS_DEPLOYMENTS; }

/** The signalling window of one version-bits (BIP9) deployment. */
struct VersionBitsDeployment {
    /** Start time meaning the deployment is active from the genesis block. */
    static constexpr int64_t ALWAYS_ACTIVE{-1};
    /** Start time meaning the deployment never activates. */
    static constexpr int64_t NEVER_ACTIVE{-2};
    /** Timeout meaning a started deployment never fails. */
    static constexpr int64_t NO_TIMEOUT{std::numeric_limits<int64_t>::max()};

    /** Version bit used for signalling. */
    int bit{28};
    /** Median time past from which signalling counts. */
    int64_t start_time{NEVER_ACTIVE};
    /** Median time past at which an unactivated deployment fails. */
    int64_t timeout{NEVER_ACTIVE};
    /** Lowest height at which the deployment may become active. */
    int min_activation_height{0};
    /** Length in blocks of a signalling period. */
    uint32_t period{2016};
    /** Signalling blocks per period required to lock in. */
    uint32_t threshold{1916};
};

/** The consensus parameters of one network; defaults are those before a network sets its values. */
struct Params {
    uint256 hashGenesisBlock;
    /** Blocks per halving of the subsidy. */
    int nHalvingInterval{0};
    /** Script-verification flags that replace the computed ones for single blocks. */
    std::map<uint256, uint32_t> script_flags_by_block;
    /** Activation heights of the buried rules. */
    int nBip34Height{0};
    uint256 hashBip34Block;
    int nCltvHeight{0};
    int nDersigHeight{0};
    int nCsvHeight{0};
    int nSegwitHeight{0};
    /** Blocks below this height are not examined by the unknown-version-bits warning. */
    int nMinVersionBitsWarningHeight{0};
    std::array<VersionBitsDeployment, MAX_VERSION_BITS_DEPLOYMENTS> deployments;

    /** Easiest allowed proof-of-work target, as a little-endian number. */
    uint256 pow_limit;
    /** A block more than six spacings after its predecessor may use the easiest target. */
    bool fAllowMinDifficultyBlocks{false};
    /** BIP94 time-warp rule at the adjustment-interval boundaries. */
    bool fEnforceBip94{false};
    /** Every block keeps its predecessor's target. */
    bool fNoRetargeting{false};
    /** Target time between blocks, in seconds. */
    int64_t nTargetSpacing{0};
    /** Below this height solve times are measured against each previous block's time, from it on against the running maximum. */
    int nRunningMaxTimeHeight{0};
    /** Blocks 1 and 2 use `pow_limit` shifted right by this many bits. */
    int nEarlyPowLimitShift{0};
    /** Heights 1 to this one pay `nEarlySubsidy`; 0 turns the rule off. */
    int nEarlySubsidyLastHeight{0};
    CAmount nEarlySubsidy{0};
    /** Output script the coinbase must pay the development fund to; empty turns the fund off. */
    std::vector<uint8_t> dev_fund_script;
    /** The fund's share of the subsidy, in whole percent. */
    int dev_fund_percent{0};
    /** First height that owes nothing to the fund. */
    int dev_fund_end_height{0};
    /** Seconds whose quotient by `nTargetSpacing` is the adjustment interval in blocks. */
    int64_t nTargetTimespan{0};
    /** Default of -minimumchainwork. */
    uint256 nMinimumChainWork;
    /** Default of -assumevalid; zero means none. */
    uint256 hashAssumeValid;
    /** Blocks must carry a solution of `signet_challenge`. */
    bool fSignetBlocks{false};
    std::vector<uint8_t> signet_challenge;
};

} // namespace Consensus

#endif // QUENTA_CONSENSUS_PARAMS_H
