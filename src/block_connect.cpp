// Block connection: judging a full block against the unspent-output set and
// applying it to a coins view, with the helpers only connection uses.

#include <validation.h>

#include <block_checks.h>
#include <consensus/amount.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <script/script_error.h>
#include <script/verify_flags.h>
#include <subsidy.h>
#include <tinyformat.h>
#include <undo.h>
#include <util/check.h>
#include <util/translation.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

/** The verification decisions, compared by identity with the one last logged. */
constexpr const char* REASON_ALWAYS_VERIFY{"assumevalid=0 (always verify)"};
constexpr const char* REASON_NOT_IN_HEADERS{"assumevalid hash not in headers"};
constexpr const char* REASON_ABOVE_AV{"block height above assumevalid height"};
constexpr const char* REASON_NOT_IN_AV_CHAIN{"block not in assumevalid chain"};
constexpr const char* REASON_NOT_IN_BEST_HEADERS{"block not in best header chain"};
constexpr const char* REASON_LOW_WORK{"best header chainwork below minimumchainwork"};
constexpr const char* REASON_TOO_RECENT{"block too recent relative to best header"};

/** Blocks further than this much equivalent work below the best header may skip their scripts. */
constexpr int64_t ASSUMEVALID_MARGIN_SECONDS{60 * 60 * 24 * 7 * 2};

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

/** Logs one bench line: the phase's time, its total in seconds and its average per block. */
void LogBench(const char* label, int64_t elapsed_ns, int64_t total_ns, int64_t blocks)
{
    LogDebug(BCLog::BENCH, "    - %s: %.2fms [%.2fs (%.2fms/blk)]\n", label, Ms(elapsed_ns), static_cast<double>(total_ns) / 1e9,
             Ms(total_ns) / static_cast<double>(blocks));
}

/** Why the scripts of the block at `entry` must be verified; null when they may be skipped. */
const char* ScriptCheckReason(ChainstateManager& chainman, const CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const uint256& assumed_valid{chainman.AssumedValidBlock()};
    if (assumed_valid.IsNull()) return REASON_ALWAYS_VERIFY;
    const CBlockIndex* av{chainman.m_blockman.LookupBlockIndex(assumed_valid)};
    if (!av) return REASON_NOT_IN_HEADERS;
    if (av->GetAncestor(entry.nHeight) != &entry) {
        return av->nHeight < entry.nHeight ? REASON_ABOVE_AV : REASON_NOT_IN_AV_CHAIN;
    }
    const CBlockIndex* best{chainman.m_best_header};
    if (!best || best->GetAncestor(entry.nHeight) != &entry) return REASON_NOT_IN_BEST_HEADERS;
    if (best->nChainWork < chainman.MinimumChainWork()) return REASON_LOW_WORK;
    if (EquivalentWorkTime(*best, entry, *best, chainman.GetConsensus()) <= ASSUMEVALID_MARGIN_SECONDS) return REASON_TOO_RECENT;
    return nullptr;
}

} // namespace

int BuriedDeploymentHeight(const Consensus::Params& params, Consensus::BuriedRule dep)
{
    Assert(Consensus::ValidDeployment(dep));
    switch (dep) {
    case Consensus::BURIED_BIP34: return params.nBip34Height;
    case Consensus::BURIED_BIP65: return params.nCltvHeight;
    case Consensus::BURIED_BIP66: return params.nDersigHeight;
    case Consensus::BURIED_CSV: return params.nCsvHeight;
    case Consensus::BURIED_SEGWIT: return params.nSegwitHeight;
    }
    Assert(false);
    return 0;
}

script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman)
{
    const Consensus::Params& params{chainman.GetConsensus()};
    const uint256& hash{*Assert(block_index.phashBlock)};
    script_verify_flags flags{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};
    if (const auto it{params.script_flags_by_block.find(hash)}; it != params.script_flags_by_block.end()) flags = it->second;
    const int height{block_index.nHeight};
    if (height >= BuriedDeploymentHeight(params, Consensus::BURIED_BIP66)) flags |= SCRIPT_VERIFY_DERSIG;
    if (height >= BuriedDeploymentHeight(params, Consensus::BURIED_BIP65)) flags |= SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
    if (height >= BuriedDeploymentHeight(params, Consensus::BURIED_CSV)) flags |= SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    if (height >= BuriedDeploymentHeight(params, Consensus::BURIED_SEGWIT)) flags |= SCRIPT_VERIFY_NULLDUMMY;
    return flags;
}

bool IsKnownBIP30Repeat(const CBlockIndex& block_index)
{
    // Two early blocks of the chain these rules descend from repeat an earlier
    // coinbase; they are exempt from the duplicate-output scan.
    static const uint256 FIRST{*uint256::FromHex("00000000000a4d0a398161ffc163c503763b1f4360639393e0e4c8e300e0caec")};
    static const uint256 SECOND{*uint256::FromHex("00000000000743f190a18c5577a3c2d2a1f610ae9601ac046a38084ccb7cd721")};
    const uint256& hash{*Assert(block_index.phashBlock)};
    return (block_index.nHeight == 91842 && hash == FIRST) || (block_index.nHeight == 91880 && hash == SECOND);
}

