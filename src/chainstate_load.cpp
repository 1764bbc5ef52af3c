// Loading at start-up: the block tree with the best header and the most-work
// invalid entry it implies, and each chainstate's tip from its coins.

#include <validation.h>

#include <chain.h>
#include <logging.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/time.h>

#include <algorithm>
#include <vector>

bool ChainstateManager::LoadBlockTree()
{
    AssertLockHeld(::cs_main);
    // A pending reindex rebuilds the tree from the block files later.
    if (!m_blockman.m_blockfiles_indexed) return true;
    if (!m_blockman.LoadBlockIndexDB(CurrentChainstate().m_from_snapshot_blockhash)) return false;
    m_blockman.ScanAndUnlinkAlreadyPrunedFiles();

    std::vector<CBlockIndex*> sorted_by_height{m_blockman.GetAllBlockIndices()};
    std::sort(sorted_by_height.begin(), sorted_by_height.end(), node::CBlockIndexHeightOnlyComparator{});
    for (CBlockIndex* const pindex : sorted_by_height) {
        if (m_interrupt) return false;
        if (pindex->nStatus & BLOCK_FAILED_VALID) {
            if (!m_most_work_invalid || m_most_work_invalid->nChainWork < pindex->nChainWork) m_most_work_invalid = pindex;
            continue;
        }
        if (pindex->IsValid(BLOCK_VALID_TREE) &&
            (!m_best_header || node::CBlockIndexWorkComparator{}(m_best_header, pindex))) {
            m_best_header = pindex;
        }
    }
    return true;
}

bool Chainstate::LoadChainTip()
{
    AssertLockHeld(::cs_main);
    const CCoinsViewCache& coins_cache{CoinsTip()};
    Assert(!coins_cache.GetBestBlock().IsNull());
    const CBlockIndex* const tip{m_chain.Tip()};
    if (tip && tip->GetBlockHash() == coins_cache.GetBestBlock()) return true;

    CBlockIndex* const pindex{m_blockman.LookupBlockIndex(coins_cache.GetBestBlock())};
    if (!pindex) return false;
    m_chain.AssignTip(*pindex);
    m_chainman.UpdateIBDStatus();
    m_last_flushed_block = pindex;

    for (const auto& cs : m_chainman.m_chainstates) Assert(cs->setBlockIndexCandidates.empty());
    // The chain found on disk wins ties against any other candidate of equal work.
    for (CBlockIndex* entry{pindex}; entry; entry = entry->pprev) entry->nSequenceId = SEQ_ID_BEST_CHAIN_FROM_DISK;

    const double progress{m_chainman.GuessVerificationProgress(pindex)};
    LogInfo("Loaded best chain: hashBestChain=%s height=%d date=%s progress=%f", pindex->GetBlockHash().ToString(),
            m_chain.Height(), FormatISO8601DateTime(pindex->nTime), progress);
    if (!m_target_blockhash) {
        const SynchronizationState state{m_blockman.m_blockfiles_indexed ? SynchronizationState::SYNC_INITIAL_DOWNLOAD
                                                                         : SynchronizationState::SYNC_REINDEX};
        (void)m_chainman.GetNotifications().blockTip(state, *pindex, progress);
    }
    CheckForkWarningConditions();
    return true;
}

bool Chainstate::HasUncheckedWitnessBlocks() const
{
    AssertLockHeld(::cs_main);
    const int segwit_height{m_chainman.GetConsensus().nSegwitHeight};
    for (const CBlockIndex* entry{m_chain.Tip()}; entry && entry->nHeight >= segwit_height; entry = entry->pprev) {
        if (!(entry->nStatus & BLOCK_WITNESS_CHECKED)) return true;
    }
    return false;
}
