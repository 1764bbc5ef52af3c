#include <init/indexes.h>

#include <chain.h>
#include <common/args.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <init/option_defaults.h>
#include <init/parameter_validation.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/ui_signals.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <validation.h>

#include <optional>
#include <string>
#include <utility>

bool InitIndexes(node::NodeContext& node, const ArgsManager& args, const node::CacheBudget& cache_sizes, bool wipe)
{
    const fs::path indexes_dir{args.GetNetDataDir() / "indexes"};
    if (args.GetBoolOption("-txindex", DEFAULT_TXINDEX)) {
        g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(node), indexes_dir, cache_sizes.tx_index,
                                                        /*memory_only=*/false, wipe);
        node.indexes.push_back(g_transaction_index.get());
    }
    if (args.GetBoolOption("-txospenderindex", DEFAULT_TXOSPENDERINDEX)) {
        g_txo_spender_index = std::make_unique<TxoSpenderIndex>(interfaces::MakeChain(node), indexes_dir,
                                                                cache_sizes.tx_spender_index, /*memory_only=*/false, wipe);
        node.indexes.push_back(g_txo_spender_index.get());
    }
    for (const BlockFilterType filter_type : g_active_filter_types) {
        (void)CreateBlockFilterIndex([&node] { return interfaces::MakeChain(node); }, filter_type, indexes_dir,
                                     cache_sizes.filter_index, /*memory_only=*/false, wipe);
        node.indexes.push_back(Assert(FindBlockFilterIndex(filter_type)));
    }
    if (args.GetBoolOption("-coinstatsindex", DEFAULT_COINSTATSINDEX)) {
        g_coin_statistics_index = std::make_unique<CoinStatsIndex>(interfaces::MakeChain(node), indexes_dir, /*cache_size_bytes=*/0,
                                                                   /*memory_only=*/false, wipe);
        node.indexes.push_back(g_coin_statistics_index.get());
    }
    for (BaseIndex* index : node.indexes) {
        if (!index->Initialize()) return false;
    }
    return true;
}

namespace {

/** The lowest block an index of one kind starts from, and which index it is. */
struct SyncStart {
    const CBlockIndex* block{nullptr};
    std::string index_name;

    void Offer(const CBlockIndex* candidate, const std::string& name)
    {
        // On equal heights the earlier index keeps its place, so its name is the one reported.
        if (block == nullptr || candidate->nHeight < block->nHeight) *this = {candidate, name};
    }
};

/** Whether every index that is behind finds the block data its catch-up reads; reports the first that does not. */
bool CheckIndexBlockData(const node::NodeContext& node, ChainstateManager& chainman)
{
    LOCK(::cs_main);
    const Chainstate* chainstate{&chainman.CurrentChainstate()};
    if (chainstate->m_assumeutxo != Assumeutxo::VALIDATED) {
        chainstate = Assert(chainman.HistoricalChainstate());
        assert(chainstate->m_assumeutxo == Assumeutxo::VALIDATED);
    }
    const CChain& chain{chainstate->m_chain};
    if (chain.Height() <= 0) return true;

    SyncStart undo_start;
    SyncStart block_start;
    for (const BaseIndex* index : node.indexes) {
        const IndexStatusSummary summary{index->Summarize()};
        if (summary.synced) continue;
        const CBlockIndex* start{chainman.m_blockman.LookupBlockIndex(summary.best_block_hash)};
        if (start == nullptr) {
            LogWarning("Failed to find block manager entry for best block %s from %s, falling back to genesis for index sync",
                       summary.best_block_hash.GetHex(), summary.name);
            start = chain.Genesis();
        } else if (!chain.Includes(start)) {
            const CBlockIndex* const fork{chain.FindFork(start)};
            start = fork ? fork : chain.Genesis();
        }
        (index->CustomDataNeeds().connect_undo ? undo_start : block_start).Offer(start, summary.name);
    }
    const CBlockIndex& tip{*Assert(chain.Tip())};
    if (undo_start.block &&
        !chainman.m_blockman.CheckBlockDataAvailability(tip, *undo_start.block, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO_RECORD)) {
        return ReportInitError(Untranslated(strprintf(
            "%s best block of the index goes beyond pruned data (including undo data). Please disable the index or "
            "reindex (which will download the whole blockchain again)",
            undo_start.index_name)));
    }
    // The undo check covered every block from its start up; only a lower start needs the second check.
    if (block_start.block && (!undo_start.block || block_start.block->nHeight < undo_start.block->nHeight) &&
        !chainman.m_blockman.CheckBlockDataAvailability(tip, *block_start.block, BLOCK_HAVE_DATA)) {
        return ReportInitError(Untranslated(strprintf(
            "%s best block of the index goes beyond pruned data. Please disable the index or reindex (which will "
            "download the whole blockchain again)",
            block_start.index_name)));
    }
    return true;
}

} // namespace

bool StartIndexBackgroundSync(node::NodeContext& node)
{
    ChainstateManager& chainman{*Assert(node.chainman)};
    if (!CheckIndexBlockData(node, chainman)) return false;
    for (BaseIndex* index : node.indexes) {
        if (!index->StartBackgroundSync()) return false;
    }
    return true;
}

void InterruptIndexes(node::NodeContext& node)
{
    for (BaseIndex* index : node.indexes) index->InterruptSync();
}

void StopAndDestroyIndexes(node::NodeContext& node)
{
    for (BaseIndex* index : node.indexes) index->StopSync();
    g_transaction_index.reset();
    g_txo_spender_index.reset();
    DestroyBlockFilterIndexes();
    g_coin_statistics_index.reset();
    node.indexes.clear();
}
