// Writing a chainstate's state to disk, sizing its coins caches and bounding
// what may be pruned; building its coins views.

#include <validation.h>

#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/chainstate_role.h>
#include <logging.h>
#include <logging/timer.h>
#include <random.h>
#include <tinyformat.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/threadpool.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <limits>
#include <set>
#include <stdexcept>

namespace {

/** A cache this close to its budget counts as large. */
constexpr int64_t LARGE_CACHE_MARGIN_BYTES{10 << 20};
/** Disk space demanded per cached coin before the coins are written. */
constexpr uint64_t DISK_BYTES_PER_CACHED_COIN{192};
/** One full write in this many starts a background compaction of the coins database. */
constexpr uint64_t COMPACTION_ODDS{320};
/** How far below a prune lock's first protected height pruning may reach. */
constexpr int PRUNE_LOCK_BUFFER{10};
/** Largest coins-database table file. */
constexpr size_t COINS_DB_MAX_FILE_SIZE{32 << 20};

const char* FlushStateModeName(FlushStateMode mode)
{
    switch (mode) {
    case FlushStateMode::NONE: return "NONE";
    case FlushStateMode::IF_NEEDED: return "IF_NEEDED";
    case FlushStateMode::PERIODIC: return "PERIODIC";
    case FlushStateMode::FORCE_FLUSH: return "FORCE_FLUSH";
    case FlushStateMode::FORCE_SYNC: return "FORCE_SYNC";
    }
    Assert(false);
    return "";
}

/** A byte count for signed sums; budgets beyond the signed range are as good as unbounded. */
int64_t ClampToInt64(uint64_t bytes) { return static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max())); }

using MillisTimer = BCLog::Timer<std::chrono::milliseconds>;

} // namespace

void CoinsViews::InitCache(int32_t prefetch_threads)
{
    AssertLockHeld(::cs_main);
    m_connect_block_view.reset();
    m_cacheview = std::make_unique<CCoinsViewCache>(&m_catcherview);
    auto pool{std::make_shared<ThreadPool>("prevout")};
    if (prefetch_threads >= 1) {
        pool->Start(prefetch_threads);
        LogInfo("Block input prevout fetching uses %d additional threads", prefetch_threads);
    }
    m_connect_block_view = std::make_unique<CoinsViewOverlay>(m_cacheview.get(), std::move(pool));
}

fs::path Chainstate::CoinsDbPath() const
{
    fs::path path{m_chainman.m_options.data_directory / "chainstate"};
    if (m_from_snapshot_blockhash) path += "_snapshot";
    return path;
}

void Chainstate::OpenCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe)
{
    AssertLockHeld(::cs_main);
    DBParams params{
        .path = CoinsDbPath(),
        .cache_size_bytes = cache_size_bytes,
        .memory_only = in_memory,
        .wipe_existing = should_wipe,
        .obfuscate_values = true,
        .bloom_filter = true,
        .options = m_chainman.m_options.coins_db_options,
    };
    params.max_file_size = COINS_DB_MAX_FILE_SIZE;
    m_coins_views.reset();
    m_coins_views = std::make_unique<CoinsViews>(std::move(params), m_chainman.m_options.coins_view_options);
    m_coinsdb_cache_bytes = cache_size_bytes;
}

void Chainstate::OpenCoinsCache(size_t cache_size_bytes)
{
    AssertLockHeld(::cs_main);
    Assert(m_coins_views != nullptr);
    m_coinstip_cache_bytes = cache_size_bytes;
    m_coins_views->InitCache(m_chainman.m_options.prevout_fetch_threads);
}

bool Chainstate::CanFlushToDisk() const
{
    AssertLockHeld(::cs_main);
    return m_coins_views && m_coins_views->m_cacheview;
}

kernel::ChainstateRole Chainstate::CurrentRole() const
{
    AssertLockHeld(::cs_main);
    return {.fully_validated = m_assumeutxo == Assumeutxo::VALIDATED, .validates_history = m_target_blockhash.has_value()};
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    AssertLockHeld(::cs_main);
    const int64_t max_mempool{m_mempool ? m_mempool->m_opts.size_limit_bytes : 0};
    return GetCoinsCacheSizeState(m_coinstip_cache_bytes, static_cast<size_t>(std::max<int64_t>(0, max_mempool)));
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes)
{
    AssertLockHeld(::cs_main);
    // Memory the mempool does not use is lent to the coins cache.
    const int64_t mempool_usage{m_mempool ? ClampToInt64(m_mempool->MemoryUsage()) : 0};
    const int64_t cache_usage{ClampToInt64(CoinsTip().DynamicMemoryUsage())};
    const int64_t lent{std::max<int64_t>(0, ClampToInt64(max_mempool_size_bytes) - mempool_usage)};
    const int64_t budget{ClampToInt64(max_coins_cache_size_bytes)};
    const int64_t total{budget > std::numeric_limits<int64_t>::max() - lent ? std::numeric_limits<int64_t>::max() : budget + lent};
    if (cache_usage > total) {
        LogInfo("Cache size (%s) exceeds total space (%s)\n", cache_usage, total);
        return CoinsCacheSizeState::CRITICAL;
    }
    if (cache_usage > std::max(total / 10 * 9 + total % 10 * 9 / 10, total - LARGE_CACHE_MARGIN_BYTES)) return CoinsCacheSizeState::LARGE;
    return CoinsCacheSizeState::OK;
}

