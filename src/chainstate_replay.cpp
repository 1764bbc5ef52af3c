// Block replay: a write-down of the coins cache is not atomic, so a crash in the
// middle leaves a database holding part of the old state and part of the new
// one, marked by its head-blocks record. Replay brings it to the new best block
// by undoing the old branch down to the fork and re-applying the new branch.
// Re-applying is safe on coins that already have a block's effects: writing and
// deleting a coin are idempotent.

#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <logging.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/translation.h>

#include <vector>

bool Chainstate::RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs)
{
    AssertLockHeld(::cs_main);
    CBlock block;
    if (!m_blockman.ReadBlock(block, *pindex)) {
        LogError("ReplayBlock(): ReadBlock failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
        return false;
    }
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            for (const CTxIn& txin : tx->vin) inputs.SpendCoin(txin.prevout);
        }
        // Any of the outputs may already be in the database from the interrupted write.
        AddCoins(inputs, *tx, pindex->nHeight, /*check_for_overwrite=*/true);
    }
    return true;
}

bool Chainstate::ReplayBlocks()
{
    LOCK(::cs_main);
    CCoinsView& db{CoinsDB()};
    CCoinsViewCache cache{&db};

    const std::vector<uint256> hashHeads{db.GetHeadBlocks()};
    if (hashHeads.empty()) return true;
    if (hashHeads.size() != 2) {
        LogError("ReplayBlocks(): unknown inconsistent state\n");
        return false;
    }

    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    notifications.progress(_("Replaying blocks…"), 0, false);
    LogInfo("Replaying blocks");

    const CBlockIndex* const pindexNew{m_blockman.LookupBlockIndex(hashHeads[0])};
    if (!pindexNew) {
        LogError("ReplayBlocks(): reorganization to unknown block requested\n");
        return false;
    }

    int nForkHeight{0};
    if (!hashHeads[1].IsNull()) {
        const CBlockIndex* const pindexOld{m_blockman.LookupBlockIndex(hashHeads[1])};
        if (!pindexOld) {
            LogError("ReplayBlocks(): reorganization from unknown block requested\n");
            return false;
        }
        const CBlockIndex* const pindexFork{LastCommonAncestor(pindexOld, pindexNew)};
        Assert(pindexFork != nullptr);
        nForkHeight = pindexFork->nHeight;

        if (pindexOld != pindexFork) {
            LogInfo("Rolling back from %s (%i to %i)", pindexOld->GetBlockHash().ToString(), pindexOld->nHeight, nForkHeight);
            for (const CBlockIndex* pindex{pindexOld}; pindex != pindexFork; pindex = pindex->pprev) {
                // Genesis is never undone: its coinbase never entered the coins.
                if (pindex->nHeight == 0) continue;
                CBlock block;
                if (!m_blockman.ReadBlock(block, *pindex)) {
                    LogError("RollbackBlock(): ReadBlock() failed at %d, hash=%s\n", pindex->nHeight,
                             pindex->GetBlockHash().ToString());
                    return false;
                }
                if (pindex->nHeight % 10'000 == 0) {
                    LogInfo("Rolling back %s (%i)", pindex->GetBlockHash().ToString(), pindex->nHeight);
                }
                // An unclean undo means the block's effects were only partly on disk; undoing
                // them still gives the state without the block.
                if (DisconnectBlock(block, *pindex, cache) == DisconnectResult::DISCONNECT_FAILED) {
                    LogError("RollbackBlock(): DisconnectBlock failed at %d, hash=%s\n", pindex->nHeight,
                             pindex->GetBlockHash().ToString());
                    return false;
                }
            }
            LogInfo("Rolled back to %s", pindexFork->GetBlockHash().ToString());
        }
    }

    if (nForkHeight < pindexNew->nHeight) {
        LogInfo("Rolling forward to %s (%i to %i)", pindexNew->GetBlockHash().ToString(), nForkHeight, pindexNew->nHeight);
        for (int nHeight{nForkHeight + 1}; nHeight <= pindexNew->nHeight; ++nHeight) {
            const CBlockIndex* const pindex{Assert(pindexNew->GetAncestor(nHeight))};
            if (nHeight % 10'000 == 0) LogInfo("Rolling forward %s (%i)", pindex->GetBlockHash().ToString(), nHeight);
            notifications.progress(_("Replaying blocks…"),
                                   static_cast<int>((nHeight - nForkHeight) * 100.0 / (pindexNew->nHeight - nForkHeight)),
                                   false);
            if (!RollforwardBlock(pindex, cache)) return false;
        }
        LogInfo("Rolled forward to %s", pindexNew->GetBlockHash().ToString());
    }

    // One write replaces the head-blocks record by the new best block.
    cache.SetBestBlock(pindexNew->GetBlockHash());
    cache.Flush(/*reallocate=*/false);
    notifications.progress(bilingual_str{}, 100, false);
    return true;
}
