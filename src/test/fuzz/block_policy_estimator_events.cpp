// The block-policy estimator fed an arbitrary stream of mempool and block
// events. Its statistics stay consistent (checked along the stream where
// cheap, at its end where not):
// per bucket and horizon, the ring slots and the recycled count hold exactly
// the tracked transactions; every decayed value is finite and not negative;
// the transactions counted as still waiting for a target are exactly those
// that entered at least that many blocks ago (also on a chain younger than the
// ring); and a median lies inside the range of buckets it came from.
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/fees/tx_confirm_stats.h>
#include <primitives/transaction.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/block_policy_estimator.h>
#include <util/check.h>

#include <cstdint>
#include <vector>

namespace {

constexpr EstimateHorizon HORIZONS[]{EstimateHorizon::SHORT, EstimateHorizon::MEDIUM, EstimateHorizon::LONG};

void CheckCounts(const CBlockPolicyEstimator& estimator)
{
    const auto tracked{BlockPolicyEstimatorTestAccess::TrackedPerBucket(estimator)};
    for (const EstimateHorizon horizon : HORIZONS) {
        BlockPolicyEstimatorTestAccess::WithStats(estimator, horizon, [&](const TxConfirmStats& stats) {
            const std::vector<long> counted{TxConfirmStatsTestAccess::UnconfirmedPerBucket(stats)};
            for (unsigned int bucket{0}; bucket < counted.size(); ++bucket) {
                const auto it{tracked.find(bucket)};
                Assert(counted[bucket] == (it == tracked.end() ? 0 : it->second));
            }
            Assert(TxConfirmStatsTestAccess::AveragesFiniteNonNegative(stats));
            return 0;
        });
    }
}

void CheckMedian(const CBlockPolicyEstimator& estimator, fuzz::DataProvider& provider)
{
    const EstimateHorizon horizon{provider.PickValue(std::span<const EstimateHorizon>{HORIZONS})};
    const unsigned int max_target{estimator.maxTrackedTarget(horizon)};
    const int target{static_cast<int>(provider.ConsumeIntegralInRange<unsigned int>(1, max_target))};
    const double sufficient{provider.ConsumeIntegralInRange<int>(0, 100) / 100.0};
    const double threshold{provider.ConsumeIntegralInRange<int>(0, 100) / 100.0};
    const unsigned int best{BlockPolicyEstimatorTestAccess::BestHeight(estimator)};
    const long waiting{BlockPolicyEstimatorTestAccess::WaitingAtLeast(estimator, target)};
    BlockPolicyEstimatorTestAccess::WithStats(estimator, horizon, [&](const TxConfirmStats& stats) {
        EstimationResult result;
        const double median{stats.EstimateMedianVal(target, sufficient, threshold, best, &result)};
        if (median >= 0) {
            // The average of the rates in a bucket lies in the bucket, up to the rounding of the decayed sums.
            Assert(median >= result.passRange.rangeStart * (1 - 1e-9));
            Assert(median <= result.passRange.rangeEnd * (1 + 1e-9));
        }
        // With a data threshold no range reaches, the failing range sums every bucket.
        stats.EstimateMedianVal(target, 1e300, threshold, best, &result);
        Assert(result.failRange.stillWaiting == waiting);
        return 0;
    });
}

} // namespace

FUZZ_TARGET(block_policy_estimator_events)
{
    fuzz::DataProvider provider{buffer};
    CBlockPolicyEstimator estimator{fs::path{}, false};
    std::vector<TransactionInfo> mempool;
    uint32_t tip{0};
    uint32_t next_id{0};

    const auto connect{[&](std::vector<RemovedMempoolTransactionInfo> block) {
        estimator.processBlock(block, ++tip);
    }};

    for (int op{0}; op < 100 && provider.RemainingBytes() > 0; ++op) {
        provider.CallOneOf(
            [&] {
                CMutableTransaction mtx;
                mtx.nLockTime = ++next_id;
                const CAmount fee{provider.ConsumeBool() ? provider.ConsumeIntegralInRange<CAmount>(0, MAX_MONEY)
                                                         : provider.ConsumeIntegralInRange<CAmount>(0, 1 << 20)};
                const int32_t vsize{provider.ConsumeIntegralInRange<int32_t>(1, 4000)};
                // Mostly at the tip; sometimes a height the estimator has not reached or has passed.
                const uint32_t height{tip + provider.ConsumeIntegralInRange<uint32_t>(0, 3) - (provider.ConsumeBool() ? 1 : 0)};
                const TransactionInfo info{MakeTransactionRef(mtx), fee, vsize, height};
                const uint8_t flags{provider.ConsumeIntegral<uint8_t>()};
                estimator.processTransaction({.info = info,
                                              .limits_bypassed = (flags & 0x11) == 0x11,
                                              .submitted_in_package = (flags & 0x22) == 0x22,
                                              .chainstate_is_current = (flags & 0x44) != 0x44,
                                              .has_no_mempool_parents = (flags & 0x88) != 0x88});
                if (provider.ConsumeBool()) estimator.processTransaction({.info = info}); // a repeat
                mempool.push_back(info);
            },
            [&] {
                if (mempool.empty()) return;
                const size_t pick{provider.ConsumeIntegralInRange<size_t>(0, mempool.size() - 1)};
                estimator.removeMempoolTx(mempool[pick].tx->GetHash());
                mempool.erase(mempool.begin() + pick);
            },
            [&] {
                // A block confirming some of the mempool, in any order, maybe with a stranger.
                std::vector<RemovedMempoolTransactionInfo> block;
                std::vector<TransactionInfo> kept;
                for (const TransactionInfo& info : mempool) {
                    if (provider.ConsumeBool()) {
                        block.push_back({.info = info});
                    } else {
                        kept.push_back(info);
                    }
                }
                if (provider.ConsumeBool()) {
                    CMutableTransaction mtx;
                    mtx.nLockTime = ++next_id;
                    block.push_back({.info = {MakeTransactionRef(mtx), 1000, 100, tip}});
                }
                mempool = std::move(kept);
                connect(std::move(block));
            },
            [&] {
                const int blocks{provider.ConsumeIntegralInRange<int>(1, 16)};
                for (int i{0}; i < blocks; ++i) connect({});
            },
            [&] {
                // A block the estimator has already seen: ignored, confirmations and all.
                std::vector<RemovedMempoolTransactionInfo> block;
                for (const TransactionInfo& info : mempool) block.push_back({.info = info});
                estimator.processBlock(block, provider.ConsumeIntegralInRange<uint32_t>(0, tip));
            },
            [&] { estimator.FlushUnconfirmed(); },
            [&] {
                const int target{provider.ConsumeIntegralInRange<int>(-2, 1010)};
                FeeCalculation calc;
                const CFeeRate rate{estimator.estimateSmartFee(target, &calc, provider.ConsumeBool())};
                Assert(calc.requestedTarget == target);
                Assert(rate.GetFeePerKvB() >= 0);
                if (rate.GetFeePerKvB() > 0) Assert(calc.usedTarget >= 2 && calc.usedTarget <= std::max(target, 2));
            },
            [&] { CheckMedian(estimator, provider); });
    }
    CheckCounts(estimator);
    CheckMedian(estimator, provider);
}
