// UTXO-snapshot chainstates: activating a snapshot file, finding a snapshot
// chainstate again at start-up, validating it once the background chainstate
// reaches its base, and the directory moves that follow either verdict.

#include <validation.h>

#include <clientversion.h>
#include <consensus/validation.h>
#include <quenta-build-config.h> // IWYU pragma: keep
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <logging.h>
#include <node/utxo_snapshot.h>
#include <random.h>
#include <streams.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/string.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <exception>
#include <ios>
#include <utility>

namespace {

/** Share of its budgets the previous chainstate keeps while a snapshot loads; the snapshot gets the rest. */
constexpr double LOADING_CACHE_SHARE_KEPT{0.01};
constexpr double LOADING_CACHE_SHARE_GIVEN{0.99};
/** Coins between two progress lines while loading. */
constexpr uint64_t PROGRESS_INTERVAL_COINS{1'000'000};
/** Coins between two interrupt and cache-size checks while loading. */
constexpr uint64_t CHECK_INTERVAL_COINS{120'000};

size_t Share(uint64_t budget, double part) { return static_cast<size_t>(static_cast<double>(budget) * part); }

/** Whole megabytes, as the snapshot log lines show memory. */
uint64_t Megabytes(size_t bytes) { return bytes / 1'000'000; }

bool SortsBelow(const CBlockIndex* tip, const CBlockIndex* other)
{
    return tip == nullptr || node::CBlockIndexWorkComparator{}(tip, other);
}

} // namespace

util::Result<CBlockIndex*> ChainstateManager::ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata,
                                                               bool in_memory)
{
    const uint256& base_blockhash{metadata.m_base_block_hash};
    {
        LOCK(::cs_main);
        if (CurrentChainstate().m_from_snapshot_blockhash) {
            return util::Error{Untranslated("Can't activate a snapshot-based chainstate more than once")};
        }
        if (!GetParams().AssumeutxoForBlockhash(base_blockhash)) {
            std::vector<std::string> heights;
            for (const int height : GetParams().GetAvailableSnapshotHeights()) heights.push_back(FormatValueToString(height));
            return util::Error{Untranslated(strprintf("assumeutxo block hash in snapshot metadata not recognized (hash: %s). "
                                                      "The following snapshot heights are available: %s",
                                                      base_blockhash.ToString(), JoinStrings(heights, ", ")))};
        }
        const CBlockIndex* base{m_blockman.LookupBlockIndex(base_blockhash)};
        if (!base) {
            return util::Error{Untranslated(strprintf("The base block header (%s) must appear in the headers chain. Make sure "
                                                      "all headers are syncing, and call loadtxoutset again",
                                                      base_blockhash.ToString()))};
        }
        if (base->nStatus & BLOCK_FAILED_VALID) {
            return util::Error{Untranslated(strprintf("The base block header (%s) is part of an invalid chain", base_blockhash.ToString()))};
        }
        if (!m_best_header || m_best_header->GetAncestor(base->nHeight) != base) {
            return util::Error{Untranslated("A forked headers-chain with more work than the chain with the snapshot base block "
                                            "header exists. Please proceed to sync without AssumeUtxo.")};
        }
        if (const CTxMemPool* const mempool{CurrentChainstate().m_mempool}; mempool && mempool->size() > 0) {
            return util::Error{Untranslated("Can't activate a snapshot when mempool not empty")};
        }
    }

    uint64_t coinstip_budget;
    uint64_t coinsdb_budget;
    {
        LOCK(::cs_main);
        Chainstate& current{CurrentChainstate()};
        coinstip_budget = current.m_coinstip_cache_bytes;
        coinsdb_budget = current.m_coinsdb_cache_bytes;
        current.ResizeCoinsCaches(Share(coinstip_budget, LOADING_CACHE_SHARE_KEPT), Share(coinsdb_budget, LOADING_CACHE_SHARE_KEPT));
    }

    std::unique_ptr<Chainstate> snapshot_chainstate{
        WITH_LOCK(::cs_main, return std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash))};

    // Any failure from here on must give the caches back and remove what was
    // built, whether it is reported as a result or thrown.
    try {
        {
            LOCK(::cs_main);
            snapshot_chainstate->OpenCoinsDB(Share(coinsdb_budget, LOADING_CACHE_SHARE_GIVEN), in_memory, /*should_wipe=*/false);
            snapshot_chainstate->OpenCoinsCache(Share(coinstip_budget, LOADING_CACHE_SHARE_GIVEN));
        }

        if (util::Result<void> populated{PopulateAndValidateSnapshot(*snapshot_chainstate, coins_file, metadata)}; !populated) {
            LOCK(::cs_main);
            return FailSnapshotActivation(snapshot_chainstate, strprintf("Population failed: %s", populated.error().original));
        }

        LOCK(::cs_main);
        // Blocks may have been connected while the coins were read.
        if (!SortsBelow(CurrentChainstate().m_chain.Tip(), snapshot_chainstate->m_chain.Tip())) {
            return FailSnapshotActivation(snapshot_chainstate, "work does not exceed active chainstate");
        }
        if (!in_memory) {
            bool written{false};
            try {
                written = node::WriteSnapshotBaseBlockhash(*snapshot_chainstate);
            } catch (const std::ios_base::failure& e) {
                LogError("[snapshot] failed to write base blockhash file: %s", e.what());
            }
            if (!written) return FailSnapshotActivation(snapshot_chainstate, "could not write base blockhash");
        }
    } catch (...) {
        LOCK(::cs_main);
        if (snapshot_chainstate) FailSnapshotActivation(snapshot_chainstate, "");
        throw;
    }

    LOCK(::cs_main);
    Chainstate& chainstate{AddChainstate(std::move(snapshot_chainstate))};
    CBlockIndex* const base{m_blockman.LookupBlockIndex(base_blockhash)};
    m_blockman.m_snapshot_height = Assert(chainstate.SnapshotBase())->nHeight;
    chainstate.FillCandidatesFromIndex();
    LogInfo("[snapshot] successfully activated snapshot %s", base_blockhash.ToString());
    LogInfo("[snapshot] (%.2f MB)", Megabytes(chainstate.CoinsTip().DynamicMemoryUsage()));
    MaybeRebalanceCaches();
    return base;
}

