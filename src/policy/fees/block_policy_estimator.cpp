#include <policy/fees/block_policy_estimator.h>

#include <logging.h>
#include <policy/fees/estimates_file_bytes.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

/**
 * A median fee rate per 1000 virtual bytes as a `CFeeRate`, rounded to the
 * nearest integer with halves away from zero. A rate beyond the amount range
 * saturates instead of overflowing the conversion.
 */
CFeeRate FeeRateFromMedian(double median)
{
    if (median >= 0x1p63) return CFeeRate{std::numeric_limits<CAmount>::max()};
    return CFeeRate{static_cast<CAmount>(std::llround(median))};
}

/** The fee rate of a transaction as the horizons count it: tovins per 1000 virtual bytes. */
double TxFeeRate(const TransactionInfo& info)
{
    return static_cast<double>(CFeeRate{info.fee, info.vsize}.GetFeePerKvB());
}

/**
 * Every fee rate must fall in exactly one bucket: the bounds strictly ascend,
 * all but the last are finite, and the last lies above any fee rate.
 */
void CheckBucketBounds(const std::vector<double>& bounds)
{
    bool valid{bounds.back() >= CBlockPolicyEstimator::INF_FEERATE};
    for (size_t i{0}; valid && i + 1 < bounds.size(); ++i) {
        valid = std::isfinite(bounds[i]) && bounds[i] < bounds[i + 1];
    }
    if (!valid) {
        throw std::runtime_error("Corrupt estimates file. Feerate buckets must ascend strictly and end at or above 1e99");
    }
}

} // namespace

std::string HorizonName(EstimateHorizon horizon)
{
    switch (horizon) {
    case EstimateHorizon::SHORT: return "short";
    case EstimateHorizon::MEDIUM: return "medium";
    case EstimateHorizon::LONG: return "long";
    }
    Assert(false);
    return {};
}

std::string EstimateReasonName(EstimateReason reason)
{
    switch (reason) {
    case EstimateReason::NONE: return "None";
    case EstimateReason::HALF_TARGET: return "Half Target 60% Threshold";
    case EstimateReason::TARGET: return "Target 85% Threshold";
    case EstimateReason::DOUBLE_TARGET: return "Double Target 95% Threshold";
    case EstimateReason::CONSERVATIVE_DOUBLE: return "Conservative Double Target longer horizon";
    }
    Assert(false);
    return {};
}

CBlockPolicyEstimator::CBlockPolicyEstimator(const fs::path& estimation_filepath, bool read_stale_estimates)
    : estimatesFilePath{estimation_filepath}
{
    {
        LOCK(estimatorMutex);
        ResetStats();
    }

    AutoFile est_file{OpenCFile(estimatesFilePath, "rb")};
    if (est_file.IsNull()) {
        LogInfo("%s is not found. Continue anyway.", PathToString(estimatesFilePath));
        return;
    }
    bool read{false};
    try {
        const int64_t age_hours{estimatesFileAgeHours()};
        if (age_hours > MAX_FILE_AGE_HOURS && !read_stale_estimates) {
            LogWarning("Fee estimation file %s too old (age=%lld > %lld hours) and will not be used to avoid serving stale estimates.",
                       PathToString(estimatesFilePath), age_hours, MAX_FILE_AGE_HOURS);
            return;
        }
        read = Read(est_file);
    } catch (const fs::filesystem_error&) {
        // A file whose age cannot be told is treated like an unreadable one: the node goes on without it.
    }
    if (!read) LogWarning("Failed to read fee estimates from %s. Continue anyway.", PathToString(estimatesFilePath));
}

CBlockPolicyEstimator::~CBlockPolicyEstimator() = default;

