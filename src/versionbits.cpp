#include <versionbits.h>

#include <chain.h>
#include <deploymentinfo.h>
#include <kernel/chainparams.h>

#include <limits>

namespace {

using DeploymentCaches = std::array<ThresholdConditionCache, Consensus::MAX_VERSION_BITS_DEPLOYMENTS>;

bool HasTopBits(int32_t version)
{
    return (static_cast<uint32_t>(version) & VERSIONBITS_TOP_MASK) == static_cast<uint32_t>(VERSIONBITS_TOP_BITS);
}

bool HasBit(int32_t version, int bit)
{
    return ((static_cast<uint32_t>(version) >> bit) & 1) != 0;
}

/** The last block of the period before the one that holds the block after `prev`. */
const CBlockIndex* PeriodEnd(const CBlockIndex* prev, int period)
{
    return prev->GetAncestor(prev->nHeight - ((prev->nHeight + 1) % period));
}

int32_t ComputeBlockVersion(const CBlockIndex* prev, const Consensus::Params& params, DeploymentCaches& caches)
{
    uint32_t version{VERSIONBITS_TOP_BITS};
    for (int pos{0}; pos < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++pos) {
        const VersionBitsConditionChecker checker{params.deployments[pos]};
        const ThresholdState state{checker.GetStateFor(prev, caches[pos])};
        if (state == ThresholdState::STARTED || state == ThresholdState::LOCKED_IN) version |= checker.Mask();
    }
    return static_cast<int32_t>(version);
}

/**
 * Watches one version bit for rules this node does not know: a block signals
 * when the bit is set in its version but would not be in ours. Uses the
 * version-bits caches (guarded by the caller) to compute our version.
 */
class WarningBitsConditionChecker : public AbstractThresholdConditionChecker
{
public:
    WarningBitsConditionChecker(const CChainParams& chainparams, DeploymentCaches& caches, int bit)
        : m_chainparams{chainparams}, m_caches{caches}, m_bit{bit}
    {
        const Consensus::Params& params{chainparams.GetConsensus()};
        if (chainparams.GetChainType() == ChainType::CHAIN_MAIN) {
            m_period = 2016;
            m_threshold = 1815;
        } else {
            m_period = static_cast<int>(params.nTargetTimespan / params.nTargetSpacing);
            m_threshold = m_period * 3 / 4;
        }
    }

    bool IsSignalling(const CBlockIndex& block) const override
    {
        const Consensus::Params& params{m_chainparams.GetConsensus()};
        return block.nHeight >= params.nMinVersionBitsWarningHeight &&
               HasTopBits(block.nVersion) &&
               HasBit(block.nVersion, m_bit) &&
               !HasBit(ComputeBlockVersion(block.pprev, params, m_caches), m_bit);
    }
    int64_t StartTime() const override { return 0; }
    int64_t Timeout() const override { return std::numeric_limits<int64_t>::max(); }
    int MinActivationHeight() const override { return 0; }
    int Period() const override { return m_period; }
    int Threshold() const override { return m_threshold; }

private:
    const CChainParams& m_chainparams;
    DeploymentCaches& m_caches;
    const int m_bit;
    int m_period;
    int m_threshold;
};

} // namespace

std::string ThresholdStateName(ThresholdState state)
{
    switch (state) {
    case ThresholdState::DEFINED: return "defined";
    case ThresholdState::STARTED: return "started";
    case ThresholdState::LOCKED_IN: return "locked_in";
    case ThresholdState::ACTIVE: return "active";
    case ThresholdState::FAILED: return "failed";
    }
    return "invalid";
}

ThresholdState AbstractThresholdConditionChecker::GetStateFor(const CBlockIndex* prev, ThresholdConditionCache& cache) const
{
    const int period{Period()};
    const int threshold{Threshold()};
    const int min_activation_height{MinActivationHeight()};
    const int64_t start_time{StartTime()};
    const int64_t timeout{Timeout()};

    if (start_time == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE) return ThresholdState::ACTIVE;
    if (start_time == Consensus::VersionBitsDeployment::NEVER_ACTIVE) return ThresholdState::FAILED;

    if (prev != nullptr) prev = PeriodEnd(prev, period);

    // Walk back one period at a time to a known state; nothing before the
    // start time needs a walk, as no deployment can have started there.
    std::vector<const CBlockIndex*> to_compute;
    while (!cache.contains(prev)) {
        if (prev == nullptr || prev->MedianTimePast() < start_time) {
            cache.emplace(prev, ThresholdState::DEFINED);
            break;
        }
        to_compute.push_back(prev);
        prev = prev->GetAncestor(prev->nHeight - period);
    }

    ThresholdState state{cache.at(prev)};
    for (auto it{to_compute.rbegin()}; it != to_compute.rend(); ++it) {
        const CBlockIndex& block{**it};
        switch (state) {
        case ThresholdState::DEFINED:
            if (block.MedianTimePast() >= start_time) state = ThresholdState::STARTED;
            break;
        case ThresholdState::STARTED: {
            int count{0};
            const CBlockIndex* counted{&block};
            for (int i{0}; i < period; ++i, counted = counted->pprev) {
                if (IsSignalling(*counted)) ++count;
            }
            // Reaching the threshold wins over the timeout in the same period.
            if (count >= threshold) {
                state = ThresholdState::LOCKED_IN;
            } else if (block.MedianTimePast() >= timeout) {
                state = ThresholdState::FAILED;
            }
            break;
        }
        case ThresholdState::LOCKED_IN:
            if (block.nHeight + 1 >= min_activation_height) state = ThresholdState::ACTIVE;
            break;
        case ThresholdState::ACTIVE:
        case ThresholdState::FAILED:
            break;
        }
        cache.emplace(&block, state);
    }
    return state;
}

