// What an operator can do to the chain by hand: declare a block invalid
// although it passed validation, take that back, and let one of several
// equal-work tips win their tie.
//
// Invalidation rewinds the active chain one block at a time, releasing
// cs_main between blocks, and keeps the candidate set, the best header and the
// mempool consistent after each one.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/disconnected_transactions.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <validationinterface.h>

#include <climits>
#include <map>
#include <optional>

namespace {

/** Only the transactions of this many blocks disconnected by one invalidation return to the mempool. */
constexpr int MAX_READDED_DISCONNECTS{10};

/** Whether `entry` could become the tip: not failed, its transactions valid and its chain complete. */
bool UsableAsCandidate(const CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    return entry.IsValid(BLOCK_VALID_TRANSACTIONS) && entry.HaveNumChainTxs();
}

bool Descends(const CBlockIndex& entry, const CBlockIndex& ancestor)
{
    return entry.GetAncestor(ancestor.nHeight) == &ancestor;
}

} // namespace

bool Chainstate::DisconnectForInvalidation(BlockValidationState& state, int disconnected_count)
{
    AssertLockHeld(::cs_main);
    DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
    const bool disconnected{DisconnectTip(state, &disconnectpool)};
    // Deep rewinds bring back only the newest blocks' transactions: the pool must not fill with
    // what the next activation is likely to confirm again anyway.
    MaybeUpdateMempoolForReorg(disconnectpool, disconnected && disconnected_count < MAX_READDED_DISCONNECTS);
    return disconnected;
}

bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* entry)
{
    AssertLockNotHeld(::cs_main);
    Assert(entry);
    if (entry->nHeight == 0) return false;

    LOCK(m_activation_mutex);
    ChainstateManager& chainman{m_chainman};
    ValidationSignals* const signals{chainman.m_options.signals};

    // The branches that might take over as the tip, built once so that each disconnection only
    // visits the entries with at least the new tip's work. Equal work keeps insertion order.
    std::multimap<arith_uint256, CBlockIndex*> high_work;
    {
        LOCK(::cs_main);
        for (CBlockIndex* const other : m_blockman.GetAllBlockIndices()) {
            if (m_chain.Includes(other) || (other->nStatus & BLOCK_FAILED_VALID)) continue;
            if (entry->pprev && node::CBlockIndexWorkComparator{}(other, entry->pprev)) continue;
            high_work.emplace(other->nChainWork, other);
        }
    }

    CBlockIndex* to_mark_failed{entry};
    int disconnected_count{0};
    while (true) {
        if (static_cast<bool>(chainman.m_interrupt)) break;
        if (signals && signals->CallbacksPending() > VALIDATION_QUEUE_BACKLOG_LIMIT) {
            signals->SyncWithValidationInterfaceQueue();
        }

        LOCK(::cs_main);
        // Mempool readers must not see the pool between the disconnection and its update.
        CTxMemPool* const mempool{m_mempool};
        std::optional<UniqueLock<RecursiveMutex>> mempool_lock;
        if (mempool) mempool_lock.emplace(mempool->cs_mempool, "cs_mempool", __FILE__, __LINE__);
        if (!m_chain.Includes(entry)) break;

        CBlockIndex* const disconnected{m_chain.Tip()};
        if (!DisconnectForInvalidation(state, disconnected_count)) return false;
        ++disconnected_count;
        CBlockIndex* const new_tip{m_chain.Tip()};
        Assert(disconnected->pprev == new_tip);

        disconnected->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_blockindex.insert(disconnected);
        setBlockIndexCandidates.erase(disconnected);
        setBlockIndexCandidates.insert(new_tip);

        bool recompute_best_header{false};
        if (chainman.m_best_header && Descends(*chainman.m_best_header, *disconnected)) {
            chainman.m_best_header = new_tip;
            recompute_best_header = true;
        }

        for (auto it{high_work.lower_bound(new_tip->nChainWork)}; it != high_work.end();) {
            CBlockIndex* const other{it->second};
            if (Descends(*other, *disconnected)) {
                other->nStatus |= BLOCK_FAILED_VALID;
                m_blockman.m_dirty_blockindex.insert(other);
                it = high_work.erase(it);
                continue;
            }
            if (UsableAsCandidate(*other)) OfferCandidate(other);
            if (recompute_best_header && other->nChainWork > chainman.m_best_header->nChainWork) {
                chainman.m_best_header = other;
            }
            ++it;
        }
        to_mark_failed = disconnected;
    }

    {
        LOCK(::cs_main);
        chainman.CheckBlockTreeConsistency();
        // Interrupted before the entry itself left the chain: the caller must try again.
        if (m_chain.Includes(to_mark_failed)) return false;
        if (disconnected_count == 0) {
            if (!(to_mark_failed->nStatus & BLOCK_FAILED_VALID)) {
                to_mark_failed->nStatus |= BLOCK_FAILED_VALID;
                m_blockman.m_dirty_blockindex.insert(to_mark_failed);
            }
            setBlockIndexCandidates.erase(to_mark_failed);
        }
        // Also covers blocks that arrived while cs_main was released between disconnections.
        for (CBlockIndex* const other : m_blockman.GetAllBlockIndices()) {
            if (UsableAsCandidate(*other)) OfferCandidate(other);
        }
        InvalidChainFound(*to_mark_failed);
    }

    if (disconnected_count > 0) {
        // Announced even when the activation that follows moves the tip again.
        const CBlockIndex* const new_tip{to_mark_failed->pprev};
        const double progress{WITH_LOCK(::cs_main, return chainman.GuessVerificationProgress(new_tip))};
        const bool initial_download{chainman.IsInitialBlockDownload()};
        (void)chainman.GetNotifications().blockTip(chainman.GetSynchronizationState(initial_download), *new_tip, progress);
        if (signals) {
            const CBlockIndex* const tip{WITH_LOCK(::cs_main, return m_chain.Tip())};
            signals->ActiveTipChange(*Assert(tip), chainman.IsInitialBlockDownload());
        }
    }
    return true;
}

