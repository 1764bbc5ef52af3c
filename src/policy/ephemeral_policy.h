// Ephemeral dust: a transaction may carry one dust output only when it pays
// no fee, so that it can enter the mempool only together with a child paying
// for it, and every child of it must spend that dust, so that the dust never
// lingers among unspent outputs.
//
// Thread-safety: `PreCheckEphemeralDust` is pure; `CheckEphemeralDustSpent`
// looks transactions up in the mempool, taking its lock for each lookup (the
// caller of acceptance holds it across the check).
#ifndef QUENTA_POLICY_EPHEMERAL_POLICY_H
#define QUENTA_POLICY_EPHEMERAL_POLICY_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/transaction.h>

class CTxMemPool;

/**
 * A transaction with a dust output must have a zero base fee and a zero
 * modified fee; otherwise `state` becomes invalid (TX_NONSTANDARD, "dust")
 * and false is returned.
 */
[[nodiscard]] bool PreCheckEphemeralDust(const CTransaction& tx, const CFeeRate& dust_relay_rate, CAmount base_fee,
                                         CAmount mod_fee, TxValidationState& state);

/**
 * Every transaction of the package spends all dust outputs of its unconfirmed
 * parents, found in the package first and then in the mempool. On the first
 * one that does not, `out_child_state` becomes invalid (TX_POOL_POLICY,
 * "missing-ephemeral-spends"), `out_child_wtxid` names it and false is
 * returned. A package with a null element passes unexamined.
 */
[[nodiscard]] bool CheckEphemeralDustSpent(const Package& package, const CFeeRate& dust_relay_rate, const CTxMemPool& tx_pool,
                                           TxValidationState& out_child_state, Wtxid& out_child_wtxid);

#endif // QUENTA_POLICY_EPHEMERAL_POLICY_H
