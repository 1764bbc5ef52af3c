#include <policy/fees/mempool_estimator.h>

#include <chain.h>
#include <common/messages.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/miner.h>
#include <streams.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <numeric>
#include <string>
#include <system_error>

namespace {

/** Records allocated per step while reading: a forged count then fails at the end of the file. */
constexpr size_t RECORDS_PER_READ_STEP{5'000'000 / 24};

std::string EstimatorName()
{
    return FeeEstimatorKindName(FeeEstimatorKind::MEMPOOL_POLICY);
}

util::Unexpected<FeeRateEstimationError> MakeMempoolEstimateError(const std::string& message)
{
    return util::Unexpected{FeeRateEstimationError{FeeEstimatorKind::MEMPOOL_POLICY,
                                                   MemPoolFeeRateEstimator::MEMPOOL_ESTIMATE_TARGET, message}};
}

/**
 * Appends the block's record. Records at or above its height were replaced by
 * a reorganisation and go; a gap in heights leaves nothing to build on; the
 * oldest record makes room once the list is full.
 */
void AddMinedBlockStats(std::vector<MinedBlockStats>& stats, MinedBlockStats new_stats)
{
    const auto stale{std::find_if(stats.begin(), stats.end(), [&](const MinedBlockStats& s) {
        return s.block_height >= new_stats.block_height;
    })};
    if (stale != stats.end()) {
        LogDebug(BCLog::ESTIMATEFEE,
                 "%s: connected block height=%s discards tracked mined-block stats from height=%s to height=%s; stale_stats=%s",
                 EstimatorName(), new_stats.block_height, stale->block_height, stats.back().block_height,
                 std::distance(stale, stats.end()));
        stats.erase(stale, stats.end());
    }
    if (!stats.empty() && stats.back().block_height + 1 != new_stats.block_height) {
        LogDebug(BCLog::ESTIMATEFEE,
                 "%s: clearing mined-block stats after height gap; tracked_stats=%s expected_height=%s received_height=%s",
                 EstimatorName(), stats.size(), stats.back().block_height + 1, new_stats.block_height);
        stats.clear();
    } else if (stats.size() == MemPoolFeeRateEstimator::MAX_TRACKED_MINED_BLOCKS) {
        stats.erase(stats.begin());
    }
    stats.push_back(new_stats);
}

/** Tip of the current chainstate's chain, read under cs_main. */
std::optional<std::pair<int, uint256>> ActiveTipOf(ChainstateManager& chainman)
{
    LOCK(::cs_main);
    const CBlockIndex* const tip{chainman.ActiveTip()};
    if (tip == nullptr) return std::nullopt;
    return std::pair{tip->nHeight, tip->GetBlockHash()};
}

} // namespace

WeightMarkRates FeeRatesAtWeightMarks(std::span<const FeeFrac> rates)
{
    WeightMarkRates marks;
    int64_t weight{0};
    for (const FeeFrac& rate : rates) {
        weight += 4 * int64_t{rate.size};
        if (weight > MemPoolFeeRateEstimator::CONSERVATIVE_WEIGHT_MARK - 1 && !marks.conservative) {
            marks.conservative = CFeeRate{rate.fee, rate.size};
        }
        if (weight > MemPoolFeeRateEstimator::ECONOMICAL_WEIGHT_MARK - 1) {
            marks.economical = CFeeRate{rate.fee, rate.size};
            break;
        }
    }
    return marks;
}

void MemPoolFeeRateEstimator::CachedEstimate::Set(CFeeRate conservative, CFeeRate economical, const uint256& tip_hash)
{
    m_rates = std::pair{conservative, economical};
    m_tip_hash = tip_hash;
    m_computed_at = MockableSteadyClockNow();
}

void MemPoolFeeRateEstimator::CachedEstimate::Clear()
{
    m_rates.reset();
    m_tip_hash.SetNull();
    m_computed_at = {};
}

