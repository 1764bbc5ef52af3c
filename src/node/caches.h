// Cache sizing: turns the one database memory budget (-dbcache, in MiB) into
// byte sizes for the index databases, the block-index database, the coins
// database and the in-memory coins cache; picks the default budget from the
// machine's memory; warns when the budget looks too large for the machine.
//
// The machine's memory is a parameter (by default the system's answer, asked
// once per process) so that every rule can be checked for any machine.
//
// Thread-safety: pure functions of their arguments; WarnOversizedDbCache emits
// on the UI signal hub.
#ifndef QUENTA_NODE_CACHES_H
#define QUENTA_NODE_CACHES_H

#include <common/system.h>

#include <cstdint>
#include <optional>

class ArgsManager;

namespace node {

/** The smallest budget, what -dbcache=0 or a negative value gives. */
inline constexpr uint64_t MIN_DB_CACHE_BYTES{4 << 20};
/** The default budget on a machine with less than 4 GiB or of unknown size… */
inline constexpr uint64_t DEFAULT_DB_CACHE_BYTES{450 << 20};
/** …and on a larger machine. */
inline constexpr uint64_t HIGH_DEFAULT_DB_CACHE_BYTES{1024 << 20};

/** The budget divided among the databases, in bytes. */
struct CacheBudget {
    uint64_t tx_index{0};
    /** For each enabled block-filter index. */
    uint64_t filter_index{0};
    uint64_t tx_spender_index{0};
    uint64_t block_index_db{0};
    uint64_t coins_db{0};
    /** What is left of the budget: the in-memory coins cache. */
    uint64_t coins_cache{0};
};

/** 1024 MiB on a machine with at least 4 GiB, otherwise (unknown size included) 450 MiB. */
uint64_t DefaultDbCacheBytes(std::optional<uint64_t> total_memory = GetTotalPhysicalMemory());

/** -dbcache in bytes: the default when unset, at least 4 MiB, saturating instead of overflowing. */
uint64_t DbCacheBytes(const ArgsManager& args, std::optional<uint64_t> total_memory = GetTotalPhysicalMemory());

/** Divides the budget among the enabled indexes (-txindex, -txospenderindex, `filter_index_count` block-filter indexes) and the chainstate databases. */
CacheBudget ComputeCacheSizes(const ArgsManager& args, uint64_t filter_index_count,
                              std::optional<uint64_t> total_memory = GetTotalPhysicalMemory());

/** Reports a start-up warning when the budget exceeds three quarters of the memory above 2 GiB (but at least 450 MiB); nothing on a machine of unknown size. */
void WarnOversizedDbCache(const ArgsManager& args, std::optional<uint64_t> total_memory = GetTotalPhysicalMemory());

} // namespace node

#endif // QUENTA_NODE_CACHES_H
