// Best-chain activation: moving a chainstate's active chain onto the
// most-work chain whose blocks are all stored and valid, one block of the tip
// at a time, and announcing every move in order.
//
// One activation disconnects back to the fork point and connects towards the
// chosen candidate in steps; each step holds cs_main and ends as soon as the
// tip has more work than before it, so other threads get the lock between
// steps and see only announced tips.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/disconnected_transactions.h>
#include <logging.h>
#include <primitives/block.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <functional>

namespace {

int64_t ElapsedNs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClockNow() - since).count();
}

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

/** Adds one phase's time to its total and logs "<label>: <ms> [<total s> (<ms per block>)]". */
void AddAndLogBench(const char* label, int64_t elapsed_ns, int64_t& total_ns, int64_t blocks)
{
    total_ns += elapsed_ns;
    LogDebug(BCLog::BENCH, "%s: %.2fms [%.2fs (%.2fms/blk)]\n", label, Ms(elapsed_ns), static_cast<double>(total_ns) / 1e9,
             Ms(total_ns) / static_cast<double>(blocks));
}

} // namespace

CBlockIndex* Chainstate::FindBestCandidate()
{
    AssertLockHeld(::cs_main);
    while (!setBlockIndexCandidates.empty()) {
        CBlockIndex* const candidate{*std::prev(setBlockIndexCandidates.end())};
        CBlockIndex* walked{candidate};
        while (walked && !m_chain.Includes(walked)) {
            Assert(walked->HaveNumChainTxs() || walked->nHeight == 0);
            const bool failed{(walked->nStatus & BLOCK_FAILED_VALID) != 0};
            const bool missing_data{!(walked->nStatus & BLOCK_HAVE_DATA)};
            if (failed || missing_data) break;
            walked = walked->pprev;
        }
        if (!walked || m_chain.Includes(walked)) return candidate;

        // The path to the candidate is unusable at `walked`.
        const bool failed{(walked->nStatus & BLOCK_FAILED_VALID) != 0};
        CBlockIndex*& most_work_invalid{m_chainman.m_most_work_invalid};
        if (failed && (!most_work_invalid || candidate->nChainWork > most_work_invalid->nChainWork)) {
            most_work_invalid = candidate;
        }
        for (CBlockIndex* entry{candidate}; entry != walked; entry = entry->pprev) {
            // Blocks waiting only for an ancestor's data come back once it arrives.
            if (!failed) m_blockman.m_blocks_unlinked.emplace(entry->pprev, entry);
            setBlockIndexCandidates.erase(entry);
        }
        setBlockIndexCandidates.erase(walked);
    }
    return nullptr;
}

void Chainstate::PruneCandidatesBelowTip()
{
    AssertLockHeld(::cs_main);
    const CBlockIndex* const tip{m_chain.Tip()};
    auto it{setBlockIndexCandidates.begin()};
    while (it != setBlockIndexCandidates.end() && node::CBlockIndexWorkComparator{}(*it, tip)) {
        it = setBlockIndexCandidates.erase(it);
    }
    Assert(!setBlockIndexCandidates.empty());
}

