// Header acceptance: headers enter the block tree once they fit a known, valid
// parent, pass the contextual checks and proof of work, and the caller vouches
// for the work of their chain; the best header is kept and announced.

#include <validation.h>

#include <block_checks.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <pow.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>

namespace {

/** Estimated share of the chain that `height` covers when its header is dated `time_ns` (both nanoseconds). */
double SyncProgressPercent(int64_t height, std::chrono::nanoseconds header_time, const Consensus::Params& params)
{
    const std::chrono::nanoseconds age{NodeClockNow().time_since_epoch() - header_time};
    const int64_t blocks_left{std::max<int64_t>(0, age / std::chrono::nanoseconds{std::chrono::seconds{params.nTargetSpacing}})};
    return 100.0 * height / (height + blocks_left);
}

} // namespace

SynchronizationState ChainstateManager::GetSynchronizationState(bool initial_download) const
{
    if (!initial_download) return SynchronizationState::SYNC_COMPLETE;
    return m_blockman.m_blockfiles_indexed ? SynchronizationState::SYNC_INITIAL_DOWNLOAD : SynchronizationState::SYNC_REINDEX;
}

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& header, BlockValidationState& state, CBlockIndex** entry,
                                          bool min_pow_checked)
{
    AssertLockHeld(::cs_main);
    const uint256 hash{header.GetHash()};
    if (hash != GetConsensus().hashGenesisBlock) {
        if (CBlockIndex* known{m_blockman.LookupBlockIndex(hash)}) {
            if (entry) *entry = known;
            if (known->nStatus & BLOCK_FAILED_VALID) {
                LogDebug(BCLog::VALIDATION, "%s: block %s is marked invalid\n", "AcceptBlockHeader", hash.ToString());
                return state.Invalid(BlockValidationOutcome::BLOCK_KNOWN_INVALID, "duplicate-invalid",
                                     strprintf("block %s was previously marked invalid", hash.ToString()));
            }
            return true;
        }

        const CBlockIndex* parent{m_blockman.LookupBlockIndex(header.hashPrevBlock)};
        if (!parent) {
            LogDebug(BCLog::VALIDATION, "header %s has prev block not found: %s\n", hash.ToString(), header.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationOutcome::BLOCK_PREV_UNKNOWN, "prev-blk-not-found");
        }
        if (parent->nStatus & BLOCK_FAILED_VALID) {
            LogDebug(BCLog::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToString(), header.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationOutcome::BLOCK_BAD_PARENT, "bad-prevblk");
        }
        // The contextual check comes first, so the costly proof-of-work hash runs only
        // for a header that already fits its parent.
        if (!ContextualCheckBlockHeader(header, state, GetConsensus(), parent)) {
            LogDebug(BCLog::VALIDATION, "%s: Consensus::ContextualCheckBlockHeader: %s, %s\n", "AcceptBlockHeader",
                     hash.ToString(), state.ToString());
            return false;
        }
        if (!CheckBlockHeader(header, state, GetConsensus(), /*check_pow=*/true)) {
            LogDebug(BCLog::VALIDATION, "%s: Consensus::CheckBlockHeader: %s, %s\n", "AcceptBlockHeader", hash.ToString(),
                     state.ToString());
            return false;
        }
    }
    if (!min_pow_checked) {
        LogDebug(BCLog::VALIDATION, "%s: not adding new block header %s, missing anti-dos proof-of-work validation\n",
                 "AcceptBlockHeader", hash.ToString());
        return state.Invalid(BlockValidationOutcome::BLOCK_INSUFFICIENT_WORK, "too-little-chainwork");
    }
    CBlockIndex* added{m_blockman.AddToBlockIndex(header, m_best_header)};
    if (entry) *entry = added;
    return true;
}

bool ChainstateManager::ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked,
                                               BlockValidationState& state, const CBlockIndex** last)
{
    AssertLockNotHeld(::cs_main);
    {
        LOCK(::cs_main);
        for (const CBlockHeader& header : headers) {
            CBlockIndex* entry{nullptr};
            const bool accepted{AcceptBlockHeader(header, state, &entry, min_pow_checked)};
            CheckBlockTreeConsistency();
            if (!accepted) return false;
            if (last) *last = entry;
        }
    }
    if (AnnounceHeaderTip(*this) && IsInitialBlockDownload() && last && *last) {
        const CBlockIndex& entry{**last};
        LogInfo("Synchronizing blockheaders, height: %d (~%.2f%%)\n", entry.nHeight,
                SyncProgressPercent(entry.nHeight, std::chrono::seconds{entry.nTime}, GetConsensus()));
    }
    return true;
}

bool AnnounceHeaderTip(ChainstateManager& chainman)
{
    const CBlockIndex* header;
    bool initial_download;
    {
        LOCK(::cs_main);
        if (chainman.m_best_header == chainman.m_last_announced_header) return false;
        initial_download = chainman.IsInitialBlockDownload();
        header = chainman.m_last_announced_header = chainman.m_best_header;
    }
    chainman.GetNotifications().headerTip(chainman.GetSynchronizationState(initial_download), header->nHeight,
                                          header->nTime, /*presync=*/false);
    return true;
}

void ChainstateManager::ReportHeadersPresync(int64_t height, int64_t timestamp)
{
    AssertLockNotHeld(::cs_main);
    bool initial_download;
    {
        LOCK(::cs_main);
        const arith_uint256 best_work{m_best_header ? m_best_header->nChainWork : arith_uint256{0}};
        if (best_work >= UintToArith256(GetConsensus().nMinimumChainWork)) return;
        const auto now{MockableSteadyClockNow()};
        if (now < m_last_presync_report + std::chrono::milliseconds{250}) return;
        m_last_presync_report = now;
        initial_download = IsInitialBlockDownload();
    }
    GetNotifications().headerTip(GetSynchronizationState(initial_download), height, timestamp, /*presync=*/true);
    if (initial_download) {
        LogInfo("Pre-synchronizing blockheaders, height: %d (~%.2f%%)\n", height,
                SyncProgressPercent(height, std::chrono::seconds{timestamp}, GetConsensus()));
    }
}

std::optional<int> ChainstateManager::HeaderLeadOverTip() const
{
    LOCK(::cs_main);
    const CBlockIndex* tip{ActiveTip()};
    if (!tip || !m_best_header || m_best_header->nChainWork <= tip->nChainWork) return std::nullopt;
    if (m_best_header->GetAncestor(tip->nHeight) != tip) return std::nullopt;
    return m_best_header->nHeight - tip->nHeight;
}

void ChainstateManager::RecomputeBestHeader()
{
    AssertLockHeld(::cs_main);
    m_best_header = Assert(ActiveTip());
    for (CBlockIndex* entry : m_blockman.GetAllBlockIndices()) {
        if (!(entry->nStatus & BLOCK_FAILED_VALID) && m_best_header->nChainWork < entry->nChainWork) m_best_header = entry;
    }
}

bool AllHeadersPassProofOfWork(std::span<const CBlockHeader> headers, const Consensus::Params& params)
{
    return std::all_of(headers.begin(), headers.end(),
                       [&](const CBlockHeader& header) { return CheckProofOfWork(header, params); });
}

arith_uint256 SumHeadersWork(std::span<const CBlockHeader> headers)
{
    arith_uint256 work{0};
    for (const CBlockHeader& header : headers) work += GetBlockProof(header.nBits);
    return work;
}