std::pair<int, int> Chainstate::GetPruneRange(int last_height_can_prune)
{
    AssertLockHeld(::cs_main);
    if (m_chain.Height() <= 0) return {0, 0};
    int first{0};
    if (m_from_snapshot_blockhash && m_assumeutxo != Assumeutxo::VALIDATED) first = Assert(SnapshotBase())->nHeight + 1;
    const int last{std::min(last_height_can_prune, std::max(0, m_chain.Height() - static_cast<int>(MIN_BLOCKS_TO_KEEP)))};
    return {first, last};
}

bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int nManualPruneHeight)
{
    LOCK(::cs_main);
    Assert(CanFlushToDisk());
    std::set<int> files_to_prune;
    bool flush_for_prune{false};
    bool full_flush_completed{false};
    const CoinsCacheSizeState cache_state{GetCoinsCacheSizeState()};
    try {
        if (m_blockman.IsPruneMode() && (m_blockman.m_check_for_pruning || nManualPruneHeight > 0) &&
            m_blockman.m_blockfiles_indexed) {
            int last_prune_height{m_chain.Height()};
            std::optional<std::string> limiting_lock;
            for (const auto& [name, lock] : m_blockman.m_prune_locks) {
                if (lock.height_first == std::numeric_limits<int32_t>::max()) continue;
                const int lock_height{lock.height_first - PRUNE_LOCK_BUFFER - 1};
                last_prune_height = std::max(1, std::min(last_prune_height, lock_height));
                if (last_prune_height == lock_height) limiting_lock = name;
            }
            if (limiting_lock) LogDebug(BCLog::PRUNE, "%s limited pruning to height %d\n", *limiting_lock, last_prune_height);
            if (nManualPruneHeight > 0) {
                MillisTimer timer{__func__, "find files to prune (manual)", BCLog::BENCH};
                m_blockman.FindFilesToPruneManual(files_to_prune, std::min(last_prune_height, nManualPruneHeight), *this);
            } else {
                MillisTimer timer{__func__, "find files to prune", BCLog::BENCH};
                m_blockman.FindFilesToPrune(files_to_prune, last_prune_height, *this, m_chainman);
                m_blockman.m_check_for_pruning = false;
            }
            if (!files_to_prune.empty()) {
                flush_for_prune = true;
                if (!m_blockman.m_have_pruned) {
                    m_blockman.m_block_tree_db->WriteFlag("prunedblockfiles", true);
                    m_blockman.m_have_pruned = true;
                }
            }
        }

        const NodeClock::time_point now{NodeClock::now()};
        const bool large{mode == FlushStateMode::PERIODIC && cache_state >= CoinsCacheSizeState::LARGE};
        const bool critical{mode == FlushStateMode::IF_NEEDED && cache_state == CoinsCacheSizeState::CRITICAL};
        const bool periodic{mode == FlushStateMode::PERIODIC && now >= m_next_flush_time};
        const bool empty_cache{mode == FlushStateMode::FORCE_FLUSH || large || critical};
        const bool write{mode == FlushStateMode::FORCE_SYNC || empty_cache || periodic || flush_for_prune};
        const bool unscheduled{m_next_flush_time == NodeClock::time_point::max()};
        if (!write && !unscheduled) return true;

        if (write) {
            LogDebug(BCLog::COINDB, "Writing chainstate to disk: flush mode=%s, prune=%d, large=%d, critical=%d, periodic=%d",
                     FlushStateModeName(mode), flush_for_prune, large, critical, periodic);
            if (!HasDiskSpace(m_chainman.m_options.data_directory, 0)) {
                return ReportFatalError(m_chainman.GetNotifications(), state, _("Disk space is too low!"));
            }
            {
                MillisTimer timer{__func__, "write block and undo data to disk", BCLog::BENCH};
                // The index and the coins written below refer to these bytes: they must
                // not reach the disk while the blocks they name might not.
                if (!m_blockman.SyncCurrentBlockFile(m_chain.Height())) {
                    LogWarning("%s: Failed to flush block file.\n", __func__);
                    return ReportFatalError(m_chainman.GetNotifications(), state, _("Failed to flush block file."));
                }
            }
            {
                MillisTimer timer{__func__, "write block index to disk", BCLog::BENCH};
                m_blockman.WriteBlockIndexDB();
            }
            CCoinsViewCache& coins{CoinsTip()};
            if (!coins.GetBestBlock().IsNull()) {
                if (!HasDiskSpace(m_chainman.m_options.data_directory, DISK_BYTES_PER_CACHED_COIN * coins.GetCacheSize())) {
                    return ReportFatalError(m_chainman.GetNotifications(), state, _("Disk space is too low!"));
                }
                if (empty_cache) {
                    coins.Flush(/*reallocate=*/true);
                } else {
                    coins.Sync();
                }
                m_last_flushed_block = m_blockman.LookupBlockIndex(coins.GetBestBlock());
                full_flush_completed = true;
            }
            // Deleted only once the index and the coins no longer need them, so a crash
            // before this point leaves the files behind rather than a state naming lost data.
            if (flush_for_prune) {
                MillisTimer timer{__func__, "unlink pruned files", BCLog::BENCH};
                m_blockman.UnlinkPrunedFiles(files_to_prune);
            }
        }

        FastRandomContext rng;
        m_next_flush_time = now + DATABASE_WRITE_INTERVAL_MIN +
                            std::chrono::nanoseconds{rng.NextBelow(std::chrono::nanoseconds{DATABASE_WRITE_INTERVAL_RANGE}.count())};

        if (full_flush_completed) {
            if (m_chainman.m_options.signals) {
                m_chainman.m_options.signals->ChainStateFlushed(CurrentRole(), GetLocator(m_last_flushed_block));
            }
            if (!static_cast<bool>(m_chainman.m_interrupt) && !m_chainman.IsInitialBlockDownload() && rng.NextBelow(COMPACTION_ODDS) == 0) {
                try {
                    (void)CoinsDB().CompactFullAsync();
                } catch (const std::exception& e) {
                    LogWarning("Failed to start chainstate compaction (%s)", e.what());
                }
            }
        }
    } catch (const std::runtime_error& e) {
        return ReportFatalError(m_chainman.GetNotifications(), state,
                                tinyformat::FormatTranslated("System error while flushing: %s", e.what()));
    }
    return true;
}

