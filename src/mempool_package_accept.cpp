// Package acceptance: each member alone first, then the rest together, the
// package replacement rules, and the submission of a package that passed.
#include <mempool_package_accept.h>
#include <mempool_accept_workspace.h>

#include <logging.h>
#include <mempool_limit.h>
#include <policy/ephemeral_policy.h>
#include <policy/rbf.h>
#include <policy/truc_policy.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/overflow.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

std::function<bool(const CTransaction&, TxValidationState&)> g_package_consensus_check_for_test;

namespace {

using ResultMap = std::map<Wtxid, MempoolAcceptResult>;

/** What a package member accepted earlier becomes when the final limiting of the pool evicted it. */
MempoolAcceptResult EvictedResult()
{
    TxValidationState state;
    state.Invalid(TxValidationResult::TX_POOL_POLICY, "mempool full");
    return MempoolAcceptResult::Rejected(state);
}

} // namespace

PackageMempoolAcceptResult MemPoolAccept::AcceptTransactionGroup(const std::vector<CTransactionRef>& txns, ATMPArgs& args)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    PackageValidationState package_state;
    ResultMap results;
    auto fail = [&](PackageValidationOutcome outcome, std::string reason, std::string debug = {}) {
        package_state.Invalid(outcome, std::move(reason), std::move(debug));
        return PackageMempoolAcceptResult{package_state, std::move(results)};
    };
    auto reject = [&](const Workspace& ws) {
        results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(ws.m_state));
        return fail(PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed");
    };

    if (!CheckPackageWellFormed(txns, package_state)) return PackageMempoolAcceptResult{package_state, {}};

    std::vector<Workspace> workspaces;
    workspaces.reserve(txns.size());
    for (const CTransactionRef& tx : txns) workspaces.emplace_back(tx);

    for (Workspace& ws : workspaces) {
        if (!PreChecks(args, ws)) return reject(ws);
        if (args.m_max_feerate && CFeeRate{ws.m_modified_fee, static_cast<int32_t>(ws.m_vsize)} > *args.m_max_feerate) {
            ws.m_state.Invalid(TxValidationResult::TX_POOL_POLICY, "max feerate exceeded");
            return reject(ws);
        }
        // Later members may spend this one's outputs.
        m_mempool_view.AddPackageTransaction(ws.m_ptx);
    }

    for (const Workspace& ws : workspaces) {
        if (const auto violation{CheckTrucPackage(m_pool, ws.m_ptx, ws.m_vsize, txns, ws.m_mempool_parents)}) {
            package_state.Invalid(PackageValidationOutcome::PACKAGE_POLICY, "TRUC-violation", *violation);
            return PackageMempoolAcceptResult{package_state, {}};
        }
    }

    std::vector<Wtxid> all_wtxids;
    all_wtxids.reserve(workspaces.size());
    m_subpackage.m_total_vsize = 0;
    m_subpackage.m_total_modified_fee = 0;
    for (const Workspace& ws : workspaces) {
        m_subpackage.m_total_vsize += ws.m_vsize;
        m_subpackage.m_total_modified_fee = SaturatingAdd(m_subpackage.m_total_modified_fee, ws.m_modified_fee);
        all_wtxids.push_back(ws.m_ptx->GetWitnessHash());
    }
    const CFeeRate package_feerate{m_subpackage.m_total_modified_fee, static_cast<int32_t>(m_subpackage.m_total_vsize)};

    if (args.m_use_package_feerate) {
        TxValidationState fee_state;
        if (!CheckFeeFloors(m_subpackage.m_total_vsize, m_subpackage.m_total_modified_fee, fee_state)) {
            package_state.Invalid(PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed");
            return PackageMempoolAcceptResult{package_state, txns.back()->GetWitnessHash(),
                                              MempoolAcceptResult::RejectedForFee(fee_state, package_feerate, all_wtxids)};
        }
    }

    if (m_subpackage.m_replacing && !PackageRBFChecks(txns, workspaces, package_state)) {
        return PackageMempoolAcceptResult{package_state, std::move(results)};
    }
    if (!m_subpackage.m_change_set->CheckClusterLimits()) {
        return fail(PackageValidationOutcome::PACKAGE_POLICY, "too-large-cluster");
    }

    if (m_pool.m_opts.standard_only) {
        TxValidationState child_state;
        Wtxid child_wtxid;
        if (!CheckEphemeralDustSpent(txns, m_pool.m_opts.dust_relay_fee, m_pool, child_state, child_wtxid)) {
            results.emplace(child_wtxid, MempoolAcceptResult::Rejected(child_state));
            return fail(PackageValidationOutcome::PACKAGE_TX_FAILED, "unspent-dust");
        }
    }

    for (Workspace& ws : workspaces) {
        ws.m_package_feerate = package_feerate;
        if (!PolicyScriptChecks(ws)) return reject(ws);
        if (args.m_test_only) results.emplace(ws.m_ptx->GetWitnessHash(), AcceptedResult(ws, args, package_feerate, all_wtxids));
    }
    if (!args.m_test_only) SubmitPackage(args, workspaces, package_state, results, package_feerate, all_wtxids);
    return PackageMempoolAcceptResult{package_state, std::move(results)};
}

