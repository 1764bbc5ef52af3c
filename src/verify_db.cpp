#include <verify_db.h>

#include <block_checks.h>
#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <undo.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>

namespace {

/** A share of the whole run in percent, kept within 1..99 until the verifier ends. */
int ClampedPercentage(double percent) { return std::clamp(static_cast<int>(percent), 1, 99); }

} // namespace

CVerifyDB::CVerifyDB(kernel::Notifications& notifications) : m_notifications{notifications}
{
    m_notifications.progress(_("Verifying blocks…"), 0, false);
}

CVerifyDB::~CVerifyDB() { m_notifications.progress(bilingual_str{}, 100, false); }

VerifyDBResult CVerifyDB::VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params,
                                   CCoinsView& coinsview, int nCheckLevel, int nCheckDepth)
{
    AssertLockHeld(::cs_main);
    const CChain& chain{chainstate.m_chain};
    if (chain.Tip() == nullptr || chain.Tip()->pprev == nullptr) return VerifyDBResult::VERIFY_OK;

    const int height{chain.Height()};
    if (nCheckDepth <= 0 || nCheckDepth > height) nCheckDepth = height;
    nCheckLevel = std::clamp(nCheckLevel, 0, 4);
    LogInfo("Verifying last %i blocks at level %i", nCheckDepth, nCheckLevel);

    CCoinsViewCache coins{&coinsview};
    CBlockIndex* pindex;
    const CBlockIndex* pindexFailure{nullptr};
    int nGoodTransactions{0};
    int reportDone{0};
    bool skipped_no_block_data{false};
    bool skipped_l3_checks{false};
    const bool is_snapshot_cs{chainstate.m_from_snapshot_blockhash.has_value()};
    // Progress over the backward walk; level 4 keeps the second half for the forward walk.
    const auto report{[&](int percentageDone) {
        if (reportDone < percentageDone / 10) {
            LogInfo("Verification progress: %d%%", percentageDone);
            reportDone = percentageDone / 10;
        }
        m_notifications.progress(_("Verifying blocks…"), percentageDone, false);
    }};
    LogInfo("Verification progress: 0%%");

    for (pindex = chain.Tip(); pindex && pindex->pprev; pindex = pindex->pprev) {
        report(ClampedPercentage(static_cast<double>(height - pindex->nHeight) / nCheckDepth * (nCheckLevel >= 4 ? 50 : 100)));
        if (pindex->nHeight <= height - nCheckDepth) break;
        if ((chainstate.m_blockman.IsPruneMode() || is_snapshot_cs) && !(pindex->nStatus & BLOCK_HAVE_DATA)) {
            LogInfo("Block verification stopping at height %d (no data). This could be due to pruning or use of an "
                    "assumeutxo snapshot.",
                    pindex->nHeight);
            skipped_no_block_data = true;
            break;
        }
        CBlock block;
        if (!chainstate.m_blockman.ReadBlock(block, *pindex)) {
            LogError("Verification error: ReadBlock failed at %d, hash=%s", pindex->nHeight, pindex->GetBlockHash().ToString());
            return VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB;
        }
        BlockValidationState state;
        if (nCheckLevel >= 1 && !CheckBlock(block, state, consensus_params)) {
            LogError("Verification error: found bad block at %d, hash=%s (%s)", pindex->nHeight,
                     pindex->GetBlockHash().ToString(), state.ToString());
            return VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB;
        }
        if (nCheckLevel >= 2 && !pindex->GetUndoPosition().IsNull()) {
            CBlockUndo undo;
            if (!chainstate.m_blockman.ReadBlockUndo(undo, *pindex)) {
                LogError("Verification error: found bad undo data at %d, hash=%s", pindex->nHeight,
                         pindex->GetBlockHash().ToString());
                return VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB;
            }
        }
        if (nCheckLevel >= 3) {
            // Every undone coin stays in memory: bound that by the chainstate's cache budget.
            const size_t curr_coins_usage{coins.DynamicMemoryUsage() + chainstate.CoinsTip().DynamicMemoryUsage()};
            if (curr_coins_usage > chainstate.m_coinstip_cache_bytes) {
                skipped_l3_checks = true;
            } else {
                Assert(coins.GetBestBlock() == pindex->GetBlockHash());
                switch (chainstate.DisconnectBlock(block, *pindex, coins)) {
                case DisconnectResult::DISCONNECT_FAILED:
                    LogError("Verification error: irrecoverable inconsistency in block data at %d, hash=%s",
                             pindex->nHeight, pindex->GetBlockHash().ToString());
                    return VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB;
                case DisconnectResult::DISCONNECT_UNCLEAN:
                    nGoodTransactions = 0;
                    pindexFailure = pindex;
                    break;
                case DisconnectResult::DISCONNECT_OK:
                    nGoodTransactions += block.vtx.size();
                    break;
                }
            }
        }
        if (chainstate.m_chainman.m_interrupt) return VerifyDBResult::VERIFY_INTERRUPTED;
    }

    if (pindexFailure) {
        LogError("Verification error: coin database inconsistencies found (last %i blocks, %i good transactions before that)",
                 height - pindexFailure->nHeight + 1, nGoodTransactions);
        return VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB;
    }
    if (skipped_l3_checks) {
        LogWarning("Skipped verification of level >=3 (insufficient database cache size). Consider increasing -dbcache.");
    }

    const int block_count{height - pindex->nHeight};
    if (nCheckLevel >= 4 && !skipped_l3_checks) {
        while (pindex != chain.Tip()) {
            report(ClampedPercentage(100 - static_cast<double>(height - pindex->nHeight) / nCheckDepth * 50));
            pindex = chain.Successor(pindex);
            CBlock block;
            if (!chainstate.m_blockman.ReadBlock(block, *pindex)) {
                LogError("Verification error: ReadBlock failed at %d, hash=%s", pindex->nHeight,
                         pindex->GetBlockHash().ToString());
                return VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB;
            }
            BlockValidationState state;
            if (!chainstate.ConnectBlock(block, state, pindex, coins)) {
                LogError("Verification error: found unconnectable block at %d, hash=%s (%s)", pindex->nHeight,
                         pindex->GetBlockHash().ToString(), state.ToString());
                return VerifyDBResult::VERIFY_CORRUPTED_BLOCK_DB;
            }
            if (chainstate.m_chainman.m_interrupt) return VerifyDBResult::VERIFY_INTERRUPTED;
        }
    }

    LogInfo("Verification: checked last %i blocks at level %i", block_count, nCheckLevel);
    if (skipped_l3_checks) return VerifyDBResult::VERIFY_SKIPPED_LEVEL3;
    if (nCheckLevel >= 3) LogInfo("Verification: no coin database inconsistencies (%i transactions)", nGoodTransactions);
    return skipped_no_block_data ? VerifyDBResult::VERIFY_SKIPPED_MISSING_BLOCKS : VerifyDBResult::VERIFY_OK;
}