std::optional<std::pair<CFeeRate, CFeeRate>> MemPoolFeeRateEstimator::CachedEstimate::GetIfValid(const uint256& tip_hash) const
{
    if (!m_rates || m_tip_hash != tip_hash) return std::nullopt;
    if (MockableSteadyClockNow() > m_computed_at + ESTIMATE_CACHE_LIFETIME) return std::nullopt;
    return m_rates;
}

MemPoolFeeRateEstimator::MemPoolFeeRateEstimator(fs::path filepath, CTxMemPool* mempool, ChainstateManager* chainman)
    : m_mempool{Assert(mempool)}, m_chainman{Assert(chainman)}, m_filepath{std::move(filepath)}
{
    ReadFromDisk();
}

MemPoolFeeRateEstimator::~MemPoolFeeRateEstimator() = default;

void MemPoolFeeRateEstimator::MempoolTxsRemovedForBlock(const std::shared_ptr<const CBlock>& block,
                                                        const std::vector<RemovedMempoolTransactionInfo>& removed,
                                                        unsigned int height)
{
    LOCK(m_mutex);
    Assert(!block->vtx.empty());
    const uint64_t block_weight{std::accumulate(block->vtx.begin() + 1, block->vtx.end(), uint64_t{0},
                                                [](uint64_t sum, const CTransactionRef& tx) {
                                                    return sum + static_cast<uint64_t>(GetTransactionWeight(*tx));
                                                })};
    const uint64_t mempool_txs_weight{std::accumulate(removed.begin(), removed.end(), uint64_t{0},
                                                      [](uint64_t sum, const RemovedMempoolTransactionInfo& r) {
                                                          return sum + static_cast<uint64_t>(GetTransactionWeight(*r.info.tx));
                                                      })};
    AddMinedBlockStats(m_mined_block_stats, {height, mempool_txs_weight, block_weight});
    m_last_block_hash = block->GetHash();
    m_cached_estimate.Clear();
}

void MemPoolFeeRateEstimator::MempoolLoadFailed()
{
    LOCK(m_mutex);
    if (m_mined_block_stats.empty()) return;
    LogDebug(BCLog::ESTIMATEFEE, "%s: mempool did not load; clearing mined-block stats", EstimatorName());
    m_mined_block_stats.clear();
}

MemPoolFeeRateEstimator::MempoolHealth MemPoolFeeRateEstimator::GetMempoolHealth() const
{
    LOCK(m_mutex);
    if (m_mined_block_stats.size() < MAX_TRACKED_MINED_BLOCKS) {
        LogDebug(BCLog::ESTIMATEFEE, "%s: mempool health check failed; tracked_blocks=%s required_blocks=%s",
                 EstimatorName(), m_mined_block_stats.size(), MAX_TRACKED_MINED_BLOCKS);
        return MempoolHealth::NOT_ENOUGH_DATA;
    }
    uint64_t total{0};
    uint64_t removed{0};
    for (const MinedBlockStats& stats : m_mined_block_stats) {
        total += stats.block_weight;
        removed += stats.mempool_txs_weight;
    }
    if (total < MIN_TRACKED_BLOCK_WEIGHT) {
        LogDebug(BCLog::ESTIMATEFEE, "%s: mempool health check passed; low activity, total_block_weight=%s minimum=%s",
                 EstimatorName(), total, MIN_TRACKED_BLOCK_WEIGHT);
        return MempoolHealth::HEALTHY;
    }
    const double coverage{static_cast<double>(removed) / static_cast<double>(total)};
    const bool passed{coverage >= REQUIRED_MEMPOOL_COVERAGE};
    LogDebug(BCLog::ESTIMATEFEE,
             "%s: mempool health check %s; removed_weight=%s total_block_weight=%s coverage=%.2f required_coverage=%.2f",
             EstimatorName(), passed ? "passed" : "failed", removed, total, coverage, REQUIRED_MEMPOOL_COVERAGE);
    return passed ? MempoolHealth::HEALTHY : MempoolHealth::UNRELIABLE;
}

