// Test helpers: transactions of an exact weight, and a plain coinbase.
//
// Thread-safety: none needed; a pure function of its argument.
#ifndef QUENTA_TEST_UTIL_TRANSACTION_H
#define QUENTA_TEST_UTIL_TRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <cstdint>
#include <vector>

namespace test {

/**
 * Replaces the first input's witness with one item sized so that the
 * transaction weighs exactly `weight`; false when no item size does (the
 * transaction is already heavier). Requires: at least one input.
 */
inline bool PadWitnessToWeight(CMutableTransaction& mtx, int64_t weight)
{
    mtx.vin.at(0).scriptWitness.stack = {std::vector<unsigned char>{}};
    // Each witness byte weighs 1; only the item's length prefix can grow by more, so a few rounds settle it.
    for (int round{0}; round < 4; ++round) {
        const int64_t now{GetTransactionWeight(CTransaction{mtx})};
        if (now == weight) return true;
        auto& item{mtx.vin[0].scriptWitness.stack[0]};
        if (static_cast<int64_t>(item.size()) + (weight - now) < 0) return false;
        item.resize(item.size() + (weight - now));
    }
    return false;
}

/** A coinbase for blocks that are only rebuilt or hashed, never connected: 50 coins to OP_TRUE. */
inline CTransactionRef SimpleCoinbase()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{});
    mtx.vin[0].scriptSig = CScript{} << OP_1 << OP_1;
    mtx.vout.emplace_back(50 * COIN, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

} // namespace test

#endif // QUENTA_TEST_UTIL_TRANSACTION_H
