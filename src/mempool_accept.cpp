// Acceptance of single transactions: the order of the steps, replacement,
// applying the change set and what follows it (limiting the pool, telling the
// listeners), and the entry points over a chainstate.
#include <mempool_accept.h>
#include <mempool_accept_workspace.h>

#include <chain.h>
#include <logging.h>
#include <mempool_limit.h>
#include <policy/ephemeral_policy.h>
#include <policy/packages.h>
#include <policy/rbf.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/overflow.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <string>
#include <utility>
#include <vector>

MemPoolAccept::MemPoolAccept(CTxMemPool& mempool, Chainstate& active_chainstate)
    : m_pool{mempool}, m_view{&CoinsViewEmpty::Get()}, m_mempool_view{&active_chainstate.CoinsTip(), mempool},
      m_active_chainstate{active_chainstate}
{
}

bool MemPoolAccept::CheckReplacement(Workspace& ws)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    const CTransaction& tx{*ws.m_ptx};
    TxValidationState& state{ws.m_state};
    const std::string suffix{ws.m_sibling_eviction ? " (including sibling eviction)" : ""};

    CTxMemPool::EntrySet all_conflicts;
    if (const auto error{CollectConflictsForReplacement(tx, m_pool, ws.m_conflicting_entries, all_conflicts)}) {
        return state.Invalid(TxValidationResult::TX_POOL_POLICY, "too many potential replacements" + suffix, *error);
    }
    for (const CTxMemPool::txiter& it : all_conflicts) {
        // Modified fees may sit at the CAmount bounds (prioritisation): their sum must not wrap.
        m_subpackage.m_conflicting_fee = SaturatingAdd(m_subpackage.m_conflicting_fee, it->GetModifiedFee());
        m_subpackage.m_conflicting_vsize += it->GetTxSize();
    }
    if (const auto error{CheckReplacementFees(m_subpackage.m_conflicting_fee, ws.m_modified_fee,
                                              static_cast<int32_t>(ws.m_vsize), m_pool.m_opts.incremental_relay_fee,
                                              ws.m_txid)}) {
        return state.Invalid(TxValidationResult::TX_LOW_FEE, "insufficient fee" + suffix, *error);
    }
    for (const CTxMemPool::txiter& it : all_conflicts) m_subpackage.m_change_set->StageRemoval(it);
    if (!m_subpackage.m_change_set->CheckClusterLimits()) {
        return state.Invalid(TxValidationResult::TX_POOL_POLICY, "too-large-cluster");
    }
    if (const auto error{ReplacementImprovesDiagram(*m_subpackage.m_change_set)}) {
        return state.Invalid(TxValidationResult::TX_LOW_FEE, "replacement-failed", *error);
    }
    return true;
}

