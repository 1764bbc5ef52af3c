// The form of every fee-rate estimate, and of the reason there is none.
//
// Both estimators and the manager that joins them answer with
// util::Expected<FeeRateEstimation, FeeRateEstimationError>: the estimate,
// or the estimator that failed, the target it looked at and why.
//
// Thread-safety: plain values.
#ifndef QUENTA_POLICY_FEES_FEE_RATE_ESTIMATION_H
#define QUENTA_POLICY_FEES_FEE_RATE_ESTIMATION_H

#include <policy/feerate.h>
#include <util/check.h>
#include <util/fees.h>

#include <cstdint>
#include <string>
#include <utility>

/** A successful estimate. */
struct FeeRateEstimation {
    /** The estimator that produced it: BLOCK_POLICY or MEMPOOL_POLICY, never AUTO (a request-only choice). */
    FeeEstimatorKind estimator;
    /** The estimated fee rate. */
    CFeeRate feerate;
    /** The confirmation target, in blocks, the estimate belongs to. */
    int32_t target;

    FeeRateEstimation(FeeEstimatorKind estimator_in, CFeeRate feerate_in, int32_t target_in)
        : estimator{estimator_in}, feerate{feerate_in}, target{target_in}
    {
        Assert(estimator != FeeEstimatorKind::AUTO);
    }
};

/** A failed estimate. */
struct FeeRateEstimationError {
    /** The estimator that failed. */
    FeeEstimatorKind estimator;
    /** The confirmation target, in blocks, it looked at. */
    int32_t target;
    /** Why there is no estimate, for the user. */
    std::string message;
};

#endif // QUENTA_POLICY_FEES_FEE_RATE_ESTIMATION_H
