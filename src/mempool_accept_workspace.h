// The working records of mempool acceptance: the options of one call
// (`ATMPArgs`), the scratch record of one transaction (`Workspace`), the
// acceptance object (`MemPoolAccept`) with the state of the transactions it
// evaluates together (`SubpackageState`), and the steps the single and the
// package paths share.
//
// An acceptance object serves one call. Its coins cache `m_view` keeps every
// coin it fetched for that call; it looks through `m_mempool_view` (the chain
// coins and the pool's outputs) only while a transaction's inputs are looked
// up, and through the empty view otherwise, so later steps see exactly the
// coins already fetched. The change set exists from the first staged
// transaction until it is applied or the state is reset.
//
// Thread-safety: every step requires `cs_main` and the pool's lock, held by
// the caller for the whole call. The pool lock is asserted by each step at
// run time: the object reaches the pool through a reference, which the
// static analysis cannot match with the caller's lock.
#ifndef QUENTA_MEMPOOL_ACCEPT_WORKSPACE_H
#define QUENTA_MEMPOOL_ACCEPT_WORKSPACE_H

#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <mempool_accept_result.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/sighash.h>
#include <txmempool.h>
#include <txmempool_coins_view.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class Chainstate;

/** The options of one acceptance call; built only from the presets. */
struct ATMPArgs {
    /** Time recorded in the mempool entry, in seconds. */
    const int64_t m_accept_time;
    /** Skip the fee floors, the TRUC checks, the ephemeral-spend check and mempool limiting; the entry gets sequence 0. */
    const bool m_bypass_limits;
    /** Receives every input outpoint that was not in the chainstate's coins cache before the call. */
    std::vector<COutPoint>& m_coins_to_uncache;
    /** Run every check but add nothing. */
    const bool m_test_only;
    const bool m_allow_replacement;
    const bool m_allow_sibling_eviction;
    /** Submitted as part of a package: no mempool limiting per transaction. */
    const bool m_package_submission;
    /** Fee floors on the package aggregate, and results report the package fee rate. */
    const bool m_use_package_feerate;
    /** The caller's ceiling on a transaction's own modified fee rate. */
    const std::optional<CFeeRate> m_max_feerate;

    static ATMPArgs ForSingle(int64_t accept_time, bool bypass_limits, std::vector<COutPoint>& coins_to_uncache,
                              bool test_only)
    {
        return {accept_time, bypass_limits, coins_to_uncache, test_only, /*allow_replacement=*/true,
                /*allow_sibling_eviction=*/true, /*package_submission=*/false, /*use_package_feerate=*/false, std::nullopt};
    }
    static ATMPArgs ForPackageTest(int64_t accept_time, std::vector<COutPoint>& coins_to_uncache)
    {
        return {accept_time, /*bypass_limits=*/false, coins_to_uncache, /*test_only=*/true, /*allow_replacement=*/false,
                /*allow_sibling_eviction=*/false, /*package_submission=*/false, /*use_package_feerate=*/false, std::nullopt};
    }
    static ATMPArgs ForPackageSubmission(int64_t accept_time, std::vector<COutPoint>& coins_to_uncache,
                                         std::optional<CFeeRate> max_feerate)
    {
        return {accept_time, /*bypass_limits=*/false, coins_to_uncache, /*test_only=*/false, /*allow_replacement=*/true,
                /*allow_sibling_eviction=*/false, /*package_submission=*/true, /*use_package_feerate=*/true, max_feerate};
    }
    /** One transaction of a package tried alone. */
    static ATMPArgs ForPackageMember(const ATMPArgs& package_args)
    {
        return {package_args.m_accept_time, /*bypass_limits=*/false, package_args.m_coins_to_uncache,
                package_args.m_test_only, /*allow_replacement=*/true, /*allow_sibling_eviction=*/true,
                /*package_submission=*/true, /*use_package_feerate=*/false, package_args.m_max_feerate};
    }
};

/** The scratch record of one transaction under evaluation; `PreChecks` fills it. */
struct Workspace {
    explicit Workspace(const CTransactionRef& ptx) : m_ptx{ptx}, m_txid{ptx->GetHash()} {}

    /** Pool transactions spending an input of this one, plus an evicted TRUC sibling. */
    std::set<Txid> m_conflicts;
    CTxMemPool::EntrySet m_conflicting_entries;
    /** In-pool parents of the staged entry. */
    CTxMemPool::EntryRefs m_mempool_parents;
    CTxMemPool::ChangeSet::EntryHandle m_staged_entry{};
    /** A TRUC sibling was added to the conflicts. */
    bool m_sibling_eviction{false};
    int64_t m_vsize{0};
    /** Inputs minus outputs. */
    CAmount m_base_fee{0};
    /** Base fee plus the pool's prioritisation delta for the txid. */
    CAmount m_modified_fee{0};
    /** Aggregate fee rate when evaluated in a package. */
    CFeeRate m_package_feerate{0};
    const CTransactionRef& m_ptx;
    const Txid& m_txid;
    TxValidationState m_state;
    /** Filled by the first script pass, reused by the second. */
    PrecomputedTransactionData m_precomputed;
};

class MemPoolAccept
{
public:
    MemPoolAccept(CTxMemPool& mempool, Chainstate& active_chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Checks one transaction and, unless only testing, adds it. */
    MempoolAcceptResult AcceptSingleTransactionInternal(const CTransactionRef& ptx, ATMPArgs& args)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Applies the change set, logging and recording every replaced transaction. */
    void FinalizeSubpackage(const ATMPArgs& args) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Forgets the sub-package (its change set dropped) and the temporary coins. */
    void ResetSubpackageState() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Every check without signatures, ending with the entry staged; false leaves the reason in `ws.m_state`. */
    bool PreChecks(ATMPArgs& args, Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The replacement rules for a transaction with conflicts; stages the removals. */
    bool CheckReplacement(Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Scripts under the standard flags. Requires: `PreChecks` passed, its coins still in `m_view`. */
    bool PolicyScriptChecks(Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Scripts again under the tip's flags, caching the full result for block connection. */
    bool ConsensusScriptChecks(Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The rolling minimum fee and the minimum relay fee for `vsize`; a fee equal to either passes. */
    bool CheckFeeFloors(int64_t vsize, CAmount fee, TxValidationState& state);
    /** Uncaches from `m_view` every coin not served by the chainstate, and resets the mempool view. */
    void DropTemporaryCoins() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

private:
    /** The transactions evaluated together. */
    struct SubpackageState {
        CAmount m_total_modified_fee{0};
        int64_t m_total_vsize{0};
        /** Some transaction conflicts with the pool. */
        bool m_replacing{false};
        std::list<CTransactionRef> m_replaced_transactions;
        std::unique_ptr<CTxMemPool::ChangeSet> m_change_set;
        /** Modified fees and virtual sizes of everything to be replaced. */
        CAmount m_conflicting_fee{0};
        uint64_t m_conflicting_vsize{0};
    };

    CTxMemPool& m_pool;
    CCoinsViewCache m_view;
    CCoinsViewMemPool m_mempool_view;
    Chainstate& m_active_chainstate;
    SubpackageState m_subpackage;
};

#endif // QUENTA_MEMPOOL_ACCEPT_WORKSPACE_H
