#include <node/caches.h>

#include <common/args.h>
#include <node/ui_signals.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>

namespace node {
namespace {
constexpr uint64_t MIB{1 << 20};
constexpr uint64_t GIB{1 << 30};
/** Above this many MiB the budget in bytes would not fit in 64 bits. */
constexpr int64_t MAX_DB_CACHE_MIB{(int64_t{1} << 44) - 1};
constexpr uint64_t MAX_INDEX_CACHE_BYTES{GIB};
constexpr uint64_t MAX_BLOCK_INDEX_DB_CACHE_BYTES{2 * MIB};
constexpr uint64_t MAX_COINS_DB_CACHE_BYTES{8 * MIB};
/** Memory the oversize warning leaves to the system. */
constexpr uint64_t RESERVED_SYSTEM_MEMORY{2 * GIB};

/** `percent` of `budget`, computed wide: a saturated budget would overflow the product in 64 bits. */
uint64_t Percent(uint64_t budget, unsigned percent)
{
    return static_cast<uint64_t>(static_cast<unsigned __int128>(budget) * percent / 100);
}
} // namespace

uint64_t DefaultDbCacheBytes(std::optional<uint64_t> total_memory)
{
    return total_memory && *total_memory >= 4 * GIB ? HIGH_DEFAULT_DB_CACHE_BYTES : DEFAULT_DB_CACHE_BYTES;
}

uint64_t DbCacheBytes(const ArgsManager& args, std::optional<uint64_t> total_memory)
{
    const std::optional<int64_t> mib{args.GetOptionalInt<int64_t>("-dbcache")};
    if (!mib) return DefaultDbCacheBytes(total_memory);
    if (*mib <= 0) return MIN_DB_CACHE_BYTES;
    if (*mib > MAX_DB_CACHE_MIB) return std::numeric_limits<uint64_t>::max();
    return std::max(static_cast<uint64_t>(*mib) * MIB, MIN_DB_CACHE_BYTES);
}

CacheBudget ComputeCacheSizes(const ArgsManager& args, uint64_t filter_index_count, std::optional<uint64_t> total_memory)
{
    uint64_t total{DbCacheBytes(args, total_memory)};
    CacheBudget sizes;
    // Every index share is a percentage of the whole budget, taken before any is subtracted.
    sizes.tx_index = std::min(args.GetBoolOption("-txindex", false) ? MAX_INDEX_CACHE_BYTES : 0, Percent(total, 10));
    sizes.tx_spender_index = std::min(args.GetBoolOption("-txospenderindex", false) ? MAX_INDEX_CACHE_BYTES : 0, Percent(total, 5));
    if (filter_index_count > 0) {
        const uint64_t all_filters{std::min(Percent(total, 5), MAX_INDEX_CACHE_BYTES)};
        sizes.filter_index = all_filters / filter_index_count;
        total -= sizes.filter_index * filter_index_count;
    }
    total -= sizes.tx_index + sizes.tx_spender_index;
    sizes.block_index_db = std::min(total / 8, MAX_BLOCK_INDEX_DB_CACHE_BYTES);
    total -= sizes.block_index_db;
    sizes.coins_db = std::min(total / 2, MAX_COINS_DB_CACHE_BYTES);
    total -= sizes.coins_db;
    sizes.coins_cache = total;
    return sizes;
}

void WarnOversizedDbCache(const ArgsManager& args, std::optional<uint64_t> total_memory)
{
    if (!total_memory) return;
    const uint64_t budget{DbCacheBytes(args, total_memory)};
    const uint64_t above_reserve{*total_memory > RESERVED_SYSTEM_MEMORY ? *total_memory - RESERVED_SYSTEM_MEMORY : 0};
    const uint64_t limit{std::max(above_reserve / 4 * 3, DEFAULT_DB_CACHE_BYTES)};
    if (budget > limit) {
        ReportInitWarning(tfm::FormatTranslated("A %zu MiB dbcache may be too large for a system memory of only %zu MiB.",
                                                budget / MIB, *total_memory / MIB));
    }
}

} // namespace node