MempoolAcceptResult MemPoolAccept::AcceptedResult(const Workspace& ws, const ATMPArgs& args, const CFeeRate& package_feerate,
                                                  const std::vector<Wtxid>& package_wtxids)
{
    if (args.m_use_package_feerate) {
        return MempoolAcceptResult::Accepted(std::move(m_subpackage.m_replaced_transactions), ws.m_vsize, ws.m_base_fee,
                                             package_feerate, package_wtxids);
    }
    return MempoolAcceptResult::Accepted(std::move(m_subpackage.m_replaced_transactions), ws.m_vsize, ws.m_base_fee,
                                         CFeeRate{ws.m_modified_fee, static_cast<int32_t>(ws.m_vsize)},
                                         {ws.m_ptx->GetWitnessHash()});
}

bool MemPoolAccept::PackageRBFChecks(const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces,
                                     PackageValidationState& package_state)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    Assert(std::all_of(txns.cbegin(), txns.cend(), [this](const auto& tx) { return !m_pool.exists(tx->GetHash()); }));
    Assert(txns.size() == workspaces.size());
    auto fail = [&](std::string reason, std::string debug = {}) {
        return package_state.Invalid(PackageValidationOutcome::PACKAGE_POLICY, std::move(reason), std::move(debug));
    };

    // Anything larger could replace transactions the diagram check does not see paying for it.
    if (workspaces.size() != 2 || !IsChildAndParents(txns)) {
        return fail("package RBF failed: package must be 1-parent-1-child");
    }
    if (std::any_of(workspaces.cbegin(), workspaces.cend(), [](const Workspace& ws) { return !ws.m_mempool_parents.empty(); })) {
        return fail("package RBF failed: new transaction cannot have mempool ancestors");
    }

    const Workspace& parent{workspaces.front()};
    const Workspace& child{workspaces.back()};
    CTxMemPool::EntrySet direct_conflicts{parent.m_conflicting_entries};
    direct_conflicts.insert(child.m_conflicting_entries.cbegin(), child.m_conflicting_entries.cend());

    CTxMemPool::EntrySet all_conflicts;
    if (const auto error{CollectConflictsForReplacement(*child.m_ptx, m_pool, direct_conflicts, all_conflicts)}) {
        return fail("package RBF failed: too many potential replacements", *error);
    }
    for (const CTxMemPool::txiter& it : all_conflicts) {
        m_subpackage.m_change_set->StageRemoval(it);
        m_subpackage.m_conflicting_fee = SaturatingAdd(m_subpackage.m_conflicting_fee, it->GetModifiedFee());
        m_subpackage.m_conflicting_vsize += it->GetTxSize();
    }

    if (const auto error{CheckReplacementFees(m_subpackage.m_conflicting_fee, m_subpackage.m_total_modified_fee,
                                              static_cast<int32_t>(m_subpackage.m_total_vsize),
                                              m_pool.m_opts.incremental_relay_fee, child.m_txid)}) {
        return fail("package RBF failed: insufficient anti-DoS fees", *error);
    }

    // The child must really pay for the parent: otherwise the parent alone could have replaced.
    const CFeeRate parent_feerate{parent.m_modified_fee, static_cast<int32_t>(parent.m_vsize)};
    const CFeeRate package_feerate{m_subpackage.m_total_modified_fee, static_cast<int32_t>(m_subpackage.m_total_vsize)};
    if (package_feerate <= parent_feerate) {
        return fail("package RBF failed: package feerate is less than or equal to parent feerate",
                    strprintf("package feerate %s <= parent feerate is %s", package_feerate.ToString(), parent_feerate.ToString()));
    }

    if (!m_subpackage.m_change_set->CheckClusterLimits()) return fail("too-large-cluster");
    if (const auto error{ReplacementImprovesDiagram(*m_subpackage.m_change_set)}) {
        return fail("package RBF failed: " + *error);
    }

    LogDebug(BCLog::TXPACKAGES, "package RBF checks passed: parent %s (wtxid=%s), child %s (wtxid=%s), package hash (%s)\n",
             parent.m_txid.ToString(), parent.m_ptx->GetWitnessHash().ToString(), child.m_txid.ToString(),
             child.m_ptx->GetWitnessHash().ToString(), ComputePackageHash(txns).ToString());
    return true;
}