void Chainstate::ResetBlockFailureFlags(CBlockIndex* entry)
{
    AssertLockHeld(::cs_main);
    CBlockIndex*& most_work_invalid{m_chainman.m_most_work_invalid};
    for (CBlockIndex* const other : m_blockman.GetAllBlockIndices()) {
        if (!(other->nStatus & BLOCK_FAILED_VALID)) continue;
        // Only the entry's own chain: failed blocks on other branches keep their mark.
        if (!Descends(*other, *entry) && !Descends(*entry, *other)) continue;
        other->nStatus &= ~BLOCK_FAILED_VALID;
        m_blockman.m_dirty_blockindex.insert(other);
        if (UsableAsCandidate(*other)) OfferCandidate(other);
        if (other == most_work_invalid) most_work_invalid = nullptr;
    }
}

bool Chainstate::MakeBlockPrecious(BlockValidationState& state, CBlockIndex* entry)
{
    AssertLockNotHeld(::cs_main);
    {
        LOCK(::cs_main);
        const CBlockIndex* const tip{Assert(m_chain.Tip())};
        if (entry->nChainWork < tip->nChainWork) return true;

        // The ids handed out only need to beat each other while the tip's work stays the same.
        if (tip->nChainWork > m_chainman.m_last_precious_chain_work) m_chainman.m_precious_sequence_id = -1;
        m_chainman.m_last_precious_chain_work = tip->nChainWork;

        // The sequence id is part of the candidate set's order: take the entry out before changing it.
        setBlockIndexCandidates.erase(entry);
        entry->nSequenceId = m_chainman.m_precious_sequence_id;
        if (m_chainman.m_precious_sequence_id > INT32_MIN) --m_chainman.m_precious_sequence_id;

        if (UsableAsCandidate(*entry)) {
            setBlockIndexCandidates.insert(entry);
            PruneCandidatesBelowTip();
        }
    }
    return ActivateBestChain(state, nullptr);
}