util::Expected<FeeRateEstimation, FeeRateEstimationError> MemPoolFeeRateEstimator::EstimateFeeRate(bool conservative) const
{
    const auto result{[conservative](const std::pair<CFeeRate, CFeeRate>& rates) {
        return FeeRateEstimation{FeeEstimatorKind::MEMPOOL_POLICY, conservative ? rates.first : rates.second,
                                 MEMPOOL_ESTIMATE_TARGET};
    }};
    if (!m_mempool->IsLoaded()) {
        return MakeMempoolEstimateError(strprintf("%s: Mempool not loaded yet, no fee rate estimate available", EstimatorName()));
    }
    switch (GetMempoolHealth()) {
    case MempoolHealth::HEALTHY: break;
    case MempoolHealth::NOT_ENOUGH_DATA:
        return MakeMempoolEstimateError(strprintf("%s: %s", EstimatorName(), "Not enough recent block data for fee rate estimation"));
    case MempoolHealth::UNRELIABLE:
        return MakeMempoolEstimateError(strprintf("%s: %s", EstimatorName(), "Mempool is unreliable for fee rate estimation"));
    }

    if (const auto tip{ActiveTipOf(*m_chainman)}) {
        LOCK(m_mutex);
        if (const auto cached{m_cached_estimate.GetIfValid(tip->second)}) return result(*cached);
    }

    node::BlockAssembler::Options options;
    options.check_template_validity = false;
    std::unique_ptr<node::CBlockTemplate> block_template;
    {
        LOCK(::cs_main);
        // Without a tip there is no block to build on.
        if (m_chainman->ActiveTip() != nullptr) {
            block_template = node::BlockAssembler{m_chainman->CurrentChainstate(), m_mempool, options}.CreateNewBlock();
        }
    }
    if (!block_template) {
        return MakeMempoolEstimateError(strprintf("%s: Failed to create block template for fee rate estimation", EstimatorName()));
    }

    std::vector<FeeFrac> rates{block_template->chunk_feerates};
    std::sort(rates.begin(), rates.end(), [](const FeeFrac& a, const FeeFrac& b) { return ByRatio{a} > ByRatio{b}; });
    const WeightMarkRates marks{FeeRatesAtWeightMarks(rates)};
    const CFeeRate pool_min{m_mempool->GetMinFee(static_cast<size_t>(m_mempool->m_opts.size_limit_bytes))};
    const CFeeRate floor{pool_min > m_mempool->m_opts.min_relay_tx_fee ? pool_min : m_mempool->m_opts.min_relay_tx_fee};
    const std::pair rates_pair{marks.conservative.value_or(floor), marks.economical.value_or(floor)};
    {
        LOCK(m_mutex);
        m_cached_estimate.Set(rates_pair.first, rates_pair.second, block_template->block.hashPrevBlock);
    }
    LogDebug(BCLog::ESTIMATEFEE, "%s: conservative/economical fee rate: %s/%s %s/kvB", EstimatorName(),
             rates_pair.first.GetFeePerKvB(), rates_pair.second.GetFeePerKvB(), ATOM_UNIT);
    return result(rates_pair);
}

std::vector<MinedBlockStats> MemPoolFeeRateEstimator::GetMinedBlockStats() const
{
    LOCK(m_mutex);
    return m_mined_block_stats;
}

