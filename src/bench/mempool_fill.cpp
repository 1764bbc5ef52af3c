#include <bench/mempool_fill.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <uint256.h>
#include <util/time.h>

#include <algorithm>
#include <span>

namespace bench {

CTransactionRef Filler(FastRandomContext& rng)
{
    CMutableTransaction mtx;
    uint256 hash;
    rng.FillBytes(std::span{hash.data(), hash.size()});
    CTxIn& in{mtx.vin.emplace_back(COutPoint{Txid::FromUint256(hash), 0})};
    in.scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    std::vector<unsigned char> program(20);
    rng.FillBytes(program);
    mtx.vout.emplace_back(10'000, CScript{} << OP_0 << program);
    return MakeTransactionRef(std::move(mtx));
}

void AddDirectly(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee)
{
    LOCK(pool.cs_mempool);
    const auto changeset{pool.OpenChangeSet()};
    changeset->StageAddition(tx, fee, GetTimeSeconds(), 1, pool.CurrentSequence(), false, 0, LockPoints{});
    if (changeset->CheckClusterLimits()) changeset->Apply();
}

double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

} // namespace bench