void Chainstate::ForceFlushStateToDisk(bool wipe_cache)
{
    BlockValidationState state;
    if (!FlushStateToDisk(state, wipe_cache ? FlushStateMode::FORCE_FLUSH : FlushStateMode::FORCE_SYNC)) {
        LogWarning("Failed to force flush state (%s)", state.ToString());
    }
}

void Chainstate::PruneAndFlush()
{
    BlockValidationState state;
    WITH_LOCK(::cs_main, m_blockman.m_check_for_pruning = true);
    if (!FlushStateToDisk(state, FlushStateMode::NONE)) LogWarning("Failed to flush state (%s)", state.ToString());
}

void PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight)
{
    BlockValidationState state;
    if (!active_chainstate.FlushStateToDisk(state, FlushStateMode::NONE, nManualPruneHeight)) {
        LogWarning("Failed to flush state after manual prune (%s)", state.ToString());
    }
}

bool Chainstate::ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size)
{
    AssertLockHeld(::cs_main);
    if (coinstip_size == m_coinstip_cache_bytes && coinsdb_size == m_coinsdb_cache_bytes) return true;
    const size_t old_coinstip_size{m_coinstip_cache_bytes};
    m_coinstip_cache_bytes = coinstip_size;
    m_coinsdb_cache_bytes = coinsdb_size;
    Assert(m_coins_views)->m_dbview.ResizeCache(coinsdb_size);
    LogInfo("[%s] resized coinsdb cache to %.1f MiB", ToString(), coinsdb_size * (1.0 / 1024 / 1024));
    LogInfo("[%s] resized coinstip cache to %.1f MiB", ToString(), coinstip_size * (1.0 / 1024 / 1024));
    BlockValidationState state;
    return FlushStateToDisk(state, old_coinstip_size < coinstip_size ? FlushStateMode::IF_NEEDED : FlushStateMode::FORCE_FLUSH);
}

void ChainstateManager::MaybeRebalanceCaches()
{
    AssertLockHeld(::cs_main);
    Chainstate& current{CurrentChainstate()};
    Chainstate* historical{HistoricalChainstate()};
    if (!historical) {
        if (current.m_from_snapshot_blockhash) LogInfo("[snapshot] allocating all cache to the snapshot chainstate");
        current.ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
        return;
    }
    const auto share{[](uint64_t budget, double part) { return static_cast<size_t>(static_cast<double>(budget) * part); }};
    // Shrink first, so the two never hold more than the budget together.
    Chainstate& shrinking{IsInitialBlockDownload() ? *historical : current};
    Chainstate& growing{IsInitialBlockDownload() ? current : *historical};
    shrinking.ResizeCoinsCaches(share(m_total_coinstip_cache, 0.05), share(m_total_coinsdb_cache, 0.05));
    growing.ResizeCoinsCaches(share(m_total_coinstip_cache, 0.95), share(m_total_coinsdb_cache, 0.95));
}

std::optional<std::pair<const CBlockIndex*, const CBlockIndex*>> ChainstateManager::GetHistoricalBlockRange() const
{
    LOCK(::cs_main);
    Chainstate* historical{HistoricalChainstate()};
    if (!historical) return std::nullopt;
    return std::make_pair(historical->m_chain.Tip(), historical->TargetBlock());
}

void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded)
{
    MillisTimer timer{"FlushSnapshotToDisk", strprintf("%s (%.2f MB)", snapshot_loaded ? "saving snapshot chainstate" : "flushing coins cache",
                                                       static_cast<double>(coins_cache.DynamicMemoryUsage() / 1'000'000))};
    coins_cache.Flush(/*reallocate=*/true);
}