util::Error ChainstateManager::FailSnapshotActivation(std::unique_ptr<Chainstate>& snapshot_chainstate, const std::string& reason)
{
    AssertLockHeld(::cs_main);
    MaybeRebalanceCaches();
    if (const std::optional<fs::path> dir{node::SnapshotChainstateDirIfExists(m_options.data_directory)}) {
        snapshot_chainstate.reset();
        if (!DeleteCoinsDBFromDisk(*dir, /*is_snapshot=*/true)) {
            GetNotifications().fatalError(tinyformat::FormatTranslated(
                "Failed to remove snapshot chainstate dir (%s). Manually remove it before restarting.\n", PathToString(*dir)));
        }
    }
    snapshot_chainstate.reset();
    return util::Error{Untranslated(reason)};
}

util::Result<void> ChainstateManager::PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                                  const node::SnapshotMetadata& metadata)
{
    const uint256& base_blockhash{metadata.m_base_block_hash};
    CCoinsViewCache& coins_cache{WITH_LOCK(::cs_main, return snapshot_chainstate.CoinsTip())};
    CBlockIndex* const base{WITH_LOCK(::cs_main, return m_blockman.LookupBlockIndex(base_blockhash))};
    if (!base) return util::Error{Untranslated(strprintf("Did not find snapshot start blockheader %s", base_blockhash.ToString()))};
    const std::optional<AssumeutxoEntry> entry{GetParams().AssumeutxoForHeight(base->nHeight)};
    if (!entry) {
        return util::Error{Untranslated(
            strprintf("Assumeutxo height in snapshot metadata not recognized (%d) - refusing to load snapshot", base->nHeight))};
    }
    if (!WITH_LOCK(::cs_main, return SortsBelow(CurrentChainstate().m_chain.Tip(), base))) {
        return util::Error{Untranslated("Work does not exceed active chainstate")};
    }

    const uint64_t coin_total{metadata.m_coin_total};
    LogInfo("[snapshot] loading %d coins from snapshot %s", coin_total, base_blockhash.ToString());
    util::Result<void> read{node::ReadSnapshotCoins(
        coins_file, coin_total, base->nHeight,
        [&](const COutPoint& outpoint, Coin&& coin, uint64_t before) -> std::optional<std::string> {
            coins_cache.EmplaceCoinUnchecked(outpoint, std::move(coin));
            const uint64_t processed{before + 1};
            if (processed % PROGRESS_INTERVAL_COINS == 0) {
                LogInfo("[snapshot] %d coins loaded (%.2f%%, %.2f MB)", processed,
                        static_cast<float>(processed) * 100 / static_cast<float>(coin_total),
                        Megabytes(coins_cache.DynamicMemoryUsage()));
            }
            if (processed % CHECK_INTERVAL_COINS == 0) {
                if (m_interrupt) return "Aborting after an interrupt was requested";
                LOCK(::cs_main);
                if (snapshot_chainstate.GetCoinsCacheSizeState(snapshot_chainstate.m_coinstip_cache_bytes, /*max_mempool_size_bytes=*/0) ==
                    CoinsCacheSizeState::CRITICAL) {
                    // A random best block marks the half-written database until the base replaces it.
                    uint256 placeholder;
                    GetRandBytes(placeholder);
                    coins_cache.SetBestBlock(placeholder);
                    FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/false);
                }
            }
            return std::nullopt;
        })};
    if (!read) return read;
    coins_cache.SetBestBlock(base_blockhash);

    LogInfo("[snapshot] loaded %d (%.2f MB) coins from snapshot %s", coin_total, Megabytes(coins_cache.DynamicMemoryUsage()),
            base_blockhash.ToString());
    FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/true);
    Assert(coins_cache.GetBestBlock() == base_blockhash);

    const CCoinsViewDB& coins_db{WITH_LOCK(::cs_main, return snapshot_chainstate.CoinsDB())};
    std::optional<kernel::CCoinsStats> stats;
    try {
        stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, coins_db, m_blockman, [this] {
            if (m_interrupt) throw kernel::StopHashingException{};
        });
    } catch (const kernel::StopHashingException&) {
        return util::Error{Untranslated("Aborting after an interrupt was requested")};
    }
    if (!stats) return util::Error{Untranslated("Failed to generate coins stats")};
    if (stats->hashSerialized != entry->utxo_hash) {
        return util::Error{Untranslated(strprintf("Bad snapshot content hash: expected %s, got %s", entry->utxo_hash.ToString(),
                                                  stats->hashSerialized.ToString()))};
    }

    LOCK(::cs_main);
    // The chain reaches the base without the chainstate holding any of its blocks.
    snapshot_chainstate.m_chain.AssignTip(*base);
    const int segwit_height{GetConsensus().nSegwitHeight};
    for (int height{1}; height <= base->nHeight; ++height) {
        CBlockIndex* const index{snapshot_chainstate.m_chain[height]};
        if (height >= segwit_height) index->nStatus |= BLOCK_WITNESS_CHECKED;
        m_blockman.m_dirty_blockindex.insert(index);
    }
    base->m_chain_tx_count = entry->chain_tx_count;
    LogInfo("[snapshot] validated snapshot (%.2f MB)", Megabytes(coins_cache.DynamicMemoryUsage()));
    return {};
}

