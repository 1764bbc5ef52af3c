#include <node/chainstate.h>

#include <arith_uint256.h>
#include <block_checks.h>
#include <chain.h>
#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/caches.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>
#include <verify_db.h>

#include <algorithm>
#include <limits>

namespace node {

namespace {

/** A 64-bit option value as the int verification takes, saturating. */
int SaturatingInt(int64_t value)
{
    return static_cast<int>(std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace

ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    AssertLockHeld(::cs_main);
    if (chainman.m_interrupt) return {ChainstateLoadStatus::LOAD_INTERRUPTED, {}};

    if (!chainman.LoadBlockTree()) {
        if (chainman.m_interrupt) return {ChainstateLoadStatus::LOAD_INTERRUPTED, {}};
        return {ChainstateLoadStatus::LOAD_FAILED, _("Error loading block database")};
    }
    if (!chainman.m_blockman.m_block_index.empty() &&
        !chainman.m_blockman.LookupBlockIndex(chainman.GetConsensus().hashGenesisBlock)) {
        return {ChainstateLoadStatus::LOAD_INCOMPATIBLE_DB, _("Incorrect or no genesis block found. Wrong datadir for network?")};
    }
    if (chainman.m_blockman.m_have_pruned && !options.prune) {
        return {ChainstateLoadStatus::LOAD_FAILED,
                _("You need to rebuild the database using -reindex to go back to unpruned mode.  This will redownload the "
                  "entire blockchain")};
    }
    // During a reindex the genesis block is stored once the block files are read again.
    if (chainman.m_blockman.m_blockfiles_indexed && !chainman.LoadGenesisBlock()) {
        return {ChainstateLoadStatus::LOAD_FAILED, _("Error initializing block database")};
    }

    Assert(chainman.m_total_coinstip_cache > 0);
    Assert(chainman.m_total_coinsdb_cache > 0);
    // A historical chainstate shares the budgets; rebalancing at the end sets the final split.
    const double init_cache_fraction{chainman.HistoricalChainstate() ? 0.2 : 1.0};

    for (const auto& chainstate : chainman.m_chainstates) {
        LogInfo("Initializing chainstate %s", chainstate->ToString());
        try {
            chainstate->OpenCoinsDB(static_cast<uint64_t>(chainman.m_total_coinsdb_cache * init_cache_fraction),
                                    options.coins_db_in_memory, options.wipe_chainstate_db);
        } catch (const dbwrapper_error& err) {
            LogError("%s\n", err.what());
            return {ChainstateLoadStatus::LOAD_FAILED, _("Error opening coins database")};
        }
        if (options.coins_error_cb) chainstate->CoinsErrorCatcher().AddReadErrorCallback(options.coins_error_cb);

        if (chainstate->CoinsDB().NeedsUpgrade()) {
            return {ChainstateLoadStatus::LOAD_INCOMPATIBLE_DB,
                    _("Unsupported chainstate database format found. Please restart with -reindex-chainstate. This will "
                      "rebuild the chainstate database.")};
        }
        if (!chainstate->ReplayBlocks()) {
            return {ChainstateLoadStatus::LOAD_FAILED,
                    _("Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate.")};
        }

        chainstate->OpenCoinsCache(static_cast<uint64_t>(chainman.m_total_coinstip_cache * init_cache_fraction));
        Assert(chainstate->CanFlushToDisk());

        // Empty coins (a new or wiped database) have no tip yet: activation builds it.
        if (!options.wipe_chainstate_db && !chainstate->CoinsTip().GetBestBlock().IsNull()) {
            if (!chainstate->LoadChainTip()) return {ChainstateLoadStatus::LOAD_FAILED, _("Error initializing block database")};
            Assert(chainstate->m_chain.Tip() != nullptr);
        }
    }

    for (const auto& chainstate : chainman.m_chainstates) chainstate->FillCandidatesFromIndex();

    for (const auto& chainstate : chainman.m_chainstates) {
        if (chainstate->HasUncheckedWitnessBlocks()) {
            return {ChainstateLoadStatus::LOAD_FAILED,
                    tinyformat::FormatTranslated("Witness data for blocks after height %d requires validation. Please "
                                                 "restart with -reindex.",
                                                 chainman.GetConsensus().nSegwitHeight)};
        }
    }

    chainman.MaybeRebalanceCaches();
    return {ChainstateLoadStatus::LOAD_OK, {}};
}

ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const CacheBudget& cache_sizes,
                                    const ChainstateLoadOptions& options)
{
    if (!chainman.AssumedValidBlock().IsNull()) {
        LogInfo("Assuming ancestors of block %s have valid signatures.", chainman.AssumedValidBlock().GetHex());
    } else {
        LogInfo("Validating signatures for all blocks.");
    }
    LogInfo("Setting nMinimumChainWork=%s", ArithToUint256(chainman.MinimumChainWork()).GetHex());
    const arith_uint256 default_minimum_work{UintToArith256(chainman.GetParams().GetConsensus().nMinimumChainWork)};
    if (chainman.MinimumChainWork() < default_minimum_work) {
        LogWarning("nMinimumChainWork set below default value of %s", ArithToUint256(default_minimum_work).GetHex());
    }
    if (chainman.m_blockman.GetPruneTarget() == PRUNE_TARGET_MANUAL) {
        LogInfo("Block pruning enabled. Use RPC call pruneblockchain(height) to manually prune block and undo files.");
    } else if (chainman.m_blockman.GetPruneTarget()) {
        LogInfo("Prune configured to target %u MiB on disk for block and undo files.",
                chainman.m_blockman.GetPruneTarget() / 1024 / 1024);
    }

    LOCK(::cs_main);
    chainman.m_total_coinstip_cache = cache_sizes.coins_cache;
    chainman.m_total_coinsdb_cache = cache_sizes.coins_db;
    Chainstate& validated{chainman.CreateInitialChainstate(options.mempool)};

    Chainstate* snapshot{chainman.LoadAssumeutxoChainstate()};
    if (snapshot && options.wipe_chainstate_db) {
        // Rebuilding the coins from the blocks leaves nothing for a snapshot to stand in for.
        validated.SetTargetEntry(nullptr);
        LogInfo("[snapshot] deleting snapshot chainstate due to reindexing");
        if (!chainman.DeleteChainstate(*snapshot)) {
            return {ChainstateLoadStatus::LOAD_FAILED_FATAL, Untranslated("Couldn't remove snapshot chainstate.")};
        }
        snapshot = nullptr;
    }

    if (auto result{CompleteChainstateInitialization(chainman, options)}; std::get<0>(result) != ChainstateLoadStatus::LOAD_OK) {
        return result;
    }
    if (!snapshot) return {ChainstateLoadStatus::LOAD_OK, {}};

    // A background chainstate that reached the snapshot's base in an earlier run is compared
    // again: its verdict was kept only in memory.
    switch (chainman.MaybeValidateSnapshot(validated, *snapshot)) {
    case SnapshotCompletionResult::NOT_APPLICABLE:
        return {ChainstateLoadStatus::LOAD_OK, {}};
    case SnapshotCompletionResult::COMPLETED:
        LogInfo("[snapshot] cleaning up unneeded background chainstate, then reinitializing");
        if (!chainman.ValidatedSnapshotCleanup(validated, *snapshot)) {
            return {ChainstateLoadStatus::LOAD_FAILED_FATAL, Untranslated("Background chainstate cleanup failed unexpectedly.")};
        }
        Assert(chainman.m_chainstates.empty());
        chainman.CreateInitialChainstate(options.mempool);
        return CompleteChainstateInitialization(chainman, options);
    case SnapshotCompletionResult::NO_ASSUMEUTXO_ENTRY:
    case SnapshotCompletionResult::STATS_UNAVAILABLE:
    case SnapshotCompletionResult::HASH_DIFFERS:
        break;
    }
    // Stopped before a verdict: the comparison runs again at the next start.
    if (chainman.m_interrupt && snapshot->m_assumeutxo == Assumeutxo::PENDING) return {ChainstateLoadStatus::LOAD_INTERRUPTED, {}};
    return {ChainstateLoadStatus::LOAD_FAILED_FATAL,
            _("UTXO snapshot failed to validate. Restart to resume normal initial block download, or try loading a "
              "different snapshot.")};
}

ChainstateLoadResult VerifyLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    LOCK(::cs_main);
    for (const auto& chainstate : chainman.m_chainstates) {
        if (options.wipe_chainstate_db || chainstate->CoinsTip().GetBestBlock().IsNull()) continue;

        const CBlockIndex* const tip{chainstate->m_chain.Tip()};
        if (tip && int64_t{tip->nTime} > GetTimeSeconds() + MAX_FUTURE_DRIFT) {
            return {ChainstateLoadStatus::LOAD_FAILED,
                    _("The block database contains a block which appears to be from the future. This may be due to your "
                      "computer's date and time being set incorrectly. Only rebuild the block database if you are sure "
                      "that your computer's date and time are correct")};
        }

        const VerifyDBResult result{CVerifyDB{chainman.GetNotifications()}.VerifyDB(
            *chainstate, chainman.GetConsensus(), chainstate->CoinsDB(), SaturatingInt(options.check_level),
            SaturatingInt(options.check_blocks))};
        switch (result) {
        case VerifyDBResult::VERIFY_OK:
        case VerifyDBResult::VERIFY_SKIPPED_MISSING_BLOCKS:
            break;
        case VerifyDBResult::VERIFY_INTERRUPTED:
            return {ChainstateLoadStatus::LOAD_INTERRUPTED, _("Block verification was interrupted")};
        case VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB:
            return {ChainstateLoadStatus::LOAD_FAILED, _("Corrupted block database detected")};
        case VerifyDBResult::VERIFY_SKIPPED_LEVEL3:
            if (options.require_full_verification) {
                return {ChainstateLoadStatus::LOAD_INSUFFICIENT_DBCACHE, _("Insufficient dbcache for block verification")};
            }
            break;
        }
    }
    return {ChainstateLoadStatus::LOAD_OK, {}};
}

} // namespace node
