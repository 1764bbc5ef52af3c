// The mempool's limits on clusters of related transactions, and the older
// chain limits the wallet still reads for its coin selection.
//
// Thread-safety: a plain value.
#ifndef QUENTA_KERNEL_MEMPOOL_LIMITS_H
#define QUENTA_KERNEL_MEMPOOL_LIMITS_H

#include <cstdint>

namespace kernel {

/** The largest cluster the transaction graph can hold; `max_cluster_count` never exceeds it. */
inline constexpr uint32_t CLUSTER_COUNT_CEILING{64};
/** Defaults of "-limitclustercount", "-limitclustersize" (in 1000 virtual bytes), "-limitancestorcount" and "-limitdescendantcount". */
inline constexpr uint32_t DEFAULT_CLUSTER_LIMIT{64};
inline constexpr int64_t DEFAULT_CLUSTER_SIZE_LIMIT_KVB{101};
inline constexpr int64_t DEFAULT_ANCESTOR_LIMIT{25};
inline constexpr int64_t DEFAULT_DESCENDANT_LIMIT{25};

struct MemPoolClusterLimits {
    /** Most transactions in one cluster, at most CLUSTER_COUNT_CEILING. */
    uint32_t max_cluster_count{DEFAULT_CLUSTER_LIMIT};
    /** Largest total virtual size of one cluster; positive. */
    int64_t max_cluster_vbytes{DEFAULT_CLUSTER_SIZE_LIMIT_KVB * 1000};
    /** Chain limits kept for the wallet's coin selection only. */
    int64_t max_ancestor_count{DEFAULT_ANCESTOR_LIMIT};
    int64_t max_descendant_count{DEFAULT_DESCENDANT_LIMIT};
};

} // namespace kernel

#endif // QUENTA_KERNEL_MEMPOOL_LIMITS_H
