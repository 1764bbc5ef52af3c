#include <block_checks.h>

#include <chain.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <consensus/witness_commitment.h>
#include <hash.h>
#include <logging.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <signet.h>
#include <tinyformat.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <chrono>

namespace {

bool CheckMerkleRoot(const CBlock& block, BlockValidationState& state)
{
    if (block.m_merkle_root_checked) return true;
    bool mutated;
    const uint256 root{BlockMerkleRoot(block, &mutated)};
    if (block.hashMerkleRoot != root) {
        return state.Invalid(BlockValidationOutcome::BLOCK_MALLEATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    }
    // A duplicated subtree gives the same root for a different transaction
    // list; the block as given may still be invalid while the real one is not.
    if (mutated) {
        return state.Invalid(BlockValidationOutcome::BLOCK_MALLEATED, "bad-txns-duplicate", "duplicate transaction");
    }
    block.m_merkle_root_checked = true;
    return true;
}

bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    if (expect_witness_commitment) {
        if (block.m_witness_commitment_checked) return true;
        const int commitment_index{GetWitnessCommitmentIndex(block)};
        if (commitment_index != NO_WITNESS_COMMITMENT) {
            assert(!block.vtx.empty() && !block.vtx[0]->vin.empty());
            const std::vector<std::vector<unsigned char>>& witness_stack{block.vtx[0]->vin[0].scriptWitness.stack};
            if (witness_stack.size() != 1 || witness_stack[0].size() != 32) {
                return state.Invalid(BlockValidationOutcome::BLOCK_MALLEATED, "bad-witness-nonce-size",
                                     strprintf("%s : invalid witness reserved value size", __func__));
            }
            const uint256 witness_root{BlockWitnessMerkleRoot(block)};
            const uint256 commitment{Hash(witness_root, witness_stack[0])};
            const CScript& script{block.vtx[0]->vout[commitment_index].scriptPubKey};
            if (!std::equal(commitment.begin(), commitment.end(), script.begin() + WITNESS_COMMITMENT_PREFIX.size())) {
                return state.Invalid(BlockValidationOutcome::BLOCK_MALLEATED, "bad-witness-merkle-match",
                                     strprintf("%s : witness merkle commitment mismatch", __func__));
            }
            block.m_witness_commitment_checked = true;
            return true;
        }
    }

    // Without a commitment nothing binds witness data to the header.
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->HasWitness()) {
            return state.Invalid(BlockValidationOutcome::BLOCK_MALLEATED, "unexpected-witness",
                                 strprintf("%s : unexpected witness data found", __func__));
        }
    }
    return true;
}

} // namespace

bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params, bool check_pow)
{
    if (check_pow && !CheckProofOfWork(header, params)) {
        return state.Invalid(BlockValidationOutcome::BLOCK_BAD_HEADER, "high-hash", "proof of work failed");
    }
    return true;
}

bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow, bool check_merkle_root)
{
    if (block.m_checked) return true;

    if (!CheckBlockHeader(block, state, params, check_pow)) return false;

    if (params.fSignetBlocks && check_pow && !CheckSignetBlockSolution(block, params)) {
        return state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-signet-blksig", "signet block signature validation failure");
    }

    // The Merkle check comes before every size, coinbase and transaction
    // rule: until it passes, the transactions may not be the header's.
    if (check_merkle_root && !CheckMerkleRoot(block, state)) return false;

    if (block.vtx.empty() || block.vtx.size() * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT ||
        SerializedSize(TX_NO_WITNESS(block)) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-blk-length", "size limits failed");
    }

    if (!block.vtx[0]->IsCoinBase()) {
        return state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-cb-missing", "first tx is not coinbase");
    }
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (block.vtx[i]->IsCoinBase()) {
            return state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-cb-multiple", "more than one coinbase");
        }
    }

    for (const CTransactionRef& tx : block.vtx) {
        TxValidationState tx_state;
        if (!CheckTransaction(*tx, tx_state)) {
            // The context-free transaction check knows only consensus failures.
            assert(tx_state.GetResult() == TxValidationResult::TX_CONSENSUS);
            return state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, tx_state.RejectReason(),
                                 strprintf("Transaction check failed (tx hash %s) %s", tx->GetHash().ToString(), tx_state.DebugMessage()));
        }
    }

    int64_t sigops{0};
    for (const CTransactionRef& tx : block.vtx) sigops += GetLegacySigOpCount(*tx);
    if (sigops * WITNESS_SCALE_FACTOR > BLOCK_SIGOP_COST_LIMIT) {
        return state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }

    if (check_pow && check_merkle_root) block.m_checked = true;
    return true;
}

bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params, const CBlockIndex* pindexPrev)
{
    assert(pindexPrev != nullptr);
    const int height{pindexPrev->nHeight + 1};

    if (header.nBits != GetNextWorkRequired(pindexPrev, header, params)) {
        return state.Invalid(BlockValidationOutcome::BLOCK_BAD_HEADER, "bad-diffbits", "incorrect proof of work");
    }

    if (int64_t{header.nTime} <= pindexPrev->MedianTimePast()) {
        return state.Invalid(BlockValidationOutcome::BLOCK_BAD_HEADER, "time-too-old", "block's timestamp is too early");
    }

    if (params.fEnforceBip94 && height % (params.nTargetTimespan / params.nTargetSpacing) == 0 &&
        int64_t{header.nTime} < int64_t{pindexPrev->nTime} - TIMEWARP_GRACE) {
        return state.Invalid(BlockValidationOutcome::BLOCK_BAD_HEADER, "time-timewarp-attack",
                             "block's timestamp is too early on diff adjustment block");
    }

    if (NodeSeconds{std::chrono::seconds{header.nTime}} > NodeClockNow() + std::chrono::seconds{MAX_FUTURE_DRIFT}) {
        return state.Invalid(BlockValidationOutcome::BLOCK_FUTURE_TIMESTAMP, "time-too-new", "block timestamp too far in the future");
    }

    if ((header.nVersion < 2 && height >= params.nBip34Height) ||
        (header.nVersion < 3 && height >= params.nDersigHeight) ||
        (header.nVersion < 4 && height >= params.nCltvHeight)) {
        return state.Invalid(BlockValidationOutcome::BLOCK_BAD_HEADER, strprintf("bad-version(0x%08x)", header.nVersion),
                             strprintf("rejected nVersion=0x%08x block", header.nVersion));
    }
    return true;
}

bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, const CBlockIndex* pindexPrev)
{
    const int height{pindexPrev == nullptr ? 0 : pindexPrev->nHeight + 1};

    int64_t lock_time_cutoff{block.nTime};
    if (height >= params.nCsvHeight) {
        assert(pindexPrev != nullptr);
        lock_time_cutoff = pindexPrev->MedianTimePast();
    }
    for (const CTransactionRef& tx : block.vtx) {
        if (!IsFinalTx(*tx, height, lock_time_cutoff)) {
            return state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-txns-nonfinal", "non-final transaction");
        }
    }

    if (height >= params.nBip34Height) {
        // Callers run CheckBlock first, which guarantees a coinbase.
        assert(!block.vtx.empty() && !block.vtx[0]->vin.empty());
        const CScript expected{CScript() << height};
        const CScript& script_sig{block.vtx[0]->vin[0].scriptSig};
        if (script_sig.size() < expected.size() || !std::equal(expected.begin(), expected.end(), script_sig.begin())) {
            return state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-cb-height", "block height mismatch in coinbase");
        }
    }

    if (!CheckWitnessMalleation(block, height >= params.nSegwitHeight, state)) return false;

    // Checked only after the witness commitment, so that a block with
    // unbound witness data reports the malleation instead.
    if (GetBlockWeight(block) > MAX_BLOCK_WEIGHT) {
        return state.Invalid(BlockValidationOutcome::BLOCK_CONSENSUS_RULE, "bad-blk-weight",
                             strprintf("%s : weight limit failed", __func__));
    }
    return true;
}

bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    BlockValidationState state;
    if (!CheckMerkleRoot(block, state)) {
        LogDebug(BCLog::VALIDATION, "Block mutated: %s\n", state.ToString());
        return true;
    }

    if (block.vtx.empty() || !block.vtx[0]->IsCoinBase()) {
        // Without a coinbase the witness commitment cannot be looked at. A
        // 64-byte transaction could pass for an inner node of the Merkle
        // tree, so such a block may be a forgery of another one.
        return std::any_of(block.vtx.begin(), block.vtx.end(), [](const CTransactionRef& tx) {
            return SerializedSize(TX_NO_WITNESS(*tx)) == 64;
        });
    }

    if (!CheckWitnessMalleation(block, check_witness_root, state)) {
        LogDebug(BCLog::VALIDATION, "Block mutated: %s\n", state.ToString());
        return true;
    }
    return false;
}