MempoolAcceptResult MemPoolAccept::AcceptSingleTransactionInternal(const CTransactionRef& ptx, ATMPArgs& args)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    Workspace ws{ptx};
    const std::vector<Wtxid> single_wtxid{ptx->GetWitnessHash()};
    auto rejected = [&]() {
        if (ws.m_state.GetResult() == TxValidationResult::TX_LOW_FEE) {
            return MempoolAcceptResult::RejectedForFee(ws.m_state, CFeeRate{ws.m_modified_fee, static_cast<int32_t>(ws.m_vsize)},
                                                       single_wtxid);
        }
        return MempoolAcceptResult::Rejected(ws.m_state);
    };

    if (!PreChecks(args, ws)) return rejected();
    if (m_subpackage.m_replacing && !CheckReplacement(ws)) return rejected();
    if (!m_subpackage.m_change_set->CheckClusterLimits()) {
        ws.m_state.Invalid(TxValidationResult::TX_POOL_POLICY, "too-large-cluster");
        return MempoolAcceptResult::Rejected(ws.m_state);
    }
    if (!ws.m_conflicts.empty()) {
        const CTxMemPool::EntrySet ancestors{m_subpackage.m_change_set->CollectInMempoolAncestors(ws.m_staged_entry)};
        if (const auto error{AncestorsDisjointFromConflicts(ancestors, ws.m_conflicts, ws.m_txid)}) {
            ws.m_state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx", *error);
            return MempoolAcceptResult::Rejected(ws.m_state);
        }
    }

    m_subpackage.m_total_vsize = ws.m_vsize;
    m_subpackage.m_total_modified_fee = ws.m_modified_fee;
    const CFeeRate effective_feerate{ws.m_modified_fee, static_cast<int32_t>(ws.m_vsize)};

    if (args.m_max_feerate && effective_feerate > *args.m_max_feerate) {
        ws.m_state.Invalid(TxValidationResult::TX_POOL_POLICY, "max feerate exceeded");
        return MempoolAcceptResult::Rejected(ws.m_state);
    }
    if (!args.m_bypass_limits && m_pool.m_opts.standard_only) {
        Wtxid unused;
        if (!CheckEphemeralDustSpent({ptx}, m_pool.m_opts.dust_relay_fee, m_pool, ws.m_state, unused)) {
            return MempoolAcceptResult::Rejected(ws.m_state);
        }
    }
    if (!PolicyScriptChecks(ws)) return MempoolAcceptResult::Rejected(ws.m_state);
    if (!ConsensusScriptChecks(ws)) return MempoolAcceptResult::Rejected(ws.m_state);

    if (args.m_test_only) {
        return MempoolAcceptResult::Accepted(std::move(m_subpackage.m_replaced_transactions), ws.m_vsize, ws.m_base_fee,
                                             effective_feerate, single_wtxid);
    }

    FinalizeSubpackage(args);

    if (!args.m_package_submission && !args.m_bypass_limits) {
        LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());
        DropTemporaryCoins();
        if (!m_pool.exists(ws.m_txid)) {
            ws.m_state.Invalid(TxValidationResult::TX_LOW_FEE, "mempool full");
            return MempoolAcceptResult::RejectedForFee(ws.m_state, effective_feerate, single_wtxid);
        }
    }

    if (ValidationSignals* signals{m_pool.m_opts.signals}) {
        const CTxMemPoolEntry& entry{**Assert(m_pool.GetIter(ws.m_txid))};
        const NewMempoolTransactionInfo info{
            .info = {.tx = ptx, .fee = ws.m_base_fee, .vsize = static_cast<int32_t>(ws.m_vsize), .height = entry.GetHeight()},
            .limits_bypassed = args.m_bypass_limits,
            .submitted_in_package = args.m_package_submission,
            .chainstate_is_current = ChainIsCurrentForFees(m_active_chainstate),
            .has_no_mempool_parents = m_pool.SpendsNoneOf(*ptx),
        };
        signals->TransactionAddedToMempool(info, m_pool.NextSequence());
    }

    if (!m_subpackage.m_replaced_transactions.empty()) {
        LogDebug(BCLog::MEMPOOL, "replaced %u mempool transactions with 1 new transaction for %s additional fees, %d delta bytes\n",
                 m_subpackage.m_replaced_transactions.size(), SaturatingSub(ws.m_modified_fee, m_subpackage.m_conflicting_fee),
                 static_cast<int32_t>(ws.m_vsize - static_cast<int64_t>(m_subpackage.m_conflicting_vsize)));
    }
    return MempoolAcceptResult::Accepted(std::move(m_subpackage.m_replaced_transactions), ws.m_vsize, ws.m_base_fee,
                                         effective_feerate, single_wtxid);
}