bool MemPoolFeeRateEstimator::Write(AutoFile& file) const
{
    try {
        LOCK(m_mutex);
        file << MINED_BLOCK_STATS_FILE_VERSION << m_mined_block_stats << m_last_block_hash;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool MemPoolFeeRateEstimator::Read(AutoFile& file)
{
    try {
        int32_t version;
        file >> version;
        if (version != MINED_BLOCK_STATS_FILE_VERSION) {
            LogWarning("%s: file version not supported; continuing anyway", EstimatorName());
            return false;
        }
        const uint64_t count{ReadCompactSize(file)};
        std::vector<MinedBlockStats> stats;
        while (stats.size() < count) {
            stats.reserve(stats.size() + std::min<uint64_t>(count - stats.size(), RECORDS_PER_READ_STEP));
            while (stats.size() < stats.capacity() && stats.size() < count) file >> stats.emplace_back();
        }
        uint256 last_block_hash;
        file >> last_block_hash;

        if (stats.size() > MAX_TRACKED_MINED_BLOCKS) {
            LogWarning("%s: Number of previously mined blocks read exceeds the maximum of %s; ignoring file",
                       EstimatorName(), MAX_TRACKED_MINED_BLOCKS);
            return false;
        }
        for (size_t i{1}; i < stats.size(); ++i) {
            const uint64_t previous{stats[i - 1].block_height};
            const uint64_t expected{previous == std::numeric_limits<uint64_t>::max() ? previous : previous + 1};
            if (stats[i].block_height != expected) {
                LogWarning("%s: Non-consecutive block heights read, expected height %s but found %s; ignoring file",
                           EstimatorName(), expected, stats[i].block_height);
                return false;
            }
        }
        if (!stats.empty()) {
            const auto tip{ActiveTipOf(*m_chainman)};
            if (!tip) {
                LogWarning("%s: Mined-block stats read end at height %s block %s, but there is no active chain tip; ignoring file",
                           EstimatorName(), stats.back().block_height, last_block_hash.GetHex());
                return false;
            }
            if (static_cast<uint64_t>(tip->first) != stats.back().block_height ||
                tip->second != last_block_hash) {
                LogWarning("%s: Mined-block stats read end at height %s block %s, but the active chain tip is height %s block %s; ignoring file",
                           EstimatorName(), stats.back().block_height, last_block_hash.GetHex(), tip->first, tip->second.GetHex());
                return false;
            }
        }
        LOCK(m_mutex);
        m_mined_block_stats = std::move(stats);
        m_last_block_hash = last_block_hash;
        m_cached_estimate.Clear();
        return true;
    } catch (const std::exception&) {
        LogWarning("%s: Unable to read mined-block stats from stream (non-fatal)", EstimatorName());
        return false;
    }
}

void MemPoolFeeRateEstimator::ReadFromDisk()
{
    AutoFile file{OpenCFile(m_filepath, "rb")};
    if (file.IsNull()) {
        LogDebug(BCLog::ESTIMATEFEE, "%s: %s does not exist. Continuing anyway", EstimatorName(), PathToString(m_filepath));
        return;
    }
    if (Read(file)) {
        LogDebug(BCLog::ESTIMATEFEE, "%s: mined-block stats successfully read from %s.", EstimatorName(), PathToString(m_filepath));
    }
}

void MemPoolFeeRateEstimator::FlushMinedBlockStats() const
{
    const fs::path dir{m_filepath.parent_path()};
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            LogWarning("%s: failed to create mempool policy estimator directory %s: %s. Continuing anyway",
                       EstimatorName(), PathToString(dir), ec.message());
            return;
        }
    }
    // The statistics replace the old file only by the rename of a synced file, so that a failed or
    // interrupted write leaves the previous statistics readable.
    fs::path tmp_path{m_filepath};
    tmp_path += ".new";
    AutoFile file{OpenCFile(tmp_path, "wb")};
    if (file.IsNull()) {
        LogWarning("%s: unable to open %s for writing. Continuing anyway", EstimatorName(), PathToString(tmp_path));
        return;
    }
    const auto discard{[&] {
        std::error_code ec;
        fs::remove(tmp_path, ec);
    }};
    if (!Write(file) || !file.Commit()) {
        LogWarning("%s: Unable to write mined-block stats to %s (non-fatal)", EstimatorName(), PathToString(m_filepath));
        (void)file.fclose();
        discard();
        return;
    }
    if (file.fclose() != 0) {
        LogWarning("Failed to close mempool policy estimator file %s: %s. Continuing anyway.", PathToString(tmp_path),
                   SysErrorText(errno));
        discard();
        return;
    }
    if (!RenameOver(tmp_path, m_filepath)) {
        LogWarning("%s: Unable to write mined-block stats to %s (non-fatal)", EstimatorName(), PathToString(m_filepath));
        discard();
        return;
    }
    LogDebug(BCLog::ESTIMATEFEE, "%s: mined-block stats flushed to %s.", EstimatorName(), PathToString(m_filepath));
}