void CBlockPolicyEstimator::ResetStats()
{
    buckets.clear();
    bucketMap.clear();
    unsigned int bucketIndex{0};
    for (double bucketBoundary{MIN_BUCKET_FEERATE}; bucketBoundary <= MAX_BUCKET_FEERATE;
         bucketBoundary *= FEE_SPACING, ++bucketIndex) {
        buckets.push_back(bucketBoundary);
        bucketMap[bucketBoundary] = bucketIndex;
    }
    buckets.push_back(INF_FEERATE);
    bucketMap[INF_FEERATE] = bucketIndex;
    Assert(bucketMap.size() == buckets.size());

    mediumHorizonStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, MED_BLOCK_PERIODS, MED_DECAY, MED_SCALE);
    shortHorizonStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, SHORT_BLOCK_PERIODS, SHORT_DECAY, SHORT_SCALE);
    longHorizonStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, LONG_BLOCK_PERIODS, LONG_DECAY, LONG_SCALE);
    trackedMempoolTxs.clear();
    nBestSeenHeight = 0;
    firstRecordedHeight = 0;
    historicalFirst = 0;
    historicalBest = 0;
    countedNewTxs = 0;
    skippedNewTxs = 0;
}

unsigned int CBlockPolicyEstimator::BestSeenHeight() const
{
    LOCK(estimatorMutex);
    return nBestSeenHeight;
}

void CBlockPolicyEstimator::ClearHistory()
{
    LOCK(estimatorMutex);
    ResetStats();
}

void CBlockPolicyEstimator::processTransaction(const NewMempoolTransactionInfo& tx)
{
    LOCK(estimatorMutex);
    const TransactionInfo& info{tx.info};
    const Txid& hash{info.tx->GetHash()};
    if (trackedMempoolTxs.contains(hash)) {
        LogDebug(BCLog::ESTIMATEFEE, "Blockpolicy error mempool tx %s already being tracked\n", hash.GetHex());
        return;
    }
    // A transaction that arrives while the estimator lags behind or runs ahead of the chain is ignored.
    if (info.height != nBestSeenHeight) return;
    // Only transactions that stand alone say how the fee rate alone was valued by miners.
    if (tx.limits_bypassed || tx.submitted_in_package || !tx.chainstate_is_current || !tx.has_no_mempool_parents) {
        ++skippedNewTxs;
        return;
    }
    ++countedNewTxs;
    const double feeRate{TxFeeRate(info)};
    const unsigned int bucketIndex{mediumHorizonStats->addUnconfirmedTx(info.height, feeRate)};
    const unsigned int bucketIndex2{shortHorizonStats->addUnconfirmedTx(info.height, feeRate)};
    Assert(bucketIndex == bucketIndex2);
    const unsigned int bucketIndex3{longHorizonStats->addUnconfirmedTx(info.height, feeRate)};
    Assert(bucketIndex == bucketIndex3);
    trackedMempoolTxs.emplace(hash, TrackedTxInfo{info.height, bucketIndex});
}

bool CBlockPolicyEstimator::removeMempoolTx(const Txid& hash)
{
    LOCK(estimatorMutex);
    return removeTrackedTx(hash, /*inBlock=*/false);
}

bool CBlockPolicyEstimator::removeTrackedTx(const Txid& hash, bool inBlock)
{
    const auto pos{trackedMempoolTxs.find(hash)};
    if (pos == trackedMempoolTxs.end()) return false;
    const TrackedTxInfo& tracked{pos->second};
    // Only a file read while tracking can leave an entry behind the bucket table; it is no longer counted anywhere.
    if (tracked.bucketIndex < buckets.size()) {
        for (auto* stats : {mediumHorizonStats.get(), shortHorizonStats.get(), longHorizonStats.get()}) {
            stats->removeTx(tracked.enteredHeight, nBestSeenHeight, tracked.bucketIndex, inBlock);
        }
    }
    trackedMempoolTxs.erase(pos);
    return true;
}

