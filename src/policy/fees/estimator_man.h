// The fee-rate estimator manager: owns the node's two fee-rate estimators
// (the block-policy estimator, which learns from confirmations, and the
// mempool estimator, which reads a template built from the mempool), feeds
// them the mempool and block events they need, answers fee questions from
// one of them or from both combined ("auto": the lower of the two, the
// block-policy answer when the mempool estimator has none), and writes their
// files.
//
// Thread-safety: the manager holds no lock and no state of its own; each
// estimator guards itself, so events, estimates and flushes may run on
// different threads at once. The two estimators are never locked together.
#ifndef QUENTA_POLICY_FEES_ESTIMATOR_MAN_H
#define QUENTA_POLICY_FEES_ESTIMATOR_MAN_H

#include <kernel/cs_main.h>
#include <policy/feerate.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/fees/fee_rate_estimation.h>
#include <policy/fees/mempool_estimator.h>
#include <util/expected.h>
#include <util/fs.h>
#include <validationinterface.h>

#include <cstdint>
#include <memory>
#include <vector>

class CTxMemPool;
class ChainstateManager;

class FeeRateEstimatorManager : public CValidationInterface
{
public:
    /**
     * Builds the block-policy estimator over its estimates file, then the
     * mempool estimator over its statistics file; `mempool` and `chainman`
     * are borrowed and must outlive the manager. The chainstate must be
     * loaded: a block-policy history whose best height lies above the tip
     * came from another chain and is dropped with a warning, since blocks at
     * or below that height would teach it nothing.
     */
    FeeRateEstimatorManager(const fs::path& block_policy_path, bool read_stale_estimates, const fs::path& mempool_policy_path,
                            CTxMemPool* mempool, ChainstateManager* chainman);
    /** Over estimators built by the caller. */
    FeeRateEstimatorManager(std::unique_ptr<CBlockPolicyEstimator> block_policy_estimator,
                            std::unique_ptr<MemPoolFeeRateEstimator> mempool_estimator);
    ~FeeRateEstimatorManager() override;
    FeeRateEstimatorManager(const FeeRateEstimatorManager&) = delete;
    FeeRateEstimatorManager& operator=(const FeeRateEstimatorManager&) = delete;

    /**
     * The block-policy estimate for the target; when the mempool estimator
     * answers with a strictly lower rate, that answer (target 2) instead.
     * Fails only when the block-policy estimator fails. Must not be called
     * with cs_main held.
     */
    util::Expected<FeeRateEstimation, FeeRateEstimationError> GetFeeRateEstimate(int target, bool conservative) const
        LOCKS_EXCLUDED(::cs_main);
    /** One estimator's answer, or the combined one for AUTO; the mempool estimator ignores the target. */
    util::Expected<FeeRateEstimation, FeeRateEstimationError> GetFeeRateEstimateByKind(FeeEstimatorKind kind, int target,
                                                                                       bool conservative) const
        LOCKS_EXCLUDED(::cs_main);
    /** The largest confirmation target answered, at least 2. */
    uint32_t MaxEstimateTarget() const;

    CFeeRate EstimateHorizonFee(int target, double success_threshold, EstimateHorizon horizon, EstimationResult* result) const;
    unsigned int MaxTrackedTarget(EstimateHorizon horizon) const;
    /** The mempool estimator's records, oldest first. */
    std::vector<MinedBlockStats> GetMinedBlockStats() const;

    /** The start-up load of the mempool file failed. */
    void MempoolLoadFailed();
    /** Writes both estimators' files: the hourly task. */
    void FlushEstimates();
    /** Counts every still-tracked transaction as unconfirmed, then writes both files: for shutdown. */
    void FlushAll();

protected:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence) override;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t sequence) override;
    void MempoolTransactionsRemovedForBlock(const std::shared_ptr<const CBlock>& block,
                                            const std::vector<RemovedMempoolTransactionInfo>& removed,
                                            unsigned int height) override;

private:
    /** Drops a loaded block-policy history that ends above the active tip. */
    void DropHistoryAboveTip(ChainstateManager& chainman);

    std::unique_ptr<CBlockPolicyEstimator> m_block_policy_estimator;
    std::unique_ptr<MemPoolFeeRateEstimator> m_mempool_estimator;
};

#endif // QUENTA_POLICY_FEES_ESTIMATOR_MAN_H
