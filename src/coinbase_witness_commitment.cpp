// The producing side of the witness commitment: the coinbase output that
// commits to the block's witness data, and the reserved value in the
// coinbase input's witness that goes into it.

#include <validation.h>

#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/witness_commitment.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <algorithm>
#include <vector>

namespace {

/** The reserved value every block of this node commits with: 32 zero bytes. */
const std::vector<unsigned char>& WitnessReservedValue()
{
    static const std::vector<unsigned char> value(32, 0);
    return value;
}

} // namespace

void ChainstateManager::FillWitnessReservedValue(CBlock& block, const CBlockIndex* prev) const
{
    if (GetWitnessCommitmentIndex(block) == NO_WITNESS_COMMITMENT) return;
    const int height{prev ? prev->nHeight + 1 : 0};
    if (height < GetConsensus().nSegwitHeight) return;
    if (!block.vtx[0]->HasWitness()) {
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vin[0].scriptWitness.stack = {WitnessReservedValue()};
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    }
}

void ChainstateManager::AddWitnessCommitment(CBlock& block, const CBlockIndex* prev) const
{
    if (GetWitnessCommitmentIndex(block) == NO_WITNESS_COMMITMENT) {
        const uint256 commitment{Hash(BlockWitnessMerkleRoot(block), WitnessReservedValue())};
        CScript script(WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end());
        script.insert(script.end(), commitment.begin(), commitment.end());
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.emplace_back(0, std::move(script));
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    }
    FillWitnessReservedValue(block, prev);
}