void CBlockPolicyEstimator::processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                         unsigned int nBlockHeight)
{
    LOCK(estimatorMutex);
    // Side chains and re-organisations are not learned from.
    if (nBlockHeight <= nBestSeenHeight) return;
    // Set first, so that the block's transactions are aged against it and the ring slot of this
    // height is recycled before they leave it.
    nBestSeenHeight = nBlockHeight;

    for (auto* stats : {mediumHorizonStats.get(), shortHorizonStats.get(), longHorizonStats.get()}) {
        stats->clearBlockSlot(nBlockHeight);
    }
    for (auto* stats : {mediumHorizonStats.get(), shortHorizonStats.get(), longHorizonStats.get()}) {
        stats->decayAverages();
    }

    unsigned int countedTxs{0};
    for (const auto& tx : txs_removed_for_block) {
        if (processBlockTx(nBlockHeight, tx)) ++countedTxs;
    }
    if (firstRecordedHeight == 0 && countedTxs > 0) {
        firstRecordedHeight = nBestSeenHeight;
        LogDebug(BCLog::ESTIMATEFEE, "Blockpolicy first recorded height %u\n", firstRecordedHeight);
    }
    LogDebug(BCLog::ESTIMATEFEE,
             "Blockpolicy estimates updated by %u of %u block txs, since last block %u of %u tracked, mempool map size %u, max target %u from %s\n",
             countedTxs, txs_removed_for_block.size(), countedNewTxs, countedNewTxs + skippedNewTxs,
             trackedMempoolTxs.size(), maxUsableTarget(),
             historicBlockSpan() > currentBlockSpan() ? "historical" : "current");
    countedNewTxs = 0;
    skippedNewTxs = 0;
}

bool CBlockPolicyEstimator::processBlockTx(unsigned int nBlockHeight, const RemovedMempoolTransactionInfo& tx)
{
    if (!removeTrackedTx(tx.info.tx->GetHash(), /*inBlock=*/true)) return false;
    const int blocksToConfirm{static_cast<int>(nBlockHeight - tx.info.height)};
    if (blocksToConfirm <= 0) {
        LogDebug(BCLog::ESTIMATEFEE, "Blockpolicy error Transaction had negative blocksToConfirm\n");
        return false;
    }
    const double feeRate{TxFeeRate(tx.info)};
    for (auto* stats : {mediumHorizonStats.get(), shortHorizonStats.get(), longHorizonStats.get()}) {
        stats->recordConfirmation(blocksToConfirm, feeRate);
    }
    return true;
}

void CBlockPolicyEstimator::FlushUnconfirmed()
{
    const auto startclear{SteadyClockNow()};
    LOCK(estimatorMutex);
    const size_t num_entries{trackedMempoolTxs.size()};
    while (!trackedMempoolTxs.empty()) {
        removeTrackedTx(trackedMempoolTxs.begin()->first, /*inBlock=*/false);
    }
    const std::chrono::duration<double> elapsed{SteadyClockNow() - startclear};
    LogDebug(BCLog::ESTIMATEFEE, "Recorded %u unconfirmed txs from mempool in %.3fs\n", num_entries, elapsed.count());
}

const TxConfirmStats& CBlockPolicyEstimator::HorizonStats(EstimateHorizon horizon, double* sufficientTxs) const
{
    const TxConfirmStats* stats{nullptr};
    double sufficient{SUFFICIENT_FEETXS};
    switch (horizon) {
    case EstimateHorizon::SHORT:
        stats = shortHorizonStats.get();
        sufficient = SUFFICIENT_TXS_SHORT;
        break;
    case EstimateHorizon::MEDIUM: stats = mediumHorizonStats.get(); break;
    case EstimateHorizon::LONG: stats = longHorizonStats.get(); break;
    }
    Assert(stats);
    if (sufficientTxs) *sufficientTxs = sufficient;
    return *stats;
}