Chainstate* ChainstateManager::LoadAssumeutxoChainstate()
{
    AssertLockHeld(::cs_main);
    Assert(!CurrentChainstate().m_from_snapshot_blockhash);
    if (util::Result<void> recovered{node::RecoverInterruptedSnapshotCleanup(m_options.data_directory)}; !recovered) {
        GetNotifications().fatalError(recovered.error());
        return nullptr;
    }
    const std::optional<fs::path> dir{node::SnapshotChainstateDirIfExists(m_options.data_directory)};
    if (!dir) return nullptr;
    const std::optional<uint256> base_blockhash{node::ReadSnapshotBaseBlockhash(*dir)};
    if (!base_blockhash) return nullptr;
    LogInfo("[snapshot] detected active snapshot chainstate (%s) - loading", PathToString(*dir));
    auto chainstate{std::make_unique<Chainstate>(nullptr, m_blockman, *this, *base_blockhash)};
    LogInfo("[snapshot] switching active chainstate to %s", chainstate->ToString());
    return &AddChainstate(std::move(chainstate));
}

SnapshotCompletionResult ChainstateManager::MaybeValidateSnapshot(Chainstate& validated, Chainstate& unvalidated)
{
    AssertLockHeld(::cs_main);
    if (unvalidated.m_assumeutxo != Assumeutxo::PENDING || !unvalidated.m_from_snapshot_blockhash ||
        validated.m_assumeutxo != Assumeutxo::VALIDATED || !validated.m_chain.Tip() || !validated.TargetBlock() ||
        validated.m_target_blockhash != unvalidated.m_from_snapshot_blockhash || validated.m_chain.Tip() != validated.TargetBlock()) {
        return SnapshotCompletionResult::NOT_APPLICABLE;
    }
    Assert(validated.m_coins_views);

    // Hashing a database the flush could not complete would condemn a good snapshot;
    // the failure has already been reported and stops the node.
    if (BlockValidationState state; !validated.FlushStateToDisk(state, FlushStateMode::FORCE_FLUSH)) {
        LogWarning("[snapshot] could not flush the background chainstate (%s) - not validating the snapshot now", state.ToString());
        return SnapshotCompletionResult::STATS_UNAVAILABLE;
    }

    const int height{validated.m_chain.Height()};
    const std::optional<AssumeutxoEntry> entry{GetParams().AssumeutxoForHeight(height)};
    if (!entry) {
        LogWarning("[snapshot] assumeutxo data not found for height (%d) - refusing to validate snapshot", height);
        InvalidSnapshotFound(validated, unvalidated);
        return SnapshotCompletionResult::NO_ASSUMEUTXO_ENTRY;
    }

    LogInfo("[snapshot] computing UTXO stats for background chainstate to validate snapshot - this could take a few minutes");
    std::optional<kernel::CCoinsStats> stats;
    try {
        stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, validated.CoinsDB(), m_blockman, [this] {
            if (m_interrupt) throw kernel::StopHashingException{};
        });
    } catch (const kernel::StopHashingException&) {
        return SnapshotCompletionResult::STATS_UNAVAILABLE;
    }
    if (!stats) {
        LogWarning("[snapshot] failed to generate stats for validation coins db");
        InvalidSnapshotFound(validated, unvalidated);
        return SnapshotCompletionResult::STATS_UNAVAILABLE;
    }
    if (stats->hashSerialized != entry->utxo_hash) {
        LogWarning("[snapshot] hash mismatch: actual=%s, expected=%s", stats->hashSerialized.ToString(), entry->utxo_hash.ToString());
        InvalidSnapshotFound(validated, unvalidated);
        return SnapshotCompletionResult::HASH_DIFFERS;
    }

    LogInfo("[snapshot] snapshot beginning at %s has been fully validated", unvalidated.m_from_snapshot_blockhash->ToString());
    unvalidated.m_assumeutxo = Assumeutxo::VALIDATED;
    validated.m_target_utxohash = stats->hashSerialized;
    MaybeRebalanceCaches();
    return SnapshotCompletionResult::COMPLETED;
}

