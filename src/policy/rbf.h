// Replacement policy: when a new transaction spends an output that a pool
// transaction already spends, it may replace that transaction and all of its
// descendants if it pays for them and improves the pool's fee-rate diagram.
// Replacement does not depend on opt-in signalling; the signal is only
// reported to wallets and users through `IsRBFOptIn`.
//
// The rule functions return nothing on success and a text on failure; the
// caller turns a text into a rejection.
//
// Thread-safety: every function but `IsRBFOptInStandalone` and
// `CheckReplacementFees` runs with the pool's lock held by the caller.
#ifndef QUENTA_POLICY_RBF_H
#define QUENTA_POLICY_RBF_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <txmempool.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

/** The most distinct clusters the directly conflicting transactions of one replacement may belong to. */
inline constexpr uint32_t MAX_REPLACEMENT_CLUSTERS{100};

/** Whether a transaction can be seen to signal opt-in replacement. */
enum class RBFTransactionState : int32_t {
    /** Not in the pool and not signalling itself: its ancestors cannot be inspected. */
    UNKNOWN = 0,
    /** It or an in-pool ancestor signals. */
    REPLACEABLE = 1,
    /** In the pool, and neither it nor any in-pool ancestor signals. */
    NOT_REPLACEABLE = 2,
};

RBFTransactionState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool) EXCLUSIVE_LOCKS_REQUIRED(pool.cs_mempool);
/** For a node without a mempool: REPLACEABLE when the transaction signals, else UNKNOWN. */
RBFTransactionState IsRBFOptInStandalone(const CTransaction& tx);

/** A text naming `txid` and the first ancestor (in set order) that it directly conflicts with. */
std::optional<std::string> AncestorsDisjointFromConflicts(const CTxMemPool::EntrySet& ancestors,
                                                          const std::set<Txid>& direct_conflicts, const Txid& txid);

/**
 * Fills `all_conflicts` with the conflicting entries and all their in-pool
 * descendants, unless they lie in more than MAX_REPLACEMENT_CLUSTERS distinct
 * clusters, which gives a text and leaves `all_conflicts` untouched.
 */
std::optional<std::string> CollectConflictsForReplacement(const CTransaction& tx, const CTxMemPool& pool,
                                                          const CTxMemPool::EntrySet& iters_conflicting,
                                                          CTxMemPool::EntrySet& all_conflicts)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_mempool);

/**
 * The replacement pays at least what it replaces, and on top the relay fee
 * for its own virtual size (rounded up).
 */
std::optional<std::string> CheckReplacementFees(CAmount conflicting_fees, CAmount replacement_fees, int32_t replacement_vsize,
                                                const CFeeRate& relay_fee, const Txid& txid);

/** The change set's chunk fee-rate diagram must be strictly better than the pool's: nowhere below, somewhere above. */
std::optional<std::string> ReplacementImprovesDiagram(CTxMemPool::ChangeSet& changeset);

#endif // QUENTA_POLICY_RBF_H
