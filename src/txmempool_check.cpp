// The pool's exhaustive consistency check: totals, the spent-outpoint index,
// parents and children, the mining order and its diagram, and the validity
// of every transaction's inputs against the chain's coins plus the pool.
#include <txmempool.h>

#include <coins.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <logging.h>
#include <random.h>
#include <util/check.h>
#include <util/overflow.h>

#include <algorithm>
#include <limits>
#include <map>

void CTxMemPool::check(const CCoinsViewCache& active_coins_tip, int64_t spendheight)
{
    if (m_opts.check_interval == 0) return;
    if (FastRandomContext{}.NextBelow(static_cast<uint64_t>(m_opts.check_interval)) != 0) return;

    LOCK(cs_mempool);
    LogDebug(BCLog::MEMPOOL, "Checking mempool with %u transactions and %u inputs\n", mapTx.size(), mapNextTx.size());
    Assert(!m_txgraph->IsOversized(TxGraph::Level::MAIN));
    m_txgraph->CheckInvariants();

    // Only read through: the duplicate keeps every change to itself.
    CCoinsViewCache mempoolDuplicate{const_cast<CCoinsViewCache*>(&active_coins_tip)};
    const std::vector<txiter> score_with_topo{GetEntriesInMainOrder()};
    const std::vector<MempoolDiagramPoint> diagram{BuildFeerateDiagram()};
    Assert(diagram.size() <= score_with_topo.size() + 1);
    Assert(diagram.size() >= 1);

    uint64_t checkTotal{0};
    int64_t check_total_adjusted_weight{0};
    CAmount check_total_fee{0};
    // The diagram sums the fees the graph holds (clamped) exactly, then saturates; so does this.
    __int128 exact_modified_fee{0};
    int64_t check_total_modified_fee{0};
    uint64_t innerUsage{0};
    auto diagram_iter{diagram.cbegin()};
    const auto pass_reached_point = [&] {
        if (diagram_iter != diagram.cend() && diagram_iter->fee == check_total_modified_fee &&
            diagram_iter->size == check_total_adjusted_weight) {
            ++diagram_iter;
        }
    };
    const auto comp = [](const txiter& a, const CTxMemPoolEntry& b) { return a->GetTx().GetHash() == b.GetTx().GetHash(); };

    std::map<const CBlockIndex*, size_t> lock_point_blocks;
    std::optional<txiter> last_iter;
    for (const txiter& it : score_with_topo) {
        if (const CBlockIndex* block{it->GetLockPoints().max_input_block}) ++lock_point_blocks[block];
        Assert(diagram_iter != diagram.cend());
        Assert(diagram_iter->size >= check_total_adjusted_weight);
        pass_reached_point();

        checkTotal += it->GetTxSize();
        check_total_adjusted_weight += it->GetSigopAdjustedWeight();
        check_total_fee += it->GetFee();
        exact_modified_fee += ClampToGraphFee(it->GetModifiedFee());
        check_total_modified_fee = SaturateToInt64(exact_modified_fee);
        innerUsage += it->DynamicMemoryUsage();
        if (last_iter) Assert(m_txgraph->CompareMainOrder(**last_iter, *it) < 0);
        last_iter = it;

        const CTransaction& tx{it->GetTx()};
        EntrySet setParentCheck;
        for (const CTxIn& txin : tx.vin) {
            if (const auto parent{GetIter(txin.prevout.hash)}) {
                const CTransaction& tx2{(*parent)->GetTx()};
                Assert(tx2.vout.size() > txin.prevout.n && !tx2.vout[txin.prevout.n].IsNull());
                setParentCheck.insert(*parent);
            }
            Assert(mempoolDuplicate.HaveCoin(txin.prevout));
            const auto it3{mapNextTx.find(&txin.prevout)};
            Assert(it3 != mapNextTx.end());
            Assert(it3->first == &txin.prevout);
            Assert(&it3->second->GetTx() == &tx);
        }
        const EntryRefs setParentsStored{GetParents(*it)};
        Assert(setParentCheck.size() == setParentsStored.size());
        Assert(std::equal(setParentCheck.begin(), setParentCheck.end(), setParentsStored.begin(), comp));

        EntrySet setChildrenCheck;
        const COutPoint first_output{tx.GetHash(), 0};
        for (auto iter{mapNextTx.lower_bound(&first_output)}; iter != mapNextTx.end() && iter->first->hash == tx.GetHash(); ++iter) {
            const auto childit{mapTx.find(iter->second->GetTx().GetHash())};
            Assert(childit != mapTx.end());
            setChildrenCheck.insert(childit);
        }
        const EntryRefs setChildrenStored{GetChildren(*it)};
        Assert(setChildrenCheck.size() == setChildrenStored.size());
        Assert(std::equal(setChildrenCheck.begin(), setChildrenCheck.end(), setChildrenStored.begin(), comp));

        Assert(!tx.IsCoinBase());
        TxValidationState dummy_state;
        CAmount txfee{0};
        Assert(Consensus::CheckTxInputs(tx, dummy_state, mempoolDuplicate, spendheight, txfee));
        for (const CTxIn& txin : tx.vin) mempoolDuplicate.SpendCoin(txin.prevout);
        AddCoins(mempoolDuplicate, tx, std::numeric_limits<int32_t>::max());
    }
    pass_reached_point();

    for (const auto& [outpoint, entry] : mapNextTx) {
        const auto it2{mapTx.find(entry->GetTx().GetHash())};
        Assert(it2 != mapTx.end());
    }

    Assert(diagram_iter == diagram.cend());
    Assert(totalTxSize == checkTotal);
    Assert(m_total_fee == check_total_fee);
    Assert(diagram.back().fee == check_total_modified_fee);
    Assert(diagram.back().size == check_total_adjusted_weight);
    Assert(innerUsage == cachedInnerUsage);
    Assert(lock_point_blocks == m_lock_point_blocks);
}
