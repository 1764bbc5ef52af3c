#include <policy/ephemeral_policy.h>

#include <policy/policy.h>
#include <tinyformat.h>
#include <txmempool.h>

#include <algorithm>
#include <map>
#include <set>

bool PreCheckEphemeralDust(const CTransaction& tx, const CFeeRate& dust_relay_rate, CAmount base_fee, CAmount mod_fee,
                           TxValidationState& state)
{
    // A fee of either kind, prioritisation included, would let the dust in without a child.
    if (base_fee == 0 && mod_fee == 0) return true;
    if (!FindDustOutputs(tx, dust_relay_rate).empty()) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, "dust", "tx with dust output must be 0-fee");
    }
    return true;
}

bool CheckEphemeralDustSpent(const Package& package, const CFeeRate& dust_relay_rate, const CTxMemPool& tx_pool,
                             TxValidationState& out_child_state, Wtxid& out_child_wtxid)
{
    if (std::any_of(package.begin(), package.end(), [](const CTransactionRef& tx) { return !tx; })) return true;

    std::map<Txid, CTransactionRef> by_txid;
    for (const CTransactionRef& tx : package) by_txid.insert_or_assign(tx->GetHash(), tx);

    for (const CTransactionRef& child : package) {
        std::set<Txid> looked_at;
        std::set<COutPoint> unspent_dust;
        for (const CTxIn& in : child->vin) {
            const Txid& parent_txid{in.prevout.hash};
            if (!looked_at.insert(parent_txid).second) continue;
            CTransactionRef parent;
            if (const auto found{by_txid.find(parent_txid)}; found != by_txid.end()) {
                parent = found->second;
            } else {
                parent = tx_pool.FindTx(parent_txid);
            }
            if (!parent) continue;
            for (uint32_t n{0}; n < parent->vout.size(); ++n) {
                if (IsDust(parent->vout[n], dust_relay_rate)) unspent_dust.emplace(parent_txid, n);
            }
        }
        if (unspent_dust.empty()) continue;
        for (const CTxIn& in : child->vin) unspent_dust.erase(in.prevout);
        if (!unspent_dust.empty()) {
            out_child_wtxid = child->GetWitnessHash();
            return out_child_state.Invalid(TxValidationResult::TX_POOL_POLICY, "missing-ephemeral-spends",
                                           strprintf("tx %s (wtxid=%s) did not spend parent's ephemeral dust",
                                                     child->GetHash().ToString(), child->GetWitnessHash().ToString()));
        }
    }
    return true;
}
