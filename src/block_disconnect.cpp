// Block disconnection: undoing a connected block on a coins view from its undo
// record, the inverse of block connection.

#include <validation.h>

#include <logging.h>
#include <undo.h>
#include <util/check.h>

DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& outpoint)
{
    const bool unclean{view.HaveCoin(outpoint)};
    if (undo.nHeight == 0) {
        // Old undo records left out height and coinbase flag when another output of
        // the transaction was still unspent: that output carries them.
        const Coin& sibling{AccessByTxid(view, outpoint.hash)};
        if (sibling.IsSpent()) return DisconnectResult::DISCONNECT_FAILED;
        undo.nHeight = sibling.nHeight;
        undo.fCoinBase = sibling.fCoinBase;
    }
    view.AddCoin(outpoint, std::move(undo), /*possible_overwrite=*/unclean);
    return unclean ? DisconnectResult::DISCONNECT_UNCLEAN : DisconnectResult::DISCONNECT_OK;
}

DisconnectResult Chainstate::DisconnectBlock(const CBlock& block, const CBlockIndex& entry, CCoinsViewCache& view)
{
    AssertLockHeld(::cs_main);
    bool clean{true};

    CBlockUndo block_undo;
    if (!m_blockman.ReadBlockUndo(block_undo, entry)) {
        LogError("DisconnectBlock(): failure reading undo data\n");
        return DisconnectResult::DISCONNECT_FAILED;
    }
    if (block_undo.vtxundo.size() + 1 != block.vtx.size()) {
        LogError("DisconnectBlock(): block and undo data inconsistent\n");
        return DisconnectResult::DISCONNECT_FAILED;
    }

    const bool duplicate_coinbase{IsUnspendableDuplicateCoinbase(entry.GetBlockHash(), entry.nHeight)};
    for (size_t i{block.vtx.size()}; i-- > 0;) {
        const CTransaction& tx{*block.vtx[i]};
        const Txid& txid{tx.GetHash()};
        const bool is_coinbase{tx.IsCoinBase()};

        for (uint32_t o{0}; o < tx.vout.size(); ++o) {
            if (tx.vout[o].scriptPubKey.IsUnspendable()) continue;
            Coin created;
            const bool was_unspent{view.SpendCoin(COutPoint{txid, o}, &created)};
            const bool matches{was_unspent && created.out == tx.vout[o] &&
                               created.nHeight == static_cast<uint32_t>(entry.nHeight) && created.fCoinBase == is_coinbase};
            if (!matches && !(is_coinbase && duplicate_coinbase)) clean = false;
        }
        if (i == 0) break;

        CTxUndo& tx_undo{block_undo.vtxundo[i - 1]};
        if (tx_undo.vprevout.size() != tx.vin.size()) {
            LogError("DisconnectBlock(): transaction and undo data inconsistent\n");
            return DisconnectResult::DISCONNECT_FAILED;
        }
        for (size_t j{tx.vin.size()}; j-- > 0;) {
            switch (RestoreSpentCoin(std::move(tx_undo.vprevout[j]), view, tx.vin[j].prevout)) {
            case DisconnectResult::DISCONNECT_FAILED: return DisconnectResult::DISCONNECT_FAILED;
            case DisconnectResult::DISCONNECT_UNCLEAN: clean = false; break;
            case DisconnectResult::DISCONNECT_OK: break;
            }
        }
    }

    view.SetBestBlock(Assert(entry.pprev)->GetBlockHash());
    return clean ? DisconnectResult::DISCONNECT_OK : DisconnectResult::DISCONNECT_UNCLEAN;
}