void UpdateCoinsForTransaction(const CTransaction& tx, CCoinsViewCache& view, CTxUndo& txundo, int height)
{
    if (!tx.IsCoinBase()) {
        txundo.vprevout.reserve(tx.vin.size());
        for (const CTxIn& txin : tx.vin) {
            Coin& slot{txundo.vprevout.emplace_back()};
            const bool is_spent{view.SpendCoin(txin.prevout, &slot)};
            Assert(is_spent);
        }
    }
    AddCoins(view, tx, height);
}

bool ReportFatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    notifications.fatalError(message);
    return state.Error(message.original);
}

bool Chainstate::ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view,
                              bool fJustCheck)
{
    AssertLockHeld(::cs_main);
    Assert(pindex);
    const uint256 block_hash{block.GetHash()};
    Assert(*pindex->phashBlock == block_hash);
    const Consensus::Params& params{m_chainman.GetConsensus()};
    const int64_t t0{NowNs()};

    if (!CheckBlock(block, state, params, /*check_pow=*/!fJustCheck, /*check_merkle_root=*/!fJustCheck)) {
        if (state.GetResult() == BlockValidationOutcome::BLOCK_MALLEATED) {
            return ReportFatalError(m_chainman.GetNotifications(), state,
                                    _("Corrupt block found indicating potential hardware failure."));
        }
        LogError("%s: Consensus::CheckBlock: %s\n", "ConnectBlock", state.ToString());
        return false;
    }

    const uint256 parent_hash{pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{}};
    Assert(parent_hash == view.GetBestBlock());

    ++m_chainman.num_blocks_total;
    const int64_t blocks{m_chainman.num_blocks_total};

    // The genesis block's outputs never become coins.
    if (block_hash == params.hashGenesisBlock) {
        if (!fJustCheck) view.SetBestBlock(block_hash);
        return true;
    }

    const char* const script_reason{ScriptCheckReason(m_chainman, *pindex)};
    const bool verify_scripts{script_reason != nullptr};

    const int64_t t1{NowNs()};
    m_chainman.m_bench_sanity_ns += t1 - t0;
    LogBench("Sanity checks", t1 - t0, m_chainman.m_bench_sanity_ns, blocks);

    // Every chain of this system has a null BIP34 hash, so no ancestor matches it and
    // every block after genesis is scanned for outputs that would overwrite coins.
    Assert(pindex->pprev);
    const CBlockIndex* bip34_block{pindex->pprev->GetAncestor(BuriedDeploymentHeight(params, Consensus::BURIED_BIP34))};
    const bool enforce_bip30{!IsKnownBIP30Repeat(*pindex) &&
                             (!bip34_block || bip34_block->GetBlockHash() != params.hashBip34Block)};
    if (enforce_bip30 || pindex->nHeight >= BIP30_ALWAYS_FROM_HEIGHT) {
        for (const CTransactionRef& tx : block.vtx) {
            for (uint32_t o{0}; o < tx->vout.size(); ++o) {
                if (view.HaveCoin(COutPoint{tx->GetHash(), o})) {
                    state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-txns-BIP30", "tried to overwrite transaction");
                }
            }
        }
    }

    const int lock_time_flags{pindex->nHeight >= BuriedDeploymentHeight(params, Consensus::BURIED_CSV) ? LOCKTIME_VERIFY_SEQUENCE : 0};
    const script_verify_flags flags{GetBlockScriptFlags(*pindex, m_chainman)};

    const int64_t t2{NowNs()};
    m_chainman.m_bench_forks_ns += t2 - t1;
    LogBench("Fork checks", t2 - t1, m_chainman.m_bench_forks_ns, blocks);

    if (m_assumeutxo == Assumeutxo::VALIDATED && !m_target_blockhash &&
        (!m_last_logged_script_reason || *m_last_logged_script_reason != script_reason)) {
        if (script_reason) {
            LogInfo("Enabling script verification at block #%d (%s): %s.", pindex->nHeight, block_hash.ToString(), script_reason);
        } else {
            LogInfo("Disabling script verification at block #%d (%s).", pindex->nHeight, block_hash.ToString());
        }
        m_last_logged_script_reason = script_reason;
    }

    // Queued checks point into these records and into the block's transactions: the
    // vector is sized once and declared before the lease, so it outlives every check.
    std::vector<PrecomputedTransactionData> txsdata(block.vtx.size());
    std::optional<CheckQueueLease<CScriptCheck, ScriptFailure>> lease;
    if (verify_scripts && m_chainman.m_check_queue.HasWorkers()) lease.emplace(m_chainman.m_check_queue);

    CBlockUndo blockundo;
    blockundo.vtxundo.reserve(block.vtx.size() - 1);
    CAmount fees{0};
    uint32_t inputs{0};
    int64_t sigop_cost{0};
    std::vector<int> prev_heights;
    for (size_t i{0}; i < block.vtx.size(); ++i) {
        if (!state.IsValid()) break;
        const CTransaction& tx{*block.vtx[i]};
        const bool is_coinbase{tx.IsCoinBase()};
        inputs += tx.vin.size();

        if (!is_coinbase) {
            TxValidationState tx_state;
            CAmount txfee{0};
            if (!Consensus::CheckTxInputs(tx, tx_state, view, pindex->nHeight, txfee)) {
                state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, tx_state.RejectReason(),
                              tx_state.DebugMessage() + " in transaction " + tx.GetHash().ToString());
                break;
            }
            fees += txfee;
            if (!MoneyRange(fees)) {
                state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-txns-accumulated-fee-outofrange",
                              "accumulated fee in the block out of range");
                break;
            }
            prev_heights.resize(tx.vin.size());
            for (size_t j{0}; j < tx.vin.size(); ++j) {
                prev_heights[j] = static_cast<int>(view.AccessCoin(tx.vin[j].prevout).nHeight);
            }
            if (!SequenceLocks(tx, lock_time_flags, prev_heights, *pindex)) {
                state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-txns-nonfinal",
                              "contains a non-BIP68-final transaction " + tx.GetHash().ToString());
                break;
            }
        }

        sigop_cost += GetTransactionSigOpCost(tx, view, flags);
        if (sigop_cost > BLOCK_SIGOP_COST_LIMIT) {
            state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-blk-sigops", "too many sigops");
            break;
        }

        if (!is_coinbase && verify_scripts) {
            TxValidationState tx_state;
            std::vector<CScriptCheck> checks;
            if (!CheckInputScripts(tx, tx_state, view, flags, /*store_signatures=*/fJustCheck, /*store_full_result=*/fJustCheck,
                                   txsdata[i], m_chainman.m_script_caches, lease ? &checks : nullptr)) {
                state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, tx_state.RejectReason(), tx_state.DebugMessage());
                break;
            }
            if (lease) lease->Add(std::move(checks));
        }

        CTxUndo coinbase_undo;
        UpdateCoinsForTransaction(tx, view, is_coinbase ? coinbase_undo : blockundo.vtxundo.emplace_back(), pindex->nHeight);
    }

    const int64_t t3{NowNs()};
    m_chainman.m_bench_txs_ns += t3 - t2;
    const double per_input_ms{inputs <= 1 ? 0.0 : Ms(t3 - t2) / (inputs - 1)};
    LogDebug(BCLog::BENCH, "      - Connect %u transactions: %.2fms (%.3fms/tx, %.3fms/txin) [%.2fs (%.2fms/blk)]\n",
             block.vtx.size(), Ms(t3 - t2), Ms(t3 - t2) / block.vtx.size(), per_input_ms,
             static_cast<double>(m_chainman.m_bench_txs_ns) / 1e9, Ms(m_chainman.m_bench_txs_ns) / blocks);

    if (state.IsValid()) (void)CheckCoinbaseRewards(*block.vtx[0], fees, pindex->nHeight, params, state);

    if (lease) {
        const std::optional<ScriptFailure> failure{lease->Complete()};
        if (failure && state.IsValid()) {
            state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE,
                          strprintf("block-script-verify-flag-failed (%s)", ScriptErrorString(failure->first)), failure->second);
        }
    }

    if (!state.IsValid()) {
        LogInfo("Block validation error: %s", state.ToString());
        return false;
    }

    const int64_t t4{NowNs()};
    m_chainman.m_bench_verify_ns += t4 - t2;
    LogDebug(BCLog::BENCH, "    - Verify %u txins: %.2fms (%.3fms/txin) [%.2fs (%.2fms/blk)]\n", inputs - 1, Ms(t4 - t2),
             inputs <= 1 ? 0.0 : Ms(t4 - t2) / (inputs - 1), static_cast<double>(m_chainman.m_bench_verify_ns) / 1e9,
             Ms(m_chainman.m_bench_verify_ns) / blocks);

    if (fJustCheck) return true;

    if (!m_blockman.WriteBlockUndo(blockundo, state, *pindex)) return false;

    const int64_t t5{NowNs()};
    m_chainman.m_bench_undo_ns += t5 - t4;
    LogBench("Write undo data", t5 - t4, m_chainman.m_bench_undo_ns, blocks);

    if (pindex->nStatus & BLOCK_FAILED_VALID) {
        m_blockman.m_dirty_blockindex.insert(pindex);
    } else if (!pindex->IsValid(BLOCK_VALID_FULL)) {
        pindex->RaiseValidity(BLOCK_VALID_FULL);
        m_blockman.m_dirty_blockindex.insert(pindex);
    }

    view.SetBestBlock(block_hash);

    const int64_t t6{NowNs()};
    m_chainman.m_bench_index_ns += t6 - t5;
    LogBench("Index writing", t6 - t5, m_chainman.m_bench_index_ns, blocks);
    return true;
}