CFeeRate CBlockPolicyEstimator::estimateHorizonFee(int confTarget, double successThreshold, EstimateHorizon horizon,
                                                   EstimationResult* result) const
{
    LOCK(estimatorMutex);
    double sufficientTxs;
    const TxConfirmStats& stats{HorizonStats(horizon, &sufficientTxs)};
    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > stats.maxConfirms() || successThreshold > 1) {
        return CFeeRate{0};
    }
    const double median{stats.EstimateMedianVal(confTarget, sufficientTxs, successThreshold, nBestSeenHeight, result)};
    if (median < 0) return CFeeRate{0};
    return FeeRateFromMedian(median);
}

CFeeRate CBlockPolicyEstimator::estimateMediumFee(int confTarget) const
{
    if (confTarget <= 1) return CFeeRate{0};
    return estimateHorizonFee(confTarget, DOUBLE_SUCCESS_PCT, EstimateHorizon::MEDIUM);
}

unsigned int CBlockPolicyEstimator::maxTrackedTarget(EstimateHorizon horizon) const
{
    LOCK(estimatorMutex);
    return HorizonStats(horizon).maxConfirms();
}

unsigned int CBlockPolicyEstimator::maxTrackedLongTarget() const
{
    return maxTrackedTarget(EstimateHorizon::LONG);
}

unsigned int CBlockPolicyEstimator::currentBlockSpan() const
{
    if (firstRecordedHeight == 0) return 0;
    Assert(nBestSeenHeight >= firstRecordedHeight);
    return nBestSeenHeight - firstRecordedHeight;
}

unsigned int CBlockPolicyEstimator::historicBlockSpan() const
{
    if (historicalFirst == 0) return 0;
    Assert(historicalBest >= historicalFirst);
    if (nBestSeenHeight - historicalBest > OLDEST_ESTIMATE_HISTORY) return 0;
    return historicalBest - historicalFirst;
}

unsigned int CBlockPolicyEstimator::maxUsableTarget() const
{
    // Only targets at most half the blocks of history are trusted.
    return std::min(longHorizonStats->maxConfirms(), std::max(currentBlockSpan(), historicBlockSpan()) / 2);
}

double CBlockPolicyEstimator::estimateFromHorizons(unsigned int confTarget, double successThreshold,
                                                   bool checkShorterHorizon, EstimationResult* result) const
{
    if (confTarget == 0 || confTarget > longHorizonStats->maxConfirms()) return -1;
    double estimate{-1};
    // The shortest horizon that covers the target answers.
    if (confTarget <= shortHorizonStats->maxConfirms()) {
        estimate = shortHorizonStats->EstimateMedianVal(confTarget, SUFFICIENT_TXS_SHORT, successThreshold, nBestSeenHeight, result);
    } else if (confTarget <= mediumHorizonStats->maxConfirms()) {
        estimate = mediumHorizonStats->EstimateMedianVal(confTarget, SUFFICIENT_FEETXS, successThreshold, nBestSeenHeight, result);
    } else {
        estimate = longHorizonStats->EstimateMedianVal(confTarget, SUFFICIENT_FEETXS, successThreshold, nBestSeenHeight, result);
    }
    if (checkShorterHorizon) {
        // A longer target is never estimated above what a shorter horizon gives at its own longest target.
        const auto lowerTo{[&](const TxConfirmStats& shorter, double sufficientTxs) EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex) {
            EstimationResult tempResult;
            const double shorterEstimate{shorter.EstimateMedianVal(shorter.maxConfirms(), sufficientTxs, successThreshold,
                                                                   nBestSeenHeight, &tempResult)};
            if (shorterEstimate > 0 && (estimate == -1 || shorterEstimate < estimate)) {
                estimate = shorterEstimate;
                if (result) *result = tempResult;
            }
        }};
        if (confTarget > mediumHorizonStats->maxConfirms()) lowerTo(*mediumHorizonStats, SUFFICIENT_FEETXS);
        if (confTarget > shortHorizonStats->maxConfirms()) lowerTo(*shortHorizonStats, SUFFICIENT_TXS_SHORT);
    }
    return estimate;
}