bool MemPoolAccept::SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces,
                                  PackageValidationState& package_state, std::map<Wtxid, MempoolAcceptResult>& results,
                                  const CFeeRate& package_feerate, const std::vector<Wtxid>& package_wtxids)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    Assert(std::all_of(workspaces.cbegin(), workspaces.cend(), [this](const auto& ws) { return !m_pool.exists(ws.m_ptx->GetHash()); }));

    // Every consensus pass runs before anything is applied: a failure must leave the pool, and
    // what its listeners were told, exactly as they were.
    for (Workspace& ws : workspaces) {
        const bool passed{g_package_consensus_check_for_test ? g_package_consensus_check_for_test(*ws.m_ptx, ws.m_state)
                                                              : ConsensusScriptChecks(ws)};
        if (passed) continue;
        results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(ws.m_state));
        package_state.Invalid(PackageValidationOutcome::PACKAGE_INTERNAL_ERROR,
                              strprintf("BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: %s", ws.m_txid.ToString()));
        m_subpackage.m_change_set.reset();
        return false;
    }

    FinalizeSubpackage(args);
    if (!m_subpackage.m_replaced_transactions.empty()) {
        LogDebug(BCLog::MEMPOOL, "replaced %u mempool transactions with %u new one(s) for %s additional fees, %d delta bytes\n",
                 m_subpackage.m_replaced_transactions.size(), workspaces.size(),
                 SaturatingSub(m_subpackage.m_total_modified_fee, m_subpackage.m_conflicting_fee),
                 static_cast<int32_t>(m_subpackage.m_total_vsize - static_cast<int64_t>(m_subpackage.m_conflicting_vsize)));
    }
    for (const Workspace& ws : workspaces) {
        results.emplace(ws.m_ptx->GetWitnessHash(), AcceptedResult(ws, args, package_feerate, package_wtxids));
        AnnounceAddition(ws, args);
    }
    return true;
}

PackageMempoolAcceptResult MemPoolAccept::EvaluateSubpackage(const std::vector<CTransactionRef>& txns, ATMPArgs& args)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    if (txns.size() > 1) return AcceptTransactionGroup(txns, args);

    ATMPArgs single_args{ATMPArgs::ForPackageMember(args)};
    const MempoolAcceptResult result{AcceptSingleTransactionInternal(txns.front(), single_args)};
    PackageValidationState package_state;
    if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
        package_state.Invalid(PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed");
    }
    return PackageMempoolAcceptResult{package_state, txns.front()->GetWitnessHash(), result};
}