void ChainstateManager::InvalidSnapshotFound(Chainstate& validated, Chainstate& unvalidated)
{
    AssertLockHeld(::cs_main);
    bilingual_str message{tinyformat::FormatTranslated(
        "%s failed to validate the -assumeutxo snapshot state. This indicates a hardware problem, or a bug in the software, or "
        "a bad software modification that allowed an invalid snapshot to be loaded. As a result of this, the node will shut "
        "down and stop using any state that was built on the snapshot, resetting the chain height from %d to %d. On the next "
        "restart, the node will resume syncing from %d without using any snapshot data. Please report this incident to %s, "
        "including how you obtained the snapshot. The invalid snapshot chainstate will be left on disk in case it is helpful "
        "in diagnosing the issue that caused this error.",
        PACKAGE_NAME, unvalidated.m_chain.Height(), validated.m_chain.Height(), validated.m_chain.Height(), PACKAGE_BUGREPORT)};
    LogError("[snapshot] !!! %s\n", message.original);
    LogError("[snapshot] deleting snapshot, reverting to validated chain, and stopping node\n");
    validated.SetTargetEntry(nullptr);
    unvalidated.m_assumeutxo = Assumeutxo::FAILED;
    if (util::Result<void> moved{unvalidated.InvalidateCoinsDBOnDisk()}; !moved) {
        message.original += "\n" + moved.error().original;
        message.translated += "\n" + moved.error().translated;
    }
    GetNotifications().fatalError(message);
}