double CBlockPolicyEstimator::estimateConservativeMax(unsigned int doubleTarget, EstimationResult* result) const
{
    double estimate{-1};
    if (doubleTarget <= shortHorizonStats->maxConfirms()) {
        estimate = mediumHorizonStats->EstimateMedianVal(doubleTarget, SUFFICIENT_FEETXS, DOUBLE_SUCCESS_PCT, nBestSeenHeight, result);
    }
    if (doubleTarget <= mediumHorizonStats->maxConfirms()) {
        EstimationResult tempResult;
        const double longEstimate{longHorizonStats->EstimateMedianVal(doubleTarget, SUFFICIENT_FEETXS, DOUBLE_SUCCESS_PCT,
                                                                      nBestSeenHeight, &tempResult)};
        if (longEstimate > estimate) {
            estimate = longEstimate;
            if (result) *result = tempResult;
        }
    }
    return estimate;
}

CFeeRate CBlockPolicyEstimator::estimateSmartFee(int confTarget, FeeCalculation* feeCalc, bool conservative) const
{
    LOCK(estimatorMutex);
    FeeCalculation localCalc;
    FeeCalculation& calc{feeCalc ? *feeCalc : localCalc};
    calc.requestedTarget = confTarget;
    calc.usedTarget = confTarget;
    calc.bestHeight = nBestSeenHeight;

    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > longHorizonStats->maxConfirms()) return CFeeRate{0};
    // One block is never estimated: even the best fee rate waits for a block that may come late.
    if (confTarget == 1) confTarget = 2;

    const unsigned int maxUsable{maxUsableTarget()};
    if (maxUsable < static_cast<unsigned int>(confTarget)) {
        calc.usedTarget = static_cast<int32_t>(maxUsable);
        if (maxUsable < 2) return CFeeRate{0};
        confTarget = static_cast<int>(maxUsable);
    } else {
        calc.usedTarget = confTarget;
    }
    const unsigned int target{static_cast<unsigned int>(confTarget)};

    EstimationResult tempResult;
    double median{estimateFromHorizons(target / 2, HALF_SUCCESS_PCT, true, &tempResult)};
    calc.estimation = tempResult;
    calc.reason = EstimateReason::HALF_TARGET;

    const double actualEst{estimateFromHorizons(target, SUCCESS_PCT, true, &tempResult)};
    if (actualEst > median) {
        median = actualEst;
        calc.estimation = tempResult;
        calc.reason = EstimateReason::TARGET;
    }
    const double doubleEst{estimateFromHorizons(2 * target, DOUBLE_SUCCESS_PCT, !conservative, &tempResult)};
    if (doubleEst > median) {
        median = doubleEst;
        calc.estimation = tempResult;
        calc.reason = EstimateReason::DOUBLE_TARGET;
    }
    if (conservative || median == -1) {
        const double consEst{estimateConservativeMax(2 * target, &tempResult)};
        if (consEst > median) {
            median = consEst;
            calc.estimation = tempResult;
            calc.reason = EstimateReason::CONSERVATIVE_DOUBLE;
        }
    }
    if (median < 0) return CFeeRate{0};

    const BucketRangeStats& pass{calc.estimation.passRange};
    const BucketRangeStats& fail{calc.estimation.failRange};
    LogDebug(BCLog::ESTIMATEFEE,
             "estimateSmartFee Selected feerate: %g Tgt: %d (requested %d) Reason: \"%s\" Decay %.5f: Estimation: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)",
             median, calc.usedTarget, calc.requestedTarget, EstimateReasonName(calc.reason), calc.estimation.decay,
             pass.rangeStart, pass.rangeEnd, SuccessPercent(pass), pass.confirmedInTarget, pass.confirmedAll,
             pass.stillWaiting, pass.leftUnconfirmed, fail.rangeStart, fail.rangeEnd, SuccessPercent(fail),
             fail.confirmedInTarget, fail.confirmedAll, fail.stillWaiting, fail.leftUnconfirmed);
    return FeeRateFromMedian(median);
}