bool Chainstate::ConnectTip(BlockValidationState& state, CBlockIndex* entry, std::shared_ptr<const CBlock> block,
                            std::vector<ConnectedBlock>& connected, DisconnectedBlockTransactions& disconnectpool)
{
    AssertLockHeld(::cs_main);
    Assert(entry->pprev == m_chain.Tip());
    const auto start{SteadyClockNow()};
    if (!block) {
        auto read{std::make_shared<CBlock>()};
        if (!m_blockman.ReadBlock(*read, *entry)) {
            return ReportFatalError(m_chainman.GetNotifications(), state, _("Failed to read block."));
        }
        block = std::move(read);
    } else {
        LogDebug(BCLog::BENCH, "  - Using cached block\n");
    }
    const int64_t load_ns{ElapsedNs(start)};
    LogDebug(BCLog::BENCH, "  - Load block from disk: %.2fms\n", Ms(load_ns));

    ChainstateManager& chainman{m_chainman};
    ValidationSignals* const signals{chainman.m_options.signals};
    int64_t connect_ns{0};
    {
        CoinsViewOverlay& view{*Assert(m_coins_views->m_connect_block_view)};
        // The overlay is emptied on every way out, connected or not.
        const CCoinsViewCache::ResetGuard reset{view.StartFetching(*block)};
        const bool ok{ConnectBlock(*block, state, entry, view)};
        if (signals) signals->BlockChecked(block, state);
        if (!ok) {
            if (state.IsInvalid()) InvalidBlockFound(*entry, state);
            LogError("%s: ConnectBlock %s failed, %s\n", "ConnectTip", entry->GetBlockHash().ToString(), state.ToString());
            return false;
        }
        connect_ns = ElapsedNs(start) - load_ns;
        Assert(chainman.num_blocks_total > 0);
        AddAndLogBench("  - Connect total", connect_ns, chainman.m_bench_connect_ns, chainman.num_blocks_total);
        view.Flush(/*reallocate=*/false);
    }
    const int64_t flush_ns{ElapsedNs(start) - load_ns - connect_ns};
    AddAndLogBench("  - Flush", flush_ns, chainman.m_bench_flush_ns, chainman.num_blocks_total);

    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;
    const int64_t chainstate_ns{ElapsedNs(start) - load_ns - connect_ns - flush_ns};
    AddAndLogBench("  - Writing chainstate", chainstate_ns, chainman.m_bench_chainstate_ns, chainman.num_blocks_total);

    std::vector<RemovedMempoolTransactionInfo> removed_for_block;
    if (m_mempool) {
        LOCK(m_mempool->cs_mempool);
        removed_for_block = m_mempool->removeForBlock(block->vtx);
        // The block confirms these transactions: they must not return to the mempool.
        disconnectpool.DropBlockTransactions(block->vtx);
    }

    m_chain.AssignTip(*entry);
    chainman.UpdateIBDStatus();
    // The fee estimators learn from confirmations only once the node follows the live chain.
    if (m_mempool && signals && !chainman.IsInitialBlockDownload()) {
        signals->MempoolTransactionsRemovedForBlock(block, std::move(removed_for_block), entry->nHeight);
    }
    UpdateTip(*entry);

    const int64_t total_ns{ElapsedNs(start)};
    AddAndLogBench("  - Connect postprocess", total_ns - load_ns - connect_ns - flush_ns - chainstate_ns,
                   chainman.m_bench_postprocess_ns, chainman.num_blocks_total);
    AddAndLogBench("- Connect block", total_ns, chainman.m_bench_total_ns, chainman.num_blocks_total);

    // Acts only when this block is the base of the current chainstate's snapshot, connected by
    // the background chainstate: its coins now decide whether the snapshot holds.
    (void)chainman.MaybeValidateSnapshot(*this, chainman.CurrentChainstate());

    connected.push_back({entry, std::move(block)});
    return true;
}

bool Chainstate::DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
{
    AssertLockHeld(::cs_main);
    CBlockIndex* const removed{m_chain.Tip()};
    Assert(removed);
    Assert(removed->pprev);

    auto block{std::make_shared<CBlock>()};
    if (!m_blockman.ReadBlock(*block, *removed)) {
        LogError("DisconnectTip(): Failed to read block\n");
        return false;
    }
    const auto start{SteadyClockNow()};
    {
        CCoinsViewCache view{&CoinsTip()};
        Assert(view.GetBestBlock() == removed->GetBlockHash());
        if (DisconnectBlock(*block, *removed, view) != DisconnectResult::DISCONNECT_OK) {
            LogError("DisconnectTip(): DisconnectBlock %s failed\n", removed->GetBlockHash().ToString());
            return false;
        }
        view.Flush(/*reallocate=*/false);
    }
    LogDebug(BCLog::BENCH, "- Disconnect block: %.2fms\n", Ms(ElapsedNs(start)));

    // The block may be connected again later, so whoever protects its height must keep it.
    const int32_t kept_height{removed->nHeight - 1};
    for (auto& [name, lock] : m_blockman.m_prune_locks) {
        if (lock.height_first > kept_height) {
            lock.height_first = kept_height;
            LogDebug(BCLog::PRUNE, "%s prune lock moved back to %d\n", name, kept_height);
        }
    }

    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;

    if (disconnectpool && m_mempool) {
        // What the pool evicts to stay within its budget cannot return, and neither can the
        // mempool transactions spending it.
        const std::vector<CTransactionRef> evicted{disconnectpool->QueueBlockTransactions(block->vtx)};
        LOCK(m_mempool->cs_mempool);
        for (const CTransactionRef& tx : evicted) m_mempool->RemoveWithDescendants(*tx, MemPoolRemovalReason::REORG);
    }

    m_chain.AssignTip(*removed->pprev);
    m_chainman.UpdateIBDStatus();
    UpdateTip(*removed->pprev);

    if (ValidationSignals* const signals{m_chainman.m_options.signals}) signals->BlockDisconnected(std::move(block), removed);
    return true;
}

