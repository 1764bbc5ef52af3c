// The choices a caller has when asking for a fee-rate estimate.
// Thread-safety: plain values.
#ifndef QUENTA_UTIL_FEES_H
#define QUENTA_UTIL_FEES_H

#include <cstdint>

/** How cautious a fee-rate estimate should be. */
enum class EstimateMode : int32_t {
    UNSET = 0,        //!< let the caller's rule decide
    ECONOMICAL = 1,   //!< favour a lower fee rate
    CONSERVATIVE = 2, //!< favour a higher fee rate
};

/** Which estimator produced, or should produce, a fee rate. */
enum class FeeEstimatorKind : int32_t {
    AUTO = 0,
    BLOCK_POLICY = 1,
    MEMPOOL_POLICY = 2,
};

#endif // QUENTA_UTIL_FEES_H
