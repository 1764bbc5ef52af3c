// The checks mempool acceptance runs on one transaction: everything short of
// signatures (cheapest first, ending with the entry staged in the change set),
// the fee floors, and the two script passes.
#include <mempool_accept_workspace.h>

#include <chain.h>
#include <consensus/consensus.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <input_script_checks.h>
#include <logging.h>
#include <next_block_checks.h>
#include <policy/ephemeral_policy.h>
#include <policy/policy.h>
#include <policy/truc_policy.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/check.h>
#include <validation.h>

#include <string>

bool MemPoolAccept::PreChecks(ATMPArgs& args, Workspace& ws)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    const CTransactionRef& ptx{ws.m_ptx};
    const CTransaction& tx{*ptx};
    const Txid& txid{ws.m_txid};
    TxValidationState& state{ws.m_state};
    const kernel::MemPoolOptions& opts{m_pool.m_opts};
    CCoinsViewCache& coins_cache{m_active_chainstate.CoinsTip()};
    CBlockIndex* const tip{m_active_chainstate.m_chain.Tip()};

    if (!CheckTransaction(tx, state)) return false;
    if (tx.IsCoinBase()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "coinbase");

    if (opts.standard_only) {
        std::string reason;
        if (!CheckStandardTx(tx, opts.max_datacarrier_size, opts.permit_bare_multisig, opts.dust_relay_fee, reason)) {
            return state.Invalid(TxValidationResult::TX_NONSTANDARD, reason);
        }
    }
    // A 64-byte transaction could pass for an inner node of a Merkle tree.
    if (SerializedSize(TX_NO_WITNESS(tx)) < MIN_STANDARD_TX_NONWITNESS_SIZE) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, "tx-size-small");
    }
    if (!IsFinalForNextBlock(*tip, tx)) return state.Invalid(TxValidationResult::TX_PREMATURE, "non-final");

    if (m_pool.exists(tx.GetWitnessHash())) {
        return state.Invalid(TxValidationResult::TX_DUPLICATE, "txn-already-in-mempool");
    }
    if (m_pool.exists(txid)) {
        return state.Invalid(TxValidationResult::TX_DUPLICATE, "txn-same-nonwitness-data-in-mempool");
    }

    for (const CTxIn& txin : tx.vin) {
        if (const CTransaction* spender{m_pool.GetSpender(txin.prevout)}) {
            if (!args.m_allow_replacement) {
                return state.Invalid(TxValidationResult::TX_POOL_POLICY, "bip125-replacement-disallowed");
            }
            ws.m_conflicts.insert(spender->GetHash());
        }
    }

    m_view.SetBackend(m_mempool_view);
    for (const CTxIn& txin : tx.vin) {
        if (!coins_cache.HaveCoinInCache(txin.prevout)) args.m_coins_to_uncache.push_back(txin.prevout);
        if (!m_view.HaveCoin(txin.prevout)) {
            // Only the cache is asked: an output of ours already there means we were confirmed.
            for (uint32_t n{0}; n < tx.vout.size(); ++n) {
                if (coins_cache.HaveCoinInCache(COutPoint{txid, n})) {
                    return state.Invalid(TxValidationResult::TX_DUPLICATE, "txn-already-known");
                }
            }
            return state.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
        }
    }
    // From here on only the coins already fetched are seen.
    m_view.GetBestBlock();
    m_view.SetBackend(CoinsViewEmpty::Get());
    Assert(m_active_chainstate.m_blockman.LookupBlockIndex(m_view.GetBestBlock()) == m_active_chainstate.m_chain.Tip());

    const std::optional<LockPoints> lock_points{CalculateLockPointsAtTip(tip, m_view, tx)};
    if (!lock_points || !SequenceLocksPassForNextBlock(tip, *lock_points)) {
        return state.Invalid(TxValidationResult::TX_PREMATURE, "non-BIP68-final");
    }
    if (!Consensus::CheckTxInputs(tx, state, m_view, tip->nHeight + 1, ws.m_base_fee)) return false;

    if (opts.standard_only) {
        state = CheckInputsStandard(tx, m_view);
        if (state.IsInvalid()) return false;
        if (tx.HasWitness() && !CheckWitnessStandard(tx, m_view)) {
            return state.Invalid(TxValidationResult::TX_BAD_WITNESS, "bad-witness-nonstandard");
        }
    }

    const int64_t sigop_cost{GetTransactionSigOpCost(tx, m_view, POLICY_SCRIPT_FLAGS)};
    bool spends_coinbase{false};
    for (const CTxIn& txin : tx.vin) spends_coinbase |= m_view.AccessCoin(txin.prevout).IsCoinBase();
    const uint64_t entry_sequence{args.m_bypass_limits ? 0 : m_pool.CurrentSequence()};

    if (!m_subpackage.m_change_set) m_subpackage.m_change_set = m_pool.OpenChangeSet();
    ws.m_staged_entry = m_subpackage.m_change_set->StageAddition(ptx, ws.m_base_fee, args.m_accept_time,
                                                                 m_active_chainstate.m_chain.Height(), entry_sequence,
                                                                 spends_coinbase, sigop_cost, *lock_points);
    ws.m_modified_fee = ws.m_staged_entry->GetModifiedFee();
    ws.m_vsize = ws.m_staged_entry->GetTxSize();

    if (opts.standard_only && !PreCheckEphemeralDust(tx, opts.dust_relay_fee, ws.m_base_fee, ws.m_modified_fee, state)) {
        return false;
    }
    if (sigop_cost > MAX_STANDARD_TX_SIGOPS_COST) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, "bad-txns-too-many-sigops", strprintf("%d", sigop_cost));
    }
    if (!args.m_bypass_limits && !args.m_use_package_feerate && !CheckFeeFloors(ws.m_vsize, ws.m_modified_fee, state)) {
        return false;
    }

    ws.m_conflicting_entries = m_pool.LookupEntrySet(ws.m_conflicts);
    ws.m_mempool_parents = m_pool.GetParents(*ws.m_staged_entry);

    if (!args.m_bypass_limits) {
        if (const auto violation{CheckTrucTransaction(m_pool, ptx, ws.m_mempool_parents, ws.m_conflicts, ws.m_vsize)}) {
            const auto& [message, sibling]{*violation};
            if (sibling && args.m_allow_sibling_eviction) {
                ws.m_conflicts.insert(sibling->GetHash());
                ws.m_conflicting_entries.insert(*Assert(m_pool.GetIter(sibling->GetHash())));
                ws.m_sibling_eviction = true;
            } else {
                return state.Invalid(TxValidationResult::TX_POOL_POLICY, "TRUC-violation", message);
            }
        }
    }

    m_subpackage.m_replacing |= !ws.m_conflicts.empty();
    return true;
}

