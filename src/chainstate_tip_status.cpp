// What follows a tip change for the node as a whole: the one-way
// initial-block-download latch, the warning about a much heavier invalid
// chain, and the estimate of how much of the chain has been verified.

#include <validation.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/warning.h>
#include <logging.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {
/** An invalid chain must lead the tip by more than this many tip blocks of work to be reported. */
constexpr uint32_t FORK_WARNING_BLOCKS{6};
/** Within this distance of now, a block's progress is judged by how many headers still follow it. */
constexpr int64_t PROGRESS_NEAR_NOW_SECONDS{2 * 60 * 60};
} // namespace

void ChainstateManager::UpdateIBDStatus()
{
    AssertLockHeld(::cs_main);
    if (!m_in_initial_download.load(std::memory_order_relaxed)) return;
    if (m_blockman.m_importing || !m_blockman.m_blockfiles_indexed) return;
    const CBlockIndex* const tip{CurrentChainstate().m_chain.Tip()};
    if (!tip) return;
    if (tip->nChainWork < MinimumChainWork()) return;
    if (int64_t{tip->nTime} < GetTimeSeconds() - m_options.tip_age_limit.count()) return;
    LogInfo("Leaving InitialBlockDownload (latching to false)");
    m_in_initial_download.store(false, std::memory_order_relaxed);
}

void Chainstate::CheckForkWarningConditions()
{
    AssertLockHeld(::cs_main);
    // A background chainstate's tip lags by design; only the chain the node follows is compared.
    if (m_target_blockhash) return;
    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    const CBlockIndex* const invalid{m_chainman.m_most_work_invalid};
    if (!invalid) {
        notifications.warningUnset(kernel::KernelWarning::INVALID_CHAIN_AHEAD);
        return;
    }
    const CBlockIndex* const tip{m_chain.Tip()};
    Assert(tip);
    if (invalid->nChainWork > tip->nChainWork + GetBlockProof(tip->nBits) * FORK_WARNING_BLOCKS) {
        LogWarning("Found invalid chain more than 6 blocks longer than our best chain. This could be due to database "
                   "corruption or consensus incompatibility with peers.");
        notifications.warningSet(kernel::KernelWarning::INVALID_CHAIN_AHEAD,
                                 _("Warning: Found invalid chain more than 6 blocks longer than our best chain. This "
                                   "could be due to database corruption or consensus incompatibility with peers."));
    } else {
        notifications.warningUnset(kernel::KernelWarning::INVALID_CHAIN_AHEAD);
    }
}

double ChainstateManager::GuessVerificationProgress(const CBlockIndex* entry) const
{
    AssertLockHeld(::cs_main);
    if (!entry) return 0.0;
    if (!entry->HaveNumChainTxs()) {
        LogDebug(BCLog::VALIDATION, "Block %d has unset m_chain_tx_count. Unable to estimate verification progress.",
                 entry->nHeight);
        return 0.0;
    }
    const int64_t now{GetTimeSeconds()};
    int64_t end_of_chain{int64_t{entry->nTime}};
    if (m_best_header && std::abs(int64_t{entry->nTime} - now) <= PROGRESS_NEAR_NOW_SECONDS &&
        m_best_header->nHeight >= entry->nHeight) {
        end_of_chain = now - int64_t{m_best_header->nHeight - entry->nHeight} * GetConsensus().nTargetSpacing;
    }
    const ChainTxStats& stats{GetParams().TxStats()};
    const double done{static_cast<double>(entry->m_chain_tx_count)};
    const double total{entry->m_chain_tx_count > stats.tx_count
                           ? done + static_cast<double>(now - end_of_chain) * stats.tx_rate
                           : static_cast<double>(stats.tx_count) + static_cast<double>(now - stats.time) * stats.tx_rate};
    // A block or reference time ahead of the clock leaves nothing to estimate; it
    // must not turn into a negative or unbounded fraction.
    if (total <= done) return 1.0;
    return done / total;
}
