#include <policy/fees/estimator_man.h>

#include <chain.h>
#include <common/messages.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>

FeeRateEstimatorManager::FeeRateEstimatorManager(const fs::path& block_policy_path, bool read_stale_estimates,
                                                 const fs::path& mempool_policy_path, CTxMemPool* mempool,
                                                 ChainstateManager* chainman)
    : m_block_policy_estimator{std::make_unique<CBlockPolicyEstimator>(block_policy_path, read_stale_estimates)},
      m_mempool_estimator{std::make_unique<MemPoolFeeRateEstimator>(mempool_policy_path, mempool, chainman)}
{
    DropHistoryAboveTip(*Assert(chainman));
}

FeeRateEstimatorManager::FeeRateEstimatorManager(std::unique_ptr<CBlockPolicyEstimator> block_policy_estimator,
                                                 std::unique_ptr<MemPoolFeeRateEstimator> mempool_estimator)
    : m_block_policy_estimator{std::move(Assert(block_policy_estimator))},
      m_mempool_estimator{std::move(Assert(mempool_estimator))}
{
}

FeeRateEstimatorManager::~FeeRateEstimatorManager() = default;

void FeeRateEstimatorManager::DropHistoryAboveTip(ChainstateManager& chainman)
{
    const CBlockIndex* const tip{chainman.ActiveTip()};
    const int64_t tip_height{tip ? tip->nHeight : -1};
    const unsigned int best_height{m_block_policy_estimator->BestSeenHeight()};
    if (best_height == 0 || int64_t{best_height} <= tip_height) return;
    LogWarning("Fee estimates end at height %u, above the active chain tip at height %d; dropping them and starting over.",
               best_height, tip_height);
    m_block_policy_estimator->ClearHistory();
}

void FeeRateEstimatorManager::TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t)
{
    m_block_policy_estimator->processTransaction(info);
}

void FeeRateEstimatorManager::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason, uint64_t)
{
    m_block_policy_estimator->removeMempoolTx(tx->GetHash());
}

void FeeRateEstimatorManager::MempoolTransactionsRemovedForBlock(const std::shared_ptr<const CBlock>& block,
                                                                 const std::vector<RemovedMempoolTransactionInfo>& removed,
                                                                 unsigned int height)
{
    m_block_policy_estimator->processBlock(removed, height);
    m_mempool_estimator->MempoolTxsRemovedForBlock(block, removed, height);
}

util::Expected<FeeRateEstimation, FeeRateEstimationError> FeeRateEstimatorManager::GetFeeRateEstimate(int target,
                                                                                                      bool conservative) const
{
    auto block_policy{BlockPolicyFeeRateEstimate(*m_block_policy_estimator, target, conservative)};
    if (!block_policy) {
        LogDebug(BCLog::ESTIMATEFEE, "%s", block_policy.error().message);
        return block_policy;
    }
    auto mempool{m_mempool_estimator->EstimateFeeRate(conservative)};
    auto result{std::move(block_policy)};
    if (!mempool) {
        LogDebug(BCLog::ESTIMATEFEE, "%s", mempool.error().message);
    } else if (mempool->feerate < result->feerate) {
        result = std::move(mempool);
    }
    LogDebug(BCLog::ESTIMATEFEE, "Fee rate estimated using %s: target=%s feerate=%s %s/kvB.",
             FeeEstimatorKindName(result->estimator), result->target, result->feerate.GetFeePerKvB(), ATOM_UNIT);
    return result;
}

util::Expected<FeeRateEstimation, FeeRateEstimationError> FeeRateEstimatorManager::GetFeeRateEstimateByKind(
    FeeEstimatorKind kind, int target, bool conservative) const
{
    switch (kind) {
    case FeeEstimatorKind::AUTO: return GetFeeRateEstimate(target, conservative);
    case FeeEstimatorKind::BLOCK_POLICY: return BlockPolicyFeeRateEstimate(*m_block_policy_estimator, target, conservative);
    case FeeEstimatorKind::MEMPOOL_POLICY: return m_mempool_estimator->EstimateFeeRate(conservative);
    }
    Assert(!"an estimator kind out of range");
    return util::Unexpected{FeeRateEstimationError{kind, target, {}}};
}

uint32_t FeeRateEstimatorManager::MaxEstimateTarget() const
{
    return std::max(m_block_policy_estimator->maxTrackedLongTarget(), 2u);
}

CFeeRate FeeRateEstimatorManager::EstimateHorizonFee(int target, double success_threshold, EstimateHorizon horizon,
                                                     EstimationResult* result) const
{
    return m_block_policy_estimator->estimateHorizonFee(target, success_threshold, horizon, result);
}

unsigned int FeeRateEstimatorManager::MaxTrackedTarget(EstimateHorizon horizon) const
{
    return m_block_policy_estimator->maxTrackedTarget(horizon);
}

std::vector<MinedBlockStats> FeeRateEstimatorManager::GetMinedBlockStats() const
{
    return m_mempool_estimator->GetMinedBlockStats();
}

void FeeRateEstimatorManager::MempoolLoadFailed()
{
    m_mempool_estimator->MempoolLoadFailed();
}

void FeeRateEstimatorManager::FlushEstimates()
{
    m_block_policy_estimator->FlushFeeEstimates();
    m_mempool_estimator->FlushMinedBlockStats();
}

void FeeRateEstimatorManager::FlushAll()
{
    m_block_policy_estimator->FlushAll();
    m_mempool_estimator->FlushMinedBlockStats();
}