PackageMempoolAcceptResult MemPoolAccept::AcceptPackage(const Package& package, ATMPArgs& args)
{
    AssertLockHeld(::cs_main);
    Assert(!package.empty());
    PackageValidationState early_state;
    if (!CheckPackageWellFormed(package, early_state)) return PackageMempoolAcceptResult{early_state, {}};
    if (package.size() > 1 && !IsChildAndParents(package)) {
        early_state.Invalid(PackageValidationOutcome::PACKAGE_POLICY, "package-not-child-with-parents");
        return PackageMempoolAcceptResult{early_state, {}};
    }

    LOCK(m_pool.cs_mempool);
    ResultMap final_results;
    ResultMap individual_results;
    bool quit_early{false};
    std::vector<CTransactionRef> group;
    for (const CTransactionRef& tx : package) {
        const Wtxid& wtxid{tx->GetWitnessHash()};
        const Txid& txid{tx->GetHash()};
        if (m_pool.exists(wtxid)) {
            // Already there: neither judged again nor counted in the package's fee rate.
            const CTxMemPoolEntry& entry{*Assert(m_pool.GetEntry(txid))};
            final_results.emplace(wtxid, MempoolAcceptResult::AlreadyInMempool(entry.GetTxSize(), entry.GetFee()));
            continue;
        }
        if (m_pool.exists(txid)) {
            const CTxMemPoolEntry& entry{*Assert(m_pool.GetEntry(txid))};
            final_results.emplace(wtxid, MempoolAcceptResult::SameTxidInMempool(entry.GetTx().GetWitnessHash()));
            continue;
        }
        const PackageMempoolAcceptResult alone{EvaluateSubpackage({tx}, args)};
        ResetSubpackageState();
        const MempoolAcceptResult& result{alone.m_tx_results.at(wtxid)};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            Assert(m_pool.exists(wtxid));
            final_results.emplace(wtxid, result);
            continue;
        }
        individual_results.emplace(wtxid, result);
        const TxValidationResult reason{result.m_state.GetResult()};
        if (package.size() == 1 ||
            (reason != TxValidationResult::TX_LOW_FEE && reason != TxValidationResult::TX_INPUTS_MISSING)) {
            // A failure a package cannot cure: no point judging the rest together.
            quit_early = true;
            early_state.Invalid(PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed");
        } else {
            group.push_back(tx);
        }
    }

    PackageValidationState group_state{early_state};
    ResultMap group_results;
    if (!quit_early && !group.empty()) {
        const PackageMempoolAcceptResult together{EvaluateSubpackage(group, args)};
        group_state = together.m_state;
        group_results = together.m_tx_results;
    }
    ResetSubpackageState();
    // Members accepted above may be evicted here.
    LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());

    auto mark_evicted = [&](const Wtxid& wtxid) {
        group_state.Invalid(PackageValidationOutcome::PACKAGE_TX_FAILED, "transaction failed");
        final_results.emplace(wtxid, EvictedResult());
    };
    for (const CTransactionRef& tx : package) {
        const Wtxid& wtxid{tx->GetWitnessHash()};
        if (const auto in_group{group_results.find(wtxid)}; in_group != group_results.end()) {
            if (in_group->second.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED && !m_pool.exists(wtxid)) {
                mark_evicted(wtxid);
            } else {
                final_results.emplace(wtxid, in_group->second);
            }
        } else if (const auto in_final{final_results.find(wtxid)}; in_final != final_results.end()) {
            if (!m_pool.exists(tx->GetHash())) {
                final_results.erase(in_final);
                mark_evicted(wtxid);
            }
        } else if (const auto alone{individual_results.find(wtxid)}; alone != individual_results.end()) {
            final_results.emplace(wtxid, alone->second);
        }
    }
    return PackageMempoolAcceptResult{group_state, std::move(final_results)};
}

PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package,
                                             bool test_accept, const std::optional<CFeeRate>& client_maxfeerate)
{
    AssertLockHeld(::cs_main);
    Assert(!package.empty());
    Assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx) { return tx != nullptr; }));

    std::vector<COutPoint> coins_to_uncache;
    const PackageMempoolAcceptResult result{[&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        if (test_accept) {
            ATMPArgs args{ATMPArgs::ForPackageTest(GetTimeSeconds(), coins_to_uncache)};
            LOCK(pool.cs_mempool);
            MemPoolAccept accept{pool, active_chainstate};
            PackageMempoolAcceptResult tested{accept.AcceptTransactionGroup(package, args)};
            accept.ResetSubpackageState();
            return tested;
        }
        ATMPArgs args{ATMPArgs::ForPackageSubmission(GetTimeSeconds(), coins_to_uncache, client_maxfeerate)};
        MemPoolAccept accept{pool, active_chainstate};
        return accept.AcceptPackage(package, args);
    }()};

    if (test_accept || result.m_state.IsInvalid()) {
        for (const COutPoint& outpoint : coins_to_uncache) active_chainstate.CoinsTip().Uncache(outpoint);
    }
    BlockValidationState state_dummy;
    active_chainstate.FlushStateToDisk(state_dummy, FlushStateMode::PERIODIC);
    return result;
}
