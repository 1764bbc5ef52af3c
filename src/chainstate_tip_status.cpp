// What follows a tip change for the node as a whole: the one-way
// initial-block-download latch, the warning about a much heavier invalid
// chain, and the estimate of how much of the chain has been verified.

#include <validation.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/warning.h>
#include <logging.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {
/** An invalid chain must lead the tip by more than this many tip blocks of work to be reported. */
constexpr uint32_t FORK_WARNING_BLOCKS{6};
/** Within this distance of now, a block's progress is judged by how many headers still follow it. */
constexpr int64_t PROGRESS_NEAR_NOW_SECONDS{2 * 60 * 60};
/** A background chainstate reports its tip only at heights divisible by this. */
constexpr int BACKGROUND_TIP_LOG_INTERVAL{2000};

double Log2Work(const CBlockIndex& entry) { return std::log(entry.nChainWork.getdouble()) / std::log(2.0); }
} // namespace

void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex& tip,
                  const std::string& func_name, const std::string& prefix, const std::string& warning_messages,
                  bool background)
{
    AssertLockHeld(::cs_main);
    const double progress{background ? chainman.GetBackgroundVerificationProgress(tip)
                                     : chainman.GuessVerificationProgress(&tip)};
    // Exempt from the rate limit: a node catching up writes this line for every block.
    LogPrintLevel_(BCLog::ALL, BCLog::LogLevel::Info, /*rate_limited=*/false,
                   "%s%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f "
                   "cache=%.1fMiB(%utxo)%s\n",
                   prefix, func_name, tip.GetBlockHash().ToString(), tip.nHeight, tip.nVersion, Log2Work(tip),
                   tip.m_chain_tx_count, FormatISO8601DateTime(tip.nTime),
                   progress, coins_tip.DynamicMemoryUsage() * (1.0 / (1 << 20)), coins_tip.GetCacheSize(),
                   warning_messages.empty() ? std::string{} : " warning='" + warning_messages + "'");
}

void Chainstate::UpdateTip(const CBlockIndex& new_tip)
{
    AssertLockHeld(::cs_main);
    CCoinsViewCache& coins_tip{CoinsTip()};
    if (this != &m_chainman.CurrentChainstate()) {
        if (new_tip.nHeight % BACKGROUND_TIP_LOG_INTERVAL == 0) {
            UpdateTipLog(m_chainman, coins_tip, new_tip, "UpdateTip", "[background validation] ", "", /*background=*/true);
        }
        return;
    }
    // Template long polls watch this counter for a new tip.
    if (m_mempool != nullptr) m_mempool->AddTransactionsUpdated(1);
    std::vector<std::string> warning_messages;
    if (!m_chainman.IsInitialBlockDownload()) {
        std::vector<bilingual_str> active_rules;
        for (const auto& [bit, active] : m_chainman.m_deployment_cache.UnknownActivations(&new_tip, m_chainman.GetParams())) {
            bilingual_str warning{tinyformat::FormatTranslated("Unknown new rules activated (versionbit %i)", bit)};
            if (active) {
                active_rules.push_back(std::move(warning));
            } else {
                warning_messages.push_back(std::move(warning.original));
            }
        }
        // One warning names every active bit, so a later activation cannot hide an earlier one.
        if (!active_rules.empty()) {
            m_chainman.GetNotifications().warningSet(kernel::KernelWarning::UNKNOWN_RULES_ACTIVATED,
                                                     Join(active_rules, Untranslated(", ")));
        }
    }
    std::string joined;
    for (const std::string& message : warning_messages) joined += (joined.empty() ? "" : ", ") + message;
    UpdateTipLog(m_chainman, coins_tip, new_tip, "UpdateTip", "", joined, /*background=*/false);
}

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

double ChainstateManager::GetBackgroundVerificationProgress(const CBlockIndex& entry) const
{
    AssertLockHeld(::cs_main);
    Chainstate* const historical{Assert(HistoricalChainstate())};
    const CBlockIndex* const target{historical->TargetBlock()};
    if (entry.HaveNumChainTxs() && target->HaveNumChainTxs()) {
        return static_cast<double>(entry.m_chain_tx_count) / static_cast<double>(target->m_chain_tx_count);
    }
    LogDebug(BCLog::VALIDATION,
             "[background validation] Block %d has unset m_chain_tx_count. Unable to estimate verification progress.",
             entry.nHeight);
    return 0.0;
}
