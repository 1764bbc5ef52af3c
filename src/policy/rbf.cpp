#include <policy/rbf.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/moneystr.h>
#include <util/overflow.h>
#include <util/rbf.h>

RBFTransactionState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool)
{
    AssertLockHeld(pool.cs_mempool);
    if (SignalsReplaceability(tx)) return RBFTransactionState::REPLACEABLE;
    const auto it{pool.GetIter(tx.GetHash())};
    if (!it) return RBFTransactionState::UNKNOWN;
    for (const CTxMemPool::txiter& ancestor : pool.CollectInMempoolAncestors(**it)) {
        if (SignalsReplaceability(ancestor->GetTx())) return RBFTransactionState::REPLACEABLE;
    }
    return RBFTransactionState::NOT_REPLACEABLE;
}

RBFTransactionState IsRBFOptInStandalone(const CTransaction& tx)
{
    return SignalsReplaceability(tx) ? RBFTransactionState::REPLACEABLE : RBFTransactionState::UNKNOWN;
}

std::optional<std::string> AncestorsDisjointFromConflicts(const CTxMemPool::EntrySet& ancestors,
                                                          const std::set<Txid>& direct_conflicts, const Txid& txid)
{
    for (const CTxMemPool::txiter& ancestor : ancestors) {
        const Txid& ancestor_txid{ancestor->GetTx().GetHash()};
        if (direct_conflicts.contains(ancestor_txid)) {
            return strprintf("%s spends conflicting transaction %s", txid.ToString(), ancestor_txid.ToString());
        }
    }
    return std::nullopt;
}

std::optional<std::string> CollectConflictsForReplacement(const CTransaction& tx, const CTxMemPool& pool,
                                                          const CTxMemPool::EntrySet& iters_conflicting,
                                                          CTxMemPool::EntrySet& all_conflicts)
{
    AssertLockHeld(pool.cs_mempool);
    // Bounding the clusters bounds what is collected: each holds at most the cluster count limit.
    const uint32_t clusters{pool.CountClustersOf(iters_conflicting)};
    if (clusters > MAX_REPLACEMENT_CLUSTERS) {
        return strprintf("rejecting replacement %s; too many conflicting clusters (%u > %d)", tx.GetHash().ToString(),
                         clusters, MAX_REPLACEMENT_CLUSTERS);
    }
    for (const CTxMemPool::txiter& it : iters_conflicting) pool.CalculateDescendants(it, all_conflicts);
    return std::nullopt;
}

std::optional<std::string> CheckReplacementFees(CAmount conflicting_fees, CAmount replacement_fees, int32_t replacement_vsize,
                                                const CFeeRate& relay_fee, const Txid& txid)
{
    if (replacement_fees < conflicting_fees) {
        return strprintf("rejecting replacement %s, less fees than conflicting txs; %s < %s", txid.ToString(),
                         FormatAmountText(replacement_fees), FormatAmountText(conflicting_fees));
    }
    // Relaying the replacement costs the network bandwidth of its own size again.
    const CAmount additional{SaturatingSub(replacement_fees, conflicting_fees)};
    const CAmount required{relay_fee.GetFee(replacement_vsize)};
    if (additional < required) {
        return strprintf("rejecting replacement %s, not enough additional fees to relay; %s < %s", txid.ToString(),
                         FormatAmountText(additional), FormatAmountText(required));
    }
    return std::nullopt;
}

std::optional<std::string> ReplacementImprovesDiagram(CTxMemPool::ChangeSet& changeset)
{
    const auto diagrams{changeset.GetChunkFeeratesForReplacement()};
    if (!diagrams) return util::ErrorString(diagrams).original;
    const auto& [old_chunks, new_chunks]{*diagrams};
    if (CompareFeerateDiagrams(new_chunks, old_chunks) != std::partial_ordering::greater) {
        return "insufficient feerate: does not improve feerate diagram";
    }
    return std::nullopt;
}
