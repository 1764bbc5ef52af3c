#include <consensus/witness_commitment.h>

#include <primitives/block.h>

#include <algorithm>

int GetWitnessCommitmentIndex(const CBlock& block)
{
    if (block.vtx.empty()) return NO_WITNESS_COMMITMENT;
    const std::vector<CTxOut>& outputs{block.vtx[0]->vout};
    for (int i = static_cast<int>(outputs.size()) - 1; i >= 0; --i) {
        const CScript& script{outputs[i].scriptPubKey};
        if (script.size() >= WITNESS_COMMITMENT_MIN_SIZE &&
            std::equal(WITNESS_COMMITMENT_PREFIX.begin(), WITNESS_COMMITMENT_PREFIX.end(), script.begin())) {
            return i;
        }
    }
    return NO_WITNESS_COMMITMENT;
}