util::Result<void> Chainstate::InvalidateCoinsDBOnDisk()
{
    AssertLockHeld(::cs_main);
    Assert(m_from_snapshot_blockhash);
    m_coins_views.reset();

    // A name of its own for every invalid snapshot, so that none is mistaken for
    // another or moved onto one that is already kept.
    const fs::path from{CoinsDbPath()};
    const int64_t now{GetTimeSeconds()};
    const auto invalid_path{[&](int attempt) {
        fs::path path{from};
        path += attempt == 0 ? strprintf("_INVALID_%d", now) : strprintf("_INVALID_%d_%d", now, attempt);
        return path;
    }};
    fs::path to{invalid_path(0)};
    std::error_code ec;
    for (int attempt{1}; fs::exists(fs::symlink_status(to, ec)); ++attempt) to = invalid_path(attempt);

    LogInfo("[snapshot] renaming snapshot datadir %s to %s", PathToString(from), PathToString(to));
    fs::rename(from, to, ec);
    if (!ec) {
        CommitDirectory(from.parent_path());
        return {};
    }
    LogError("While invalidating the coins db: Error renaming file '%s' -> '%s': %s", PathToString(from), PathToString(to),
             ec.message());
    // Without its marker the directory is never taken for a snapshot chainstate again.
    std::error_code remove_ec;
    fs::remove(from / node::SNAPSHOT_BLOCKHASH_FILENAME, remove_ec);
    if (remove_ec) {
        LogError("[snapshot] failed to remove file %s: %s", PathToString(from / node::SNAPSHOT_BLOCKHASH_FILENAME), remove_ec.message());
    }
    return util::Error{tinyformat::FormatTranslated(
        "Rename of '%s' -> '%s' failed. You should resolve this by manually moving or deleting the invalid snapshot directory "
        "%s, otherwise you will encounter the same error again on the next startup.",
        PathToString(from), PathToString(to), PathToString(from))};
}

bool ChainstateManager::ValidatedSnapshotCleanup(Chainstate& validated, Chainstate& unvalidated)
{
    AssertLockHeld(::cs_main);
    if (unvalidated.m_assumeutxo != Assumeutxo::VALIDATED) return false;
    const fs::path validated_path{validated.CoinsDbPath()};
    const fs::path snapshot_path{unvalidated.CoinsDbPath()};
    fs::path delete_path{validated_path};
    delete_path += "_todelete";

    // Closes both databases; the two references are not used after this.
    m_chainstates.clear();
    Assert(m_chainstates.size() == 0);

    const auto rename{[&](const fs::path& from, const fs::path& to) {
        try {
            fs::rename(from, to);
        } catch (const fs::filesystem_error& e) {
            LogError("[snapshot] Error renaming path (%s) -> (%s): %s\n", PathToString(from), PathToString(to), e.what());
            GetNotifications().fatalError(tinyformat::FormatTranslated(
                "Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate leveldb directory.",
                PathToString(from), PathToString(to)));
            throw;
        }
        CommitDirectory(m_options.data_directory);
    }};

    LogInfo("[snapshot] deleting background chainstate directory (now unnecessary) (%s)", PathToString(validated_path));
    // A directory left by an earlier clean-up whose deletion failed would block the move.
    std::error_code ec;
    if (fs::exists(delete_path, ec)) (void)DeleteCoinsDBFromDisk(delete_path, /*is_snapshot=*/false);
    rename(validated_path, delete_path);
    LogInfo("[snapshot] moving snapshot chainstate (%s) to default chainstate directory (%s)", PathToString(snapshot_path),
            PathToString(validated_path));
    rename(snapshot_path, validated_path);

    if (!DeleteCoinsDBFromDisk(delete_path, /*is_snapshot=*/false)) {
        LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.", PathToString(delete_path));
    } else {
        LogInfo("[snapshot] deleted background chainstate directory (%s)", PathToString(validated_path));
    }
    return true;
}

bool ChainstateManager::DeleteChainstate(Chainstate& chainstate)
{
    AssertLockHeld(::cs_main);
    Assert(!chainstate.m_coins_views);
    const fs::path path{chainstate.CoinsDbPath()};
    if (!DeleteCoinsDBFromDisk(path, chainstate.m_from_snapshot_blockhash.has_value())) {
        LogError("Deletion of %s failed. Please remove it manually to continue reindexing.", PathToString(path));
        return false;
    }
    const auto it{std::ranges::find_if(m_chainstates, [&](const std::unique_ptr<Chainstate>& cs) { return cs.get() == &chainstate; })};
    Assert(it != m_chainstates.end());
    std::unique_ptr<Chainstate> removed{std::move(*it)};
    m_chainstates.erase(it);

    Chainstate& current{CurrentChainstate()};
    Assert(!removed->m_mempool || removed->m_mempool->size() == 0);
    Assert(!current.m_mempool);
    current.m_mempool = std::exchange(removed->m_mempool, nullptr);
    return true;
}
