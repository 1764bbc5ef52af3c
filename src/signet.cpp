#include <signet.h>

#include <consensus/merkle.h>
#include <consensus/params.h>
#include <crypto/common.h>
#include <consensus/witness_commitment.h>
#include <logging.h>
#include <primitives/block.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/signature_checker.h>
#include <script/verify_flags.h>
#include <streams.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace {

/** Pay-to-script-hash, strict DER, null dummy and witness programs. */
constexpr script_verify_flags SIGNET_VERIFY_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_WITNESS};
static_assert(SIGNET_VERIFY_FLAGS == 0x815);

/** The 72 bytes a signet block signs: version, previous hash, signet Merkle root, time. */
std::vector<unsigned char> BlockCommitment(const CBlock& block, const uint256& signet_merkle_root)
{
    std::vector<unsigned char> bytes(72);
    WriteLE32(bytes.data(), static_cast<uint32_t>(block.nVersion));
    std::copy(block.hashPrevBlock.begin(), block.hashPrevBlock.end(), bytes.begin() + 4);
    std::copy(signet_merkle_root.begin(), signet_merkle_root.end(), bytes.begin() + 36);
    WriteLE32(bytes.data() + 68, block.nTime);
    return bytes;
}

} // namespace

std::optional<SignetTxPair> BuildSignetTxPair(const CBlock& block, const CScript& challenge)
{
    CMutableTransaction challenge_tx;
    challenge_tx.version = 0;
    challenge_tx.nLockTime = 0;
    challenge_tx.vin.emplace_back(COutPoint{}, CScript() << OP_0, /*sequence=*/0);
    challenge_tx.vout.emplace_back(0, challenge);

    CMutableTransaction solution_tx;
    solution_tx.version = 0;
    solution_tx.nLockTime = 0;
    solution_tx.vin.emplace_back(COutPoint{}, CScript(), /*sequence=*/0);
    solution_tx.vout.emplace_back(0, CScript() << OP_RETURN);

    if (block.vtx.empty()) return std::nullopt;
    CMutableTransaction modified_coinbase{*block.vtx[0]};
    const int commitment_index{GetWitnessCommitmentIndex(block)};
    if (commitment_index == NO_WITNESS_COMMITMENT) return std::nullopt;

    // Take the solution out of the commitment: the block cannot sign a
    // commitment that contains its own signature.
    const CScript& commitment{modified_coinbase.vout[commitment_index].scriptPubKey};
    CScript rewritten;
    std::vector<unsigned char> solution;
    bool found_solution{false};
    CScript::const_iterator pc{commitment.begin()};
    opcodetype opcode;
    std::vector<unsigned char> data;
    while (commitment.GetOp(pc, opcode, data)) {
        if (data.empty()) {
            rewritten << opcode;
            continue;
        }
        // Only a push with the marker and something after it carries the solution.
        if (!found_solution && data.size() > SIGNET_SOLUTION_MARKER.size() &&
            std::equal(SIGNET_SOLUTION_MARKER.begin(), SIGNET_SOLUTION_MARKER.end(), data.begin())) {
            solution.assign(data.begin() + SIGNET_SOLUTION_MARKER.size(), data.end());
            data.resize(SIGNET_SOLUTION_MARKER.size());
            found_solution = true;
        }
        rewritten << data;
    }

    if (found_solution) {
        modified_coinbase.vout[commitment_index].scriptPubKey = rewritten;
        try {
            SpanReader reader{solution};
            reader >> solution_tx.vin[0].scriptSig >> solution_tx.vin[0].scriptWitness.stack;
            if (!reader.empty()) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    leaves.push_back(modified_coinbase.GetHash().ToUint256());
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetHash().ToUint256());
    const uint256 signet_merkle_root{ComputeMerkleRoot(std::move(leaves))};

    challenge_tx.vin[0].scriptSig << BlockCommitment(block, signet_merkle_root);
    solution_tx.vin[0].prevout = COutPoint{challenge_tx.GetHash(), 0};
    return SignetTxPair{CTransaction{challenge_tx}, CTransaction{solution_tx}};
}

bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params)
{
    if (block.GetHash() == params.hashGenesisBlock) return true;

    const CScript challenge(params.signet_challenge.begin(), params.signet_challenge.end());
    const std::optional<SignetTxPair> pair{BuildSignetTxPair(block, challenge)};
    if (!pair) {
        LogDebug(BCLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n");
        return false;
    }

    const CTxIn& solution_in{pair->solution_tx.vin[0]};
    const CTxOut& challenge_out{pair->challenge_tx.vout[0]};
    PrecomputedTransactionData txdata;
    txdata.Init(pair->solution_tx, {challenge_out});
    const GenericTransactionSignatureChecker<CTransaction> checker{&pair->solution_tx, /*input_index=*/0, challenge_out.nValue, txdata, MissingDataBehavior::ABORT};
    if (!VerifyScript(solution_in.scriptSig, challenge_out.scriptPubKey, &solution_in.scriptWitness, SIGNET_VERIFY_FLAGS, checker)) {
        LogDebug(BCLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution invalid)\n");
        return false;
    }
    return true;
}