bool Chainstate::StepTowardsBestChain(BlockValidationState& state, CBlockIndex* target,
                                      const std::shared_ptr<const CBlock>& block, bool& invalid_found,
                                      std::vector<ConnectedBlock>& connected)
{
    AssertLockHeld(::cs_main);
    const CBlockIndex* const old_tip{m_chain.Tip()};
    const CBlockIndex* const fork{m_chain.FindFork(target)};

    DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
    bool disconnected{false};
    while (m_chain.Tip() && m_chain.Tip() != fork) {
        if (!DisconnectTip(state, &disconnectpool)) {
            // Nothing returns to the mempool, but nothing it holds may stay spending what left the chain.
            MaybeUpdateMempoolForReorg(disconnectpool, /*add_back=*/false);
            return ReportFatalError(m_chainman.GetNotifications(), state, _("Failed to disconnect block."));
        }
        disconnected = true;
    }

    int height{fork ? fork->nHeight : -1};
    std::vector<CBlockIndex*> batch;
    bool keep_connecting{true};
    while (keep_connecting && height != target->nHeight) {
        const int batch_top{std::min(height + CONNECT_BATCH_BLOCKS, target->nHeight)};
        batch.clear();
        for (CBlockIndex* entry{target->GetAncestor(batch_top)}; entry && entry->nHeight != height; entry = entry->pprev) {
            batch.push_back(entry);
        }
        height = batch_top;

        for (auto it{batch.rbegin()}; it != batch.rend(); ++it) {
            CBlockIndex* const entry{*it};
            if (!ConnectTip(state, entry, entry == target ? block : nullptr, connected, disconnectpool)) {
                if (!state.IsInvalid()) {
                    MaybeUpdateMempoolForReorg(disconnectpool, /*add_back=*/false);
                    return false;
                }
                // A rule broken: the rest of this chain is failed too. Try another candidate.
                if (state.GetResult() != BlockValidationOutcome::BLOCK_MALLEATED) InvalidChainFound(*batch.front());
                state = BlockValidationState{};
                invalid_found = true;
                keep_connecting = false;
                break;
            }
            PruneCandidatesBelowTip();
            if (!old_tip || m_chain.Tip()->nChainWork > old_tip->nChainWork) {
                // Progress: let the caller release the lock and announce it.
                keep_connecting = false;
                break;
            }
        }
    }

    if (disconnected) MaybeUpdateMempoolForReorg(disconnectpool, /*add_back=*/true);
    if (m_mempool) m_mempool->check(CoinsTip(), m_chain.Height() + 1);
    CheckForkWarningConditions();
    return true;
}

