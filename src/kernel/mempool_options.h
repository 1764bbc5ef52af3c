// The mempool's configuration: one plain record handed to the pool's
// constructor and kept by the pool for its whole life. Start-up fills it
// with these defaults and then from the command line (node/mempool_args.h).
//
// Thread-safety: a plain value; the pool never changes its copy.
#ifndef QUENTA_KERNEL_MEMPOOL_OPTIONS_H
#define QUENTA_KERNEL_MEMPOOL_OPTIONS_H

#include <kernel/mempool_limits.h>
#include <policy/feerate.h>
#include <policy/policy.h>

#include <chrono>
#include <cstdint>
#include <optional>

class ValidationSignals;

namespace kernel {

/** Default of "-maxmempool", in megabytes (10^6 bytes). */
inline constexpr int64_t DEFAULT_MAX_MEMPOOL_SIZE_MB{300};
/** Default of "-mempoolexpiry", in hours. */
inline constexpr int64_t DEFAULT_MEMPOOL_EXPIRY_HOURS{336};
/** Defaults of "-acceptnonstdtxn" and "-persistmempoolv1". */
inline constexpr bool DEFAULT_ACCEPT_NON_STD_TXN{false};
inline constexpr bool DEFAULT_PERSIST_V1_DAT{false};

struct MemPoolOptions {
    /** Run the pool's consistency check on about one call in this many; 0 never. */
    int32_t check_interval{0};
    /** Size limit of the pool's memory estimate, in bytes. */
    int64_t size_limit_bytes{DEFAULT_MAX_MEMPOOL_SIZE_MB * 1'000'000};
    /** Age after which a transaction expires; also the cut-off when the pool is loaded from its file. */
    std::chrono::seconds mempool_expiry{std::chrono::hours{DEFAULT_MEMPOOL_EXPIRY_HOURS}};
    /** The cost of relay: the steps of the rolling minimum fee and the extra fee a replacement adds. */
    CFeeRate incremental_relay_fee{DEFAULT_INCREMENTAL_RELAY_FEE};
    /** Fee rates below this count as no fee for relay and mining. */
    CFeeRate min_relay_tx_fee{DEFAULT_MIN_RELAY_TX_FEE};
    /** The rate that defines dust. */
    CFeeRate dust_relay_fee{DUST_RELAY_TX_FEE};
    /** Total bytes of data-carrier output scripts one transaction may hold; absent, none is standard. */
    std::optional<uint32_t> max_datacarrier_size{MAX_OP_RETURN_RELAY};
    bool permit_bare_multisig{DEFAULT_PERMIT_BAREMULTISIG};
    /** Accept only standard transactions. */
    bool standard_only{!DEFAULT_ACCEPT_NON_STD_TXN};
    /** Write the mempool file in format version 1 instead of 2. */
    bool persist_mempool_v1{DEFAULT_PERSIST_V1_DAT};
    MemPoolClusterLimits cluster_limits{};
    /** Where the pool sends its events; may be null. Not owned: it outlives the pool. */
    ValidationSignals* signals{nullptr};
};

} // namespace kernel

#endif // QUENTA_KERNEL_MEMPOOL_OPTIONS_H