int AbstractThresholdConditionChecker::GetStateSinceHeightFor(const CBlockIndex* prev, ThresholdConditionCache& cache) const
{
    const int64_t start_time{StartTime()};
    if (start_time == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE || start_time == Consensus::VersionBitsDeployment::NEVER_ACTIVE) return 0;

    const ThresholdState state{GetStateFor(prev, cache)};
    // Only a null parent or one before the start time gives DEFINED, so `prev` is set below.
    if (state == ThresholdState::DEFINED) return 0;

    const int period{Period()};
    prev = PeriodEnd(prev, period);
    for (const CBlockIndex* earlier{prev->GetAncestor(prev->nHeight - period)};
         earlier != nullptr && GetStateFor(earlier, cache) == state;
         earlier = earlier->GetAncestor(earlier->nHeight - period)) {
        prev = earlier;
    }
    return prev->nHeight + 1;
}

SignallingStats AbstractThresholdConditionChecker::GetStatisticsFor(const CBlockIndex* block, std::vector<bool>* signalling_blocks) const
{
    SignallingStats stats{.period = Period(), .threshold = Threshold()};
    if (block == nullptr) return stats;

    const int elapsed{block->nHeight % stats.period + 1};
    if (signalling_blocks) signalling_blocks->assign(elapsed, false);
    const CBlockIndex* current{block};
    for (int position{elapsed - 1}; position >= 0; --position, current = current->pprev) {
        if (!IsSignalling(*current)) continue;
        ++stats.count;
        if (signalling_blocks) (*signalling_blocks)[position] = true;
    }
    stats.elapsed = elapsed;
    stats.possible = stats.period - stats.threshold >= stats.elapsed - stats.count;
    return stats;
}

bool VersionBitsConditionChecker::IsSignalling(const CBlockIndex& block) const
{
    return HasTopBits(block.nVersion) && HasBit(block.nVersion, m_deployment.bit);
}

bool DeploymentCache::IsActiveAfter(const CBlockIndex* prev, const Consensus::Params& params, Consensus::DeploymentPos pos)
{
    LOCK(m_mutex);
    return VersionBitsConditionChecker{params.deployments[pos]}.GetStateFor(prev, m_caches[pos]) == ThresholdState::ACTIVE;
}

int32_t DeploymentCache::BlockVersion(const CBlockIndex* prev, const Consensus::Params& params)
{
    LOCK(m_mutex);
    return ComputeBlockVersion(prev, params, m_caches);
}

std::vector<std::pair<int, bool>> DeploymentCache::UnknownActivations(const CBlockIndex* block, const CChainParams& chainparams)
{
    LOCK(m_mutex);
    std::vector<std::pair<int, bool>> activations;
    for (int bit{0}; bit < VERSIONBITS_NUM_WARNING_BITS; ++bit) {
        const WarningBitsConditionChecker checker{chainparams, m_caches, bit};
        const ThresholdState state{checker.GetStateFor(block, m_warning_caches[bit])};
        if (state == ThresholdState::LOCKED_IN || state == ThresholdState::ACTIVE) {
            activations.emplace_back(bit, state == ThresholdState::ACTIVE);
        }
    }
    return activations;
}

DeploymentReport DeploymentCache::Report(const CBlockIndex* block, const Consensus::Params& params, Consensus::DeploymentPos pos)
{
    const VersionBitsConditionChecker checker{params.deployments[pos]};
    const CBlockIndex* const parent{block ? block->pprev : nullptr};
    ThresholdState current;
    ThresholdState next;
    DeploymentReport report;
    {
        LOCK(m_mutex);
        current = checker.GetStateFor(parent, m_caches[pos]);
        next = checker.GetStateFor(block, m_caches[pos]);
        report.since = checker.GetStateSinceHeightFor(parent, m_caches[pos]);
    }
    report.status = ThresholdStateName(current);
    report.status_next = ThresholdStateName(next);
    if (current == ThresholdState::STARTED || current == ThresholdState::LOCKED_IN) {
        report.stats = checker.GetStatisticsFor(block, &report.signalling_blocks);
        if (current == ThresholdState::LOCKED_IN) {
            // Locked in: signalling no longer matters.
            report.stats->threshold = 0;
            report.stats->possible = false;
        }
    }
    if (current == ThresholdState::ACTIVE) {
        report.active_since = report.since;
    } else if (next == ThresholdState::ACTIVE) {
        report.active_since = (block ? block->nHeight : -1) + 1;
    }
    return report;
}

TemplateDeploymentStatus DeploymentCache::TemplateStatus(const CBlockIndex* block, const Consensus::Params& params)
{
    LOCK(m_mutex);
    TemplateDeploymentStatus status;
    for (int pos{0}; pos < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++pos) {
        const VersionBitsConditionChecker checker{params.deployments[pos]};
        std::map<std::string, TemplateDeployment>* target{nullptr};
        switch (checker.GetStateFor(block, m_caches[pos])) {
        case ThresholdState::STARTED: target = &status.signalling; break;
        case ThresholdState::LOCKED_IN: target = &status.locked_in; break;
        case ThresholdState::ACTIVE: target = &status.active; break;
        case ThresholdState::DEFINED:
        case ThresholdState::FAILED: break;
        }
        if (target == nullptr) continue;
        const VersionBitsDeploymentName& name{VersionBitsDeploymentNames[pos]};
        target->emplace(std::string{name.name}, TemplateDeployment{
                                                    .bit = params.deployments[pos].bit,
                                                    .mask = checker.Mask(),
                                                    .optional_rule = name.optional_rule,
                                                });
    }
    return status;
}

void DeploymentCache::Clear()
{
    LOCK(m_mutex);
    for (ThresholdConditionCache& cache : m_caches) cache.clear();
}