bool MemPoolAccept::CheckFeeFloors(int64_t vsize, CAmount fee, TxValidationState& state)
{
    AssertLockHeld(m_pool.cs_mempool);
    const auto size{static_cast<int32_t>(vsize)};
    const CAmount pool_min_fee{m_pool.GetMinFee(m_pool.m_opts.size_limit_bytes).GetFee(size)};
    if (pool_min_fee > 0 && fee < pool_min_fee) {
        return state.Invalid(TxValidationResult::TX_LOW_FEE, "mempool min fee not met", strprintf("%d < %d", fee, pool_min_fee));
    }
    const CAmount relay_fee{m_pool.m_opts.min_relay_tx_fee.GetFee(size)};
    if (fee < relay_fee) {
        return state.Invalid(TxValidationResult::TX_LOW_FEE, "min relay fee not met", strprintf("%d < %d", fee, relay_fee));
    }
    return true;
}

bool MemPoolAccept::PolicyScriptChecks(Workspace& ws)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    const CTransaction& tx{*ws.m_ptx};
    TxValidationState& state{ws.m_state};
    if (CheckInputScripts(tx, state, m_view, POLICY_SCRIPT_FLAGS, /*store_signatures=*/true, /*store_full_result=*/false,
                          ws.m_precomputed, m_active_chainstate.m_chainman.m_script_caches)) {
        return true;
    }
    // A relay that stripped the witness must not get the transaction itself judged invalid.
    if (!tx.HasWitness() && SpendsNonAnchorWitness(tx, m_view)) {
        const std::string reason{state.RejectReason()};
        const std::string debug{state.DebugMessage()};
        state.Invalid(TxValidationResult::TX_WITNESS_MISSING, reason, debug);
    }
    return false;
}

bool MemPoolAccept::ConsensusScriptChecks(Workspace& ws)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_mempool);
    const CTransaction& tx{*ws.m_ptx};
    TxValidationState& state{ws.m_state};
    const script_verify_flags flags{GetBlockScriptFlags(*m_active_chainstate.m_chain.Tip(), m_active_chainstate.m_chainman)};

    // The coins checked against must be those of the chain and the pool: anything else is a bug here.
    Assert(!tx.IsCoinBase());
    CCoinsViewCache& coins_cache{m_active_chainstate.CoinsTip()};
    bool coins_agree{true};
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin{m_view.AccessCoin(txin.prevout)};
        if (coin.IsSpent()) {
            coins_agree = false;
            break;
        }
        if (const CTransactionRef tx_from{m_pool.FindTx(txin.prevout.hash)}) {
            Assert(tx_from->GetHash() == txin.prevout.hash);
            Assert(tx_from->vout.size() > txin.prevout.n);
            Assert(tx_from->vout[txin.prevout.n] == coin.out);
        } else {
            const Coin& from_utxo_set{coins_cache.AccessCoin(txin.prevout)};
            Assert(!from_utxo_set.IsSpent());
            Assert(from_utxo_set.out == coin.out);
        }
    }
    if (coins_agree && CheckInputScripts(tx, state, m_view, flags, /*store_signatures=*/true, /*store_full_result=*/true,
                                         ws.m_precomputed, m_active_chainstate.m_chainman.m_script_caches)) {
        return true;
    }
    LogError("BUG! PLEASE REPORT THIS! CheckInputScripts failed against latest-block but not STANDARD flags %s, %s\n",
             ws.m_txid.ToString(), state.ToString());
    return false;
}
