// Deployment states: the threshold state machine by which miners activate a
// version-bits deployment, the same machine run over bits this node does not
// know (to warn that unknown rules are being activated), the cache of computed
// states, the block version a block template signals with, and the signalling
// statistics and reports shown over RPC.
//
// A deployment's state changes only at period boundaries, so states are kept
// per period: the cache maps the last block of each period (or null, the
// parent of the genesis block) to the state of the blocks of the next period.
//
// Thread-safety: checkers are short-lived values used by one thread with a
// cache the caller guards. DeploymentCache is thread-safe; its mutex is held
// across each state computation (walks over the block tree included) and
// nothing else is locked under it, so it is always the last lock taken.
// Block-index entries passed in must stay alive and unchanged in the fields
// read (height, version, times, parent links) during the call.
#ifndef QUENTA_VERSIONBITS_H
#define QUENTA_VERSIONBITS_H

#include <consensus/params.h>
#include <sync.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CBlockIndex;
class CChainParams;

/** The top three bits of a version that signals: 001. */
inline constexpr int32_t VERSIONBITS_TOP_BITS{0x20000000};
/** Mask of those three bits. */
inline constexpr uint32_t VERSIONBITS_TOP_MASK{0xE0000000};
/** Version bits 0 to this minus one are watched for activations of rules this node does not know. */
inline constexpr int VERSIONBITS_NUM_WARNING_BITS{5};

enum class ThresholdState : uint8_t {
    DEFINED = 0,   //!< before the start time; every deployment is defined at the genesis block
    STARTED = 1,   //!< signalling counts
    LOCKED_IN = 2, //!< a period reached the threshold; waits for the minimum activation height
    ACTIVE = 3,    //!< final
    FAILED = 4,    //!< final: timed out without reaching the threshold
};

/** "defined", "started", "locked_in", "active", "failed"; "invalid" for any other value. */
std::string ThresholdStateName(ThresholdState state);

/** Computed states, keyed by the last block of a period (or null). */
using ThresholdConditionCache = std::map<const CBlockIndex*, ThresholdState>;

/** Signalling in the period that contains a given block, up to and including it. */
struct SignallingStats {
    int period{0};
    int threshold{0};
    /** Blocks of the period so far. */
    int elapsed{0};
    /** Signalling blocks among them. */
    int count{0};
    /** Whether the threshold can still be reached in this period. */
    bool possible{false};
};

/** One deployment's state at a block, as the deployment-information RPC shows it. */
struct DeploymentReport {
    /** Height of the first block with the current state. */
    int since{0};
    std::string status;
    /** The state of the block after the given one. */
    std::string status_next;
    /** Present while the deployment is started or locked in. */
    std::optional<SignallingStats> stats;
    /** One entry per block of the current period up to the given one, the first block of the period first; empty without statistics. */
    std::vector<bool> signalling_blocks;
    /** Height from which the deployment is (or, after the given block, will be) active. */
    std::optional<int> active_since;
};

/** How a block template shows one deployment. */
struct TemplateDeployment {
    int bit{0};
    /** 1 shifted left by the bit. */
    uint32_t mask{0};
    /** Template clients may ignore the rule. */
    bool optional_rule{false};
};

/** The version-bits deployments a block template reports, by name and state. */
struct TemplateDeploymentStatus {
    std::map<std::string, TemplateDeployment> signalling;
    std::map<std::string, TemplateDeployment> locked_in;
    std::map<std::string, TemplateDeployment> active;
};

/** The threshold state machine over one signal; a subclass says what signals and with which parameters. */
class AbstractThresholdConditionChecker
{
public:
    virtual bool IsSignalling(const CBlockIndex& block) const = 0;
    /** Median time past from which signalling counts; ALWAYS_ACTIVE and NEVER_ACTIVE are special. */
    virtual int64_t StartTime() const = 0;
    virtual int64_t Timeout() const = 0;
    virtual int MinActivationHeight() const = 0;
    /** Blocks per period, at least 1. */
    virtual int Period() const = 0;
    virtual int Threshold() const = 0;
    virtual ~AbstractThresholdConditionChecker() = default;

    /** The state of the block after `prev` (null for the genesis block), computing and caching what is missing. */
    ThresholdState GetStateFor(const CBlockIndex* prev, ThresholdConditionCache& cache) const;
    /** The height of the first block that has the state of the block after `prev`. */
    int GetStateSinceHeightFor(const CBlockIndex* prev, ThresholdConditionCache& cache) const;
    /**
     * Signalling in the period of `block`, up to and including it; fills
     * `signalling_blocks` (when given) with one entry per block of that span.
     */
    SignallingStats GetStatisticsFor(const CBlockIndex* block, std::vector<bool>* signalling_blocks = nullptr) const;
};

/** The checker of one version-bits deployment: a block signals with the top bits 001 and the deployment's bit set. */
class VersionBitsConditionChecker : public AbstractThresholdConditionChecker
{
public:
    /** `deployment` must outlive the checker. */
    explicit VersionBitsConditionChecker(const Consensus::VersionBitsDeployment& deployment) : m_deployment{deployment} {}

    bool IsSignalling(const CBlockIndex& block) const override;
    int64_t StartTime() const override { return m_deployment.start_time; }
    int64_t Timeout() const override { return m_deployment.timeout; }
    int MinActivationHeight() const override { return m_deployment.min_activation_height; }
    int Period() const override { return static_cast<int>(m_deployment.period); }
    int Threshold() const override { return static_cast<int>(m_deployment.threshold); }

    /** The deployment's bit as a version mask. */
    uint32_t Mask() const { return uint32_t{1} << m_deployment.bit; }

private:
    const Consensus::VersionBitsDeployment& m_deployment;
};

/** The deployment states of one chain manager: the caches and the queries built on them. */
class DeploymentCache
{
public:
    DeploymentCache() = default;
    DeploymentCache(const DeploymentCache&) = delete;
    DeploymentCache& operator=(const DeploymentCache&) = delete;

    /** Whether the deployment is active for the block after `prev`. */
    bool IsActiveAfter(const CBlockIndex* prev, const Consensus::Params& params, Consensus::DeploymentPos pos) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** The version for the block after `prev`: the top bits 001 plus the bit of every deployment started or locked in. */
    int32_t BlockVersion(const CBlockIndex* prev, const Consensus::Params& params) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /**
     * The warning bits (0 to VERSIONBITS_NUM_WARNING_BITS - 1), in order, whose
     * unknown rules are locked in (false) or active (true) for the block after
     * `block`. A block counts as signalling an unknown bit when the bit is set
     * in its version but not in the version this node would have used for it.
     */
    std::vector<std::pair<int, bool>> UnknownActivations(const CBlockIndex* block, const CChainParams& chainparams) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** The deployment at `block` (null before the genesis block) for the deployment-information RPC. */
    DeploymentReport Report(const CBlockIndex* block, const Consensus::Params& params, Consensus::DeploymentPos pos) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** The deployments started, locked in or active for the block after `block`, for block templates. */
    TemplateDeploymentStatus TemplateStatus(const CBlockIndex* block, const Consensus::Params& params) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Forgets the states of the version-bits deployments; the warning-bit states stay. */
    void Clear() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    Mutex m_mutex;
    std::array<ThresholdConditionCache, VERSIONBITS_NUM_WARNING_BITS> m_warning_caches GUARDED_BY(m_mutex);
    std::array<ThresholdConditionCache, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> m_caches GUARDED_BY(m_mutex);
};

#endif // QUENTA_VERSIONBITS_H
