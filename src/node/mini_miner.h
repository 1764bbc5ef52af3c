// The mini-miner: how much extra fee a transaction spending unconfirmed
// outputs must pay so that those outputs' unconfirmed ancestors get mined
// with it at a target fee rate.
//
// It copies the clusters of the transactions that created the requested
// outputs into a private model, then simulates block building the classic
// way: repeatedly take the transaction whose ancestor set scores best, mine
// it with all its ancestors and lower the ancestor totals of their
// descendants, until the best set falls below the target. Whatever was not
// mined must be paid for by the spender.
//
// Thread-safety: only the pool constructor reads the mempool, holding its
// lock for the whole copy; afterwards an object works on its own data. An
// object answers one question on one thread and is then dropped.
#ifndef QUENTA_NODE_MINI_MINER_H
#define QUENTA_NODE_MINI_MINER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

class CTxMemPool;

namespace node {

/** One transaction of the model, with the totals of itself and its ancestors not mined yet. */
struct MiniMinerEntry {
    CTransactionRef tx;
    int64_t vsize{0};
    int64_t ancestor_vsize{0};
    /** Modified by prioritisation, as every fee here. */
    CAmount fee{0};
    CAmount ancestor_fee{0};
};

class MiniMiner
{
public:
    /**
     * A model of the clusters of the pool transactions that created `outpoints`, without the
     * transactions that spend any of them (and their descendants): the caller replaces those.
     * Takes the pool's lock. Clusters of more than 500 transactions together leave a model that
     * answers no bump-fee question.
     */
    MiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints);
    /**
     * A model of the given entries; `descendant_sets` names, for every entry, the txids of
     * its descendants including itself. A missing or empty set, or a descendant without an
     * entry, leaves a model that answers no bump-fee question.
     */
    MiniMiner(const std::vector<MiniMinerEntry>& entries, const std::map<Txid, std::set<Txid>>& descendant_sets);
    /** The entry list and descendant lists point into the entries, so a copy would point into the original. */
    MiniMiner(const MiniMiner&) = delete;
    MiniMiner& operator=(const MiniMiner&) = delete;

    /**
     * Per requested outpoint, the fee a spender must add so that the output's creator and its
     * unmined ancestors reach `target`: 0 for outputs confirmed, unknown to the pool, created by
     * a replaced transaction or mined by the simulation. Empty when the model could not be built
     * or a calculation already ran on this object.
     */
    std::map<COutPoint, CAmount> BumpFeesPerOutpoint(const CFeeRate& target);

    /**
     * The fee that brings the requested creators not mined at `target`, with their unmined
     * ancestors counted once, up to `target` (0 or negative when they already pay enough).
     * None when the model could not be built or a calculation already ran on this object.
     */
    std::optional<CAmount> TotalBumpFee(const CFeeRate& target);

    /** Mines the whole model without a target; the step in which each transaction was taken. */
    std::map<Txid, uint32_t> SelectionOrder();

private:
    using EntryIter = std::map<Txid, MiniMinerEntry>::iterator;
    /** Orders entry positions by their txids. */
    struct ByTxid {
        bool operator()(const EntryIter& a, const EntryIter& b) const { return a->first < b->first; }
    };

    /** Mines best-scoring ancestor sets until the best is below `target` (or everything, without one). */
    void SimulateMining(const std::optional<CFeeRate>& target);
    void MineAncestorSet(const std::set<EntryIter, ByTxid>& ancestors);

    /** Cleared once a simulation ran or the model could not be built. */
    bool m_can_calculate{true};
    /** Pool transactions the caller is going to replace: spenders of requested outpoints and their descendants. */
    std::set<Txid> m_replaced_txids;
    /** Requested outpoints created by pool transactions, by creator, in request order. */
    std::map<Txid, std::vector<COutPoint>> m_outpoints_by_txid;
    std::map<Txid, uint32_t> m_selection_order;
    std::map<COutPoint, CAmount> m_bump_fees;
    std::set<Txid> m_mined_txids;
    std::map<Txid, MiniMinerEntry> m_entries;
    /** The entries again, sorted by score before every step. */
    std::vector<EntryIter> m_entry_list;
    /** Per entry, the entries of its descendants, itself included. */
    std::map<Txid, std::vector<EntryIter>> m_descendants;
};

} // namespace node

#endif // QUENTA_NODE_MINI_MINER_H
