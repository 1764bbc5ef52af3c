// What the chainstate does when a block turns out invalid: mark it and every
// descendant failed, forget it as a candidate tip, move the best header off
// its chain, and report the invalid chain.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <util/check.h>
#include <util/time.h>

#include <cmath>

namespace {
double Log2Work(const CBlockIndex& entry) { return std::log(entry.nChainWork.getdouble()) / std::log(2.0); }
} // namespace

void Chainstate::InvalidBlockFound(CBlockIndex& entry, const BlockValidationState& state)
{
    AssertLockHeld(::cs_main);
    // A malleated block says nothing about the block its header names.
    if (state.GetResult() == BlockValidationOutcome::BLOCK_MALLEATED) return;
    entry.nStatus |= BLOCK_FAILED_VALID;
    m_blockman.m_dirty_blockindex.insert(&entry);
    setBlockIndexCandidates.erase(&entry);
    InvalidChainFound(entry);
}

void Chainstate::InvalidChainFound(CBlockIndex& entry)
{
    AssertLockHeld(::cs_main);
    CBlockIndex*& most_work_invalid{m_chainman.m_most_work_invalid};
    if (!most_work_invalid || entry.nChainWork > most_work_invalid->nChainWork) most_work_invalid = &entry;
    MarkDescendantsFailed(entry);
    const CBlockIndex* const best_header{m_chainman.m_best_header};
    if (best_header && best_header->GetAncestor(entry.nHeight) == &entry) m_chainman.RecomputeBestHeader();

    LogInfo("%s: invalid block=%s height=%d log2_work=%f date=%s", "InvalidChainFound", entry.GetBlockHash().ToString(),
            entry.nHeight, Log2Work(entry), FormatISO8601DateTime(entry.nTime));
    const CBlockIndex* const tip{m_chain.Tip()};
    Assert(tip);
    LogInfo("%s: current best=%s height=%d log2_work=%f date=%s", "InvalidChainFound", tip->GetBlockHash().ToString(),
            m_chain.Height(), Log2Work(*tip), FormatISO8601DateTime(tip->nTime));
    CheckForkWarningConditions();
}

void Chainstate::MarkDescendantsFailed(CBlockIndex& entry)
{
    AssertLockHeld(::cs_main);
    for (CBlockIndex* const other : m_blockman.GetAllBlockIndices()) {
        if (other != &entry && other->GetAncestor(entry.nHeight) == &entry) {
            other->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_blockindex.insert(other);
        }
    }
}