util::Expected<FeeRateEstimation, FeeRateEstimationError> BlockPolicyFeeRateEstimate(
    const CBlockPolicyEstimator& estimator, int32_t target, bool conservative)
{
    FeeCalculation calc;
    const CFeeRate feerate{estimator.estimateSmartFee(target, &calc, conservative)};
    if (feerate.GetFeePerKvB() != 0) {
        return FeeRateEstimation{FeeEstimatorKind::BLOCK_POLICY, feerate, calc.usedTarget};
    }
    return util::Unexpected{FeeRateEstimationError{FeeEstimatorKind::BLOCK_POLICY, calc.usedTarget,
                                                   "Insufficient data or no feerate found"}};
}

int64_t CBlockPolicyEstimator::estimatesFileAgeHours() const
{
    const auto file_time{fs::last_write_time(estimatesFilePath)};
    const auto now{fs::file_time_type::clock::now()};
    return std::chrono::duration_cast<std::chrono::hours>(now - file_time).count();
}

void CBlockPolicyEstimator::FlushAll()
{
    FlushUnconfirmed();
    FlushFeeEstimates();
}

void CBlockPolicyEstimator::FlushFeeEstimates()
{
    const fs::path dir{estimatesFilePath.parent_path()};
    std::error_code ec;
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) {
            LogWarning("Failed to create fee estimates directory %s: %s. Continue anyway.", PathToString(dir), ec.message());
            return;
        }
    }
    // The new content replaces the old file only by a rename of a synced file, so that a failed
    // or interrupted write leaves the previous estimates readable.
    fs::path tmp_path{estimatesFilePath};
    tmp_path += ".new";
    AutoFile file{OpenCFile(tmp_path, "wb")};
    if (file.IsNull() || !Write(file) || !file.Commit()) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.", PathToString(estimatesFilePath));
        (void)file.fclose();
        fs::remove(tmp_path, ec);
        return;
    }
    if (file.fclose() != 0) {
        LogWarning("Failed to close fee estimates file %s: %s. Continuing anyway.", PathToString(estimatesFilePath),
                   SysErrorText(errno));
        fs::remove(tmp_path, ec);
        return;
    }
    if (!RenameOver(tmp_path, estimatesFilePath)) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.", PathToString(estimatesFilePath));
        fs::remove(tmp_path, ec);
        return;
    }
    LogDebug(BCLog::ESTIMATEFEE, "Flushed fee estimates to %s.", PathToString(estimatesFilePath));
}

bool CBlockPolicyEstimator::Write(AutoFile& fileout) const
{
    try {
        LOCK(estimatorMutex);
        FileWriteBuffer out{fileout};
        out << CURRENT_FILE_VERSION << nBestSeenHeight;
        // This run's range once it covers more than half of the loaded one.
        if (currentBlockSpan() > historicBlockSpan() / 2) {
            out << firstRecordedHeight << nBestSeenHeight;
        } else {
            out << historicalFirst << historicalBest;
        }
        out << Using<EncodedDoubleVectorFormatter>(buckets);
        mediumHorizonStats->Write(out);
        shortHorizonStats->Write(out);
        longHorizonStats->Write(out);
    } catch (const std::exception&) {
        LogWarning("Unable to write policy estimator data (non-fatal)");
        return false;
    }
    return true;
}

