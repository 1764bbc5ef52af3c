// The record from which the chainstate manager is built (the manager knows it
// as ChainstateManager::Options). Start-up fills it
// from the command line (node::ApplyArgsManOptions); the manager's
// constructor then fills the three consensus values still unset from the
// chain parameters, after which the record is read-only.
// Thread-safety: a plain value; the referenced objects outlive the manager.
#ifndef QUENTA_KERNEL_CHAINSTATEMANAGER_OPTS_H
#define QUENTA_KERNEL_CHAINSTATEMANAGER_OPTS_H

#include <arith_uint256.h>
#include <dbwrapper.h>
#include <txdb_coins.h>
#include <uint256.h>
#include <util/fs.h>

#include <chrono>
#include <cstdint>
#include <optional>

class CChainParams;
class ValidationSignals;

namespace kernel {

class Notifications;

/** A tip older than this keeps the node in initial block download. */
inline constexpr std::chrono::seconds DEFAULT_MAX_TIP_AGE{24 * 60 * 60 * 30};
/** Most script-check workers the manager starts. */
inline constexpr int MAX_SCRIPTCHECK_THREADS{15};
inline constexpr int DEFAULT_PREVOUT_FETCH_THREADS{8};
inline constexpr int MAX_PREVOUT_FETCH_THREADS{16};
/** Default of "-maxsigcachesize" in bytes: the script-execution and signature caches get half each. */
inline constexpr uint64_t DEFAULT_VALIDATION_CACHE_BYTES{32 << 20};

struct ChainstateManagerOpts {
    const CChainParams& chain_params;
    /** Where the coins databases live: the network data directory. */
    fs::path data_directory{};
    /** Sampling divisor of the block-index consistency check: 0 never, 1 always, N about one time in N. */
    std::optional<int32_t> check_block_index{};
    /** Chain work below which the node stays in initial block download and refuses unrequested low-work data. */
    std::optional<arith_uint256> minimum_chain_work{};
    /** Block whose ancestors may skip script verification; the zero hash verifies every script. */
    std::optional<uint256> assumed_valid_block{};
    std::chrono::seconds tip_age_limit{DEFAULT_MAX_TIP_AGE};
    DatabaseOptions coins_db_options{};
    CoinsViewOptions coins_view_options{};
    Notifications& kernel_notifications;
    /** Where chain events are queued; null raises none. */
    ValidationSignals* signals{nullptr};
    /** Script-check worker threads; the manager clamps the value to 0..MAX_SCRIPTCHECK_THREADS. */
    int32_t script_check_threads{0};
    /** Workers that prefetch block inputs from the coins database; 0 fetches serially. */
    int32_t prevout_fetch_threads{DEFAULT_PREVOUT_FETCH_THREADS};
    uint64_t script_cache_bytes{DEFAULT_VALIDATION_CACHE_BYTES / 2};
    uint64_t sig_cache_bytes{DEFAULT_VALIDATION_CACHE_BYTES / 2};
};

} // namespace kernel

#endif // QUENTA_KERNEL_CHAINSTATEMANAGER_OPTS_H
