#include <primitives/transaction_digests.h>

#include <hash.h>

uint256 GetSpentAmountsSHA256(const std::vector<CTxOut>& outputs_spent)
{
    HashWriter ss{};
    for (const CTxOut& txout : outputs_spent) ss << txout.nValue;
    return ss.GetSHA256();
}

uint256 GetInputSequencesSHA256(const CTransaction& tx)
{
    HashWriter ss{};
    for (const CTxIn& txin : tx.vin) ss << txin.nSequence;
    return ss.GetSHA256();
}
