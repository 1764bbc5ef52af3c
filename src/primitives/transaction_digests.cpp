#include <primitives/transaction_digests.h>

#include <hash.h>

uint256 GetSpentAmountsSHA256(const std::vector<CTxOut>& outputs_spent)
{
    HashWriter ss{};
    for (const CTxOut& txout : outputs_spent) ss << txout.nValue;
    return ss.GetSHA256();
}

namespace {
uint256 SequencesSHA256(const std::vector<CTxIn>& inputs)
{
    HashWriter ss{};
    for (const CTxIn& txin : inputs) ss << txin.nSequence;
    return ss.GetSHA256();
}
} // namespace

uint256 GetInputSequencesSHA256(const CTransaction& tx)
{
    return SequencesSHA256(tx.vin);
}

uint256 GetInputSequencesSHA256(const CMutableTransaction& tx)
{
    return SequencesSHA256(tx.vin);
}