bool Chainstate::ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> block)
{
    AssertLockNotHeld(::cs_main);
    LOCK(m_activation_mutex);
    if (WITH_LOCK(::cs_main, return m_target_utxohash.has_value())) {
        LogError("%s", FormatInternalBugMessage("m_target_utxohash is set - this chainstate should not be in operation.",
                                                __FILE__, __LINE__, __func__));
        return false;
    }

    ChainstateManager& chainman{m_chainman};
    ValidationSignals* const signals{chainman.m_options.signals};
    CBlockIndex* target{nullptr};
    const CBlockIndex* new_tip{nullptr};
    bool exited_initial_download{false};
    while (true) {
        // Do not let the queue of announcements grow without bound while a long chain connects.
        if (signals && signals->CallbacksPending() > VALIDATION_QUEUE_BACKLOG_LIMIT) {
            signals->SyncWithValidationInterfaceQueue();
        }
        {
            LOCK(::cs_main);
            const bool was_in_initial_download{chainman.IsInitialBlockDownload()};
            const CBlockIndex* const starting_tip{m_chain.Tip()};
            bool stepped{false};
            do {
                if (!target) target = FindBestCandidate();
                if (!target || target == m_chain.Tip()) break;

                // The step's announcements carry the role the chainstate had when it began.
                const kernel::ChainstateRole role{CurrentRole()};
                const std::shared_ptr<const CBlock> given{block && block->GetHash() == target->GetBlockHash() ? block : nullptr};
                bool invalid_found{false};
                std::vector<ConnectedBlock> connected;
                if (!StepTowardsBestChain(state, target, given, invalid_found, connected)) return false;
                stepped = true;
                if (invalid_found) target = nullptr;
                new_tip = m_chain.Tip();

                if (signals) {
                    for (ConnectedBlock& step : connected) {
                        Assert(step.index);
                        Assert(step.block);
                        signals->BlockConnected(role, std::move(step.block), step.index);
                    }
                }

                // A background chainstate never goes past its target.
                if (const CBlockIndex* const target_block{TargetBlock()}) {
                    Assert(target_block->GetAncestor(m_chain.Height()) == m_chain.Tip());
                    if (target_block == m_chain.Tip()) break;
                }
            } while (!m_chain.Tip() || (starting_tip && node::CBlockIndexWorkComparator{}(m_chain.Tip(), starting_tip)));
            if (!stepped) return true;

            const CBlockIndex* const fork{starting_tip ? m_chain.FindFork(starting_tip) : nullptr};
            if (was_in_initial_download && !chainman.IsInitialBlockDownload()) exited_initial_download = true;

            const bool is_current{this == &chainman.CurrentChainstate()};
            if (is_current && new_tip != fork) {
                const bool initial_download{chainman.IsInitialBlockDownload()};
                if (signals) signals->UpdatedBlockTip(new_tip, fork, initial_download);
                if (kernel::IsInterrupted(chainman.GetNotifications().blockTip(chainman.GetSynchronizationState(initial_download),
                                                                               *new_tip,
                                                                               chainman.GuessVerificationProgress(new_tip)))) {
                    chainman.CheckBlockTreeConsistency();
                    return true;
                }
            }
            if (signals && is_current) signals->ActiveTipChange(*Assert(new_tip), chainman.IsInitialBlockDownload());
        }

        bool target_reached{false};
        std::function<void()> on_target_reached;
        {
            LOCK(::cs_main);
            if (exited_initial_download) chainman.MaybeRebalanceCaches();
            if (!FlushStateToDisk(state, FlushStateMode::PERIODIC)) return false;
            const CBlockIndex* const target_block{TargetBlock()};
            target_reached = target_block && target_block == m_chain.Tip();
            if (target_reached) on_target_reached = chainman.m_on_target_reached;
        }
        // The callback runs without cs_main: it may take locks of its own.
        if (target_reached && on_target_reached) on_target_reached();
        if (target_reached || static_cast<bool>(chainman.m_interrupt) || new_tip == target) {
            WITH_LOCK(::cs_main, chainman.CheckBlockTreeConsistency());
            return true;
        }
    }
}

util::Result<void> ChainstateManager::ActivateAllBestChains()
{
    std::vector<Chainstate*> chainstates;
    {
        LOCK(::cs_main);
        for (const std::unique_ptr<Chainstate>& chainstate : m_chainstates) {
            if (chainstate && chainstate->m_assumeutxo != Assumeutxo::FAILED && !chainstate->m_target_utxohash) {
                chainstates.push_back(chainstate.get());
            }
        }
    }
    for (Chainstate* const chainstate : chainstates) {
        BlockValidationState state;
        if (!chainstate->ActivateBestChain(state, nullptr)) {
            LOCK(::cs_main);
            return util::Error{Untranslated(strprintf("%s Failed to connect best block (%s)", chainstate->ToString(), state.ToString()))};
        }
    }
    return {};
}