void MemPoolAccept::FinalizeSubpackage(const ATMPArgs&)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    CTxMemPool::ChangeSet& changeset{*m_subpackage.m_change_set};
    std::string added;
    if (changeset.GetTxCount() == 1) {
        const CTransaction& tx{changeset.GetAddedTxn(0)};
        added = strprintf("New tx %s (wtxid=%s, fees=%s, vsize=%s)", tx.GetHash().ToString(), tx.GetWitnessHash().ToString(),
                          m_subpackage.m_total_modified_fee, m_subpackage.m_total_vsize);
    } else {
        std::vector<CTransactionRef> txns;
        for (size_t i{0}; i < changeset.GetTxCount(); ++i) txns.push_back(MakeTransactionRef(changeset.GetAddedTxn(i)));
        added = strprintf("New package %s with %lu txs, fees=%s, vsize=%s", ComputePackageHash(txns).ToString(),
                          txns.size(), m_subpackage.m_total_modified_fee, m_subpackage.m_total_vsize);
    }
    for (const CTxMemPool::txiter& it : changeset.GetRemovals()) {
        LogDebug(BCLog::MEMPOOL, "%s\n",
                 strprintf("replacing mempool tx %s (wtxid=%s, fees=%s, vsize=%s). ", it->GetTx().GetHash().ToString(),
                           it->GetTx().GetWitnessHash().ToString(), it->GetFee(), it->GetTxSize()) +
                     added);
        m_subpackage.m_replaced_transactions.push_back(it->GetSharedTx());
    }
    changeset.Apply();
    m_subpackage.m_change_set.reset();
}

void MemPoolAccept::ResetSubpackageState()
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    m_subpackage = SubpackageState{};
    DropTemporaryCoins();
}

void MemPoolAccept::DropTemporaryCoins()
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    for (const COutPoint& outpoint : m_mempool_view.GetPackageCoinOutpoints()) m_view.Uncache(outpoint);
    m_mempool_view.Reset();
}

MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       bool bypass_limits, bool test_accept)
{
    AssertLockHeld(::cs_main);
    Assert(active_chainstate.GetMempool() != nullptr);
    CTxMemPool& pool{*active_chainstate.GetMempool()};
    std::vector<COutPoint> coins_to_uncache;
    auto args{ATMPArgs::ForSingle(accept_time, bypass_limits, coins_to_uncache, test_accept)};
    const MempoolAcceptResult result{[&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        LOCK(pool.cs_mempool);
        MemPoolAccept accept{pool, active_chainstate};
        MempoolAcceptResult single{accept.AcceptSingleTransactionInternal(tx, args)};
        accept.ResetSubpackageState();
        return single;
    }()};

    if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
        // A rejected transaction must not leave the coins cache larger than it found it.
        for (const COutPoint& outpoint : coins_to_uncache) active_chainstate.CoinsTip().Uncache(outpoint);
    }
    BlockValidationState state_dummy;
    active_chainstate.FlushStateToDisk(state_dummy, FlushStateMode::PERIODIC);
    return result;
}

bool ChainIsCurrentForFees(Chainstate& chainstate)
{
    AssertLockHeld(::cs_main);
    const ChainstateManager& chainman{chainstate.m_chainman};
    if (chainman.IsInitialBlockDownload()) return false;
    const CBlockIndex* tip{chainstate.m_chain.Tip()};
    if (int64_t{tip->nTime} < GetTimeSeconds() - MAX_FEE_ESTIMATION_TIP_AGE) return false;
    return tip->nHeight >= chainman.m_best_header->nHeight - 1;
}

MempoolAcceptResult ChainstateManager::ProcessTransaction(const CTransactionRef& tx, bool test_accept)
{
    AssertLockHeld(::cs_main);
    Chainstate& chainstate{CurrentChainstate()};
    CTxMemPool* const pool{chainstate.GetMempool()};
    if (!pool) {
        TxValidationState state;
        state.Invalid(TxValidationResult::TX_NO_POOL, "no-mempool");
        return MempoolAcceptResult::Rejected(state);
    }
    const MempoolAcceptResult result{AcceptToMemoryPool(chainstate, tx, GetTimeSeconds(), /*bypass_limits=*/false, test_accept)};
    pool->check(chainstate.CoinsTip(), chainstate.m_chain.Height() + 1);
    return result;
}