bool CBlockPolicyEstimator::Read(AutoFile& filein)
{
    try {
        LOCK(estimatorMutex);
        EstimatesFileBytes in{filein};
        int32_t nVersionRequired;
        in >> nVersionRequired;
        if (nVersionRequired > CURRENT_FILE_VERSION) {
            throw std::runtime_error(strprintf("File version (%d) too high to be read.", nVersionRequired));
        }
        if (nVersionRequired != CURRENT_FILE_VERSION) {
            throw std::runtime_error(strprintf("File version (%d) incompatible: Too old to be read", nVersionRequired));
        }

        unsigned int fileBestSeenHeight;
        unsigned int fileHistoricalFirst;
        unsigned int fileHistoricalBest;
        in >> fileBestSeenHeight >> fileHistoricalFirst >> fileHistoricalBest;
        if (fileHistoricalBest < fileHistoricalFirst || fileBestSeenHeight < fileHistoricalBest) {
            throw std::runtime_error("Corrupt estimates file. Historical block range for estimates is invalid");
        }

        // The bounds are consumed before their count is checked, so that a file ending inside them fails at its end.
        const size_t numBuckets{static_cast<size_t>(ReadCompactSize(in))};
        const size_t boundsAt{in.Skip(numBuckets * sizeof(double))};
        if (numBuckets <= 1 || numBuckets > 1000) {
            throw std::runtime_error("Corrupt estimates file. Must have between 2 and 1000 feerate buckets");
        }
        const std::span<const std::byte> fileBounds{in.At(boundsAt, numBuckets * sizeof(double))};
        std::vector<double> fileBuckets(numBuckets);
        std::memcpy(fileBuckets.data(), fileBounds.data(), fileBounds.size());
        CheckBucketBounds(fileBuckets);

        const HorizonRecord medium{TxConfirmStats::ReadRecord(in, numBuckets)};
        const HorizonRecord shortH{TxConfirmStats::ReadRecord(in, numBuckets)};
        const HorizonRecord longH{TxConfirmStats::ReadRecord(in, numBuckets)};
        // Estimates hand a target beyond one horizon to the next longer one, and the conservative
        // estimate asks the medium and long horizons for targets the short one covers.
        const auto confirms{[](const HorizonRecord& r) { return uint64_t{r.scale} * r.periods; }};
        if (!(confirms(shortH) <= confirms(medium) && confirms(medium) <= confirms(longH))) {
            throw std::runtime_error("Corrupt estimates file. Horizons must cover short <= medium <= long confirms");
        }

        // A file of the estimator's own shape (bit-identical bounds, tables of the same sizes) is
        // copied over the current statistics, which allocates nothing and so cannot fail half way.
        // Any other shape is built aside first.
        const bool sameShape{buckets.size() == numBuckets &&
                             std::memcmp(buckets.data(), fileBounds.data(), fileBounds.size()) == 0 &&
                             mediumHorizonStats->HasShapeOf(medium) && shortHorizonStats->HasShapeOf(shortH) &&
                             longHorizonStats->HasShapeOf(longH)};
        if (sameShape) {
            mediumHorizonStats->Load(in, medium);
            shortHorizonStats->Load(in, shortH);
            longHorizonStats->Load(in, longH);
        } else {
            std::map<double, unsigned int> fileBucketMap;
            for (unsigned int i{0}; i < numBuckets; ++i) fileBucketMap[fileBuckets[i]] = i;
            const auto built{[&](const HorizonRecord& record) EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex) {
                auto stats{std::make_unique<TxConfirmStats>(buckets, bucketMap, 0, record.decay, record.scale)};
                stats->Load(in, record);
                return stats;
            }};
            auto fileMediumStats{built(medium)};
            auto fileShortStats{built(shortH)};
            auto fileLongStats{built(longH)};

            // Nothing below throws: the estimator changes all at once or not at all.
            buckets = std::move(fileBuckets);
            bucketMap = std::move(fileBucketMap);
            mediumHorizonStats = std::move(fileMediumStats);
            shortHorizonStats = std::move(fileShortStats);
            longHorizonStats = std::move(fileLongStats);
        }
        nBestSeenHeight = fileBestSeenHeight;
        historicalFirst = fileHistoricalFirst;
        historicalBest = fileHistoricalBest;
    } catch (const std::exception& e) {
        LogWarning("Unable to read policy estimator data (non-fatal): %s", e.what());
        return false;
    }
    return true;
}
